#include "app/AppStart.h"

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
  CreateNotifyCenter(std::move(scheduler));
  return true;
}

void AppStartUninit(std::chrono::milliseconds downloadWait, std::chrono::milliseconds jobWait) {
  // The database pool stops after the work pool, not before it: work-pool jobs still running
  // (a token renewal, an account save) queue writes until they end, and those must be stored.
  // A job waiting for a person or a silent peer must not hold the exit, hence the bounds.
  BeginShutdown();
  g_workPool.Close();
  if (ICaptchaDialog* captcha = GetCaptchaDialog()) captcha->CloseAll();

  // A running download queues its part map and progress while the database pool still runs.
  if (!DownloadManager::Instance().StopAllAndWait(downloadWait)) VLOG("download still running at exit");

  if (!g_workPool.WaitIdle(jobWait)) {
    VLOG("jobs still running at exit: their transfers are aborted");
    HttpHelper::AbortTransfers(true);
  }
  g_workPool.Stop();
  g_dbPool.Stop();
  g_auxPool.Stop();
  CleanupCurl();
  DeleteNotifyCenter();
  DBHelper::Instance().Close();
}

void CleanupCurl() { CurlGlobalCleanup(); }

}  // namespace AppStart
