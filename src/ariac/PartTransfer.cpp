// The part transfers of one download on one curl multi handle.
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "DAL/HttpHelper.h"
#include "Utils/Log.h"
#include "Utils/TextHelper.h"
#include "ariac/DownloadFlow.h"

namespace DownloadFlow {
namespace {

struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// libcurl's receive buffer, allocated anew for every transfer. Kept under the allocator's mapping
// threshold it comes from reused heap, not from fresh pages that every read would fault in.
constexpr long kReceiveBufferBytes = 64 * 1024;

bool StartsWithNoCase(const char* text, size_t length, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return length >= n && strncasecmp(text, prefix, n) == 0;
}

// A header line's value: after the name's `skip` bytes, without the blanks around it and the
// line end.
std::string_view HeaderValue(const char* bytes, size_t length, size_t skip) {
  std::string_view v(bytes + skip, length - skip);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

// The leading decimal number of `v`, advancing past it; false when there is none or it is too
// large.
bool TakeDecimal(std::string_view& v, int64_t& out) {
  size_t i = 0;
  uint64_t value = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(v[i] - '0');
    if (value > static_cast<uint64_t>(INT64_MAX)) return false;
  }
  if (i == 0) return false;
  out = static_cast<int64_t>(value);
  v.remove_prefix(i);
  return true;
}

// "bytes a-b/total" into first, last and total (-1 for "*" or a total that is no number);
// false when the range itself is malformed. Range units compare without case.
bool ParseContentRange(std::string_view v, int64_t& first, int64_t& last, int64_t& total) {
  if (v.size() < 6 || strncasecmp(v.data(), "bytes ", 6) != 0) return false;
  v.remove_prefix(6);
  int64_t a = 0, b = 0;
  if (!TakeDecimal(v, a) || v.empty() || v.front() != '-') return false;
  v.remove_prefix(1);
  if (!TakeDecimal(v, b) || v.empty() || v.front() != '/' || b < a) return false;
  v.remove_prefix(1);
  int64_t t = -1;
  if (!TakeDecimal(v, t) || !v.empty()) t = -1;
  first = a;
  last = b;
  total = t;
  return true;
}

// Whether a Content-Encoding value names a coding other than identity (a comma list; names
// in any case).
bool NamesACoding(std::string_view v) {
  while (!v.empty()) {
    const size_t comma = v.find(',');
    std::string_view coding = v.substr(0, comma);
    while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
    while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
    if (!coding.empty() && !(coding.size() == 8 && strncasecmp(coding.data(), "identity", 8) == 0)) return true;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return false;
}

// The rules the current reply breaks, judged once: when its headers are complete, or at its
// first body bytes.
uint8_t Refusals(DownloadPart& part) {
  if (!part.reply_judged) {
    part.reply_refused = ReplyRefusals(part);
    part.reply_judged = true;
  }
  return part.reply_refused;
}

// The header fields a reply is judged by, as the last header line named them.
enum ReplyField : uint8_t { kOtherField = 0, kRangeField, kLengthField, kEncodingField };

// A Content-Length that cannot be read as one: refused for any file.
constexpr int64_t kUnreadableLength = -2;

void ResetReply(DownloadPart& part) {
  part.reply_code = 0;
  part.reply_first = part.reply_last = part.reply_total = part.reply_length = -1;
  part.reply_encoded = false;
  part.reply_field = kOtherField;
  part.reply_judged = false;
  part.reply_refused = 0;
}

// A complete part after its write: written, or given up without further attempts.
void SettleWrite(DownloadPart& part, bool written) {
  if (written) {
    part.done = true;
    part.failed = false;
  } else {
    part.retries = 0;
    part.failed = true;
    part.done = false;
  }
  part.FreeBuffer();
  part.running = false;
}

void MarkFailed(DownloadPart& part) {
  part.failed = true;
  part.done = false;
  part.running = false;
}

}  // namespace

std::string WideToAnsi(const std::wstring& text) { return WideToMultiByte(text, CP_ACP); }

int64_t GetHeaderInt64(const std::string& name, const std::string& text) {
  const size_t at = text.find(name);
  if (name.empty() || at == std::string::npos) return 0;
  size_t i = at + name.size();
  const size_t lineEnd = text.find('\n', i);
  const size_t stop = lineEnd == std::string::npos ? text.size() : lineEnd;
  while (i < stop && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < stop && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i >= stop || text[i] < '0' || text[i] > '9') return 0;
  uint64_t value = 0;
  for (; i < stop && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    if (value > static_cast<uint64_t>(INT64_MAX)) return 0;  // out of range
  }
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

curl_slist* SetCurlHeaders(const std::wstring& header) {
  curl_slist* list = nullptr;
  for (const std::string& line : HttpHelper::SplitHeaderLines(WideToAnsi(header))) {
    if (StartsWithNoCase(line.data(), line.size(), "range:")) continue;
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) break;
    list = grown;
  }
  return list;
}

size_t OnPartHeader(char* bytes, size_t size, size_t count, void* userdata) noexcept {
  const size_t n = size * count;
  auto* part = static_cast<DownloadPart*>(userdata);
  if (!StampOk(part)) return n;
  try {
    if (StartsWithNoCase(bytes, n, "HTTP/")) {
      // A new reply of this attempt (a redirect or the final one): only its headers count.
      part->headers.clear();
      ResetReply(*part);
      const char* space = static_cast<const char*>(std::memchr(bytes, ' ', n));
      if (space) part->reply_code = std::atoi(std::string(space + 1, static_cast<const char*>(bytes) + n).c_str());
    } else if (part->reply_judged) {
      // Trailers after the body change nothing of what the reply was taken for.
    } else if (n <= 2 && (n == 0 || bytes[0] == '\r' || bytes[0] == '\n')) {
      Refusals(*part);  // the end of the reply's headers
    } else if (bytes[0] == ' ' || bytes[0] == '\t') {
      // An obsolete fold: the line goes on with the value of the field before it. A coding there
      // counts as one on that field's line; a range or a length split so is taken for none.
      if (part->reply_field == kEncodingField) {
        if (NamesACoding(HeaderValue(bytes, n, 0))) part->reply_encoded = true;
      } else if (part->reply_field == kRangeField) {
        part->reply_first = part->reply_last = part->reply_total = -1;
      } else if (part->reply_field == kLengthField) {
        part->reply_length = kUnreadableLength;
      }
    } else if (StartsWithNoCase(bytes, n, "content-range:")) {
      part->reply_field = kRangeField;
      int64_t first = -1, last = -1, total = -1;
      if (ParseContentRange(HeaderValue(bytes, n, 14), first, last, total)) {
        part->reply_first = first;
        part->reply_last = last;
        part->reply_total = total;
      }
    } else if (StartsWithNoCase(bytes, n, "content-length:")) {
      part->reply_field = kLengthField;
      std::string_view v = HeaderValue(bytes, n, 15);
      int64_t length = -1;
      part->reply_length = TakeDecimal(v, length) && v.empty() ? length : -1;
    } else if (StartsWithNoCase(bytes, n, "content-encoding:")) {
      part->reply_field = kEncodingField;
      if (NamesACoding(HeaderValue(bytes, n, 17))) part->reply_encoded = true;
    } else {
      part->reply_field = kOtherField;
    }
    part->headers.append(bytes, n);
  } catch (...) {
    return 0;  // out of memory: ends the attempt
  }
  return n;
}

size_t OnPartWrite(char* bytes, size_t size, size_t count, void* userdata) noexcept {
  const size_t n = size * count;
  auto* part = static_cast<DownloadPart*>(userdata);
  if (!StampOk(part)) return n;
  // The body of an error reply is not the part's; the attempt fails on its status.
  if (part->reply_code != 200 && part->reply_code != 206) return n;
  // Bytes that are not the part's never reach the file; more than the part lacks means the
  // server ignored the range.
  if (Refusals(*part) != 0) return 0;
  try {
    return part->Append(bytes, n) ? n : 0;
  } catch (...) {
    return 0;
  }
}

int OnPartProgress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* part = static_cast<DownloadPart*>(userdata);
  return (!StampOk(part) || part->stop) ? 1 : 0;
}

uint8_t ReplyRefusals(const DownloadPart& part) {
  uint8_t broken = part.reply_encoded ? kReplyEncoding : 0;
  if (part.reply_code == 206) {
    if (part.reply_first != part.start || part.reply_last != part.end) {
      broken |= kReplyRange;
    } else if (part.reply_total != part.file_size) {
      broken |= kReplyTotal;
    }
  } else if (part.reply_code == 200) {
    // The whole file: only a part that is the whole file can take it.
    if (part.start != 0 || part.end != part.file_size - 1) broken |= kReplyRange;
    // Without a length (chunked, or ended by the connection's close) the body itself must be the
    // file's: more is refused as it comes, less leaves the part incomplete.
    if (part.reply_length != -1 && part.reply_length != part.file_size) broken |= kReplyTotal;
  } else {
    broken |= kReplyStatus;
  }
  return broken;
}

std::string AddressForLog(const std::wstring& url) {
  constexpr size_t kMaxChars = 160;
  // Read as libcurl reads it, so the log names what the transfer used. An address it cannot read
  // (a password holding '/', as base64 ones do, splits the authority where it should not) says
  // nothing of itself: any part of it may be a secret.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed ||
      curl_url_set(parsed.get(), CURLUPART_URL, WideToUtf8(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "(malformed address)";
  const auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(parsed.get(), which, &text, 0) == CURLUE_OK && text) value = text;
    curl_free(text);
    return value;
  };
  const std::string port = part(CURLUPART_PORT);
  std::wstring address = Utf8ToWide(part(CURLUPART_SCHEME) + "://" + part(CURLUPART_HOST) +
                                    (port.empty() ? "" : ":" + port) + part(CURLUPART_PATH));
  const bool cut = address.size() > kMaxChars;
  if (cut) address.resize(kMaxChars);
  for (wchar_t& c : address)
    if (c < 0x20 || c == 0x7f) c = L'?';
  return WideToUtf8(address) + (cut ? "..." : "");
}

CURL* CreatePartHandle(DownloadPart* part, const PartTable& table, curl_slist* headers) {
  if (!StampOk(part) || table.links.empty()) return nullptr;
  CURL* e = curl_easy_init();
  if (!e) return nullptr;
  const size_t link = static_cast<size_t>(part->retries + part->index) % table.links.size();
  part->link = static_cast<int32_t>(link);
  const std::string url = WideToAnsi(table.links[link]->url);
  const std::string range = std::to_string(part->start + part->received) + "-" + std::to_string(part->end);

  // DNS share, verification with the CA bundle, HTTP/1.1, web protocols only.
  HttpHelper::SetCommonOptions(e);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 50L);
  curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 15L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 60L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, 40L);
  curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());  // libcurl copies option strings
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnPartProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, part);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnPartWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, part);
  curl_easy_setopt(e, CURLOPT_HEADER, 0L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnPartHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, part);
  curl_easy_setopt(e, CURLOPT_PRIVATE, part);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  return e;
}

