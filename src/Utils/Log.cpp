#include "Utils/Log.h"

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>

#include <spdlog/async.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace {

// A file sink that creates its file 0600 (spdlog's own sinks follow the umask).
class PrivateFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit PrivateFileSink(const std::string& path)
      : fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600)) {}
  ~PrivateFileSink() override {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const char* p = formatted.data();
    size_t left = formatted.size();
    while (left > 0) {
      ssize_t n = write(fd_, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<size_t>(n);
    }
  }
  // Runs on the writer thread when it reaches a flush request, i.e. after every line queued
  // before that request has been written.
  void flush_() override;

 private:
  int fd_;
};

std::mutex g_mutex;
std::shared_ptr<spdlog::logger> g_logger;

// Flush handshake: a waiter takes a ticket, queues a flush, and waits until that many flushes
// have reached the sink. The n-th flush to arrive was queued after the n-th ticket was taken,
// so it comes after every line its taker logged before asking.
std::mutex g_flushMutex;
std::condition_variable g_flushDone;
uint64_t g_flushTickets = 0;
uint64_t g_flushesWritten = 0;

void PrivateFileSink::flush_() {
  std::lock_guard lock(g_flushMutex);
  ++g_flushesWritten;
  g_flushDone.notify_all();
}

// Every flush of ours goes through here, or the tickets would no longer count them.
void FlushAndWait(spdlog::logger& logger) {
  uint64_t ticket;
  {
    std::lock_guard lock(g_flushMutex);
    ticket = ++g_flushTickets;
  }
  logger.flush();
  // Bounded, so a wedged writer fails the caller's check instead of hanging it.
  std::unique_lock lock(g_flushMutex);
  g_flushDone.wait_for(lock, std::chrono::seconds(10), [&] { return g_flushesWritten >= ticket; });
}

spdlog::level::level_enum ToSpdLevel(int level) {
  switch (level) {
    case 0: return spdlog::level::trace;
    case 1: return spdlog::level::debug;
    case 2: return spdlog::level::info;
    case 3: return spdlog::level::warn;
    case 4: return spdlog::level::err;
    default: return spdlog::level::critical;
  }
}

}  // namespace

void LogInit(const std::string& dir) {
  std::lock_guard lock(g_mutex);
  if (g_logger) return;
  time_t now = time(nullptr);
  tm local{};
  localtime_r(&now, &local);
  char name[64];
  strftime(name, sizeof name, "Varnel_%Y-%m-%d.log", &local);
  auto sink = std::make_shared<PrivateFileSink>(dir + name);
  if (!sink->ok()) return;
  if (!spdlog::thread_pool()) spdlog::init_thread_pool(8192, 1);
  g_logger = std::make_shared<spdlog::async_logger>("Varnel", sink, spdlog::thread_pool(),
                                                    spdlog::async_overflow_policy::block);
  g_logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %v");
  g_logger->set_level(spdlog::level::warn);
}

void LogFlush() {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(g_mutex);
    logger = g_logger;
  }
  if (logger) FlushAndWait(*logger);
}

void LogShutdown() {
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(g_mutex);
    logger.swap(g_logger);
  }
  if (!logger) return;
  FlushAndWait(*logger);
  // Join the writer thread before the sink goes: it may still be leaving the sink's flush.
  spdlog::shutdown();
  logger.reset();
}

void LogPrint(int level, const char* file, int line, const char* func, const char* fmt, ...) {
  char buf[10240];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::shared_ptr<spdlog::logger> logger;
  {
    std::lock_guard lock(g_mutex);
    logger = g_logger;
  }
  const char* base = file;
  for (const char* p = file; *p; ++p)
    if (*p == '/') base = p + 1;
  if (logger && logger->should_log(ToSpdLevel(level))) {
    logger->log(ToSpdLevel(level), "{} {} {}:{}", buf, func, base, line);
    return;
  }
  if (!logger) fprintf(stderr, "%s %s %s:%d\n", buf, func, base, line);
}

std::string StripCredentialLines(const std::string& headerBlock) {
  static const char* const kHidden[] = {"cookie", "set-cookie", "authorization"};
  std::string out;
  size_t pos = 0;
  while (pos <= headerBlock.size()) {
    size_t nl = headerBlock.find('\n', pos);
    size_t end = nl == std::string::npos ? headerBlock.size() : nl;
    std::string_view lineText(headerBlock.data() + pos, end - pos);
    size_t colon = lineText.find(':');
    std::string name(lineText.substr(0, colon == std::string_view::npos ? lineText.size() : colon));
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    size_t lead = name.find_first_not_of(" \t");
    name = lead == std::string::npos ? "" : name.substr(lead);
    for (auto& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    bool hidden = false;
    if (colon != std::string_view::npos)
      for (const char* h : kHidden) hidden = hidden || name == h;
    if (!hidden) {
      // Addresses keep their path; a query can carry codes and ids.
      if (colon != std::string_view::npos && (name == "raw_url" || name == "location")) {
        size_t query = lineText.find('?', colon);
        if (query != std::string_view::npos) lineText = lineText.substr(0, query);
      }
      out.append(lineText);
      if (nl != std::string::npos) out.push_back('\n');
    }
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}
