/*
 * Runs a small HTTP/1.1 server on a loopback port, plain or TLS, whose replies tests script.
 * AcceptLoop, on its own thread, gives a connection a worker thread running Serve, which reads a
 * request, records it, asks Find for a handler and lets Reply send the Response, with delays,
 * pieces, chunks or a cut where it asks for them. Routes, recorded requests, counters and open
 * sockets are shared under mutex_, and changed_ wakes the waiting methods. Stop ends and joins the
 * threads. The ServeSource family builds range-aware replies for handlers to return.
 */
#include "peers/PeerServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "peers/TestCerts.h"

namespace peers {
namespace {

// Limit on buffered bytes that still lack the end of a head or line. It is tested before a read,
// so the buffer can pass it by one read of at most 16 KiB.
constexpr size_t kMaxHead = 1 << 20;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 406:
      return "Not Acceptable";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// One accepted connection, plain or TLS. Reads are buffered so a request's head and body can
// be split anywhere.
struct PeerServer::Conn {
  int fd = -1;
  SSL* ssl = nullptr;
  std::string buffered;
  std::function<void()> beforeLastWrite;  // the reply in flight ends here

  void LastWriteComes() {
    // Serve sets the callback for a recorded request, to take it off inFlight_. It is emptied
    // before it is called, so Reply and Serve may both come here and the count still drops once.
    if (beforeLastWrite) std::exchange(beforeLastWrite, nullptr)();
  }

