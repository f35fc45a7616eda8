/*
 * Runs blocking HTTP requests over libcurl and reports each outcome, local failures included, as
 * text fields of an HttpResponse. Get and Post make one Attempt, which sets up a fresh handle and
 * lets PerformAndFill run it and build the header block; the retry forms repeat that up to three
 * times. A process-wide flag and a per-thread flag, polled during the transfer, can end a request
 * early, and a count of running attempts lets WaitForTransfers wait for them. CurlGlobalInit
 * belongs before the first request and CurlGlobalCleanup after the last has ended.
 */
#include "DAL/HttpHelper.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "Utils/Log.h"
#include "Utils/Settings.h"
#include "Utils/TextHelper.h"

// Null until CurlGlobalInit succeeds; SetCommonOptions then leaves handles without shared DNS
// data.
CURLSH* g_curlShare = nullptr;

namespace {

// One mutex per kind of shared data; only DNS is shared today.
std::mutex g_shareLocks[CURL_LOCK_DATA_LAST];

// No exception may cross libcurl's C frames: a mutex that cannot be taken ends the process.
void ShareLock(CURL*, curl_lock_data data, curl_lock_access, void*) noexcept { g_shareLocks[data].lock(); }
void ShareUnlock(CURL*, curl_lock_data data, void*) noexcept { g_shareLocks[data].unlock(); }

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// Where one attempt's bytes go. Headers and body count against one bound.
struct Sink {
  std::string* text;
  // One counter for both sinks of an attempt: with a bound of 1000, 300 bytes of headers leave 700
  // for the body.
  int64_t* held;
  int64_t max;
};

// No exception may cross libcurl's C frames: out of memory ends the transfer like the bound.
size_t WriteBytes(char* data, size_t size, size_t count, void* userdata) noexcept {
  auto* sink = static_cast<Sink*>(userdata);
  size_t n = size * count;
  // Checked before anything is stored, so the text never passes the bound; a reply of exactly
  // `max` bytes still fits.
  if (*sink->held + static_cast<int64_t>(n) > sink->max) return 0;  // ends the transfer (23)
  try {
    std::string& text = *sink->text;
    if (text.size() + n > text.capacity()) {
      // Exact doubling from 64 KiB: the last growth before the bound copies at most half of it
      // (the library's own growth from 15 bytes would copy nearly the whole bound).
      size_t want = std::max<size_t>(text.capacity() * 2, size_t(64) << 10);
      while (want < text.size() + n) want *= 2;
      text.reserve(want);
    }
    text.append(data, n);
  } catch (...) {
    return 0;
  }
  *sink->held += static_cast<int64_t>(n);
  return n;
}

// Stays set until AbortTransfers(false); meanwhile new attempts are refused as well as running
// ones ended.
std::atomic<bool> g_abortTransfers{false};

// Requests under way, from their handle's creation to its clean-up.
std::mutex g_inFlightLock;
std::condition_variable g_inFlightDone;
// Guarded by g_inFlightLock.
int g_inFlight = 0;

struct InFlight {
  InFlight() {
    std::lock_guard hold(g_inFlightLock);
    ++g_inFlight;
  }
  ~InFlight() {
    {
      std::lock_guard hold(g_inFlightLock);
      --g_inFlight;
    }
    // Notified after the lock is released, so that a woken waiter can take it at once.
    g_inFlightDone.notify_all();
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
};

// The stop flag of the calling thread's abort scope, if any.
thread_local const std::atomic<bool>* t_abort = nullptr;

// Asked before an attempt starts and between retries; CheckAbort makes the same test while libcurl
// is running.
bool TransferAborted() { return g_abortTransfers.load(std::memory_order_relaxed) || (t_abort && t_abort->load()); }

// Called by libcurl about once a second, also while connecting or waiting for a silent peer;
// `scopeFlag` is the requesting thread's stop flag or null.
int CheckAbort(void* scopeFlag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* flag = static_cast<const std::atomic<bool>*>(scopeFlag);
  return g_abortTransfers.load(std::memory_order_relaxed) || (flag && flag->load()) ? 1 : 0;  // non-zero ends it (42)
}

// Trusts the CaBundle file on top of the system store libcurl has already loaded.
CURLcode AddCaBundle(CURL*, void* sslCtx, void* file) noexcept {
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslCtx));
  // A bundle that cannot be loaded fails the connection; the request does not go on with the
  // system store alone.
  if (!store || X509_STORE_load_file(store, static_cast<const char*>(file)) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// Null means that no lines are added: the block was shorter than 4 characters, held no usable
// line, or memory ran out.
SlistPtr BuildHeaderList(const std::wstring& block) {
  try {
    if (block.size() < 4) return nullptr;
    curl_slist* list = nullptr;
    for (const auto& line : HttpHelper::HeaderLinesFromBlock(WideToMultiByte(block, CP_ACP))) {
      curl_slist* grown = curl_slist_append(list, line.c_str());
      // A failed append leaves the old list as it was, so it still has to be freed here.
      if (!grown) {
        curl_slist_free_all(list);
        return nullptr;
      }
      list = grown;
    }
    return SlistPtr(list);
  } catch (...) {
    return nullptr;
  }
}

std::string CookieString(CURL* h) {
  curl_slist* cookies = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_COOKIELIST, &cookies) != CURLE_OK) return {};
  // libcurl hands this list over to the caller, who must free it.
  SlistPtr owned(cookies);
  std::vector<std::string> lines;
  for (curl_slist* c = cookies; c; c = c->next) lines.emplace_back(c->data);
  return HttpHelper::CookieStringFromList(lines);
}


