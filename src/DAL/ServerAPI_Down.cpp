/*
 * Fetches a file's size, checksum, part size, request header and mirror addresses from the link
 * server and stores them in the download model. When the server leaves out the size or checksum, a
 * small range request to a mirror supplies them from its response headers, and the model's own
 * size is the last resort. The part table's header and links are replaced only after SetLayout has
 * accepted the values.
 */
#include "DAL/ServerAPI_Down.h"

#include <vector>

#include "DAL/HttpHelper.h"
#include "DAL/ServerRequest.h"
#include "Utils/TextHelper.h"
#include "ariac/DownloadFlow.h"

namespace ServerAPI_Down {
namespace {

// A probe that ignores its range must not make us hold a whole file.
constexpr int64_t kProbeMaxBytes = 1 << 20;

// The header text without "Range:" lines: the probe and the parts set their own ranges.
std::wstring WithoutRangeLines(const std::wstring& header) {
  std::wstring out;
  size_t pos = 0;
  // Without a further '\n', nl becomes the text's length and pos one more, which ends the loop.
  // For "a\nb" (length 3) pos goes 0, 2, 4.
  while (pos <= header.size()) {
    size_t nl = header.find(L'\n', pos);
    if (nl == std::wstring::npos) nl = header.size();
    std::wstring line = header.substr(pos, nl - pos);
    pos = nl + 1;
    // Six characters are exactly "range:", compared in lower case: "RANGE: bytes=0-5" is dropped,
    // "Content-Range:" stays.
    std::wstring name = line.substr(0, 6);
    for (auto& c : name) c = static_cast<wchar_t>(towlower(c));
    if (name == L"range:") continue;
    if (!out.empty()) out += L'\n';
    out += line;
  }
  return out;
}

}  // namespace

std::wstring GetApiUrl(const std::wstring& endpoint) { return LinkServerApiUrl(endpoint); }

std::wstring GetHeader(const std::wstring& extraLines) { return LinkServerHeader(extraLines); }

int64_t GetHeaderInt64(const std::string& headerBlock, const std::string& name) {
  return DownloadFlow::GetHeaderInt64(name, headerBlock);
}

std::wstring GetDownFileList(DownloadModelPtr model) {
  if (!StampOk(model)) return L"指针错误";
  ServerReply reply = CallLinkServer(GetApiUrl(L"getdownfilelist?share_fsid=" + EncodeServerParam(model->share_fsid)), true);
  if (!reply.httpOk) return L"网络错误";
  if (!reply.Success()) return reply.state;

  const Json::Value& data = reply.Data();
  if (!data.isObject()) return kBadDownListText;
  JsonFields fields(data);
  int64_t size = fields.Int64("filesize");
  uint32_t crc = fields.UInt("filecrc32");
  const int32_t partMib = fields.Int("partmax");
  const std::wstring header = fields.String("header");
  const Json::Value& list = fields.Member("locatelink");
  if (!fields.ok() || !list.isArray()) return kBadDownListText;
  std::vector<std::wstring> urls;
  std::wstring probe;
  for (const Json::Value& element : list) {
    JsonFields link(element);
    std::wstring url = link.String("url");
    if (!element.isObject() || !link.ok()) return kBadDownListText;
    // Stays empty only when no mirror has an address, which is refused after the loop.
    if (probe.empty()) probe = url;
    urls.push_back(std::move(url));
  }
  if (probe.empty()) return kBadDownListText;

  // One missing value is enough to probe, and both are then replaced, so size and checksum come
  // from the same answer.
  if (size == 0 || crc == 0) {
    HttpResponse answer;
    HttpHelper::GetRetry(answer, true, true, probe, WithoutRangeLines(header) + L"\nRange: bytes=0-1", kProbeMaxBytes);
    size = GetHeaderInt64(answer.header, "x-bs-file-size:");
    crc = static_cast<uint32_t>(GetHeaderInt64(answer.header, "x-bs-meta-crc32:"));
  }
  // The checksum is cleared along with the fallback, so one that came with an unusable size is
  // never paired with the model's size.
  if (size <= 0) {
    size = model->item.size;
    crc = 0;
  }
  // The layout comes first: the parts pointer is dereferenced only after success, and a refusal
  // returns before the links are touched.
  const std::wstring layout = model->SetLayout(size, crc, partMib);
  if (layout != L"success") return layout;
  PartTable& table = *model->parts;
  table.header = header;
  table.links.clear();
  for (auto& url : urls) table.links.push_back(std::make_unique<MirrorLink>(std::move(url)));
  return L"success";
}

}  // namespace ServerAPI_Down
