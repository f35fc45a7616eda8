#include "app/AppStart.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "DAL/DBHelper.h"
#include "DAL/DownloadsWork.h"
#include "DAL/HttpHelper.h"
#include "DAL/LinkServerWork.h"
#include "DAL/Pages.h"
#include "DAL/ToviWork.h"
#include "Utils/AppContext.h"
#include "Utils/DbTasks.h"
#include "Utils/EventUI.h"
#include "Utils/Log.h"
#include "Utils/Shutdown.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "ariac/DownloadManager.h"
#include "ariac/FileIo.h"
#include "peers/LinkServerStandIn.h"
#include "peers/NetdiskStandIn.h"
#include "peers/TestCerts.h"
#include "peers/ToviPeer.h"
#include "support/Claims.h"
#include "support/TestSupport.h"

namespace {

// Makes a file or folder unwritable for the life of the object: immutable when we are root
// (permissions do not bind root), read-only otherwise.
class Unwritable {
 public:
  explicit Unwritable(std::string path) : path_(std::move(path)) {
    if (geteuid() == 0) {
      immutable_ = SetImmutable(true);
    } else {
      struct stat st {};
      stat(path_.c_str(), &st);
      mode_ = st.st_mode & 07777;
      chmod(path_.c_str(), S_ISDIR(st.st_mode) ? 0555 : 0444);
      immutable_ = true;
    }
  }
  ~Unwritable() {
    if (geteuid() == 0)
      SetImmutable(false);
    else
      chmod(path_.c_str(), mode_);
  }
  bool ok() const { return immutable_; }

 private:
  bool SetImmutable(bool on) {
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    close(fd);
    return done;
  }
  std::string path_;
  mode_t mode_ = 0;
  bool immutable_ = false;
};

// A captcha dialog like the window's: Run waits for an answer that never comes, until CloseAll.
class WaitingCaptcha : public ICaptchaDialog {
 public:
  int Run(const std::wstring&, std::wstring&) override {
    std::unique_lock hold(lock_);
    ++asked_;
    changed_.notify_all();
    changed_.wait(hold, [this] { return closed_; });
    return 2;
  }
  void CloseAll() override {
    std::lock_guard hold(lock_);
    closed_ = true;
    changed_.notify_all();
  }
  bool WaitAsked() {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, std::chrono::seconds(20), [this] { return asked_ > 0; });
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  int asked_ = 0;
  bool closed_ = false;
};

// Stands in for a system call that ignores the stop request (a sync on a dead disk): the flow
// returns only once the test lets it go.
std::shared_future<void> g_letGo;
void StuckFlow(DownloadModelPtr) {
  const std::shared_future<void> letGo = g_letGo;
  letGo.wait();
}

// A disk that stops answering (a hung share, a dead FUSE driver): every look at a file waits
// until the test lets it go.
struct DeadDisk : FileIo {
  bool StatFd(int fd, Stat& st) override {
    Hang();
    return FileIo::StatFd(fd, st);
  }
  bool StatPath(const std::string& path, Stat& st) override {
    Hang();
    return FileIo::StatPath(path, st);
  }
  void Hang() {
    std::unique_lock hold(lock);
    ++hung;
    changed.notify_all();
    changed.wait(hold, [this] { return answers; });
  }
  void Answer() {
    std::lock_guard hold(lock);
    answers = true;
    changed.notify_all();
  }
  std::mutex lock;
  std::condition_variable changed;
  int hung = 0;
  bool answers = false;
};

}  // namespace

