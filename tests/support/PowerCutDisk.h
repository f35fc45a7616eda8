// A disk that a power cut can be played on: a FUSE file system, served by a thread of this
// process, that passes every call through to a backing folder and records what the calls made
// durable. A name in a folder is durable once the folder was synced after it was made (or gone,
// once the folder was synced after it went), a file's length once the file was synced (fsync or
// fdatasync). After Cut and Unmount, Rebuild writes out what a power loss leaves: the durable
// names, everything under a name that was never made durable gone with it, each file at its
// durable length. The bytes are the file's last (a lenient data model: the faults it shows are
// about names and lengths). It can also hold its requests, as a stick whose driver hangs does.
//
// Needs root and /dev/fuse: error() says why not.
#pragma once
#include <chrono>
#include <memory>
#include <string>
#include <thread>

struct fuse;

namespace testsupport {

class PowerCutDisk {
 public:
  enum class Model {
    kStrict,   // only a folder's own sync makes the names in it durable
    kLenient,  // a file's sync also makes its own names durable in their folders
    kJournal,  // ext4-like: any sync makes every name change made before it durable
  };
  // Mounts an empty disk at dir + "mnt/"; `dir` (an existing folder on a disk with inode numbers
  // that stay while a file exists) also holds the backing folder.
  PowerCutDisk(const std::string& dir, Model model);
  ~PowerCutDisk();
  PowerCutDisk(const PowerCutDisk&) = delete;
  PowerCutDisk& operator=(const PowerCutDisk&) = delete;

  // "" once mounted, else why not.
  const std::string& error() const { return error_; }
  // The mount point, with a trailing '/'.
  std::string Root() const { return dir_ + "mnt/"; }
  // The power goes: from now on every change and every sync fails with EIO, so nothing more
  // becomes durable; reads still answer, so that the program can end.
  void Cut();
  // From now on every request that looks up or changes a name or a file waits, as on a stick whose
  // driver hangs, until Release, or until `bound` has passed: a test whose own thread waits on the
  // disk then goes on (and Overran says so) instead of hanging.
  void Hold(std::chrono::milliseconds bound);
  void Release();
  // Whether a request waits in the hold now.
  bool Waiting() const;
  // Whether a hold ended by its bound.
  bool Overran() const;
  // Unmounts and ends the serving thread; every file there must be closed. "" when it went well.
  std::string Unmount();
  // After Unmount: writes into `into` (a folder that need not exist) what the disk holds when the
  // power comes back. "" when it went well.
  std::string Rebuild(const std::string& into) const;

  struct State;  // the file system's own

 private:
  std::string dir_;
  std::string error_;
  std::unique_ptr<State> state_;
  struct fuse* fuse_ = nullptr;
  std::thread loop_;
};

const char* ModelName(PowerCutDisk::Model model);

}  // namespace testsupport
