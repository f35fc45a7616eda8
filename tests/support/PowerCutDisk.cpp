// The power-cut disk (see PowerCutDisk.h): libfuse's high-level interface over the backing folder,
// one request at a time. Objects are known by their inode numbers in the backing folder; one that
// a durable name still points at is never freed (removing it moves it to the attic beside the
// backing folder), so its number and its bytes stay for the rebuild.
#define FUSE_USE_VERSION 35
#include "support/PowerCutDisk.h"

#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace testsupport {

using Names = std::map<std::string, uint64_t>;

// Shared by the thread that serves requests and the one that drives the test. The backing folder
// holds what programs see now, while names, folders and lengths hold what would survive a cut.
// Only Record adds to names and lengths, and Rebuild reads them.
struct PowerCutDisk::State {
  std::string backing;  // without a trailing '/'
  std::string attic;
  Model model = Model::kStrict;
  std::mutex lock;  // held through every request, so that a cut falls between two
  bool cut = false;
  // A hold: requests wait (the lock let go meanwhile) until it ends.
  bool held = false;
  // Set while a request is stopped by a hold; overran tells that a hold ended by running out of
  // time.
  bool waiting = false;
  bool overran = false;
  std::chrono::steady_clock::time_point holdEnds;
  std::condition_variable released;
  // What was made durable.
  uint64_t root = 0;
  // A folder's number leads to its names and the numbers they pointed at when recorded. A folder
  // without a record is rebuilt empty.
  std::map<uint64_t, Names> names;  // per folder
  std::set<uint64_t> folders;
  // The length at the file's last sync; a file without one is rebuilt with no bytes.
  std::map<uint64_t, int64_t> lengths;  // per file

  std::string Backing(const char* path) const { return backing + path; }

  // The caller must own the lock through `hold`; the wait gives it up, so that Cut and Release can
  // get in, and takes it back before returning.
  void WaitWhileHeld(std::unique_lock<std::mutex>& hold) {
    if (!held) return;
    waiting = true;
    if (!released.wait_until(hold, holdEnds, [&] { return !held; })) {
      // Time ran out: the hold is lifted for later requests as well, not just for this one.
      held = false;
      overran = true;
    }
    waiting = false;
  }

  // The names in the folder at `dir` now; folders among them are noted as such.
  Names List(const std::string& dir) {
    // A folder that cannot be opened counts as empty.
    Names out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      struct stat st {};
      if (name == "." || name == ".." || lstat((dir + "/" + name).c_str(), &st) != 0) continue;
      out[name] = st.st_ino;
      // A number is used again once its object has gone.
      if (S_ISDIR(st.st_mode)) {
        folders.insert(st.st_ino);
      } else {
        folders.erase(st.st_ino);
      }
    }
    closedir(d);
    return out;
  }
  // Every folder under `dir` (itself included) with its inode number and its names now.
  void Walk(const std::string& dir, uint64_t ino, const std::function<void(uint64_t, const Names&)>& visit) {
    // List also brings `folders` up to date for these names, which is what the check before each
    // descent relies on.
    const Names now = List(dir);
    visit(ino, now);
    for (const auto& [name, child] : now)
      if (folders.count(child)) Walk(dir + "/" + name, child, visit);
  }
  // Notes what a sync of `fd` makes durable. Strict takes a file's length or a folder's names and
  // nothing more. Lenient adds the names the synced file has now. Journal adds the present names
  // of every folder, but still no lengths of other files.
  void Record(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      char path[64];
      // The link in /proc gives the folder's present path, also when it was renamed after being
      // opened.
      std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
      char dir[4096];
      const ssize_t n = readlink(path, dir, sizeof dir - 1);
      // Replaces the old record whole, so names removed since the last sync stop being durable
      // here.
      if (n > 0) names[st.st_ino] = List(std::string(dir, static_cast<size_t>(n)));
    } else {
      lengths[st.st_ino] = st.st_size;
      if (model == Model::kLenient)
        Walk(backing, root, [&](uint64_t folder, const Names& now) {
          // Adds names and takes none away: if "a" was durable, is renamed to "b" and the file is
          // synced, both names point at it until the folder itself is synced.
          for (const auto& [name, ino] : now)
            if (ino == st.st_ino) names[folder][name] = ino;
        });
    }
    if (model == Model::kJournal) Walk(backing, root, [&](uint64_t folder, const Names& now) { names[folder] = now; });
  }
  bool Referenced(uint64_t ino) const {
    for (const auto& [folder, in] : names)
      for (const auto& [name, named] : in)
        if (named == ino) return true;
    return false;
  }
  // Removes what stands at `path`, into the attic while a durable name points at it.
  int Remove(const std::string& path, bool folder) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return -errno;
    // Nothing durable needs the object, so it really goes and its number may be given to a new
    // one.
    if (!Referenced(st.st_ino)) return (folder ? rmdir(path.c_str()) : unlink(path.c_str())) == 0 ? 0 : -errno;
    // A rename would move a full folder without complaint, so the refusal rmdir would give is made
    // by hand.
    if (folder && !List(path).empty()) return -ENOTEMPTY;
    // The inode number serves as the name in the attic, so objects that had the same name do not
    // collide.
    return rename(path.c_str(), (attic + "/" + std::to_string(st.st_ino)).c_str()) == 0 ? 0 : -errno;
  }
};

