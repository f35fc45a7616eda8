// The program's blocking HTTP(S) client on libcurl's easy interface: one fresh handle per
// attempt, up to three attempts, everything returned in one HttpResponse. Transport failures
// never throw; they come back as the status codes 10001 to 10005 ("NetError").
//
// Any thread may call any function here once CurlGlobalInit() has run (the call blocks).
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <curl/curl.h>

struct HttpResponse {
  std::string url;          // effective URL after redirects
  std::string header;       // normalised header block, or the NetError line
  std::string cookie;       // "name=value; name2=value2" of this attempt's cookie engine
  std::string backdata;     // the body exactly as received
  std::string status_code;  // "200", or "10001".."10005"
  double elapsed = 0.0;     // total transfer time in seconds

  // 200 or 206 (with the blank variants the stop set knows).
  bool IsOK() const;
  // Frees what it held (assigning an empty response would keep the strings' buffers).
  void Reset() {
    HttpResponse empty;
    std::swap(*this, empty);
  }
};

// The DNS cache shared by every request; null until CurlGlobalInit() and after
// CurlGlobalCleanup(). Requests made while it is null just resolve on their own.
extern CURLSH* g_curlShare;

// curl_global_init(CURL_GLOBAL_ALL), then g_curlShare sharing DNS data with lock callbacks.
// Call at start-up before any other thread makes requests; a second call while it is up does
// nothing. False when libcurl failed.
bool CurlGlobalInit();
// Frees g_curlShare (when set), then curl_global_cleanup(). Call after every request ended.
void CurlGlobalCleanup();

namespace HttpHelper {

// `header` is a wide block of "Name: value" lines separated by '\n' (may be empty); it and the
// URL go out in the peers' code page. `maxBytes` bounds what the reply may make us hold
// (headers plus body); 0 means the MaxReplyBytes setting (pass MaxImageBytes for images).
// Past it the attempt ends as 10005.
void Get(HttpResponse& out, bool follow, bool quick, const std::wstring& url, const std::wstring& header,
         int64_t maxBytes = 0);
void Post(HttpResponse& out, const std::string& body, bool follow, bool quick, const std::wstring& url,
          const std::wstring& header, int64_t maxBytes = 0);
// Up to three attempts; stops early on 200/206/301/302/403/406 and returns the last answer.
void GetRetry(HttpResponse& out, bool follow, bool quick, const std::wstring& url, const std::wstring& header,
              int64_t maxBytes = 0);
void PostRetry(HttpResponse& out, const std::string& body, bool follow, bool quick, const std::wstring& url,
               const std::wstring& header, int64_t maxBytes = 0);

// Program exit: while set, every request of this client ends at once as a transport error
// (10005; in-flight transfers within about a second) and is not retried. Any thread.
void AbortTransfers(bool abort);
// Waits until no request of this client is under way on any thread, at most `timeout`; true
// when none is. libcurl may be cleaned up only then.
bool WaitForTransfers(std::chrono::milliseconds timeout);

// While one lives, requests made on the creating thread end once `stop` is set: a request under
// way aborts within about a second (as NetError 10005), none starts and no retry follows.
// Scopes nest; the innermost counts.
class AbortScope {
 public:
  explicit AbortScope(const std::atomic<bool>& stop);
  ~AbortScope();
  AbortScope(const AbortScope&) = delete;
  AbortScope& operator=(const AbortScope&) = delete;
  // Whether the flag of this thread's scope is set.
  static bool Aborted();

 private:
  const std::atomic<bool>* previous_;
};

// What every handle of the program sets, also the download engine's own: the DNS share (when
// set), peer and host verification with the system store plus the CaBundle file, HTTP/1.1,
// and http/https only (also for redirects). Any thread.
void SetCommonOptions(CURL* handle);

// Pure pieces, exposed for tests.

// The header lines that a block sends: split at '\n', one trailing '\r' dropped, lines without
// ':' dropped, and lines that still hold a CR, LF or NUL dropped whole (never sent as extra
// lines). A block shorter than 4 characters gives none. `narrowBlock` is already converted.
std::vector<std::string> HeaderLinesFromBlock(const std::string& narrowBlock);
// The same split without the minimum length (the download engine's part requests).
std::vector<std::string> SplitHeaderLines(const std::string& narrowBlock);
// Status line, sorted "key: value" lines, Set-Cookie lines and "proxy: 0|1", each ended by '\n',
// from the raw header text of every response of one attempt.
std::string NormaliseHeaderBlock(const std::string& rawHeaders);
// "name=value; ..." from libcurl's cookie list lines (tab-separated, name and value last).
std::string CookieStringFromList(const std::vector<std::string>& cookieLines);
// Whether a status text ends the retries.
bool IsRetryStop(const std::string& statusCode);

}  // namespace HttpHelper
