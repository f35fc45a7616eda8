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
#include "ariac/FileIo.h"

inline constexpr int64_t kClaimBytes = 48;

// 'T' and 32 letters 'a' to 'p' (128 random bits). "" when the system has no randomness to give.
std::string NewClaimToken();
// What a file of the download's `size` bytes carries past them: a mark, the token, the size.
std::string ClaimTrailer(const std::string& token, int64_t size);
// The token the file behind `fd` carries, "" when it carries none. Reads the trailer only (through
// `io`); on fusefat a descriptor that has not read or written near the file's end walks the whole
// file's cluster chain for it.
std::string ReadClaim(int fd, FileIo& io = DefaultFileIo());
// The same for the file at `path` (a final symlink is not followed; nothing is opened for writing).
std::string ReadClaimAt(const std::string& path);
// Where a temporary file is made before it takes its name: a name only the token's download
// makes, so that what a creation cut short leaves behind is found and deleted again.
std::wstring ScratchName(const std::wstring& tempPath, const std::string& token);
// Renames without ever replacing what stands at `to` (false with EEXIST then), on file systems
// without the flag too. False with errno set otherwise.
bool RenameNoReplace(FileIo& io, const std::string& from, const std::string& to);
// How the build before tokens named a file in its maps: the inode number with the birth time, or
// with the generation number ("" where neither is known). Taken over where it still names the file.
std::string EarlierIdentity(int fd);
// That identity from a saved map text, "" when it holds none that tells files apart.
std::string EarlierIdentityIn(const std::wstring& saved);
// A map as it is saved: its text, the final name its finish gives the file once that is recorded
// ('>' and a letter, 'a' for name 0), '@' and the token of the file it was saved for. Neither holds
// a '1', so a reader of the bare text finds the same parts in it.
std::wstring SavedMapText(const std::wstring& mapText, const std::string& token, int finalName = -1);
// The map text, the token and the recorded final name of a saved text; the token is "" when the
// text has none (saved by an earlier build, which named files by numbers a remount changes), the
// final name -1 when the finish has recorded none.
void SplitSavedMap(const std::wstring& saved, std::wstring& mapText, std::string& token, int* finalName = nullptr);

// One saved map of a download, as found by the download's id.
struct SavedMap {
  std::string key;
  ProgressKeyFields fields;
  std::wstring bits;   // '0'/'1' per position
  std::string token;   // "" for a map that names no file by a token
  int finalName = -1;  // the final name its finish recorded before the rename, -1 before
  // It names every part of its download: the file it was saved for holds the whole download.
  bool Complete() const;
  // Its finish has begun: every part is in, the file was checked, and its final name is recorded.
  bool Recorded() const;
  // The parts of its download, 0 when its key tells no layout.
  int32_t Parts() const;
};
// Every map saved for `share_fsid` (read from the database on the calling thread).
std::vector<SavedMap> SavedMapsOf(const std::wstring& share_fsid);

// Where the file a map was saved for stands, by the one rule that says which file is a download's
// finished file (at the next start and in the row's deletion; the finish itself names only the file
// it holds while the temporary name still names it, this rule's first case):
// - while the temporary name holds a file carrying the token, the rename has not happened: that is
//   the download's own file (kTemporary), and any file at a final name that carries the token too is
//   a copy, the user's. Only a second name of that very file at a final name (the rename's link
//   fallback, ended before it removed the first) is the download's (kBothNames);
// - else the finished file is the one at the final name the finish recorded: with the token
//   (kFinal), or already cut to the download's size (kFinalCut);
// - a map without a recorded name (before its finish, or saved by an earlier build) has no
//   finished file at a final name, but for a second name of its temporary file when it names every
//   part (an earlier build's link fallback cut short).
// `finished`: the download has its finished file there, or at the temporary name once the finish
// has recorded its final name.
struct ClaimedFile {
  enum Where { kNowhere, kTemporary, kBothNames, kFinal, kFinalCut } where = kNowhere;
  std::wstring path;  // the temporary name for kTemporary, else the final name
  bool finished = false;
};
ClaimedFile LocateClaimedFile(FileIo& io, const std::wstring& target, const SavedMap& map);
// Whether `a` and `b` name the same regular file (a final symlink is not followed).
bool SameFile(FileIo& io, const std::string& a, const std::string& b);