namespace {

using State = PowerCutDisk::State;

State& S() { return *static_cast<State*>(fuse_get_context()->private_data); }
// Reads errno, so the failing call must be the last one before it. Descriptors and other results
// from 0 up all become 0.
int Ret(int rc) { return rc < 0 ? -errno : 0; }

// A change: refused once the power has gone.
template <class F>
int Change(F&& f) {
  State& s = S();
  std::unique_lock<std::mutex> hold(s.lock);
  s.WaitWhileHeld(hold);
  // Looked at after the wait, so a change that was held when the power went is refused too.
  return s.cut ? -EIO : f(s);
}
// A request that only reads: it waits during a hold like a change, but is still answered after the
// cut.
template <class F>
int Look(F&& f) {
  State& s = S();
  std::unique_lock<std::mutex> hold(s.lock);
  s.WaitWhileHeld(hold);
  return f(s);
}

void* Init(fuse_conn_info*, fuse_config* cfg) {
  cfg->use_ino = 1;
  // Removed at once, also while open (every call on an open file goes by its descriptor), instead
  // of hidden under a name of libfuse's own.
  cfg->hard_remove = 1;
  // Calls on open files may then come with a null path, so those handlers must work from the
  // descriptor.
  cfg->nullpath_ok = 1;
  // Stops the kernel from answering names and attributes out of its own cache.
  cfg->entry_timeout = cfg->attr_timeout = cfg->negative_timeout = 0;
  // What is returned here becomes the private data of later requests; S() depends on getting the
  // State back.
  return fuse_get_context()->private_data;
}

int Getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  return Look(
      [&](State& s) { return Ret(fi ? fstat(static_cast<int>(fi->fh), st) : lstat(s.Backing(path).c_str(), st)); });
}

int Open(const char* path, fuse_file_info* fi) {
  return Look([&](State& s) {
    // Truncating on open changes the file, so it is refused after the cut although opening is
    // otherwise a Look.
    if (s.cut && (fi->flags & O_TRUNC)) return -EIO;
    const int fd = open(s.Backing(path).c_str(), fi->flags & ~O_CREAT);
    fi->fh = static_cast<uint64_t>(fd);
    return Ret(fd);
  });
}

int Create(const char* path, mode_t mode, fuse_file_info* fi) {
  return Change([&](State& s) {
    const int fd = open(s.Backing(path).c_str(), fi->flags | O_CREAT, mode);
    fi->fh = static_cast<uint64_t>(fd);
    return Ret(fd);
  });
}

