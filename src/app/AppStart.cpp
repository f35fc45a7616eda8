#include "app/AppStart.h"

#include "DAL/DBHelper.h"
#include "DAL/HttpHelper.h"
#include "Utils/AppContext.h"
#include "Utils/Log.h"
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

void AppStartUninit(std::chrono::milliseconds downloadWait) {
  // A running download would otherwise queue its part map and progress on stopped pools.
  DownloadManager::Instance().StopAllAndWait(downloadWait);
  g_dbPool.Stop();
  g_workPool.Stop();
  g_auxPool.Stop();
  CleanupCurl();
  DeleteNotifyCenter();
  DBHelper::Instance().Close();
}

void CleanupCurl() { CurlGlobalCleanup(); }

}  // namespace AppStart