void OnPartDone(DownloadFile& file, DownloadPart* part, bool complete) {
  if (!StampOk(part)) return;
  part->ended = DownloadPart::Ended::No;
  if (complete && (part->code == "200" || part->code == "206")) {
    // Every chunk is back from the disk; the map may name the part now.
    SettleWrite(*part, !part->write_failed && file.RecordPart(part->index));
    return;
  }
  if (part->stop) {
    part->retries = 0;
    MarkFailed(*part);
    return;
  }
  part->AllocBuffer();
  part->retries += 1;
  if (part->retries < 10) {
    part->failed = false;
    part->done = false;
    part->running = false;
    return;
  }
  part->retries = 0;
  MarkFailed(*part);
  part->FreeBuffer();
}

namespace {

// Writes the chunks of running parts to the temporary file on threads of their own, so that
// receiving goes on while the disk takes a chunk. Results are collected on the download thread,
// which alone changes the parts' flags; the writers wake its multi handle when one is ready.
// Chunks waiting for the disk are bounded: a transfer that brings more waits for room, so memory
// stays at the transfers' chunks plus the backlog however slow the disk. Without a thread the
// writes happen at once on the caller's.
class PartWriter : public ChunkSink {
 public:
  // Two writes in flight keep a disk busier than one. Where the file system walks the file to
  // each write (FAT through FUSE), one writes in the order the chunks come: the driver takes one
  // request at a time anyway, and two writers' pieces through one descriptor would send it back
  // and forth.
  static constexpr int kWriters = 2;