int Opendir(const char* path, fuse_file_info* fi) {
  return Look([&](State& s) {
    const int fd = open(s.Backing(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fi->fh = static_cast<uint64_t>(fd);
    return Ret(fd);
  });
}

// Takes no lock, so descriptors can be closed during a hold and after the cut.
int Release(const char*, fuse_file_info* fi) { return Ret(close(static_cast<int>(fi->fh))); }

// Goes by the descriptor alone and takes no lock, so the hold is not checked here.
int Read(const char*, char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  const ssize_t n = pread(static_cast<int>(fi->fh), buf, size, offset);
  return n < 0 ? -errno : static_cast<int>(n);
}

int Write(const char*, const char* buf, size_t size, off_t offset, fuse_file_info* fi) {
  return Change([&](State&) {
    const ssize_t n = pwrite(static_cast<int>(fi->fh), buf, size, offset);
    return n < 0 ? -errno : static_cast<int>(n);
  });
}

int Readdir(const char*, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info* fi, fuse_readdir_flags) {
  // closedir closes the descriptor it was given, so it gets a copy and the one in fh stays open
  // for Release.
  DIR* d = fdopendir(dup(static_cast<int>(fi->fh)));
  if (!d) return -errno;
  // The copy shares its position with the original; without this a second listing would begin
  // where the last one ended.
  rewinddir(d);
  while (const dirent* e = readdir(d)) fill(buf, e->d_name, nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  closedir(d);
  return 0;
}

// The backing folder's own syncs are left out: its durability is not what is tested.
int Fsync(const char*, int, fuse_file_info* fi) {
  // A sync counts as a change: after the cut it fails with EIO and records nothing. Files and
  // folders both come here, and Record tells them apart by the descriptor.
  return Change([&](State& s) {
    s.Record(static_cast<int>(fi->fh));
    return 0;
  });
}

int Mkdir(const char* path, mode_t mode) {
  return Change([&](State& s) { return Ret(mkdir(s.Backing(path).c_str(), mode)); });
}
int Unlink(const char* path) {
  return Change([&](State& s) { return s.Remove(s.Backing(path), false); });
}
int Rmdir(const char* path) {
  return Change([&](State& s) { return s.Remove(s.Backing(path), true); });
}

int Rename(const char* from, const char* to, unsigned int flags) {
  return Change([&](State& s) {
    if (flags & RENAME_EXCHANGE) return -EINVAL;
    const std::string target = s.Backing(to);
    // A name replaced keeps its file for the rebuild, as a removed one does.
    struct stat st {};
    std::string aside;
    // With RENAME_NOREPLACE nothing may be replaced, so the target stays put and renameat2 reports
    // it.
    if (!(flags & RENAME_NOREPLACE) && lstat(target.c_str(), &st) == 0 && s.Referenced(st.st_ino)) {
      aside = s.attic + "/" + std::to_string(st.st_ino);
      if (rename(target.c_str(), aside.c_str()) != 0) return -errno;
    }
    if (renameat2(AT_FDCWD, s.Backing(from).c_str(), AT_FDCWD, target.c_str(), flags) == 0) return 0;
    // Kept because putting the old target back can overwrite errno.
    const int err = errno;
    if (!aside.empty()) rename(aside.c_str(), target.c_str());
    return -err;
  });
}

// Changes only the backing file; the durable length stays as it was until the next sync.
int Truncate(const char* path, off_t size, fuse_file_info* fi) {
  return Change([&](State& s) {
    return Ret(fi ? ftruncate(static_cast<int>(fi->fh), size) : truncate(s.Backing(path).c_str(), size));
  });
}

int Fallocate(const char*, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  return Change([&](State&) { return Ret(fallocate(static_cast<int>(fi->fh), mode, offset, length)); });
}

int Chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return Change([&](State& s) {
    return Ret(fi ? fchmod(static_cast<int>(fi->fh), mode) : chmod(s.Backing(path).c_str(), mode));
  });
}

int Chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  return Change([&](State& s) {
    return Ret(fi ? fchown(static_cast<int>(fi->fh), uid, gid) : lchown(s.Backing(path).c_str(), uid, gid));
  });
}

int Utimens(const char* path, const timespec tv[2], fuse_file_info* fi) {
  return Change([&](State& s) {
    return Ret(fi ? futimens(static_cast<int>(fi->fh), tv)
                  : utimensat(AT_FDCWD, s.Backing(path).c_str(), tv, AT_SYMLINK_NOFOLLOW));
  });
}

int Statfs(const char* path, struct statvfs* st) {
  return Look([&](State& s) { return Ret(statvfs(s.Backing(path).c_str(), st)); });
}

fuse_operations Operations() {
  fuse_operations ops{};
  ops.init = Init;
  ops.getattr = Getattr;
  ops.open = Open;
  ops.create = Create;
  ops.opendir = Opendir;
  ops.release = Release;
  // Open folders are kept as plain descriptors too, so they are closed the same way.
  ops.releasedir = Release;
  ops.read = Read;
  ops.write = Write;
  ops.readdir = Readdir;
  ops.fsync = Fsync;
  ops.fsyncdir = Fsync;
  ops.mkdir = Mkdir;
  ops.unlink = Unlink;
  ops.rmdir = Rmdir;
  ops.rename = Rename;
  ops.truncate = Truncate;
  ops.fallocate = Fallocate;
  ops.chmod = Chmod;
  ops.chown = Chown;
  ops.utimens = Utimens;
  ops.statfs = Statfs;
  return ops;
}

// Copies the first `length` bytes of `from` (zeros past its end) into a new file `to`.
bool CopyPrefix(const std::string& from, const std::string& to, int64_t length) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  // O_EXCL makes a target that already exists an error instead of writing over it.
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool ok = in >= 0 && out >= 0;
  std::vector<char> buf(1 << 20);
  for (int64_t at = 0; ok && at < length;) {
    const ssize_t n = pread(in, buf.data(), static_cast<size_t>(std::min<int64_t>(length - at, buf.size())), at);
    // Reached at the end of a source shorter than `length`. With 4 bytes and a length of 10, the
    // ftruncate below adds 6 zeros.
    if (n <= 0) break;
    ok = pwrite(out, buf.data(), static_cast<size_t>(n), at) == n;
    at += n;
  }
  ok = ok && ftruncate(out, length) == 0;
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

}  // namespace