  // Frees just the TLS state; the worker thread that runs Serve closes fd afterwards.
  ~Conn() {
    if (ssl) SSL_free(ssl);
  }
  // Appends what arrives next; false at end of stream or error.
  bool ReadMore() {
    char buf[16 * 1024];
    int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(recv(fd, buf, sizeof buf, 0));
    if (n <= 0) return false;
    buffered.append(buf, static_cast<size_t>(n));
    return true;
  }
  bool WriteAll(std::string_view data) {
    while (!data.empty()) {
      // Both calls may take just part of the data, so the loop continues with the rest.
      // MSG_NOSIGNAL makes a closed peer an error return instead of a signal.
      int n = ssl ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                  : static_cast<int>(send(fd, data.data(), data.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Exactly `n` bytes from the stream.
  bool ReadExact(size_t n, std::string& out) {
    // Bytes past n stay in buffered, where the next chunk line or the next request starts. Output
    // is appended, which lets ReadChunked gather several chunks in one body.
    while (buffered.size() < n)
      if (!ReadMore()) return false;
    out.append(buffered, 0, n);
    buffered.erase(0, n);
    return true;
  }
  bool ReadLine(std::string& line) {
    size_t nl;
    while ((nl = buffered.find("\r\n")) == std::string::npos) {
      if (buffered.size() > kMaxHead || !ReadMore()) return false;
    }
    line = buffered.substr(0, nl);
    buffered.erase(0, nl + 2);
    return true;
  }
  bool ReadChunked(std::string& body) {
    std::string line;
    while (true) {
      if (!ReadLine(line)) return false;
      // The size is hexadecimal and parsing stops at the first other character, so "1a;x=y" means
      // 26 bytes. The ReadLine after the data takes the line end that closes a chunk.
      uint64_t size = std::strtoull(line.c_str(), nullptr, 16);
      if (size == 0) break;
      if (!ReadExact(size, body) || !ReadLine(line)) return false;
    }
    while (ReadLine(line) && !line.empty()) {  // trailers
    }
    return true;
  }
};

std::optional<std::string> FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& h : headers)
    if (EqualNoCase(h.name, name)) return h.value;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Request::QueryItems() const {
  std::vector<std::pair<std::string, std::string>> items;
  size_t pos = 0;
  while (pos < query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    std::string item = query.substr(pos, amp - pos);
    size_t eq = item.find('=');
    // Nothing is decoded here. "a=1&&b" gives a with 1 and b with an empty value: empty items are
    // dropped, and without an equals sign the whole item is the name.
    if (!item.empty()) items.emplace_back(item.substr(0, eq), eq == std::string::npos ? "" : item.substr(eq + 1));
    pos = amp + 1;
  }
  return items;
}

std::optional<std::string> Request::QueryValue(std::string_view key) const {
  for (auto& [k, v] : QueryItems())
    if (k == key) return v;
  return std::nullopt;
}

Response Response::Text(int status, std::string body, std::string contentType) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.Header("Content-Type", std::move(contentType));
  return r;
}

Response Response::Redirect(std::string location, int status) {
  Response r;
  r.status = status;
  r.Header("Location", std::move(location));
  return r;
}

Response Response::Drop() {
  Response r;
  r.drop = true;
  return r;
}

Response Response::Raw(std::string bytes) {
  Response r;
  r.raw = std::move(bytes);
  return r;
}

Response Response::Large(uint64_t size) {
  Response r;
  r.sourceLength = size;
  r.source = [](uint64_t offset, char* buf, size_t max) {
    // The byte depends on its offset alone, so any part can be checked without storing the body:
    // offset 27 is 'b', since 27 % 26 is 1.
    for (size_t i = 0; i < max; ++i) buf[i] = static_cast<char>('a' + (offset + i) % 26);
    return max;
  };
  r.Header("Content-Type", "application/octet-stream");
  return r;
}

Handler Sequence(std::vector<Response> replies) {
  // An empty list would make size() - 1 wrap around below, so it gets one 404 reply.
  if (replies.empty()) replies.push_back(Response::Text(404, "not found"));
  // Find returns copies of handlers, so the position lives behind a shared pointer that the copies
  // have in common. With three replies, the fourth request and later ones get the third again.
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  auto shared = std::make_shared<std::vector<Response>>(std::move(replies));
  return [state, shared](const Request&) {
    std::lock_guard lock(state->first);
    size_t i = std::min(state->second++, shared->size() - 1);
    return (*shared)[i];
  };
}

PeerServer::PeerServer(Tls tls) : tls_(tls) {
  signal(SIGPIPE, SIG_IGN);  // TLS writes to a closed socket must not end the test
  if (tls_ != Tls::Off) {
    const TestCerts& certs = GetTestCerts();
    const std::string& cert = tls_ == Tls::Trusted     ? certs.serverCert
                              : tls_ == Tls::OtherHost ? certs.otherHostCert
                                                       : certs.untrustedCert;
    const std::string& key = tls_ == Tls::Trusted     ? certs.serverKey
                             : tls_ == Tls::OtherHost ? certs.otherHostKey
                                                      : certs.untrustedKey;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      SSL_CTX_free(ctx);
      throw std::runtime_error("PeerServer: cannot load " + cert);
    }
    sslCtx_ = ctx;
  }
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port is left at 0, which makes the kernel pick a free one; getsockname then tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listenFd_, 128) != 0 || getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("PeerServer: cannot listen on 127.0.0.1");
  port_ = ntohs(addr.sin_port);
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  fallback_ = [](const Request&) { return Response::Text(404, "not found"); };
  acceptThread_ = std::thread([this] { AcceptLoop(); });
}

PeerServer::~PeerServer() {
  Stop();
  if (sslCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

void PeerServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    // shutdown unblocks a worker waiting in a read or write but leaves the descriptor open;
    // closing it is the worker's job.
    for (int fd : openFds_) shutdown(fd, SHUT_RDWR);
  }
  changed_.notify_all();
  uint64_t one = 1;
  [[maybe_unused]] ssize_t woken = write(wakeFd_, &one, sizeof one);  // an eventfd write does not fail here
  // Joined before the worker list is taken, so no worker can be added after the swap.
  if (acceptThread_.joinable()) acceptThread_.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    // A finishing worker locks mutex_ to remove its socket, so joining with the lock held would
    // deadlock. Swapping a list moves no elements, and the Worker references held by the threads
    // stay valid.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  close(listenFd_);
  close(wakeFd_);
}

std::string PeerServer::HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

std::string PeerServer::BaseUrl() const { return (tls_ == Tls::Off ? "http://" : "https://") + HostPort(); }

std::string PeerServer::Url(std::string_view target) const { return BaseUrl() + std::string(target); }

std::wstring PeerServer::WUrl(std::string_view target) const {
  std::string url = Url(target);
  return std::wstring(url.begin(), url.end());
}

void PeerServer::Route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  exact_[{std::move(method), std::move(path)}] = std::move(handler);
}

void PeerServer::RoutePrefix(std::string method, std::string prefix, Handler handler) {
  std::lock_guard lock(mutex_);
  // Put at the front, so the prefix added last is tried first. An empty method matches any method.
  prefixes_.insert(prefixes_.begin(), {{std::move(method), std::move(prefix)}, std::move(handler)});
}

void PeerServer::Fallback(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

Handler PeerServer::Find(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mutex_);
  // Exact paths come first, with the method and then with the empty any-method entry, then
  // prefixes, then the fallback. A copy is returned, so the handler runs without mutex_ and can
  // call locking methods such as RequestCount.
  for (const std::string& m : {method, std::string()}) {
    auto it = exact_.find({m, path});
    if (it != exact_.end()) return it->second;
  }
  for (const auto& [key, handler] : prefixes_)
    if ((key.first.empty() || key.first == method) && path.compare(0, key.second.size(), key.second) == 0)
      return handler;
  return fallback_;
}

std::vector<Request> PeerServer::Requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

size_t PeerServer::RequestCount() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

bool PeerServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Requests are recorded before their handler runs, so this can return true while the reply is
  // still to come. ClearRequests restarts the count.
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool PeerServer::WaitForHandshakeFailures(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return handshakeFailures_ >= n; });
}

