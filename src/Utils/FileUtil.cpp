#include "Utils/FileUtil.h"

#include <filesystem>
#include <sys/stat.h>

#include "Utils/TextHelper.h"
#include "platform/ProgramDir.h"

std::wstring AppDataDir() {
  std::string dir = platform::ProgramDir() + "data/";
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st{};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return Utf8ToWide(dir);
}

bool CreateDir(const std::wstring& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::path p(WideToUtf8(path));
  std::filesystem::create_directories(p, ec);
  return !ec || std::filesystem::is_directory(p, ec);
}