// The codes lie outside the HTTP range: 10001 no handle, 10002 an exception while the answer was
// filled in, 10003 and 10004 an exception while a GET or POST was prepared, 10005 a failed or
// aborted transfer.
void SetNetError(HttpResponse& out, const char* code) {
  out.status_code = code;
  out.header = std::string("HTTP/1.1 ") + code + " NetError";
}

// Fills the response even when the transfer fails, so the partial body, the cookies and the final
// address remain available beside the error code.
void PerformAndFill(HttpResponse& out, CURL* h, const char* errorBuffer, const std::string& rawHeaders,
                    std::string& body, const char* method) {
  try {
    CURLcode rc = curl_easy_perform(h);
    long code = 0;
    double total = 0.0;
    char* effective = nullptr;
    long redirects = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(h, CURLINFO_TOTAL_TIME, &total);
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    curl_easy_getinfo(h, CURLINFO_REDIRECT_COUNT, &redirects);
    // The pointer belongs to the handle and can be null, hence the copy.
    std::string effectiveUrl = effective ? effective : "";
    std::string cookie = CookieString(h);
    char elapsed[64];
    snprintf(elapsed, sizeof elapsed, "%f", total);
    std::string block = HttpHelper::NormaliseHeaderBlock(rawHeaders);
    // These lines follow the server's own fields in the same "name: value" form; the last one has
    // no line end.
    block += "Cookie: " + cookie + "\n";
    block += "raw_url: " + effectiveUrl + "\n";
    block += "status_code: " + std::to_string(code) + "\n";
    block += std::string("elapsed: ") + elapsed + "\n";
    block += "redirect: " + std::to_string(redirects);
    out.header = std::move(block);
    out.backdata = std::move(body);
    out.cookie = std::move(cookie);
    out.status_code = std::to_string(code);
    out.url = std::move(effectiveUrl);
    out.elapsed = total;
    // Comes last so that it overrides the server's status. A reply that began with 200 but hit the
    // size bound ends as status "10005" with a header starting "HTTP/1.1 10005 NetError23", and
    // IsOK is false for the cut body.
    if (rc != CURLE_OK) {
      out.status_code = "10005";
      out.header = "HTTP/1.1 10005 NetError" + std::to_string(static_cast<int>(rc)) + errorBuffer;
      // The error text names the failure (host, certificate, protocol), never the query.
      VLOG("%s NetError%d %s", method, static_cast<int>(rc), errorBuffer);
    }
  } catch (...) {
    SetNetError(out, "10002");
    VLOG("%s NetError 10002", method);
  }
}