  // `firstOffset`: where the first parts start, which a file system that walks is walked to while
  // their bytes are on the way.
  PartWriter(DownloadFile& file, CURLM* multi, const std::atomic<bool>& stop, size_t backlogBytes, int64_t firstOffset)
      : file_(file), multi_(multi), stop_(stop), backlog_(backlogBytes) {
    try {
      const bool walks = file.WalksToWrite();
      const int writers = walks ? 1 : kWriters;
      if (walks)
        threads_.emplace_back([this, firstOffset] {
          file_.ReachPlace(firstOffset);
          Loop();
        });
      for (int i = static_cast<int>(threads_.size()); i < writers; ++i) threads_.emplace_back([this] { Loop(); });
    } catch (const std::exception&) {
      // No (further) thread to be had: the ones there are do the writing, or the caller.
    }
  }
  ~PartWriter() override {
    {
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

  bool Push(DownloadPart& part, PartBuffer& buffer, size_t capacity, int64_t offset, int64_t length) override {
    Chunk chunk{&part, std::move(buffer), capacity, offset, length};
    if (threads_.empty()) {
      const bool ok = Write(chunk);
      std::lock_guard<std::mutex> hold(lock_);
      done_.emplace_back(&part, ok);
      return true;
    }
    std::unique_lock<std::mutex> hold(lock_);
    while (held_ >= backlog_) {
      if (stop_) {
        buffer = std::move(chunk.buffer);
        return false;
      }
      room_.wait_for(hold, std::chrono::milliseconds(50));
    }
    held_ += capacity;
    queue_.push_back(std::move(chunk));
    hold.unlock();
    wake_.notify_one();
    return true;
  }
  // Chunks written (true) or not (false) since the last call.
  std::vector<std::pair<DownloadPart*, bool>> TakeDone() {
    std::lock_guard<std::mutex> hold(lock_);
    return std::exchange(done_, {});
  }

 private:
  struct Chunk {
    DownloadPart* part;
    PartBuffer buffer;
    size_t capacity;
    int64_t offset;
    int64_t length;
  };
  bool Write(Chunk& chunk) {
    const bool ok = file_.WriteChunk(chunk.buffer.get(), chunk.offset, chunk.length);
    Drop(chunk);
    return ok;
  }
  // Gives the chunk's buffer back; false: nothing of it was written.
  static bool Drop(Chunk& chunk) {
    if (chunk.part->pool) chunk.part->pool->Give(std::move(chunk.buffer), chunk.capacity);
    chunk.buffer.reset();
    return false;
  }
  void Loop() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      wake_.wait(hold, [&] { return quit_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Chunk chunk = std::move(queue_.front());
      queue_.pop_front();
      hold.unlock();
      // Once a stop is asked for, what still waits for the disk is given up: its parts are not
      // recorded, and a slow disk (a stick, FAT through FUSE) does not hold the stop.
      const bool ok = stop_ ? Drop(chunk) : Write(chunk);
      hold.lock();
      done_.emplace_back(chunk.part, ok);
      held_ -= chunk.capacity;
      room_.notify_all();
      curl_multi_wakeup(multi_);
    }
  }

  DownloadFile& file_;
  CURLM* multi_;
  const std::atomic<bool>& stop_;
  const size_t backlog_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable room_;
  std::deque<Chunk> queue_;
  std::vector<std::pair<DownloadPart*, bool>> done_;
  size_t held_ = 0;  // bytes of the chunks queued or being written
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// Chunks that may wait for the disk besides those the transfers are filling.
constexpr size_t kWriteBacklogBytes = 16 << 20;

// How the attempts on one link failed: the last way and how often each way came.
struct LinkFailures {
  int attempts = 0;
  std::string last;
  std::map<std::string, int> ways;
  void Add(std::string way) {
    ++attempts;
    ++ways[way];
    last = std::move(way);
  }
};

// How an attempt that did not bring its part ended, in words that group alike failures.
std::string AttemptFailure(const DownloadPart& part, CURLcode result, long code) {
  // A refusal is known once the reply's headers were complete; a transfer cut before that
  // failed by its own error.
  const bool bytesReply = part.reply_code == 200 || part.reply_code == 206;
  if (bytesReply && part.reply_judged && part.reply_refused != 0) {
    std::string rules;
    for (auto [bit, name] : {std::pair<uint8_t, const char*>{kReplyRange, "range"},
                             {kReplyTotal, "total"},
                             {kReplyEncoding, "encoding"}}) {
      if (!(part.reply_refused & bit)) continue;
      rules += (rules.empty() ? "" : ", ");
      rules += name;
    }
    return "HTTP " + std::to_string(part.reply_code) + " refused (" + rules + ")";
  }
  if (result != CURLE_OK) return "curl " + std::to_string(result) + " " + curl_easy_strerror(result);
  if (code == 200 || code == 206) return "HTTP " + std::to_string(code) + " short";
  return "HTTP " + std::to_string(code);
}

// One line for a failed download: for each link that had failed attempts, the last way one
// ended and how many ended so. Bounded, whatever the links.
void LogFailedLinks(const std::wstring& share_fsid, const PartTable& table, const std::vector<LinkFailures>& failures,
                    size_t failedParts, size_t parts) {
  constexpr size_t kMaxLinks = 8;
  std::string text;
  size_t named = 0, more = 0;
  for (size_t i = 0; i < failures.size() && i < table.links.size(); ++i) {
    const LinkFailures& f = failures[i];
    if (f.attempts == 0) continue;
    if (named == kMaxLinks) {
      ++more;
      continue;
    }
    ++named;
    const auto way = f.ways.find(f.last);
    text += "; " + AddressForLog(table.links[i]->url) + " last " + f.last + " (" +
            std::to_string(way == f.ways.end() ? 0 : way->second) + " of " + std::to_string(f.attempts) +
            " failed attempts)";
  }
  if (more > 0) text += "; and " + std::to_string(more) + " more addresses";
  if (named == 0) text = "; no address failed";
  VLOG("down failed %s: %zu of %zu parts%s", WideToUtf8(share_fsid).c_str(), failedParts, parts, text.c_str());
}

}  // namespace

bool DownloadParts(DownloadModelPtr model) {
  if (!StampOk(model)) return false;
  DownloadFile& file = *model->file;
  PartTable& table = *model->parts;
  auto& parts = table.parts;
  const size_t total = parts.size();

  // Parts the saved map marks are in the file already.
  size_t finished = 0;
  for (auto& part : parts) {
    if (file.MapSet(part->index + 1)) {
      part->done = true;
      part->received = static_cast<int32_t>(part->Length());
      ++finished;
    }
  }

  const int maximum = table.part_mib == 1 ? 16 : 5;
  // Written parts are saved in the map by the saver, after their bytes are synced; it has saved
  // the last of them when this returns.
  struct SaverScope {
    DownloadFile& file;
    explicit SaverScope(DownloadFile& f) : file(f) { file.StartMapSaver(); }
    ~SaverScope() { file.StopMapSaver(); }
  } saver(file);
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  std::unique_ptr<curl_slist, SlistDeleter> headers(SetCurlHeaders(table.header));
  int64_t firstOffset = 0;
  for (auto& part : parts) {
    if (part->done) continue;
    firstOffset = part->start;
    break;
  }
  PartWriter writer(file, multi.get(), table.stop, kWriteBacklogBytes, firstOffset);
  int running = 0;
  std::vector<CURL*> transfers;  // the handles added to the multi handle
  auto lastTick = std::chrono::steady_clock::now();
  // Parts are started in index order: first those given back for a retry, then fresh ones.
  std::deque<DownloadPart*> retryQueue;
  size_t cursor = 0;

  auto nextIdle = [&]() -> DownloadPart* {
    while (!retryQueue.empty()) {
      DownloadPart* p = retryQueue.front();
      retryQueue.pop_front();
      if (p->IsIdle()) return p;
    }
    while (cursor < total) {
      DownloadPart* p = parts[cursor++].get();
      if (p->IsIdle()) return p;
    }
    return nullptr;
  };
  // An attempt whose transfer is over and whose chunks are all back from the disk.
  auto settle = [&](DownloadPart* part) {
    OnPartDone(file, part, part->ended == DownloadPart::Ended::Complete);
    if (part->IsFinished()) {
      if (part->done && file.crc32 == 0 && part->crc32 != 0) file.crc32 = part->crc32;
      ++finished;
    } else {
      retryQueue.push_back(part);
    }
  };
  // Failed attempts per link, for the log line of a failed download.
  std::vector<LinkFailures> failures(table.links.size());
  // Takes a transfer off the multi handle; `complete` as judged from its result.
  auto endTransfer = [&](CURL* easy, CURLcode result) {
    DownloadPart* part = nullptr;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&part));
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_multi_remove_handle(multi.get(), easy);
    curl_easy_cleanup(easy);
    if (auto it = std::find(transfers.begin(), transfers.end(), easy); it != transfers.end()) transfers.erase(it);
    --running;
    if (!StampOk(part)) return;
    bool complete = false;
    if (result == CURLE_OK) {
      part->code = std::to_string(code);
      if (code == 200 || code == 206) {
        part->crc32 = static_cast<uint32_t>(GetHeaderInt64("x-bs-meta-crc32:", part->headers));
        complete = part->IsComplete() && Refusals(*part) == 0;
      }
    }
    if (!complete && !part->stop && part->link >= 0 && static_cast<size_t>(part->link) < failures.size())
      failures[static_cast<size_t>(part->link)].Add(AttemptFailure(*part, result, code));
    part->filled = 0;  // what an incomplete attempt left in its chunk is not the part's
    part->ended = complete ? DownloadPart::Ended::Complete : DownloadPart::Ended::Incomplete;
    if (part->writes_pending == 0) settle(part);
  };

