// The program itself, with jobs queued once its window is shown, for the exit tests:
// VARNEL_TEST_CAPTCHA=<image address>: a share-link job waiting in the captcha dialog;
// VARNEL_TEST_SILENT=<address>: a job waiting for a peer that never answers;
// VARNEL_TEST_EXIT_WAIT_MS=<ms>: how long a start waits for an instance that is ending.
#include <QtGlobal>

#include "DAL/HttpHelper.h"
#include "DAL/Pages.h"
#include "UIAdapter/UiCommon.h"
#include "Utils/WorkQueue.h"
#include "app/VarnelMain.h"

int main(int argc, char** argv) {
  bool waitGiven = false;
  const int exitWaitMs = qEnvironmentVariableIntValue("VARNEL_TEST_EXIT_WAIT_MS", &waitGiven);
  const auto exitWait = waitGiven ? std::chrono::milliseconds(exitWaitMs) : SingleInstance::kExitWait;
  const auto queueJobs = [](CMainDlg&) {
    const std::wstring captcha = FromQ(qEnvironmentVariable("VARNEL_TEST_CAPTCHA"));
    if (!captcha.empty()) {
      QueueWork("TestCaptcha", [captcha] {
        std::wstring code;
        if (ICaptchaDialog* dialog = GetCaptchaDialog()) dialog->Run(captcha, code);
      });
    }
    const std::wstring silent = FromQ(qEnvironmentVariable("VARNEL_TEST_SILENT"));
    if (!silent.empty()) {
      QueueWork("TestSilent", [silent] {
        HttpResponse reply;
        HttpHelper::GetRetry(reply, true, true, silent, L"");
      });
    }
  };
  return VarnelMain(argc, argv, queueJobs, exitWait);
}
