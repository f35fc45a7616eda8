// Stand-in peers: an in-process HTTP(S) server on 127.0.0.1 (ephemeral port) whose replies
// tests script with handlers, and which records every request byte for byte.
//
// Threads: one accept thread plus one thread per connection. Handlers run on connection
// threads, possibly several at once: guard what they share. Every other member may be called
// from any thread. See tests/peers/README.md.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace peers {

struct HeaderField {
  std::string name;   // as sent, original case
  std::string value;  // without the blanks around it
};
using HeaderList = std::vector<HeaderField>;

// First value of `name` (case-insensitive), or nullopt.
std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name);

struct Request {
  int connection = 0;   // 1-based number of the connection it came on
  std::string method;   // "GET"
  std::string target;   // request target exactly as sent: "/api/x?a=1"
  std::string path;     // target before '?'
  std::string query;    // raw text after '?' ("" when none), not decoded
  std::string version;  // "HTTP/1.1"
  HeaderList headers;   // in order, original case
  std::string body;     // raw body bytes (chunked bodies decoded)
  std::string head;     // raw request line and header lines, through the empty line

  std::optional<std::string> Header(std::string_view name) const { return FindHeader(headers, name); }
  // Query "k=v" pairs in order, raw (not decoded); a pair without '=' has an empty value.
  std::vector<std::pair<std::string, std::string>> QueryItems() const;
  std::optional<std::string> QueryValue(std::string_view key) const;
};

// Makes body bytes on demand: writes up to `max` bytes of the body from `offset` into `buf`
// and returns how many (0 ends the body early, which cuts the connection).
using BodySource = std::function<size_t(uint64_t offset, char* buf, size_t max)>;

struct Response {
  int status = 200;
  std::string reason;  // "" gives the standard phrase
  HeaderList headers;  // sent first, in order, exactly as given
  std::string body;
  // Instead of `body`: `sourceLength` bytes made by `source` (large bodies, files).
  BodySource source;
  uint64_t sourceLength = 0;

  bool addContentLength = true;              // added unless chunked, or a Content-Length header is given
  bool chunked = false;                      // Transfer-Encoding: chunked
  size_t pieceBytes = 16 * 1024;             // the body goes out in pieces (chunks) of this size
  std::chrono::milliseconds headerDelay{0};  // wait before the status line
  std::chrono::milliseconds pieceDelay{0};   // wait before every piece of the body
  std::optional<uint64_t> cutAfter;          // close abruptly after this many body bytes
  bool closeConnection = false;              // close after this reply ("Connection: close" added)
  bool drop = false;                         // close at once without sending anything
  std::optional<std::string> raw;            // send these bytes verbatim, then close

  static Response Text(int status, std::string body, std::string contentType = "text/plain");
  static Response Redirect(std::string location, int status = 302);
  static Response Drop();
  static Response Raw(std::string bytes);
  // `size` bytes of a repeating pattern, made on the fly.
  static Response Large(uint64_t size);
  Response& Header(std::string name, std::string value) {
    headers.push_back({std::move(name), std::move(value)});
    return *this;
  }
};

using Handler = std::function<Response(const Request&)>;

// A handler that gives `replies` in turn, repeating the last one (none: 404).
Handler Sequence(std::vector<Response> replies);

enum class Tls {
  Off,          // plain HTTP
  Trusted,      // certificate for 127.0.0.1 and localhost from the test CA
  OtherHost,    // certificate for "other.invalid" from the test CA
  UntrustedCa,  // certificate for 127.0.0.1 and localhost from a CA the client does not know
};

class PeerServer {
 public:
  explicit PeerServer(Tls tls = Tls::Trusted);
  ~PeerServer();  // Stop()
  PeerServer(const PeerServer&) = delete;
  PeerServer& operator=(const PeerServer&) = delete;

  int Port() const { return port_; }
  std::string HostPort() const;                      // "127.0.0.1:PORT"
  std::string BaseUrl() const;                       // "https://127.0.0.1:PORT" (http:// when Tls::Off)
  std::string Url(std::string_view target) const;    // BaseUrl() + target ("/a?b=1")
  std::wstring WUrl(std::string_view target) const;  // the same as wide text (ASCII targets)

  // Exact path match (query ignored); method "" matches any. Later routes for the same key win.
  void Route(std::string method, std::string path, Handler handler);
  // Paths that start with `prefix`.
  void RoutePrefix(std::string method, std::string prefix, Handler handler);
  // Requests no route takes (default: 404 "not found").
  void Fallback(Handler handler);

  std::vector<Request> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `n` requests were recorded; false on time-out.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void ClearRequests();
  int Connections() const { return connections_; }  // accepted so far
  // The most requests in flight at once (from recorded to the reply's last write): what a
  // client's parallel transfers really reached.
  int PeakInFlight() const;
  int HandshakeFailures() const { return handshakeFailures_; }  // TLS handshakes that failed
  // The client may give up before the server has seen the failure: wait for it.
  bool WaitForHandshakeFailures(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Closes the port and every connection, and waits for the threads. Idempotent.
  void Stop();

 private:
  struct Conn;
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void Serve(int fd, int number);
  Handler Find(const std::string& method, const std::string& path) const;
  bool SleepUnlessStopping(std::chrono::milliseconds d);
  bool Reply(Conn& conn, const Request& req, const Response& resp);

  Tls tls_;
  void* sslCtx_ = nullptr;  // SSL_CTX*
  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> exact_;
  std::vector<std::pair<std::pair<std::string, std::string>, Handler>> prefixes_;
  Handler fallback_;
  std::vector<Request> requests_;
  std::set<int> openFds_;
  int inFlight_ = 0;
  int peakInFlight_ = 0;
  std::list<Worker> workers_;
  std::atomic<int> connections_{0};
  std::atomic<int> handshakeFailures_{0};
};

// File host helpers: answer GET/HEAD with Range support ("bytes=a-b", "bytes=a-", "bytes=-n"):
// 206 with Content-Range, 416 when unsatisfiable, else 200; "Accept-Ranges: bytes" always.
// `extra` headers are sent first (e.g. "x-bs-meta-crc32").
Response ServeBytes(const Request& req, std::shared_ptr<const std::string> data, HeaderList extra = {});
Response ServeFile(const Request& req, const std::string& path, HeaderList extra = {});
// The same over `size` bytes that `whole` makes on demand (offsets into the whole body), for
// files too large to hold or to write.
Response ServeSource(const Request& req, uint64_t size, BodySource whole, HeaderList extra = {});
struct ByteRange {
  uint64_t first = 0;  // both inclusive
  uint64_t last = 0;
  bool satisfiable = true;
};
// What a Range header asks of `size` bytes; nullopt when it is absent, malformed or asks
// several ranges (the whole body is sent then).
std::optional<ByteRange> ParseRange(const std::optional<std::string>& header, uint64_t size);

}  // namespace peers