  while (multi && finished < total) {
    // A failed write, sync or write-back ends the download: stopping every transfer, as a stop
    // does.
    if (!table.stop && file.Failed()) table.Stop();
    const auto now = std::chrono::steady_clock::now();
    if (!table.stop && now - lastTick > std::chrono::milliseconds(1000)) {
      int64_t sum = 0;
      for (auto& part : parts) sum += part->received;
      model->prog.UpdateSpeed(sum, file.size);
      lastTick = now;
    }

    bool settled = false;  // a transfer or a write ended: there may be room for the next part
    for (auto [part, ok] : writer.TakeDone()) {
      --part->writes_pending;
      if (!ok) part->write_failed = true;
      if (part->writes_pending == 0 && part->ended != DownloadPart::Ended::No) settle(part);
      settled = true;
    }
    if (finished >= total) break;

    while (running < maximum) {
      DownloadPart* part = nextIdle();
      if (!part) break;
      CURL* easy = nullptr;
      part->sink = &writer;
      if (!table.stop && part->AllocBuffer()) easy = CreatePartHandle(part, table, headers.get());
      if (!easy) {
        MarkFailed(*part);
        ++finished;
        continue;
      }
      part->running = true;
      part->received = 0;
      part->filled = 0;
      part->headers.clear();
      ResetReply(*part);
      part->write_failed = false;
      part->ended = DownloadPart::Ended::No;
      if (curl_multi_add_handle(multi.get(), easy) != CURLM_OK) {
        curl_easy_cleanup(easy);
        MarkFailed(*part);
        ++finished;
        continue;
      }
      transfers.push_back(easy);
      ++running;
    }
    // A stop ends every transfer at once, also one still connecting (where libcurl may not ask
    // its progress callback yet).
    if (table.stop) {
      while (!transfers.empty()) endTransfer(transfers.back(), CURLE_ABORTED_BY_CALLBACK);
      settled = true;
    }

    int stillRunning = 0;
    curl_multi_perform(multi.get(), &stillRunning);

    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      endTransfer(msg->easy_handle, msg->data.result);
      settled = true;
    }

    if (finished >= total) break;
    // Waiting makes sense only while every slot is busy with a transfer or a write still under
    // way; while stopping, only for writes (the transfers have ended).
    if (!settled && (!table.stop || running == 0))
      curl_multi_poll(multi.get(), nullptr, 0, table.stop ? 50 : 980, nullptr);
  }

  size_t written = 0;
  for (auto& part : parts) written += part->IsWritten() ? 1 : 0;
  // The last sync and save: the map then names every part written, or the download has failed
  // and keeps its last good map.
  file.StopMapSaver();
  if (file.Failed()) {
    file.Close();
    model->prog.ReportError(file.FailedForRoom() ? kNoRoomText : kFailedText);
    return false;
  }
  if (table.stop) {
    ReportStopped(model);
    return false;
  }
  if (written == total && total > 0) {
    model->prog.SetProgress(file.size, file.size, L"0B/s");
    return true;
  }
  file.Close();
  LogFailedLinks(model->share_fsid, table, failures, total - written, total);
  model->prog.ReportError(kFailedText);
  return false;
}

}  // namespace DownloadFlow
