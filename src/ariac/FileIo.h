// FileIo: the file layer through which a download's file reaches the disk and its map the
// database, with the one instance new file records use.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct DownedItem;

// The calls through which part bytes and the part map reach the disk and the database, and those
// whose answers differ from one file system to the next. Tests put a recorder in between to
// check the order of writes, syncs and saves, or to make one fail, and a layer that answers as
// FAT, exFAT, NTFS through FUSE or NFS do. Saves and deletions of maps run on the database pool,
// the rest on the download's threads. Those returning bool set errno when they fail.
class FileIo {
 public:
  // What the file system reports of a file. Device and inode numbers tell files apart only while
  // one of them is open: on many disks a remount renumbers them.
  struct Stat {
    bool regular = false;
    uint64_t dev = 0;
    uint64_t ino = 0;
  };
  virtual ~FileIo() = default;
  virtual bool StatFd(int fd, Stat& st);
  // A final symlink is not followed.
  virtual bool StatPath(const std::string& path, Stat& st);
  virtual ssize_t Pwrite(int fd, const void* bytes, size_t count, int64_t offset);
  virtual ssize_t Pread(int fd, void* bytes, size_t count, int64_t offset);
  virtual bool Datasync(int fd);
  // Waits until the write-back of a written range has ended. False when the disk failed it.
  virtual bool WaitWrittenBack(int fd, int64_t offset, int64_t length);
  // Reserves the disk space of the file's bytes from `offset` on, `length` of them, making the
  // file that long at least (fallocate, keeping what is written). EOPNOTSUPP where the file
  // system cannot.
  virtual bool Allocate(int fd, int64_t offset, int64_t length);
  // The room left on the file's disk for this user, -1 where the file system tells none (FUSE
  // drivers without statfs report no size at all).
  virtual int64_t FreeBytes(int fd);
  // Whether the file system reserves room without writing it, so that one call reserves a file
  // of any size at once (ext4, xfs, btrfs). Elsewhere (FAT's fallocate writes zeros) the room is
  // reserved in steps that a stop request can end.
  virtual bool ReservesWithoutWriting(int fd);
  // The longest file the file system at `path` holds, -1 where it says no bound: FAT32 (the
  // kernel's vfat and msdos, FAT through FUSE) holds 4 GiB - 1 bytes. From the mount table.
  virtual int64_t LargestFile(const std::string& path);
  // Whether a write far from the descriptor's last one makes the file system walk the file to it:
  // fusefat follows a file's cluster chain from the place it last wrote through that descriptor,
  // from the file's start for an earlier place, at about 0.6 s per GiB. Writes then go through
  // descriptors of their own, each kept close behind where it writes.
  virtual bool WalksToWrite(int fd);
  // Whether a sync of a file there makes its bytes durable. fusefat's does nothing: what it wrote
  // stays in the page cache of the disk under it (the image file or block device it writes to)
  // until the system writes that back, or syncs it.
  virtual bool SyncReachesDisk(int fd);
  // Where it does not: the disk under the file's FUSE driver, opened to be synced; -1 where it
  // cannot be told or opened. Told by the driver's own descriptors (the process whose /dev/fuse
  // connection is the mount's, on kernels that say so), else by the mount's source where that
  // names a block device or a file.
  virtual int OpenDiskUnder(int fd);
  // Syncs what OpenDiskUnder opened: only the bytes of that disk are waited for.
  virtual bool SyncDisk(int diskFd);
  // Syncs every file system (sync(2)): the one way to the disk under such a driver where that disk
  // cannot be told. It waits for every disk's write-back, a slow stick's elsewhere too.
  virtual void SyncEverything();
  // Whether the file is on a FUSE mount: every request to that disk, the window's own lookups
  // too, waits for the one driver, which may take them one at a time (fusefat does). Long
  // requests of ours there hold up everybody's.
  virtual bool ThroughFuse(int fd);
  // Whether the file system takes a new file by the name `path` (nothing is there yet). fusefat
  // refuses any name that is not ASCII, and a rename it refuses loses the file without freeing its
  // room: there the name is tried (made and removed) before a file is reserved. True elsewhere.
  virtual bool TakesName(const std::string& path);
  // Sets the file's length.
  virtual bool Truncate(int fd, int64_t length);
  // renameat2 with `flags`; EINVAL where the file system does not take them.
  virtual bool Rename(const std::string& from, const std::string& to, unsigned flags);
  // A second name; EPERM or EOPNOTSUPP where the file system has none.
  virtual bool Link(const std::string& from, const std::string& to);
  virtual bool SaveMap(const std::string& key, const std::wstring& text);
  virtual bool DeleteMap(const std::string& key);
  // A finished download's commit: its row moves to the finished list, and its map `mapKey` ("" for
  // none) goes with it, in one transaction (DBHelper::MoveToDowned).
  virtual bool MoveToDowned(const DownedItem& item, const std::wstring& shareFsid, const std::string& mapKey);
  // Makes the names in a folder durable (a file made or renamed there). False when the disk
  // failed it.
  virtual bool SyncDir(const std::string& dir);
  // Makes the folder `dir` with every folder above it that is missing, as create_directories
  // does: what stands at `dir` already, or a folder another thread makes meanwhile, is no
  // failure. `made` gets the folders that were missing, the topmost first; none of their names is
  // durable yet. False with errno set when one cannot be made (`made` then holds those that were).
  virtual bool MakeDir(const std::string& dir, std::vector<std::string>& made);
  // Whether the folder `dir` is there to say what is in it: it stands as a folder and holds an
  // entry, or a disk is mounted on it. A folder that is missing, or that holds nothing and is no
  // mount's root (where a stick is mounted while it is out, on a desktop until the stick comes
  // back), tells nothing: a file missing there may be on the disk that is away. False with errno
  // set then.
  virtual bool FolderReachable(const std::string& dir);
};
// The one new file records use: the real thing (pwrite, fdatasync, AppConfig) unless a test put a
// disk of its own in place.
FileIo& DefaultFileIo();
void SetDefaultFileIo(FileIo* io);  // nullptr: the real thing again

