// Temporary files as a download leaves them, for tests that start from one: the download's token
// past its bytes and the saved map that holds it. Shared by the engine's tests and those of the
// pages and workers that delete downloads.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "DAL/DBHelper.h"
#include "ariac/DownloadFile.h"

namespace testsupport {

// Makes the file at `path` the temporary file of a download of `size` bytes that saved `bits` as
// its part map under `key` (with `finalName` recorded by its finish, -1 for none): cut or padded
// to `size` bytes, then the token past them. Returns the token ("" on failure).
inline std::string ClaimTemporaryFile(const std::string& path, int64_t size, const std::string& key,
                                      const std::wstring& bits, int finalName = -1) {
  const std::string token = NewClaimToken();
  const std::string trailer = ClaimTrailer(token, size);
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return "";
  const bool written = ftruncate(fd, size) == 0 &&
                       pwrite(fd, trailer.data(), trailer.size(), size) == static_cast<ssize_t>(trailer.size());
  close(fd);
  if (!written || !DBHelper::Instance().SaveConfigData(key, SavedMapText(bits, token, finalName))) return "";
  return token;
}

}  // namespace testsupport