const char* ModelName(PowerCutDisk::Model model) {
  switch (model) {
    case PowerCutDisk::Model::kStrict:
      return "strict";
    case PowerCutDisk::Model::kLenient:
      return "lenient";
    case PowerCutDisk::Model::kJournal:
      return "journal";
  }
  return "?";
}

// Does not throw: each failed step leaves its reason in error_ and nothing mounted, and Unmount
// then returns that reason.
PowerCutDisk::PowerCutDisk(const std::string& dir, Model model) : dir_(dir), state_(std::make_unique<State>()) {
  if (!dir_.empty() && dir_.back() != '/') dir_ += '/';
  if (geteuid() != 0) {
    error_ = "mounting needs root";
    return;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    error_ = std::string("/dev/fuse: ") + std::strerror(errno);
    return;
  }
  State& s = *state_;
  s.backing = dir_ + "backing";
  s.attic = dir_ + "attic";
  s.model = model;
  struct stat st {};
  // Folders that exist already are kept; the stat below finds out whether the backing folder is
  // really there.
  for (const std::string& d : {s.backing, s.attic, Root()}) mkdir(d.c_str(), 0755);
  if (stat(s.backing.c_str(), &st) != 0) {
    error_ = s.backing + ": " + std::strerror(errno);
    return;
  }
  s.root = st.st_ino;
  // List notes only what it finds inside a folder, so the root has to be entered by hand.
  s.folders.insert(s.root);
  static const fuse_operations ops = Operations();
  std::vector<std::string> argv = {"powercut", "-o", "fsname=powercut,subtype=powercut"};
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which must stay unchanged until fuse_new has read
  // them.
  for (std::string& a : argv) args.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(args.size()), args.data());
  fuse_ = fuse_new(&fargs, &ops, sizeof ops, state_.get());
  fuse_opt_free_args(&fargs);
  if (!fuse_) {
    error_ = "fuse_new failed";
    return;
  }
  if (fuse_mount(fuse_, Root().c_str()) != 0) {
    fuse_destroy(fuse_);
    // A null fuse_ is how Unmount and Rebuild know that nothing is mounted.
    fuse_ = nullptr;
    error_ = "the mount was refused";
    return;
  }
  // fuse_loop serves one request at a time, so one stopped by a hold keeps the later ones waiting
  // behind it.
  loop_ = std::thread([f = fuse_] { fuse_loop(f); });
}

