/*
 * Asks the user for a captcha on behalf of a worker thread that blocks until there is an answer.
 * Run registers an Ask, posts OpenDialog to the UI thread and waits on the Ask's future; the
 * dialog's finished signal or CloseAll fulfils it, whichever comes first. mutex_ guards pending_
 * and closing_ and is not held while waiting. Pictures are fetched on a small pool and handed back
 * to the UI thread, where a running number drops outdated ones. After CloseAll, asks are refused
 * until Open is called.
 */
#include "trayicon/VCodeDlg.h"

#include <algorithm>
#include <atomic>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QThread>
#include <QThreadPool>

#include "DAL/HttpHelper.h"
#include "DAL/ServerRequest.h"
#include "UIAdapter/UiCommon.h"
#include "trayicon/DialogFrame.h"
#include "Utils/EventUI.h"
#include "Utils/Log.h"
#include "Utils/Settings.h"
#include "ui_dlg_vcode.h"

namespace {

// Set while the asker is closed (program exit): image fetches under way end within about a
// second, so the pool can be joined before libcurl goes away.
std::atomic<bool> g_stopFetches{false};

// Image fetches run here, so shut-down can wait for them before libcurl goes away.
QThreadPool& FetchPool() {
  static QThreadPool* pool = [] {
    auto* p = new QThreadPool(qApp);
    p->setMaxThreadCount(2);
    return p;
  }();
  return *pool;
}

}  // namespace

// A fetch posts its result with a queued call and does not wait for it to be handled, so the UI
// thread can block here without a deadlock.
bool VCodeDlg::WaitForImageFetches(int milliseconds) { return FetchPool().waitForDone(milliseconds); }

VCodeDlg::VCodeDlg(QWidget* parent) : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  Ui::dlg_vcode form;
  form.setupUi(this);
  // The layout's caption is the only one: it moves the dialog.
  MakeCaptionDrag(this, {form.vcode_caption, form.vcode_title});
  btn_code_ = form.btn_code;
  input_code_ = form.input_code;
  link_change_ = form.link_change;
  img_code_ = form.img_code;
  QObject::connect(form.btn_close, &QPushButton::clicked, this, [this] { OnClose(); });
  QObject::connect(link_change_, &QPushButton::clicked, this, [this] { ShowImage(); });
  QObject::connect(btn_code_, &QPushButton::clicked, this, [this] { OnSubmit(); });
  QObject::connect(input_code_, &QLineEdit::returnPressed, this, [this] { OnSubmit(); });
  // Auto-default buttons would react to Enter in the line edit as well, on top of the
  // returnPressed handler.
  btn_code_->setAutoDefault(false);
  link_change_->setAutoDefault(false);
  form.btn_close->setAutoDefault(false);
}

void VCodeDlg::paintEvent(QPaintEvent* event) {
  QDialog::paintEvent(event);
  // Frameless: a thin line keeps the white dialog apart from a white window beneath.
  QPainter painter(this);
  painter.setPen(QColor(0xdd, 0xe1, 0xe6));
  painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void VCodeDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // Later shows keep the typed text and the picture; the first one needs img_url to be set
  // already.
  if (started_) return;
  started_ = true;
  input_code_->setFocus();
  code.clear();
  ShowImage();
}

std::wstring VCodeDlg::CleanCode(const std::wstring& typed) {
  const size_t first = typed.find_first_not_of(L' ');
  if (first == std::wstring::npos) return L"";
  // For "  ab12 " first is 2 and the last non-blank is at 5, so 5 - 2 + 1 = 4 characters remain;
  // "ab 12" keeps its inner blank, has five and yields an empty string.
  std::wstring out = typed.substr(first, typed.find_last_not_of(L' ') - first + 1);
  return out.size() == 4 ? out : L"";
}

void VCodeDlg::OnClose() {
  code.clear();
  done(2);
}

void VCodeDlg::OnSubmit() {
  code = CleanCode(FromQ(input_code_->text()));
  done(1);
}

void VCodeDlg::ShowImage() {
  if (img_url.empty() || img_url.find(L"http") == std::wstring::npos) return;
  VLOG("ShowImage img_url = %s", UrlForLog(img_url).c_str());
  // Two requests in a row take the numbers 1 and 2, so the reply carrying 1 is ignored whenever it
  // arrives.
  const int fetch = ++fetches_;
  QPointer<VCodeDlg> self(this);
  const std::wstring url = img_url;
  FetchPool().start([self, fetch, url] {
    auto response = std::make_shared<HttpResponse>();
    HttpHelper::AbortScope stop(g_stopFetches);
    HttpHelper::GetRetry(*response, true, true, url, L"X-Requested-With: XMLHttpRequest\n",
                         GetSettings().MaxImageBytes);
    // Posted to qApp because the dialog may be gone by now; self is tested on the UI thread, where
    // the dialog is also destroyed, so it cannot vanish between test and use.
    QMetaObject::invokeMethod(
        qApp,
        [self, fetch, response] {
          if (self) self->ApplyImage(fetch, *response);
        },
        Qt::QueuedConnection);
  });
}

