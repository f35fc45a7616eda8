/*
 * Asks two D-Bus services to hold off sleep and screen blanking for the lifetime of the object.
 * The constructor loads the bus library once per process, then makes the two requests
 * independently, so either can fail without affecting the other. They are held differently: the
 * sleep lock is a file descriptor that outlives its bus connection, while the screen request is a
 * cookie whose connection stays open until the destructor hands the cookie back.
 */
#include "platform/KeepAwake.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace platform {
namespace {

// The few sd-bus calls used here, resolved from the system's libsystemd at run time so that the
// program needs no build-time D-Bus library and runs where there is none.
struct BusError {
  // The library writes through a pointer to this struct, so field order and types must match
  // sd_bus_error.
  const char* name;
  const char* message;
  int needFree;
};
using OpenFn = int (*)(void**);
using UnrefFn = void* (*)(void*);
using TimeoutFn = int (*)(void*, uint64_t);
using CallFn = int (*)(void*, const char*, const char*, const char*, const char*, BusError*, void**, const char*, ...);
using ReadFn = int (*)(void*, const char*, ...);
using ErrorFreeFn = void (*)(BusError*);

struct SdBus {
  OpenFn openSystem = nullptr, openUser = nullptr;
  UnrefFn busUnref = nullptr, messageUnref = nullptr;
  TimeoutFn setTimeout = nullptr;
  CallFn call = nullptr;
  ReadFn read = nullptr;
  ErrorFreeFn errorFree = nullptr;
  bool ok = false;

  SdBus() {
    // The handle is never closed, because the function pointers must stay valid until the process
    // ends.
    void* lib = dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return;
    openSystem = reinterpret_cast<OpenFn>(dlsym(lib, "sd_bus_open_system"));
    openUser = reinterpret_cast<OpenFn>(dlsym(lib, "sd_bus_open_user"));
    busUnref = reinterpret_cast<UnrefFn>(dlsym(lib, "sd_bus_flush_close_unref"));
    messageUnref = reinterpret_cast<UnrefFn>(dlsym(lib, "sd_bus_message_unref"));
    setTimeout = reinterpret_cast<TimeoutFn>(dlsym(lib, "sd_bus_set_method_call_timeout"));
    call = reinterpret_cast<CallFn>(dlsym(lib, "sd_bus_call_method"));
    read = reinterpret_cast<ReadFn>(dlsym(lib, "sd_bus_message_read"));
    errorFree = reinterpret_cast<ErrorFreeFn>(dlsym(lib, "sd_bus_error_free"));
    // All or nothing: with one symbol missing the constructor makes no request, so later code
    // calls these pointers without null checks.
    ok = openSystem && openUser && busUnref && messageUnref && setTimeout && call && read && errorFree;
  }
};

const SdBus& Bus() {
  // Loaded on first use; a failed load is remembered too and not tried again.
  static const SdBus bus;
  return bus;
}

// A bus with a short call time-out: an absent service must not hold up the download.
void* OpenBus(OpenFn open) {
  void* bus = nullptr;
  if (open(&bus) < 0 || !bus) return nullptr;
  Bus().setTimeout(bus, 2'000'000);  // microseconds
  return bus;
}

}  // namespace

KeepAwake::KeepAwake() {
  const SdBus& sd = Bus();
  if (!sd.ok) return;
  if (void* system = OpenBus(sd.openSystem)) {
    BusError error{};
    void* reply = nullptr;
    if (sd.call(system, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                "Inhibit", &error, &reply, "ssss", "sleep:idle", "Varnel", "正在下载", "block") >= 0) {
      int fd = -1;
      // The descriptor read from the reply belongs to the message and is closed with it, so a
      // duplicate must be taken before the unref below. The duplicate is numbered 3 or higher,
      // clear of the standard streams, and is not inherited across exec, where a child could keep
      // the lock alive.
      if (sd.read(reply, "h", &fd) >= 0 && fd >= 0) sleepLock_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    if (reply) sd.messageUnref(reply);
    sd.errorFree(&error);
    sd.busUnref(system);
  }
  if (void* session = OpenBus(sd.openUser)) {
    BusError error{};
    void* reply = nullptr;
    if (sd.call(session, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                "Inhibit", &error, &reply, "ss", "Varnel", "正在下载") >= 0) {
      uint32_t cookie = 0;
      if (sd.read(reply, "u", &cookie) >= 0) screenCookie_ = cookie;
    }
    if (reply) sd.messageUnref(reply);
    sd.errorFree(&error);
    // Zero stands for no cookie. Only a real one keeps the connection, so in the destructor a
    // non-null sessionBus_ implies a cookie to return.
    if (screenCookie_ != 0) {
      sessionBus_ = session;
    } else {
      sd.busUnref(session);
    }
  }
}

KeepAwake::~KeepAwake() {
  if (sleepLock_ >= 0) close(sleepLock_);
  if (!sessionBus_) return;
  const SdBus& sd = Bus();
  BusError error{};
  void* reply = nullptr;
  // The result is ignored, as the connection is closed next either way.
  sd.call(sessionBus_, "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
          "UnInhibit", &error, &reply, "u", screenCookie_);
  if (reply) sd.messageUnref(reply);
  sd.errorFree(&error);
  sd.busUnref(sessionBus_);
}

}  // namespace platform
