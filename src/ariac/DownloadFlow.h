// The download thread's pipeline: folder and target name, download list, finished-copy check,
// temporary file, parallel part transfers, verification and final name, hand-over to the
// finished list. Every ending posts a last progress line whose state is not "downing".
//
// Every step takes the shared model (holding it for its duration) and returns true to go on.
// Everything runs on the download thread except DeleteTempFiles.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "ariac/DownloadOneModel.h"

namespace DownloadFlow {

// The body of the download thread.
void Run(DownloadModelPtr model);

bool r1_CreatDownDir(DownloadModelPtr model);
bool CreateEmptyFile(DownloadModelPtr model);
bool GetDownLink(DownloadModelPtr model);
// This download's finished file, where the program ended during the finish: the row's map that
// recorded the final name says where it is (LocateClaimedFile). Its finish is completed (the
// rename, the cut) and final_path and size name it. Needs no download list: the row's maps are
// found by its id. kFailed: that finish failed ("保存文件失败" posted); the map stays, as it does
// for kStopped (a stop during the check of a cut file or the wait for the disk under the driver).
enum class Found { kNothing, kFinished, kStopped, kFailed };
Found TakeUncutFinished(DownloadModelPtr model);
// A finished copy under one of the final names: a file of the same size whose content hash and
// CRC-32, as far as they are known, agree while the file check is on. False also when a stop
// request ended the check.
bool CheckDownloaded(DownloadModelPtr model);
// At a finished end, the row leaves the queue: its saved maps go, with the temporary and scratch
// files that carry their tokens; all but the finished file's (finished_key), which goes with the
// row's move.
void DropLeftovers(const DownloadModelPtr& model);
// The temporary name this download already holds, else the lowest free one.
bool r3_3_1_TryOpenTDFile(DownloadModelPtr model);
// The part transfers on one curl multi handle; true when every part is written. Posts its own
// end line ("stop", the completion line, or "下载失败 请重试").
bool DownloadParts(DownloadModelPtr model);
// Verification (when the file-check setting is on; a stop request ends it with a "stop" line,
// keeping the file and its map) and the final name; the saved map goes with the row's move
// (finished_key names it). A stop during the finish's wait for the disk under the driver ends it
// with "stop" too, the map recording the final name for the next start.
bool r4_SaveToFinalFile(DownloadModelPtr model);
bool rf_SaveToDBAndUI(DownloadModelPtr model);

// Closes the temporary file and posts the "stop" line.
void ReportStopped(const DownloadModelPtr& model);

// A deletion of one queue row: the row, and its saved maps as they were when it was deleted (keys
// and tokens); `record` is the AppConfig key that records it until it has done its work ("" for
// none).
struct RowDeletion {
  std::string record;
  std::wstring share_fsid;
  std::wstring down_dir;
  std::wstring path;
  std::vector<SavedMap> maps;
};
// Deletes the files of a removed row (those its maps claim, with the maps; skipping any a running
// download holds) and the folders below the download folder that this leaves empty. A map saved
// since under one of the keys, with another token, is left with its files. A download the program
// ended during its finish is finished and its file kept; nothing else at a final name is touched.
// False when something had to stay for a later try: a finish that failed or whose file is not
// found, a file whose folder cannot be reached (a stick that is out), a file that cannot be opened
// (their maps stay, and the folders), or the database pool had stopped. Any thread but the
// database pool's.
// Once `stop` is set it deletes nothing more: what is left stays for a later try.
bool DeleteRowFiles(FileIo& io, const RowDeletion& deletion, const std::atomic<bool>* stop = nullptr);
// The same for the row `share_fsid` with the maps it has now, on the default file layer.
bool DeleteTempFiles(const std::wstring& downDir, const std::wstring& relPath, const std::wstring& share_fsid);
// Deletes the saved `maps` of a download whose target is `target` ("" when it has none any more),
// each only while it still holds the token taken, and with each the files at its temporary and
// scratch names that carry its token and no running download holds (DownloadFile::DropClaimed,
// which `keepFinished` and `stop` are passed to). False when a map had to stay or the database pool
// stopped.
bool DropSavedMaps(FileIo& io, const std::wstring& target, const std::vector<SavedMap>& maps, bool keepFinished,
                   const std::atomic<bool>* stop = nullptr);

// --- Pieces of the transfer loop, exposed for tests ---------------------------------------------

// Configures one attempt of `part` (not yet added to a multi handle). `headers` is the request
// header list of the table (see HeaderList), alive for the whole transfer.
CURL* CreatePartHandle(DownloadPart* part, const PartTable& table, curl_slist* headers);
// Settles a finished attempt once its chunks are all back from the disk: records a complete
// part whose chunks were all written, or retries it, or gives it up.
void OnPartDone(DownloadFile& file, DownloadPart* part, bool complete);
// Curl callbacks; `userdata` is the part. No exception leaves them.
size_t OnPartHeader(char* bytes, size_t size, size_t count, void* userdata) noexcept;
size_t OnPartWrite(char* bytes, size_t size, size_t count, void* userdata) noexcept;
int OnPartProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept;
// The request header lines of a table's header text: split at '\n', one trailing '\r' dropped,
// lines without ':' dropped, and "Range:" lines dropped (the part's own range always wins).
curl_slist* SetCurlHeaders(const std::wstring& header);
// Decimal value after the first `name` (case-sensitive) in a header text; 0 when missing.
int64_t GetHeaderInt64(const std::string& name, const std::string& text);
std::string WideToAnsi(const std::wstring& text);
// Why the bytes of a reply are not the part's; several may hold at once.
enum ReplyRule : uint8_t {
  kReplyStatus = 1,    // neither 206 nor 200
  kReplyRange = 2,     // a Content-Range of other bytes or none; a 200 for a part that is not the file
  kReplyTotal = 4,     // a total (a 200's length) other than the download's size, or none
  kReplyEncoding = 8,  // a Content-Encoding other than identity
};
// The rules the current reply breaks, from what its headers said; 0 when its bytes are the
// part's: a 206 whose Content-Range is the part's first and last byte of the download's size,
// or a 200 of the download's length for a part that is the whole file, and neither encoded.
uint8_t ReplyRefusals(const DownloadPart& part);
// A download address fit for a log line: scheme://host[:port]/path, without userinfo, query
// and fragment, cut to a bounded length, control characters replaced.
std::string AddressForLog(const std::wstring& url);
// The content hash that a cloud item's id carries ("tovi-" user "-" identity "-" hash), "" when
// the id has none.
std::wstring ToviHashFromId(const std::wstring& share_fsid);

// Error texts shown on the downloading page.
inline const std::wstring kFailedText = L"下载失败 请重试";
inline const std::wstring kTrafficLimitText = L"流量限制请明天再试";
inline const std::wstring kNoRoomText = L"硬盘剩余空间不足";

}  // namespace DownloadFlow
