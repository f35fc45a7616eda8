/*
 * Exercises folder creation and the locking file handle on real files inside a temporary program
 * folder, which each test makes for itself. The helpers work with UTF-8 strings while the
 * functions under test take wide paths, so W converts on every call. A FileHandle is opened,
 * written or read by offset, and closed. While it is open, the tests try the same path through a
 * second handle, a lock query, a plain reader and another process.
 */
#include "Utils/FileUtil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "Utils/TextHelper.h"
#include "support/TestSupport.h"

namespace {

using testsupport::ReadFile;
using testsupport::TempProgramDir;
using testsupport::WriteFile;

std::wstring W(const std::string& s) { return Utf8ToWide(s); }

// The folder is removed between calls to show that AppDataDir makes it again each time and doesn't
// just return a remembered path. Permissions must be for the owner only, and an empty string is
// the failure result.
TEST(AppDataDir, BesideTheProgramOrEmptyWhenItCannotBeMade) {
  TempProgramDir prog;
  EXPECT_EQ(AppDataDir(), W(prog.dataDir()));
  std::filesystem::remove_all(prog.dataDir());
  EXPECT_EQ(AppDataDir(), W(prog.dataDir()));  // made again
  struct stat st {};
  ASSERT_EQ(stat(prog.dataDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A file where the folder should be.
  std::filesystem::remove_all(prog.dataDir());
  ASSERT_TRUE(WriteFile(prog.dir() + "data", "x"));
  EXPECT_EQ(AppDataDir(), L"");
}

TEST(CreateDir, EmptyExistingAndNested) {
  TempProgramDir prog;
  EXPECT_FALSE(CreateDir(L""));
  ASSERT_TRUE(WriteFile(prog.dir() + "file", "x"));
  // True means only that something exists at the path, since a regular file passes too. A path
  // below that file fails.
  EXPECT_TRUE(CreateDir(W(prog.dir() + "file")));
  EXPECT_TRUE(CreateDir(W(prog.dir() + "a/b/c")));
  EXPECT_TRUE(std::filesystem::is_directory(prog.dir() + "a/b/c"));
  EXPECT_TRUE(CreateDir(W(prog.dir() + "a/b/c")));
  EXPECT_FALSE(CreateDir(W(prog.dir() + "file/sub")));
}

// A thread that loses the race finds a component already made by another, at any of the four
// levels, and must count that as success.
TEST(CreateDir, SeveralThreadsMakingTheSameFolderAllSucceed) {
  TempProgramDir prog;
  std::wstring path = W(prog.dir() + "x/y/z/w");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { ok += CreateDir(path) ? 1 : 0; });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST(FileHandle, OpenCreatesFolderAndFileOrKeepsContents) {
  TempProgramDir prog;
  FileHandle f;
  int64_t size = -1;
  EXPECT_FALSE(f.Open(size, L""));
  ASSERT_TRUE(f.Open(size, W(prog.dir() + "new/dir/file.tovi")));
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(f.IsOpen());
  f.Close();
  f.Close();  // twice is harmless
  // Where the caller makes the folders itself, neither call makes one.
  EXPECT_FALSE(f.Open(size, W(prog.dir() + "own/file"), FileHandle::Folder::kMustExist));
  // The system error stays readable on the handle after the failed open.
  EXPECT_EQ(f.LastError(), ENOENT);
  EXPECT_FALSE(f.Create(W(prog.dir() + "own/file"), FileHandle::Folder::kMustExist));
  EXPECT_FALSE(std::filesystem::exists(prog.dir() + "own"));

  ASSERT_TRUE(WriteFile(prog.dir() + "five", "12345"));
  ASSERT_TRUE(f.Open(size, W(prog.dir() + "five")));
  EXPECT_EQ(size, 5);
  // Writing at offset 7 of a 5-byte file leaves bytes 5 and 6 as zeros and ends at 7 + 2 = 9,
  // which is what ReadAt returns although 16 were asked for.
  EXPECT_TRUE(f.WriteAt(7, "ab", 2));
  char buf[16] = {};
  EXPECT_EQ(f.ReadAt(0, buf, sizeof buf), 9);
  f.Close();
  // The explicit length is needed because the literal holds zero bytes and would otherwise stop
  // after "12345".
  EXPECT_EQ(ReadFile(prog.dir() + "five"), std::string("12345\0\0ab", 9));
}

TEST(FileHandle, WhileOpenOthersMayReadButNotOpenForWriting) {
  TempProgramDir prog;
  std::string path = prog.dir() + "part.tovi";
  ASSERT_TRUE(WriteFile(path, "data"));
  EXPECT_FALSE(IsFileWriteLocked(W(path)));

  FileHandle holder;
  int64_t size = 0;
  ASSERT_TRUE(holder.Open(size, W(path)));
  EXPECT_TRUE(IsFileWriteLocked(W(path)));

  FileHandle second;
  // The refusal comes within one process, so the lock belongs to the open file and not to the
  // process.
  EXPECT_FALSE(second.Open(size, W(path)));
  EXPECT_EQ(second.LastError(), EWOULDBLOCK);
  EXPECT_EQ(size, 0);
  FileHandle existing;
  EXPECT_FALSE(OpenExistingFile(W(path), existing, size));
  EXPECT_FALSE(existing.IsOpen());
  EXPECT_EQ(ReadFile(path), "data");  // plain readers are not refused

  // Another process is refused too.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileHandle other;
    int64_t s = 0;
    // Exit code 0 means refused with the expected error, 1 means opened, 2 means another error.
    // _exit keeps the forked copy from running the test program's exit handlers.
    _exit(other.Open(s, W(path)) ? 1 : (other.LastError() == EWOULDBLOCK ? 0 : 2));
  }
  int status = 0;
  // The child inherited the holder's descriptor, so it must be gone before the release of the lock
  // is checked below.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // Moving the handle keeps the lock; closing the last owner drops it.
  FileHandle moved = std::move(holder);
  EXPECT_FALSE(holder.IsOpen());
  EXPECT_TRUE(IsFileWriteLocked(W(path)));
  moved.Close();
  EXPECT_FALSE(IsFileWriteLocked(W(path)));
  ASSERT_TRUE(OpenExistingFile(W(path), existing, size));
  EXPECT_EQ(size, 4);
  // The file offset must be at the start, so a caller can read on from the first byte.
  EXPECT_EQ(lseek(existing.Fd(), 0, SEEK_CUR), 0);
}

TEST(FileHandle, RefusesWhatIsNotARegularFile) {
  TempProgramDir prog;
  ASSERT_TRUE(WriteFile(prog.dir() + "target", "secret"));
  ASSERT_EQ(symlink((prog.dir() + "target").c_str(), (prog.dir() + "link").c_str()), 0);
  ASSERT_EQ(mkfifo((prog.dir() + "fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(prog.dir() + "dir");
  for (const char* name : {"link", "fifo", "dir"}) {
    FileHandle f;
    // A nonzero start value shows that a refused Open resets the size to 0.
    int64_t size = 7;
    EXPECT_FALSE(f.Open(size, W(prog.dir() + name))) << name;
    EXPECT_EQ(size, 0);
    EXPECT_FALSE(OpenExistingFile(W(prog.dir() + name), f, size)) << name;
    EXPECT_FALSE(IsFileWriteLocked(W(prog.dir() + name))) << name;
  }
  EXPECT_EQ(ReadFile(prog.dir() + "target"), "secret");
}

TEST(OpenExistingFile, MissingFileGivesFalseAndZero) {
  TempProgramDir prog;
  FileHandle f;
  int64_t size = 9;
  // Unlike Open, this call must not create the file.
  EXPECT_FALSE(OpenExistingFile(W(prog.dir() + "missing"), f, size));
  EXPECT_EQ(size, 0);
  EXPECT_FALSE(std::filesystem::exists(prog.dir() + "missing"));
}

}  // namespace