// A null `postBody` makes it a GET; an empty but non-null one is still a POST.
void Attempt(HttpResponse& out, const std::string* postBody, bool follow, bool quick, const std::wstring& url,
             const std::wstring& header, int64_t maxBytes) {
  const char* method = postBody ? "POST" : "GET";
  out.Reset();
  if (TransferAborted()) {
    SetNetError(out, "10005");
    return;
  }
  try {
    // Declared before the handle and so destroyed after it: the count drops only once the handle
    // has been cleaned up.
    InFlight counted;  // outlives the handle
    EasyPtr h(curl_easy_init());
    if (!h) {
      SetNetError(out, "10001");
      VLOG("%s NetError 10001", method);
      return;
    }
    // Zeroed because it is read as a string even if libcurl writes no message.
    char errorBuffer[CURL_ERROR_SIZE] = {};
    const Settings& settings = GetSettings();
    // Zero or a negative bound selects the configured one.
    if (maxBytes <= 0) maxBytes = settings.MaxReplyBytes;
    std::string rawHeaders, body;
    int64_t held = 0;
    Sink bodySink{&body, &held, maxBytes};
    Sink headerSink{&rawHeaders, &held, maxBytes};
    std::string narrowUrl = WideToMultiByte(url, CP_ACP);
    CURL* e = h.get();

    HttpHelper::SetCommonOptions(e);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 50L);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, CheckAbort);
    // The flag pointer is taken from the calling thread now and read by CheckAbort throughout the
    // transfer.
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, t_abort);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, quick ? 10L : 15L);
    // A transfer below 60 bytes per second for the whole period is given up. No limit on total
    // time is set, so a slow but steady reply may run on.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 60L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, quick ? 35L : 200L);
    curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method);
    curl_easy_setopt(e, CURLOPT_URL, narrowUrl.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteBytes);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &bodySink);
    // Header lines of every response in the transfer arrive here, those of redirects and of a
    // proxy's tunnel included; NormaliseHeaderBlock merges them.
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, WriteBytes);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &headerSink);
    // Keeps libcurl from using signals for timeouts, which would be unsuitable with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Ends a reply early when its announced size is too large; WriteBytes bounds the replies that
    // announce none.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxBytes));

    SlistPtr headerList = BuildHeaderList(header);
    // libcurl keeps the pointer and does not copy the list, so `headerList` must live until the
    // transfer has ended.
    if (headerList) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList.get());
    if (postBody) {
      // The explicit size lets a body with zero bytes go out whole. The body is not copied either,
      // so the caller's string must stay unchanged until the attempt returns.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(postBody->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, postBody->data());
    }
    PerformAndFill(out, e, errorBuffer, rawHeaders, body, method);
  } catch (...) {
    SetNetError(out, postBody ? "10004" : "10003");
    VLOG("%s NetError %s", method, out.status_code.c_str());
  }
}

// Attempts follow each other without a pause, and `out` keeps the answer of the last one. A 403
// ends the loop at once, while a 500 or a local 10005 is tried three times unless the abort flag
// is set.
template <typename AttemptFn>
void Retry(HttpResponse& out, AttemptFn attempt) {
  for (int i = 0; i < 3; ++i) {
    // The previous answer goes before the next attempt holds anything: one bound at a time.
    out.Reset();
    attempt(out);
    if (HttpHelper::IsRetryStop(out.status_code) || TransferAborted()) return;
  }
}

}  // namespace