// The whole life of the core in one process: the pools are global and stop only once.
TEST(AppStart, WritesQueuedBeforeShutDownAreInTheFileAfterIt) {
  testsupport::TempProgramDir prog;
  ASSERT_TRUE(AppStart::AppStartInit([](int) {}));
  EXPECT_TRUE(NotifyCenterExists());
  EXPECT_NE(g_curlShare, nullptr);
  SaveWindowSizeTask(1024, 768);
  SaveDownPathTask(L"/home/u/下载");
  for (int i = 0; i < 200; ++i) SaveConfigTask("k" + std::to_string(i), std::to_wstring(i));

  AppStart::AppStartUninit();
  EXPECT_FALSE(NotifyCenterExists());
  EXPECT_EQ(g_curlShare, nullptr);
  EXPECT_THROW(g_dbPool.enqueue([] {}), std::runtime_error);

  DBHelper& db = DBHelper::Instance();
  ASSERT_TRUE(db.Open(Utf8ToWide(prog.dataDir()) + L"datav1.db"));
  EXPECT_EQ(db.GetConfigData("WinWidth"), L"1024");
  EXPECT_EQ(db.GetConfigData("WinHeight"), L"768");
  EXPECT_EQ(db.GetConfigData("DownPath"), L"/home/u/下载");
  EXPECT_EQ(db.GetConfigData("k199"), L"199");
  db.Close();
}

TEST(AppStart, AnUnreadableDatabaseFailsTheStart) {
  testsupport::TempProgramDir prog;
  std::ofstream(prog.dataDir() + "datav1.db", std::ios::binary) << std::string(4096, '\x5c');
  EXPECT_FALSE(AppStart::AppStartInit([](int) {}));
  EXPECT_FALSE(NotifyCenterExists());
}

// Start-up with the database file or its folder unwritable: SQLite could only read it.
void ExpectUnwritableDatabaseFailsTheStart(bool folder) {
  testsupport::TempProgramDir prog;
  LogInit(prog.dir());
  const std::string db = prog.dataDir() + "datav1.db";
  ASSERT_TRUE(DBHelper::Instance().Open(Utf8ToWide(db)));
  DBHelper::Instance().Close();
  {
    Unwritable locked(folder ? prog.dataDir() : db);
    ASSERT_TRUE(locked.ok());
    EXPECT_FALSE(AppStart::AppStartInit([](int) {}));
    EXPECT_FALSE(NotifyCenterExists());
  }
  LogFlush();
  std::string logs = testsupport::ReadLogs(prog.dir());
  LogShutdown();
  EXPECT_NE(logs.find("database folder not writable: " + prog.dataDir()), std::string::npos) << logs;
  EXPECT_NE(logs.find("opendberror dbfull="), std::string::npos);
}

TEST(AppStart, ADatabaseFileThatCanOnlyBeReadFailsTheStart) { ExpectUnwritableDatabaseFailsTheStart(false); }

TEST(AppStart, ADatabaseFolderThatTakesNoJournalFailsTheStart) { ExpectUnwritableDatabaseFailsTheStart(true); }