int PeerServer::PeakInFlight() const {
  std::lock_guard lock(mutex_);
  return peakInFlight_;
}

void PeerServer::ClearRequests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

bool PeerServer::SleepUnlessStopping(std::chrono::milliseconds d) {
  if (d.count() <= 0) return true;
  std::unique_lock lock(mutex_);
  // True after the full wait, false once Stop has begun. Other notifications on changed_ wake it
  // too, and the predicate sends it back to waiting.
  return !changed_.wait_for(lock, d, [&] { return stopping_; });
}

void PeerServer::AcceptLoop() {
  while (true) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int number = ++connections_;
    std::lock_guard lock(mutex_);
    // Stop may have started since the poll. A socket added now would miss its shutdown loop, and
    // joining that worker could then wait for the client without end.
    if (stopping_) {
      close(fd);
      return;
    }
    openFds_.insert(fd);
    // Reap the threads of connections that ended, so a long test does not pile them up.
    for (auto it = workers_.begin(); it != workers_.end();) {
      if (it->done) {
        it->thread.join();
        it = workers_.erase(it);
      } else {
        ++it;
      }
    }
    Worker& w = workers_.emplace_back();
    w.thread = std::thread([this, fd, number, &w] {
      Serve(fd, number);
      {
        std::lock_guard lock(mutex_);
        // Removed before close: once closed, the number can be given to a new connection, and Stop
        // or this erase would then hit the wrong socket.
        openFds_.erase(fd);
      }
      close(fd);
      w.done = true;
    });
  }
}

namespace {

// Parses the request line and header lines of `head` (without the final empty line).
bool ParseHead(const std::string& head, Request& req) {
  size_t lineEnd = head.find("\r\n");
  std::string_view line(head.data(), lineEnd == std::string::npos ? head.size() : lineEnd);
  size_t sp1 = line.find(' ');
  // Using the last blank keeps blanks inside the target. "GET /a?x=1 HTTP/1.1" has blanks at 3 and
  // 10, giving target "/a?x=1", path "/a" and query "x=1".
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    if (end == std::string::npos) end = head.size();
    std::string_view h(head.data() + pos, end - pos);
    pos = end + 2;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) continue;
    req.headers.push_back({std::string(h.substr(0, colon)), std::string(TrimBlanks(h.substr(colon + 1)))});
  }
  return true;
}

}  // namespace

void PeerServer::Serve(int fd, int number) {
  Conn conn;
  conn.fd = fd;
  if (sslCtx_) {
    conn.ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    SSL_set_fd(conn.ssl, fd);
    if (SSL_accept(conn.ssl) != 1) {
      ERR_clear_error();
      {
        std::lock_guard lock(mutex_);
        ++handshakeFailures_;
      }
      changed_.notify_all();
      return;
    }
  }
  while (true) {
    // Head: everything up to the empty line.
    size_t end;
    while ((end = conn.buffered.find("\r\n\r\n")) == std::string::npos) {
      if (conn.buffered.size() > kMaxHead || !conn.ReadMore()) return;
    }
    Request req;
    req.connection = number;
    req.head = conn.buffered.substr(0, end + 4);
    // What follows the empty line stays buffered as the start of the body or of the next request.
    conn.buffered.erase(0, end + 4);
    if (!ParseHead(req.head.substr(0, end), req)) return;

    auto expect = req.Header("Expect");
    // Sent before the body is read, since such a client may hold the body back until it gets this
    // answer.
    if (expect && EqualNoCase(*expect, "100-continue") && !conn.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) return;
    auto te = req.Header("Transfer-Encoding");
    if (te && EqualNoCase(*te, "chunked")) {
      if (!conn.ReadChunked(req.body)) return;
    } else if (auto cl = req.Header("Content-Length")) {
      if (!conn.ReadExact(std::strtoull(cl->c_str(), nullptr, 10), req.body)) return;
    }

    {
      std::lock_guard lock(mutex_);
      requests_.push_back(req);
      peakInFlight_ = std::max(peakInFlight_, ++inFlight_);
    }
    changed_.notify_all();
    // Counted as done before the reply's last write: the client cannot have started its next
    // request before then, so the peak never counts one transfer twice.
    conn.beforeLastWrite = [this] {
      std::lock_guard lock(mutex_);
      --inFlight_;
    };

    Response resp;
    try {
      resp = Find(req.method, req.path)(req);
    } catch (const std::exception& e) {  // a test's handler must not end the process
      resp = Response::Text(500, std::string("handler threw: ") + e.what());
    }
    bool keep = Reply(conn, req, resp);
    // Covers replies that ended early, such as a drop or a cut body, which would otherwise stay
    // counted in inFlight_.
    conn.LastWriteComes();
    if (!keep) return;
    auto connection = req.Header("Connection");
    if (resp.closeConnection || (connection && EqualNoCase(*connection, "close")) || req.version != "HTTP/1.1") {
      // Sends the TLS closing alert, so the client can tell this end from a cut connection.
      if (conn.ssl) SSL_shutdown(conn.ssl);
      return;
    }
  }
}

