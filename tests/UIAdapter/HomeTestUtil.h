// The search page on a bare page widget, with the notify center delivering on the Qt event
// loop and every posted event recorded.
#pragma once
#include <memory>
#include <vector>

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "UIAdapter/AdapterListView.h"
#include "UIAdapter/HomeListAdapter.h"
#include "UIAdapter/UIHome.h"
#include "UIAdapter/UiCommon.h"
#include "Utils/EventUI.h"
#include "support/UiTestSupport.h"
#include "trayicon/ColorText.h"

namespace hometest {

// The notify center on the Qt event loop, as the main window's timer drives it.
inline void CreateQtNotifyCenter() {
  // The callback only queues a call to qApp, so the timer is created on the application's own
  // thread whichever thread asks for a delivery. A single-shot timer needs a thread with an event
  // loop.
  CreateNotifyCenter([](int delayMs) {
    QMetaObject::invokeMethod(
        qApp, [delayMs] { QTimer::singleShot(delayMs, qApp, [] { NotifyCenterDeliver(); }); }, Qt::QueuedConnection);
  });
}

// Owns one page and records the events posted while it lives. The notify center and UIHome are
// shared by the whole process, so keep one HomePage at a time and let it go out of scope before
// building the next.
class HomePage {
 public:
  // `dispatch` runs on every delivered event after it was recorded.
  explicit HomePage(std::function<void(const EventUI&)> dispatch = {}) : dispatch_(std::move(dispatch)) {
    // The center and the recorder come before Init, so that events posted from Init onwards are
    // recorded too.
    CreateQtNotifyCenter();
    SubscribeEventUI([this](const EventUI& e) {
      events.push_back(e);
      if (dispatch_) dispatch_(e);
    });
    page = std::make_unique<QWidget>();
    UIHome::Instance().Init(page.get());
    page->resize(900, 600);
    // The page must be shown, because isVisible() is false for a child whose parents are hidden.
    page->show();
    QCoreApplication::processEvents();
  }
  ~HomePage() {
    // The subscription holds `this`, so it ends first. The page widget is a member and is
    // destroyed after this body, so it still exists while UIHome is detached from it.
    UnsubscribeEventUI();
    DeleteNotifyCenter();
    SetHomePage(nullptr);
  }

  template <typename T = QWidget>
  T* Find(const char* name) const {
    // Gives null when no child has both this name and this type; the callers in the tests use the
    // result without checking.
    return page->findChild<T*>(QString::fromLatin1(name));
  }
  QLineEdit* Input() const { return Find<QLineEdit>("home_input_search"); }
  QPushButton* Button() const { return Find<QPushButton>("home_btn_search"); }
  AdapterListView* List() const { return Find<AdapterListView>("home_list_view"); }
  HomeListAdapter* Adapter() const { return UIHome::Instance().Adapter(); }
  QWidget* Row(int position) const { return List()->RowAt(position); }
  static QWidget* Child(QWidget* row, const char* name) { return row->findChild<QWidget*>(QString::fromLatin1(name)); }
  static QString FileName(QWidget* row) { return row->findChild<ColorText*>("listitem_filename")->text(); }
  static QString Label(QWidget* row, const char* name) {
    return row->findChild<QLabel*>(QString::fromLatin1(name))->text();
  }

  // Waits until the posted events are delivered; returns those of `type`.
  std::vector<EventUI> Delivered(EventUIType type) {
    // A marker is posted behind the events already waiting, and once it has run, those before it
    // have been recorded.
    bool done = false;
    RunOnUI([&done] { done = true; });
    EXPECT_TRUE(testsupport::WaitUntil([&] { return done; }));
    std::vector<EventUI> out;
    // Returns copies of every match since `events` was last cleared, not just those new since the
    // last call.
    for (const EventUI& e : events)
      if (e.type == static_cast<int32_t>(type)) out.push_back(e);
    return out;
  }

  static void Hover(QWidget* row) {
    // Sent straight to the row and handled before the call returns, so the tests do not depend on
    // where the real mouse pointer is.
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(row, &enter);
  }
  static void Leave(QWidget* row) {
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(row, &leave);
  }

  std::unique_ptr<QWidget> page;
  std::vector<EventUI> events;

 private:
  std::function<void(const EventUI&)> dispatch_;
};

inline SearchResultItem Result(const std::wstring& name, const std::wstring& link = L"https://pan.baidu.com/s/1x",
                               const std::wstring& user = L"分享者", const std::wstring& size = L"1.5KB") {
  // The fields are filled in the struct's order (link, user, a fixed text, name, size), which
  // differs from the order of the parameters.
  return {link, user, L"42", name, size};
}

}  // namespace hometest