// At exit a job waits in a captcha and another for a peer that never answers, after a reply had
// renewed its account's token: the exit ends both within its bounds, and the jobs' writes (the
// renewal, the account save that followed the aborted request) are in the file.
TEST(AppStart, ExitEndsWaitingJobsWithinItsBoundsAndKeepsTheirWrites) {
  testsupport::TempProgramDir prog;
  peers::LinkServerStandIn link(0x37);
  peers::NetdiskStandIn netdisk;
  peers::PeerServer toviServer;
  peers::ToviPeer tovi(toviServer);
  prog.WriteSettings(peers::CaBundleSetting() + link.SettingsLines() + netdisk.SettingsLines() +
                     "EnvelopeKey=55\nToviApiHost=" + toviServer.HostPort() + "\n");
  ASSERT_TRUE(AppStart::AppStartInit([](int) {}));
  AppContext::Instance().SetApiBase(Utf8ToWide(link.BaseAddress()));

  WaitingCaptcha captcha;
  SetCaptchaDialog(&captcha);
  netdisk.AddShare("1coded", {.code = "ab12", .surl = "coded", .captcha = true});
  peers::StandInShare share;
  share.bdlink = netdisk.ShareLink("1coded");
  share.surl = "coded";
  share.pwd = "ab12";
  link.AddShare("coded 提取码: ab12", share);
  ParseShareLinkTask(L"coded 提取码: ab12", false);

  tovi.AddAccount(7, "ann", "tok-7");
  ToviUserItem stored;
  stored.userid = 7;
  stored.token = L"tok-7";
  stored.logtime = 7;
  ASSERT_TRUE(DBHelper::Instance().SaveToviUser(stored));
  tovi.RenewOnNextReply("tok-7", "Bearer tok-7b");
  toviServer.Route("POST", "/v3/offline/quota", [](const peers::Request&) {
    peers::Response silent = peers::Response::Text(200, "{}");
    silent.headerDelay = std::chrono::seconds(60);
    return silent;
  });
  LoadToviUserTask(7, L"");
  ASSERT_TRUE(captcha.WaitAsked());
  ASSERT_TRUE(toviServer.WaitForRequests(2, std::chrono::seconds(20)));  // user info, then the quota

  auto start = std::chrono::steady_clock::now();
  AppStart::AppStartUninit(std::chrono::seconds(1), std::chrono::seconds(1));
  auto took = std::chrono::steady_clock::now() - start;
  SetCaptchaDialog(nullptr);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(NotifyCenterExists());
  EXPECT_NO_THROW(ConnectServerTask());  // no new work, and no throw either

  DBHelper& db = DBHelper::Instance();
  ASSERT_TRUE(db.Open(Utf8ToWide(prog.dataDir()) + L"datav1.db"));
  ToviUserItem after;
  ASSERT_TRUE(db.GetToviUserInfo(7, after));
  EXPECT_EQ(after.token, L"tok-7b");
  EXPECT_GT(after.logtime, 1000);  // saved by the job after its quota request was aborted
  db.Close();
}

