#include "app/AppStart.h"

#include <algorithm>

#include "DAL/DBHelper.h"
#include "DAL/HttpHelper.h"
#include "DAL/Pages.h"
#include "Utils/AppContext.h"
#include "Utils/Log.h"
#include "Utils/Shutdown.h"
#include "Utils/TextHelper.h"
#include "Utils/ThreadPool.h"
#include "ariac/DownloadManager.h"

namespace AppStart {

bool AppStartInit(DeliveryScheduler scheduler) {
  // First use of the context: data folder and client identity.
  std::wstring dbPath = AppContext::Instance().data_dir + L"datav1.db";
  if (!DBHelper::Instance().Open(dbPath)) {
    VLOG("opendberror dbfull=%s", WideToUtf8(dbPath).c_str());
    return false;
  }
  CurlGlobalInit();
  HttpHelper::AbortTransfers(false);
  CreateNotifyCenter(std::move(scheduler));
  // Before the scheduler can start a download of their rows' items.
  DownloadManager::Instance().ResumeDeletions();
  return true;
}

bool AppStartUninit(std::chrono::milliseconds downloadWait, std::chrono::milliseconds jobWait) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point begun = Clock::now();
  // The database pool stops after the work pool, not before it: work-pool jobs still running
  // (a token renewal, an account save) queue writes until they end, and those must be stored.
  // A job waiting for a person or a silent peer must not hold the exit, hence the bounds.
  BeginShutdown();
  g_workPool.Close();
  // No new disk job either: a row's deletion not begun keeps its record, and the next start runs it.
  g_auxPool.Close();
  if (ICaptchaDialog* captcha = GetCaptchaDialog()) captcha->CloseAll();

  // A running download queues its part map and progress while the database pool still runs.
  if (!DownloadManager::Instance().StopAllAndWait(downloadWait)) VLOG("download still running at exit");

  // The jobs ran on while the download stopped: their time counts from the start of the exit.
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun);
  if (!g_workPool.WaitIdle(std::max(jobWait - spent, std::chrono::milliseconds(0))))
    VLOG("jobs still running at exit: their transfers are aborted");
  // Whatever still transfers ends now, on any thread (a job, a captcha image, a login check):
  // libcurl must be idle before it is cleaned up.
  HttpHelper::AbortTransfers(true);
  // A job stuck in a system call is left behind, as a stuck download thread is: it touches the
  // database only through its pool, which refuses it from now on.
  const bool jobsEnded = g_workPool.Stop(kJobStopWait);
  // A row's deletion gets no time of its own: it stops before its next file once the exit has
  // begun, and one still in a system call is on a disk that hangs. It is left behind with the ones
  // not begun, their records complete them at the next start. Before the database pool stops: the
  // writes of one that ended are stored.
  const bool diskJobsEnded = g_auxPool.Stop(std::chrono::milliseconds(0));
  g_dbPool.Stop();
  // A download thread stuck in a system call may still hold a curl multi handle.
  if (DownloadManager::Instance().RunningThreads() > 0)
    VLOG("download thread still running at exit: the HTTP library is left to the process's end");
  else if (HttpHelper::WaitForTransfers(kTransferWait))
    CleanupCurl();
  else
    VLOG("requests still under way at exit: the HTTP library is left to the process's end");
  DeleteNotifyCenter();
  DBHelper::Instance().Close();
  return jobsEnded && diskJobsEnded && DownloadManager::Instance().RunningThreads() == 0;
}

void CleanupCurl() { CurlGlobalCleanup(); }

}  // namespace AppStart
