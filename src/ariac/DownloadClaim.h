// The claim on a temporary file (the token it carries past the download's bytes, held by the
// saved map), the rename that never replaces, and the maps a download saved.
//
// A temporary file belongs to the download whose saved map holds the token the file carries in
// its last kClaimBytes, past the download's bytes, until they are cut off at the finish. Device
// and inode numbers cannot say it: FAT and exFAT number files anew at every mount, and removable
// disks, FUSE and NFS mounts get a new device number each time; the token survives all of that
// and no other file carries it by chance (128 random bits).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "ariac/DownloadNames.h"

inline constexpr int64_t kClaimBytes = 48;

// 'T' and 32 letters 'a' to 'p' (128 random bits). "" when the system has no randomness to give.
std::string NewClaimToken();
// What a file of the download's `size` bytes carries past them: a mark, the token, the size.
std::string ClaimTrailer(const std::string& token, int64_t size);
// The token the file behind `fd` carries, "" when it carries none. Reads the trailer only.
std::string ReadClaim(int fd);
// The same for the file at `path` (a final symlink is not followed; nothing is opened for writing).
std::string ReadClaimAt(const std::string& path);
// Where a temporary file is made before it takes its name: a name only the token's download
// makes, so that what a creation cut short leaves behind is found and deleted again.
std::wstring ScratchName(const std::wstring& tempPath, const std::string& token);
class FileIo;
// Renames without ever replacing what stands at `to` (false with EEXIST then), on file systems
// without the flag too. False with errno set otherwise.
bool RenameNoReplace(FileIo& io, const std::string& from, const std::string& to);
// How the build before tokens named a file in its maps: the inode number with the birth time, or
// with the generation number ("" where neither is known). Taken over where it still names the file.
std::string EarlierIdentity(int fd);
// That identity from a saved map text, "" when it holds none that tells files apart.
std::string EarlierIdentityIn(const std::wstring& saved);
// A map as it is saved: its text, '@' and the token of the file it was saved for. The token holds
// no '1', so a reader of the bare text finds the same parts in it.
std::wstring SavedMapText(const std::wstring& mapText, const std::string& token);
// The map text and the token of a saved text; the token is "" when the text has none (saved by
// an earlier build, which named files by numbers a remount changes).
void SplitSavedMap(const std::wstring& saved, std::wstring& mapText, std::string& token);

// One saved map of a download, as found by the download's id.
struct SavedMap {
  std::string key;
  ProgressKeyFields fields;
  std::wstring bits;  // '0'/'1' per position
  std::string token;  // "" for a map that names no file by a token
  // It names every part of its download: the file it was saved for holds the whole download.
  bool Complete() const;
};
// Every map saved for `share_fsid` (read from the database on the calling thread).
std::vector<SavedMap> SavedMapsOf(const std::wstring& share_fsid);
