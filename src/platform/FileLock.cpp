#include "platform/FileLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string>

namespace platform {
namespace {

flock WholeFile(short type) {
  flock lk{};
  lk.l_type = type;
  lk.l_whence = SEEK_SET;
  lk.l_start = 0;
  lk.l_len = 0;  // to the end, however the file grows
  lk.l_pid = 0;  // required for OFD locks
  return lk;
}

// Opens without blocking (a FIFO must not hang us) and keeps the descriptor only for a regular file.
int OpenRegular(const std::string& path, int flags, int& err) {
  int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    err = EINVAL;
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace

int OpenDenyWrite(const std::string& path, OpenMode mode, int& err) {
  err = 0;
  const int create = mode == OpenMode::kCreateNew ? O_CREAT | O_EXCL : mode == OpenMode::kCreateIfMissing ? O_CREAT : 0;
  int fd = OpenRegular(path, O_RDWR | create, err);
  if (fd < 0) return -1;
  flock lk = WholeFile(F_WRLCK);
  if (fcntl(fd, F_OFD_SETLK, &lk) != 0) {
    err = (errno == EACCES || errno == EAGAIN) ? EWOULDBLOCK : errno;
    close(fd);
    return -1;
  }
  return fd;
}

bool IsWriteLocked(const std::string& path) {
  int err = 0;
  int fd = OpenRegular(path, O_RDONLY, err);
  if (fd < 0) return false;
  // A read lock conflicts with write locks only: this asks exactly "is a writer holding it?".
  flock lk = WholeFile(F_RDLCK);
  bool locked = fcntl(fd, F_OFD_GETLK, &lk) == 0 && lk.l_type != F_UNLCK;
  close(fd);
  return locked;
}

}  // namespace platform