// At exit a request of a thread outside the pools (as the captcha image's fetch is) waits for a
// host that never answers, while no job runs: it is aborted too, and has ended before libcurl
// is cleaned up.
TEST(AppStart, ExitAbortsEveryRequestAndCleansUpAfterTheLast) {
  testsupport::TempProgramDir prog;
  ASSERT_TRUE(AppStart::AppStartInit([](int) {}));
  peers::PeerServer silent(peers::Tls::Off);
  silent.Route("GET", "/never", [](const peers::Request&) {
    peers::Response r = peers::Response::Text(200, "x");
    r.headerDelay = std::chrono::minutes(10);
    return r;
  });
  auto request = std::async(std::launch::async, [&] {
    HttpResponse reply;
    HttpHelper::GetRetry(reply, true, true, silent.WUrl("/never"), L"");
    return reply.status_code;
  });
  ASSERT_TRUE(silent.WaitForRequests(1));

  auto start = std::chrono::steady_clock::now();
  AppStart::AppStartUninit(std::chrono::seconds(1), std::chrono::seconds(1));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Its transfer has ended (the exit waited for that); the call itself returns just after.
  EXPECT_EQ(request.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(g_curlShare, nullptr);
  EXPECT_EQ(request.get(), "10005");
  EXPECT_EQ(silent.RequestCount(), 1u);  // not asked again
}

// At exit the download thread is stuck: the exit keeps its bound anyway, and leaves the HTTP
// library, which that thread may still use, to the process's end.
TEST(AppStart, ExitLeavesAStuckDownloadThreadAndTheHttpLibraryBehind) {
  testsupport::TempProgramDir prog;
  ASSERT_TRUE(AppStart::AppStartInit([](int) {}));
  std::promise<void> letGo;
  g_letGo = letGo.get_future().share();
  DowningItem row;
  row.share_fsid = L"k1";
  DownloadManager& manager = DownloadManager::Instance();
  ASSERT_TRUE(manager.Start(row, &StuckFlow));

  auto exit = std::async(std::launch::async,
                         [] { AppStart::AppStartUninit(std::chrono::seconds(1), std::chrono::seconds(1)); });
  const bool returned = exit.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the exit waited for the stuck thread";
  if (returned) {
    EXPECT_NE(g_curlShare, nullptr);
  }
  letGo.set_value();
  exit.wait();
  for (int i = 0; i < 1000 && manager.RunningThreads() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(manager.RunningThreads(), 0);
}

// Runs the next start of the program in `prog` in a process of its own; its exit status.
int NextStart(const testsupport::TempProgramDir& prog) {
  const pid_t pid = fork();
  if (pid == 0) {
    execl(VARNEL_START_CHILD, "app_start_child", prog.dir().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the notify center's deliveries on this thread (the one that started the core) until
// `done`; false when it is still not done after `limit`.
bool DeliverUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    NotifyCenterDeliver();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// At exit a row's deletion is stuck on a disk that never answers, another is queued behind it,
// and a download of the first one's item waits for it: the exit waits for neither deletion (however
// long it would give jobs), the download ends with its stop, and both deletions keep their records,
// which the next start completes. Let go later, the stuck one ends without touching the database
// the exit has closed, or the file its record still names.
TEST(AppStart, ExitLeavesADeletionStuckOnADeadDiskBehind) {
  testsupport::TempProgramDir prog;
  ASSERT_TRUE(AppStart::AppStartInit([](int) {}));
  const std::string folder = prog.dir() + "dl/";
  std::filesystem::create_directories(folder);
  const std::string keys[] = {ProgressKey(L"d1", 4, 0, 1, 0), ProgressKey(L"d2", 4, 0, 1, 0)};
  ASSERT_FALSE(testsupport::ClaimTemporaryFile(folder + "f.bin.tovi", 4, keys[0], L"001").empty());
  ASSERT_FALSE(testsupport::ClaimTemporaryFile(folder + "g.bin.tovi", 4, keys[1], L"001").empty());
  DeadDisk disk;
  SetDefaultFileIo(&disk);
  DownloadManager& manager = DownloadManager::Instance();
  manager.DeleteRows({Utf8ToWide(folder)}, {L"f.bin"}, {L"d1"});
  {
    std::unique_lock hold(disk.lock);
    ASSERT_TRUE(disk.changed.wait_for(hold, std::chrono::seconds(20), [&] { return disk.hung > 0; }))
        << "the deletion never reached the disk";
  }
  manager.DeleteRows({Utf8ToWide(folder)}, {L"g.bin"}, {L"d2"});
  DowningItem row;
  row.share_fsid = L"d1";
  static std::atomic<bool> ran{false};
  ASSERT_TRUE(manager.Start(row, [](DownloadModelPtr) { ran = true; }));

  auto exit = std::async(std::launch::async,
                         [] { return AppStart::AppStartUninit(std::chrono::seconds(60), std::chrono::seconds(60)); });
  const bool returned = exit.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the exit waited for the stuck deletion";
  if (returned) {
    EXPECT_FALSE(exit.get()) << "the stuck job was not reported left behind";
  }
  disk.Answer();
  if (!returned) exit.wait();
  EXPECT_EQ(manager.RunningThreads(), 0);
  EXPECT_FALSE(ran);

  for (int i = 0; i < 2000 && g_auxPool.WorkerCount() > 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(g_auxPool.WorkerCount(), 0u);
  SetDefaultFileIo(nullptr);
  DBHelper& db = DBHelper::Instance();
  ASSERT_TRUE(db.Open(Utf8ToWide(prog.dataDir()) + L"datav1.db"));
  EXPECT_EQ(db.GetConfigKeys(kRowDeletionPrefix).size(), 2u);
  for (const std::string& key : keys) EXPECT_NE(db.GetConfigData(key), L"") << key;
  db.Close();
  EXPECT_TRUE(std::filesystem::exists(folder + "f.bin.tovi"));

  ASSERT_EQ(NextStart(prog), 0);
  ASSERT_TRUE(db.Open(Utf8ToWide(prog.dataDir()) + L"datav1.db"));
  EXPECT_EQ(db.GetConfigKeys(kRowDeletionPrefix).size(), 0u);
  for (const std::string& key : keys) EXPECT_EQ(db.GetConfigData(key), L"") << key;
  db.Close();
  EXPECT_FALSE(std::filesystem::exists(folder + "f.bin.tovi"));
  EXPECT_FALSE(std::filesystem::exists(folder + "g.bin.tovi"));
}

// Pages that record the lists they are shown.
struct ListPages : IAddNewPage {
  void ShowFileList(const std::wstring&, const std::wstring& text, const std::vector<ShareFileNode>&) override {
    texts.push_back(text);
  }
  void ShowResult(const std::wstring&) override {}
  void ClearResult(const std::wstring&) override {}
  std::vector<std::wstring> texts;  // UI thread
};

// Three rows are deleted on a disk that stops answering (a stick whose driver hangs): their
// deletions wait for it one behind the other, and a share link submitted meanwhile is parsed and
// shown at once. Once the disk answers the three deletions end.
TEST(AppStart, DeletionsOnAHungDiskHoldNoLinkParsing) {
  testsupport::TempProgramDir prog;
  peers::LinkServerStandIn link(0x37);
  peers::NetdiskStandIn netdisk;
  prog.WriteSettings(peers::CaBundleSetting() + link.SettingsLines() + netdisk.SettingsLines() + "EnvelopeKey=55\n");
  ASSERT_TRUE(AppStart::AppStartInit([](int) {}));
  AppContext::Instance().SetApiBase(Utf8ToWide(link.BaseAddress()));
  ListPages pages;
  SetAddNewPage(&pages);
  const std::string folder = prog.dir() + "dl/";
  DeadDisk disk;
  SetDefaultFileIo(&disk);
  DownloadManager& manager = DownloadManager::Instance();
  const std::wstring ids[] = {L"h0", L"h1", L"h2"};
  for (const std::wstring& id : ids) {
    const std::string rel = WideToUtf8(id) + "/f.bin";
    std::filesystem::create_directories(folder + WideToUtf8(id));
    ASSERT_FALSE(
        testsupport::ClaimTemporaryFile(folder + rel + ".tovi", 4, ProgressKey(id, 4, 0, 1, 0), L"001").empty());
    manager.DeleteRows({Utf8ToWide(folder)}, {Utf8ToWide(rel)}, {id});
  }
  g_dbPool.enqueue([] {}).wait();  // all three queued for their files
  {
    std::unique_lock hold(disk.lock);
    ASSERT_TRUE(disk.changed.wait_for(hold, std::chrono::seconds(20), [&] { return disk.hung > 0; }))
        << "no deletion reached the disk";
  }

  peers::StandInShare share;
  share.bdlink = netdisk.ShareLink("1cached");
  share.surl = "cached";
  share.fileliststate = "cache";
  share.link = "分享 1cached";
  share.filelistJson =
      R"([{"share_fsid":"7","isdir":false,"local_mtime":1,"path":"/a.bin","server_filename":"a.bin","size":1}])";
  link.AddShare("cached", share);
  ParseShareLinkTask(L"cached", false);
  EXPECT_TRUE(DeliverUntil([&] { return !pages.texts.empty(); }, std::chrono::seconds(30)))
      << "the link waited for the deletions' disk";
  EXPECT_EQ(pages.texts, std::vector<std::wstring>{L"分享 1cached"});

  disk.Answer();
  for (const std::wstring& id : ids)
    EXPECT_TRUE(DeliverUntil([&] { return !manager.DeletionPending(id); }, std::chrono::seconds(30)));
  g_dbPool.enqueue([] {}).wait();
  EXPECT_EQ(DBHelper::Instance().GetConfigKeys(kRowDeletionPrefix).size(), 0u);
  for (const std::wstring& id : ids) EXPECT_FALSE(std::filesystem::exists(folder + WideToUtf8(id)));
  SetAddNewPage(nullptr);
  SetDefaultFileIo(nullptr);
  EXPECT_TRUE(AppStart::AppStartUninit());
}
