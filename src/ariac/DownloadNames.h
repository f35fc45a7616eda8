// A download's names: its target, final and temporary names and their folders, the keys its part
// maps are saved under and the text they are saved as. Pure: nothing here touches a file.
#pragma once
#include <cstdint>
#include <string>

// The stem/extension split looks at the last path component only: "/d/a.b/readme" has no
// extension, so its target is "/d/a.b/readme.aext".

inline const std::wstring kNoExtPlaceholder = L".aext";
// The highest temporary-name and final-name indexes.
inline constexpr int kLastTempName = 9;
inline constexpr int kLastFinalName = 14;

// `path` with ".aext" appended when its file name holds no '.'.
std::wstring TargetWithPlaceholder(const std::wstring& path);
// Final name i (0..14): stem + ("_c" + i when i >= 1) + extension, ".aext" dropped.
std::wstring FinalName(const std::wstring& target, int i);
// Temporary name N (0..9): stem + ("_c" + N when N >= 1) + extension + ".tovi"; ".aext" kept.
std::wstring TempName(const std::wstring& target, int n);
// share_fsid (UTF-8) _ size _ crc32 _ part_mib _ N.
std::string ProgressKey(const std::wstring& share_fsid, int64_t size, uint32_t crc32, int32_t partMib, int n);
// What the progress keys of one download share: share_fsid "_".
std::string ProgressKeyPrefix(const std::wstring& share_fsid);
// The fields of a progress key after its download's prefix.
struct ProgressKeyFields {
  int64_t size = 0;
  uint32_t crc32 = 0;
  int32_t partMib = 0;
  int n = -1;
};
// False when `key` is no progress key with that prefix (N must be 0 to 9).
bool ParseProgressKey(const std::string& key, const std::string& prefix, ProgressKeyFields& fields);
// The temporary-name index N of a progress key with that prefix, or -1 when `key` is not one.
int ProgressKeyIndex(const std::string& key, const std::string& prefix);

// The saved text of a part map: one '0'/'1' per position 0 .. partCount + 1.
std::wstring PartMapText(const uint8_t* map, int32_t partCount);
// Loads a saved text: position k is set exactly when character k is '1'; text beyond the map
// is ignored, missing positions stay 0.
void LoadPartMap(const std::wstring& text, uint8_t* map);

// The path as the system calls take it (UTF-8).
std::string NarrowPath(const std::wstring& path);
// The folder part of a path: "/" for a file at the root, "" when it has none.
std::wstring FolderOf(const std::wstring& path);