bool HttpResponse::IsOK() const {
  static const char* const kOk[] = {"200", " 200", "200 ", " 200 ", "206", " 206", "206 ", " 206 "};
  for (const char* s : kOk)
    if (status_code == s) return true;
  return false;
}

// Call it before other threads make requests: g_curlShare is written without a lock.
bool CurlGlobalInit() {
  if (g_curlShare) return true;  // already up: one cleanup still undoes it
  if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return false;
  g_curlShare = curl_share_init();
  if (!g_curlShare) return false;
  // Handles on several threads use the share at once, which libcurl allows only with these lock
  // callbacks.
  curl_share_setopt(g_curlShare, CURLSHOPT_LOCKFUNC, ShareLock);
  curl_share_setopt(g_curlShare, CURLSHOPT_UNLOCKFUNC, ShareUnlock);
  curl_share_setopt(g_curlShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  return true;
}

// Every handle that uses the share must be gone by now, because libcurl refuses to free a share
// still in use.
void CurlGlobalCleanup() {
  if (g_curlShare) {
    curl_share_cleanup(g_curlShare);
    g_curlShare = nullptr;
  }
  curl_global_cleanup();
}

namespace HttpHelper {

void Get(HttpResponse& out, bool follow, bool quick, const std::wstring& url, const std::wstring& header,
         int64_t maxBytes) {
  Attempt(out, nullptr, follow, quick, url, header, maxBytes);
}

void Post(HttpResponse& out, const std::string& body, bool follow, bool quick, const std::wstring& url,
          const std::wstring& header, int64_t maxBytes) {
  Attempt(out, &body, follow, quick, url, header, maxBytes);
}

void GetRetry(HttpResponse& out, bool follow, bool quick, const std::wstring& url, const std::wstring& header,
              int64_t maxBytes) {
  Retry(out, [&](HttpResponse& r) { Get(r, follow, quick, url, header, maxBytes); });
}

// The same body can reach the server up to three times, also when an earlier attempt was carried
// out and only its answer was lost.
void PostRetry(HttpResponse& out, const std::string& body, bool follow, bool quick, const std::wstring& url,
               const std::wstring& header, int64_t maxBytes) {
  Retry(out, [&](HttpResponse& r) { Post(r, body, follow, quick, url, header, maxBytes); });
}

void AbortTransfers(bool abort) { g_abortTransfers = abort; }

// True once no attempt is counted, false when the time runs out first. It does not hold back new
// attempts, so call AbortTransfers(true) before it when ending.
bool WaitForTransfers(std::chrono::milliseconds timeout) {
  std::unique_lock hold(g_inFlightLock);
  return g_inFlightDone.wait_for(hold, timeout, [] { return g_inFlight == 0; });
}

// Scopes nest: the inner flag replaces the outer one until the inner scope ends. The flag must
// outlive the scope, and the scope must end on the thread that opened it.
AbortScope::AbortScope(const std::atomic<bool>& stop) : previous_(t_abort) { t_abort = &stop; }

AbortScope::~AbortScope() { t_abort = previous_; }

// Looks at this thread's scope only; the process-wide abort flag does not count here.
bool AbortScope::Aborted() { return t_abort && t_abort->load(); }

void SetCommonOptions(CURL* handle) {
  if (g_curlShare) curl_easy_setopt(handle, CURLOPT_SHARE, g_curlShare);
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes libcurl check that the certificate was issued for the requested host name.
  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
  // Names keep the case callers search for; only web protocols, also after a redirect.
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Every loaded Settings copy lives to the end of the process, so the text stays valid.
  const std::string& caBundle = GetSettings().CaBundle;
  if (!caBundle.empty()) {
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, AddCaBundle);
    curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, caBundle.c_str());
  }
}

