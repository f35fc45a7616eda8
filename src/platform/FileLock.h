// Deny-write opens: an open-file-description write lock held for as long as the file is open.
// Cooperating openers (every deny-write open of ours) are refused while it is held; readers are not.
#pragma once
#include <string>

namespace platform {

enum class OpenMode {
  kExisting,         // the file must exist
  kCreateIfMissing,  // created empty when missing
  kCreateNew,        // created empty; fails with EEXIST when anything stands at the name
};

// Opens `path` read-write as `mode` says (never following a symlink in the last component),
// refuses anything but a regular file, and takes a whole-file OFD write lock. Returns the
// descriptor, or -1 with `err` set (EWOULDBLOCK: another open holds the lock).
int OpenDenyWrite(const std::string& path, OpenMode mode, int& err);

// True when some other open file description (in this or another process) holds a write lock
// on the regular file `path`. A missing or unreadable file is not locked.
bool IsWriteLocked(const std::string& path);

}  // namespace platform
