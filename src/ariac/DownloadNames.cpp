// A download's names, progress keys and part-map text (see DownloadNames.h).
#include "ariac/DownloadNames.h"

#include "Utils/TextHelper.h"
#include "ariac/DownloadOneModel.h"

namespace {

// Where the extension of the file name starts, or npos when the name has no '.'.
size_t ExtensionPos(const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  const size_t dot = path.rfind(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return std::wstring::npos;
  return dot;
}

// The index goes before the last extension only, so a.tar.gz with index 1 becomes a.tar_c1.gz, and
// index 0 adds nothing. For "/d/readme.aext" and index 2, dropping the placeholder gives
// "/d/readme_c2" and keeping it gives "/d/readme_c2.aext".
std::wstring NameWithIndex(const std::wstring& target, int i, bool keepPlaceholder) {
  const size_t dot = ExtensionPos(target);
  std::wstring stem = dot == std::wstring::npos ? target : target.substr(0, dot);
  std::wstring ext = dot == std::wstring::npos ? L"" : target.substr(dot);
  if (!keepPlaceholder && ext == kNoExtPlaceholder) ext.clear();
  if (i >= 1) stem += L"_c" + std::to_wstring(i);
  return stem + ext;
}

}  // namespace

std::wstring TargetWithPlaceholder(const std::wstring& path) {
  return ExtensionPos(path) == std::wstring::npos ? path + kNoExtPlaceholder : path;
}

std::wstring FinalName(const std::wstring& target, int i) { return NameWithIndex(target, i, false); }

std::wstring TempName(const std::wstring& target, int n) { return NameWithIndex(target, n, true) + L".tovi"; }

// The closing '_' keeps the prefix of id 12 from matching the keys of id 123.
std::string ProgressKeyPrefix(const std::wstring& share_fsid) { return WideToMultiByte(share_fsid, CP_UTF8) + "_"; }

std::string ProgressKey(const std::wstring& share_fsid, int64_t size, uint32_t crc32, int32_t partMib, int n) {
  // The part size is printed unsigned: -1 would come out as 4294967295, which ParseProgressKey
  // refuses as above INT32_MAX.
  return ProgressKeyPrefix(share_fsid) + std::to_string(size) + "_" + std::to_string(crc32) + "_" +
         std::to_string(static_cast<uint32_t>(partMib)) + "_" + std::to_string(n);
}

// With prefix "a_", the key "a_100_7_4_3" yields 100, 7, 4 and 3. `fields` is written only on
// success.
bool ParseProgressKey(const std::string& key, const std::string& prefix, ProgressKeyFields& fields) {
  if (key.size() <= prefix.size() || key.compare(0, prefix.size(), prefix) != 0) return false;
  // The rest is size "_" crc32 "_" part_mib "_" N, each decimal; N is 0 to 9.
  uint64_t values[4] = {};
  int field = 0;
  bool empty = true;
  for (size_t i = prefix.size(); i < key.size(); ++i) {
    if (key[i] == '_') {
      // Refuses an empty field and a fourth '_', so `field` stays a valid index into `values`.
      if (empty || ++field > 3) return false;
      empty = true;
    } else if (key[i] >= '0' && key[i] <= '9') {
      // Leaves room for times ten plus the largest digit, so the next line cannot wrap.
      if (values[field] > (UINT64_MAX - 9) / 10) return false;
      values[field] = values[field] * 10 + static_cast<uint64_t>(key[i] - '0');
      empty = false;
    } else {
      return false;
    }
  }
  // The last test wants exactly one character after the last '_', so an N of 12 or 03 is refused.
  if (field != 3 || empty || key.size() - key.rfind('_') != 2) return false;
  if (values[0] > static_cast<uint64_t>(INT64_MAX) || values[1] > UINT32_MAX || values[2] > INT32_MAX) return false;
  fields = {static_cast<int64_t>(values[0]), static_cast<uint32_t>(values[1]), static_cast<int32_t>(values[2]),
            static_cast<int>(values[3])};
  return true;
}

int ProgressKeyIndex(const std::string& key, const std::string& prefix) {
  ProgressKeyFields fields;
  return ParseProgressKey(key, prefix, fields) ? fields.n : -1;
}

std::wstring PartMapText(const uint8_t* map, int32_t partCount) {
  // Widened before the addition, so a huge count cannot overflow. Three parts give 5 characters;
  // with parts 1 and 3 set (positions 2 and 4) the text is "00101".
  int64_t length = int64_t{partCount} + 2;
  if (length > kPartMapSize) length = kPartMapSize;
  if (length < 0) length = 0;
  std::wstring text(static_cast<size_t>(length), L'0');
  for (int64_t k = 0; k < length; ++k) {
    if (map[k] == 1) text[static_cast<size_t>(k)] = L'1';
  }
  return text;
}

void LoadPartMap(const std::wstring& text, uint8_t* map) {
  const size_t n = text.size() < static_cast<size_t>(kPartMapSize) ? text.size() : kPartMapSize;
  // Positions past the end of the text are not written, so the map must come in zeroed.
  for (size_t k = 0; k < n; ++k) map[k] = text[k] == L'1' ? 1 : 0;
}

std::string NarrowPath(const std::wstring& path) { return WideToUtf8(path); }

std::wstring FolderOf(const std::wstring& path) {
  const size_t slash = path.rfind(L'/');
  if (slash == std::wstring::npos || path == L"/") return std::wstring();
  // A slash at position 0 would leave an empty substring, so "/a.txt" gets "/" explicitly, while
  // "/d/a.txt" gives "/d".
  return slash == 0 ? std::wstring(L"/") : path.substr(0, slash);
}