PowerCutDisk::~PowerCutDisk() { Unmount(); }

void PowerCutDisk::Cut() {
  // Waits for a change in progress to finish, so none is cut in half.
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->cut = true;
}

void PowerCutDisk::Hold(std::chrono::milliseconds bound) {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->held = true;
  // The limit keeps a test that forgets Release from blocking its own file calls for good.
  state_->holdEnds = std::chrono::steady_clock::now() + bound;
}

void PowerCutDisk::Release() {
  {
    std::lock_guard<std::mutex> hold(state_->lock);
    state_->held = false;
  }
  state_->released.notify_all();
}

bool PowerCutDisk::Waiting() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->waiting;
}

bool PowerCutDisk::Overran() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->overran;
}

std::string PowerCutDisk::Unmount() {
  if (!fuse_) return error_;
  // A request still held would keep the loop from finishing, and the join below would wait for it.
  Release();
  std::string error;
  std::string root = Root();
  root.pop_back();
  if (umount2(root.c_str(), 0) == 0) {
    // The kernel ends the connection, and with it the loop.
    loop_.join();
    fuse_unmount(fuse_);
    fuse_destroy(fuse_);
  } else {
    // A file still open there: the loop serves it until the process ends.
    error = std::string("umount: ") + std::strerror(errno);
    // Takes the mount out of the folder tree at once, while files still open on it go on working.
    umount2(root.c_str(), MNT_DETACH);
    fuse_exit(fuse_);
    loop_.detach();
  }
  fuse_ = nullptr;
  return error;
}

std::string PowerCutDisk::Rebuild(const std::string& into) const {
  // No lock is taken below, so the disk must no longer be serving requests.
  if (fuse_) return "still mounted";
  State& s = *state_;
  // Where each object stands now: under the backing folder or in the attic.
  std::map<uint64_t, std::string> where;
  std::function<void(const std::string&)> find = [&](const std::string& dir) {
    for (const auto& [name, ino] : s.List(dir)) {
      where[ino] = dir + "/" + name;
      // Folders in the attic are listed but not entered; those that Remove put there were empty.
      if (s.folders.count(ino) && dir != s.attic) find(dir + "/" + name);
    }
  };
  find(s.backing);
  find(s.attic);
  // Failures are gathered while the rest is still built, so one report names them all.
  std::string error;
  std::set<uint64_t> built;
  std::function<void(uint64_t, const std::string&)> build = [&](uint64_t folder, const std::string& to) {
    // Each folder is built once. One moved between two folders, of which only the new one was
    // synced, still has two durable names and appears under the first one reached.
    if (!built.insert(folder).second) return;
    if (mkdir(to.c_str(), 0755) != 0 && errno != EEXIST) error += " mkdir " + to + ": " + std::strerror(errno);
    const auto names = s.names.find(folder);
    if (names == s.names.end()) return;
    for (const auto& [name, ino] : names->second) {
      const std::string path = to + "/" + name;
      // A folder's number stays in `folders` after its removal, so its kind is still known here.
      if (s.folders.count(ino)) {
        build(ino, path);
        continue;
      }
      const auto length = s.lengths.find(ino);
      const auto from = where.find(ino);
      // The length dates from the last sync, while the bytes are those the file holds now. A file
      // found nowhere is made of zeros, and one never synced comes out empty.
      if (!CopyPrefix(from == where.end() ? "/dev/null" : from->second, path,
                      length == s.lengths.end() ? 0 : length->second))
        error += " copy " + path + ": " + std::strerror(errno);
    }
  };
  std::string to = into;
  while (to.size() > 1 && to.back() == '/') to.pop_back();
  build(s.root, to);
  return error;
}

}  // namespace testsupport