// False when the connection must close.
bool PeerServer::Reply(Conn& conn, const Request& req, const Response& resp) {
  if (resp.drop) return false;
  if (!SleepUnlessStopping(resp.headerDelay)) return false;
  if (resp.raw) {
    for (size_t off = 0; off < resp.raw->size(); off += resp.pieceBytes) {
      if (off > 0 && !SleepUnlessStopping(resp.pieceDelay)) return false;
      // Ten bytes in pieces of 4 go out at offsets 0, 4 and 8; 8 + 4 reaches the size, so the
      // third is the last write. Unlike the body loop below, there is no delay before the first
      // piece.
      if (off + resp.pieceBytes >= resp.raw->size()) conn.LastWriteComes();
      if (!conn.WriteAll(std::string_view(*resp.raw).substr(off, resp.pieceBytes))) return false;
    }
    if (conn.ssl) SSL_shutdown(conn.ssl);
    return false;
  }
  const uint64_t length = resp.source ? resp.sourceLength : resp.body.size();
  // Such replies end after the headers, though a HEAD reply can still announce the length its body
  // would have.
  const bool noBody = req.method == "HEAD" || resp.status == 204 || resp.status == 304 || resp.status < 200;
  std::string head = "HTTP/1.1 " + std::to_string(resp.status) + " " +
                     (resp.reason.empty() ? Reason(resp.status) : resp.reason) + "\r\n";
  for (const auto& h : resp.headers) head += h.name + ": " + h.value + "\r\n";
  if (resp.chunked && !FindHeader(resp.headers, "Transfer-Encoding")) head += "Transfer-Encoding: chunked\r\n";
  // A length set by the handler is kept, even a wrong one, so a test can announce more than it
  // sends.
  if (!resp.chunked && resp.addContentLength && !FindHeader(resp.headers, "Content-Length") && resp.status >= 200 &&
      resp.status != 204 && resp.status != 304)
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  if (resp.closeConnection && !FindHeader(resp.headers, "Connection")) head += "Connection: close\r\n";
  head += "\r\n";
  if (noBody || length == 0) conn.LastWriteComes();
  if (!conn.WriteAll(head)) return false;
  if (noBody) return true;

  const size_t piece = std::max<size_t>(1, resp.pieceBytes);
  std::string buf(piece, '\0');
  for (uint64_t off = 0; off < length;) {
    if (!SleepUnlessStopping(resp.pieceDelay)) return false;
    size_t want = static_cast<size_t>(std::min<uint64_t>(piece, length - off));
    // With length 100, pieces of 40 and cutAfter 50, the client gets 40 and 10 bytes, then the
    // connection closes although the headers announced 100.
    if (resp.cutAfter) {
      if (off >= *resp.cutAfter) return false;
      want = static_cast<size_t>(std::min<uint64_t>(want, *resp.cutAfter - off));
    }
    size_t got = want;
    if (resp.source) {
      got = resp.source(off, buf.data(), want);
      // A source that runs dry before length leaves the body short, and closing is the way left to
      // show it.
      if (got == 0) return false;
    } else {
      memcpy(buf.data(), resp.body.data() + off, want);
    }
    std::string_view data(buf.data(), got);
    // For a chunked body the last write is the closing zero chunk, so it is reported after the
    // loop instead.
    if (!resp.chunked && off + got >= length) conn.LastWriteComes();
    if (resp.chunked) {
      char size[32];
      snprintf(size, sizeof size, "%zx\r\n", got);
      if (!conn.WriteAll(size) || !conn.WriteAll(data) || !conn.WriteAll("\r\n")) return false;
    } else if (!conn.WriteAll(data)) {
      return false;
    }
    off += got;
  }
  if (resp.cutAfter && *resp.cutAfter < length) return false;
  conn.LastWriteComes();
  if (resp.chunked && !conn.WriteAll("0\r\n\r\n")) return false;
  return true;
}