// Makes `dir` with every folder above it that is missing (FileIo::MakeDir), and the name of each
// one made durable in its parent, so that a commit may name a file there once it returns. False
// with errno set when a folder cannot be made or synced; `failedAt` then names it.
bool MakeFolderDurably(FileIo& io, const std::string& dir, std::string& failedAt);

// 1 when the folder `dir` holds an entry besides "." and "..", 0 when it holds none, -1 when it
// cannot be read (errno set). Without `countRemovedOpen`, the names under which a FUSE driver keeps
// a file removed while it was open (".fuse_hidden…", gone once the driver is told of its last
// close) count as none.
int FolderHoldsAnEntry(const std::string& dir, bool countRemovedOpen = true);

// `err` is how a file system says it lacks a call or one of its flags.
bool IsUnsupported(int err);

// The file system type the mount table `mountinfo` (as /proc/self/mountinfo gives it) names for
// the mount with the ID `mountId` ("vfat", "fuse.fusefat", ...), "" when it names none.
std::string MountTypeIn(const std::string& mountinfo, uint64_t mountId);
// The source the same table names for that mount ("/dev/sdb1", or what a FUSE driver chose:
// "fusefat"), "" when it names none.
std::string MountSourceIn(const std::string& mountinfo, uint64_t mountId);
// Where the table mounts that mount ("/mnt/stick"), "" when it names none.
std::string MountPointIn(const std::string& mountinfo, uint64_t mountId);
// Whether a command line (NUL-separated, as /proc/<pid>/cmdline gives it) run in the folder `cwd`
// names `mountPoint` as one of its arguments: how a FUSE driver is told where kernels give no
// connection of its descriptor.
bool CommandLineNames(const std::string& cmdline, const std::string& cwd, const std::string& mountPoint);
// The FUSE connection a /dev/fuse descriptor serves, by its fdinfo text (/proc/<pid>/fdinfo/<fd>,
// "fuse_connection:" on kernels that tell it); -1 when it names none. It is the minor number of the
// mount's device.
int64_t FuseConnectionIn(const std::string& fdinfo);
// The file system type of the mount `path` is on, "" when it cannot be told.
std::string MountTypeOf(const std::string& path);