void VCodeDlg::ApplyImage(int fetch, const HttpResponse& response) {
  if (fetch != fetches_) return;  // a newer image was asked for
  if (!response.IsOK()) {
    VLOG("ShowImage DownError =%s", StripCredentialLines(response.header).c_str());
    return;
  }
  QImage image;
  if (!image.loadFromData(reinterpret_cast<const uchar*>(response.backdata.data()),
                          static_cast<int>(response.backdata.size()))) {
    VLOG("ShowImage loaderror =%s", StripCredentialLines(response.header).c_str());
    return;
  }
  img_code_->setPixmap(QPixmap::fromImage(image.scaled(img_code_->size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
  ++imagesShown_;
}

VCodeAsker& VCodeAsker::Instance() {
  static VCodeAsker instance;
  return instance;
}

void VCodeAsker::Answer(Ask& ask, int result, const std::wstring& code) {
  // A promise accepts one value and throws on a second, and the dialog and CloseAll may both
  // answer; the first wins.
  std::call_once(ask.answered, [&] { ask.promise.set_value({result, code}); });
}

int VCodeAsker::Run(const std::wstring& imageUrl, std::wstring& code) {
  code.clear();
  if (!qApp || QThread::currentThread() == qApp->thread()) return 2;
  auto ask = std::make_shared<Ask>();
  auto answer = ask->promise.get_future();
  {
    std::lock_guard lock(mutex_);
    // Check and push share one lock, so CloseAll either finds this ask in pending_ or has made Run
    // return here.
    if (closing_) return 2;
    pending_.push_back(ask);
  }
  // Answered beforehand, so get() below returns even if the posted opening does not run.
  if (!NotifyCenterExists()) Answer(*ask, 2, L"");
  RunOnUI([this, ask, imageUrl] { OpenDialog(ask, imageUrl); });
  auto [result, typed] = answer.get();
  {
    std::lock_guard lock(mutex_);
    std::erase(pending_, ask);
  }
  code = result == 1 ? typed : L"";
  return result;
}

void VCodeAsker::OpenDialog(const std::shared_ptr<Ask>& ask, const std::wstring& imageUrl) {
  {
    std::lock_guard lock(mutex_);
    // The ask may have been answered and removed while this call sat in the queue; a dialog would
    // then have nobody waiting.
    if (closing_ || std::find(pending_.begin(), pending_.end(), ask) == pending_.end()) return;
  }
  auto* dialog = new VCodeDlg();
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(false);
  dialog->img_url = imageUrl;
  std::weak_ptr<Ask> weak = ask;
  // Escape or a window close ends with 0, which counts as 2 here. Once Run has finished, the weak
  // pointer may be empty and the result is dropped.
  QObject::connect(dialog, &QDialog::finished, dialog, [dialog, weak](int result) {
    if (auto a = weak.lock()) Answer(*a, result == 1 ? 1 : 2, result == 1 ? dialog->code : L"");
  });
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

void VCodeAsker::CloseAll() {
  std::vector<std::shared_ptr<Ask>> asks;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    asks = pending_;
  }
  g_stopFetches = true;
  // Answer before closing: the workers wake at once, and the later finished signals find the asks
  // already answered.
  for (auto& ask : asks) Answer(*ask, 2, L"");
  if (!qApp) return;
  if (QThread::currentThread() == qApp->thread())
    CloseDialogs();
  else
    QMetaObject::invokeMethod(qApp, [this] { CloseDialogs(); }, Qt::QueuedConnection);
}

void VCodeAsker::CloseDialogs() {
  // Every dialog still up belongs to an answered ask: close them all.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<VCodeDlg*>(w); dialog && dialog->isVisible()) dialog->close();
  // A fetch still running would outlive the HTTP client's clean-up at exit; stopped, it ends
  // within about a second whatever its host does.
  if (!VCodeDlg::WaitForImageFetches(3000)) VLOG("captcha image fetch still running at exit");
}

void VCodeAsker::Open() {
  std::lock_guard lock(mutex_);
  closing_ = false;
  g_stopFetches = false;
}

std::vector<VCodeDlg*> VCodeAsker::OpenDialogs() const {
  std::vector<VCodeDlg*> out;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* dialog = qobject_cast<VCodeDlg*>(w); dialog && dialog->isVisible()) out.push_back(dialog);
  return out;
}

size_t VCodeAsker::PendingCount() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}