// The texts IsOK accepts, plus four answers that are final for Retry. A code not listed, such as
// 404 or 10005, is tried again.
bool IsRetryStop(const std::string& statusCode) {
  static const char* const kStop[] = {"200",  " 200",  "200 ", " 200 ", "206", " 206",
                                      "206 ", " 206 ", "301",  "302",   "403", "406"};
  for (const char* s : kStop)
    if (statusCode == s) return true;
  return false;
}

std::vector<std::string> HeaderLinesFromBlock(const std::string& narrowBlock) {
  if (narrowBlock.size() < 4) return {};
  return SplitHeaderLines(narrowBlock);
}

// Only lines with a colon are kept, without their line ends: "A: 1\r\nbad\nB: 2" gives "A: 1" and
// "B: 2".
std::vector<std::string> SplitHeaderLines(const std::string& narrowBlock) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < narrowBlock.size()) {
    size_t nl = narrowBlock.find('\n', pos);
    if (nl == std::string::npos) nl = narrowBlock.size();
    std::string line = narrowBlock.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.find(':') == std::string::npos) continue;
    // The length 3 is needed for the zero byte to be searched for too. A line holding one would be
    // cut short at c_str(), and a stray CR could pass for a line end.
    if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

// Puts out the status line, the fields sorted by name, the Set-Cookie lines in order of arrival
// and a proxy line. When a transfer had several responses, a later field replaces an earlier one
// of exactly the same name, while Set-Cookie lines all stay.
std::string NormaliseHeaderBlock(const std::string& rawHeaders) {
  std::string statusLine;
  bool proxy = false;
  std::map<std::string, std::string> fields;  // byte order, case-sensitive
  std::vector<std::string> setCookies;
  size_t pos = 0;
  while (pos < rawHeaders.size()) {
    size_t nl = rawHeaders.find('\n', pos);
    if (nl == std::string::npos) nl = rawHeaders.size();
    std::string_view line(rawHeaders.data() + pos, nl - pos);
    pos = nl + 1;
    // Skips the blank line that ends each response's headers.
    if (line.size() <= 2) continue;
    if (line.back() == '\r') line.remove_suffix(1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      // The last status line wins, so after a followed redirect it is the final response's.
      if (line.size() > 4 && line.find("HTTP/") != std::string_view::npos) statusLine = line;
      // A proxy's answer to the tunnel request precedes the server's headers; only this flag
      // remains of it once the server's status line has replaced its own.
      if (line.find("HTTP/1.1 200 Connection Established") != std::string_view::npos) proxy = true;
      continue;
    }
    std::string_view key = line.substr(0, colon);
    if (key == "Set-Cookie")
      setCookies.emplace_back(line);
    else
      fields[std::string(key)] = line.substr(colon + 1);
  }
  // Without any status line the block starts with an empty line.
  std::string out = statusLine + "\n";
  for (const auto& [key, value] : fields) out += key + ": " + value + "\n";
  for (const auto& c : setCookies) out += c + "\n";
  out += proxy ? "proxy: 1\n" : "proxy: 0\n";
  return out;
}

// Takes cookie lines in the Netscape file format, seven fields parted by tabs with the name sixth
// and the value seventh. Cookies a=1 and b=2 give "a=1; b=2".
std::string CookieStringFromList(const std::vector<std::string>& cookieLines) {
  std::string out;
  for (const auto& line : cookieLines) {
    std::vector<std::string_view> fields;
    size_t pos = 0;
    while (true) {
      size_t tab = line.find('\t', pos);
      fields.emplace_back(std::string_view(line).substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
      // The text after the last tab counts as a field even if empty, so a cookie without a value
      // still has seven.
      if (tab == std::string::npos) break;
      pos = tab + 1;
    }
    if (fields.size() < 7) continue;
    out.append(fields[5]).append("=").append(fields[6]).append("; ");
  }
  // Drops the separator after the last cookie; with no cookies there is nothing to cut.
  if (out.size() >= 2) out.resize(out.size() - 2);
  return out;
}

}  // namespace HttpHelper