std::optional<ByteRange> ParseRange(const std::optional<std::string>& header, uint64_t size) {
  // No value means the header is ignored and the whole content is served; satisfiable set to false
  // means a 416. Lists of ranges belong to the first group.
  if (!header) return std::nullopt;
  std::string_view h = TrimBlanks(*header);
  if (h.substr(0, 6) != "bytes=" || h.find(',') != std::string_view::npos) return std::nullopt;
  h.remove_prefix(6);
  size_t dash = h.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto number = [](std::string_view s, uint64_t& out) {
    s = TrimBlanks(s);
    // At most 19 digits, which cannot overflow 64 bits.
    if (s.empty() || s.size() > 19) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  uint64_t a = 0, b = 0;
  bool hasA = number(h.substr(0, dash), a);
  bool hasB = number(h.substr(dash + 1), b);
  ByteRange r;
  if (!hasA) {  // suffix: the last b bytes
    if (!hasB || !TrimBlanks(h.substr(0, dash)).empty()) return std::nullopt;
    // Also keeps size - 1 below from wrapping when the content is empty.
    if (b == 0 || size == 0) return ByteRange{0, 0, false};
    r.first = b >= size ? 0 : size - b;
    r.last = size - 1;
    return r;
  }
  if (!hasB && !TrimBlanks(h.substr(dash + 1)).empty()) return std::nullopt;
  if (hasB && b < a) return std::nullopt;
  if (a >= size) return ByteRange{0, 0, false};
  r.first = a;
  // For size 100, "bytes=50-500" gives 50 to 99 and "bytes=90-" gives 90 to 99. "bytes=-30" went
  // through the suffix branch as 70 to 99, and "bytes=100-" was unsatisfiable.
  r.last = hasB ? std::min(b, size - 1) : size - 1;
  return r;
}

Response ServeSource(const Request& req, uint64_t size, BodySource whole, HeaderList extra) {
  Response r;
  r.headers = std::move(extra);
  r.Header("Accept-Ranges", "bytes");
  auto range = ParseRange(req.Header("Range"), size);
  if (range && !range->satisfiable) {
    r.status = 416;
    r.Header("Content-Range", "bytes */" + std::to_string(size));
    return r;
  }
  uint64_t first = range ? range->first : 0;
  uint64_t count = range ? range->last - range->first + 1 : size;
  if (range) {
    r.status = 206;
    r.Header("Content-Range",
             "bytes " + std::to_string(first) + "-" + std::to_string(range->last) + "/" + std::to_string(size));
  }
  r.sourceLength = count;
  // Reply counts offsets from 0 within the part, so the start of the range is added: for 10-19,
  // offset 0 reads content byte 10.
  r.source = [whole = std::move(whole), first](uint64_t offset, char* buf, size_t max) {
    return whole(first + offset, buf, max);
  };
  return r;
}

Response ServeBytes(const Request& req, std::shared_ptr<const std::string> data, HeaderList extra) {
  uint64_t size = data->size();
  return ServeSource(
      req, size,
      [data](uint64_t offset, char* buf, size_t max) {
        // The inner min keeps the subtraction from wrapping, so an offset past the end gives a
        // count of 0. Capturing data holds the string until the reply is gone.
        size_t n =
            static_cast<size_t>(std::min<uint64_t>(max, data->size() - std::min<uint64_t>(offset, data->size())));
        memcpy(buf, data->data() + offset, n);
        return n;
      },
      std::move(extra));
}

Response ServeFile(const Request& req, const std::string& path, HeaderList extra) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    if (fd >= 0) close(fd);
    return Response::Text(404, "not found");
  }
  // The body source is copied along with a Response, so the descriptor is shared and closed with
  // the last copy.
  auto file = std::shared_ptr<int>(new int(fd), [](int* p) {
    close(*p);
    delete p;
  });
  return ServeSource(
      req, static_cast<uint64_t>(st.st_size),
      [file](uint64_t offset, char* buf, size_t max) {
        // pread takes its own offset and leaves the descriptor's position alone, so copies can
        // read independently. An error or a file that shrank gives 0, on which Reply closes the
        // connection.
        ssize_t n = pread(*file, buf, max, static_cast<off_t>(offset));
        return n > 0 ? static_cast<size_t>(n) : size_t{0};
      },
      std::move(extra));
}

}  // namespace peers
