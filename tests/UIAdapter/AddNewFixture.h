// The add-link page in a plain host widget, with a notify center driven by a Qt timer (as the
// main window drives it) and the events it posts recorded.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "UIAdapter/AdapterTreeView.h"
#include "UIAdapter/AddNewTreeAdapter.h"
#include "UIAdapter/PendingPages.h"
#include "UIAdapter/UIAddNew.h"
#include "UIAdapter/UiCommon.h"
#include "Utils/EventUI.h"
#include "Utils/TextHelper.h"
#include "support/TestSupport.h"
#include "support/UiTestSupport.h"

namespace addnewtest {

// The center's scheduler is called under its lock from any thread: it only posts.
class QtNotifyCenter {
 public:
  QtNotifyCenter() {
    CreateNotifyCenter([](int delay) {
      QMetaObject::invokeMethod(
          qApp, [delay] { QTimer::singleShot(delay, qApp, [] { NotifyCenterDeliver(); }); }, Qt::QueuedConnection);
    });
  }
  ~QtNotifyCenter() { DeleteNotifyCenter(); }
};

inline ShareFileNode File(const std::wstring& fsid, const std::wstring& path, int64_t size) {
  ShareFileNode n;
  n.share_fsid = fsid;
  n.path = path;
  n.server_filename = path.substr(path.find_last_of(L"/\\") + 1);
  n.size = size;
  n.size_text = FormatSize(size);
  n.time_text = L"2020-07-14";
  return n;
}

inline ShareFileNode Folder(const std::wstring& fsid, const std::wstring& path, std::vector<ShareFileNode> children) {
  ShareFileNode n = File(fsid, path, 0);
  n.isdir = true;
  n.children = std::move(children);
  return n;
}

class AddNewFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    SubscribeEventUI([this](const EventUI& e) { events_.push_back(e); });
    host_ = std::make_unique<QWidget>();
    host_->resize(640, 560);
    page_ = new QWidget(host_.get());
    page_->setObjectName("page_addnew");
    page_->resize(640, 560);
    UIAddNew::Instance().Init(page_);
    host_->show();
    UIDowning::Instance().rows.clear();
    UIMain::Instance().current.clear();
    UISetting::Instance().down_path.clear();
    UISetting::Instance().pick_result_for_testing.clear();
  }
  void TearDown() override {
    host_.reset();
    UnsubscribeEventUI();
  }

  UIAddNew& ui() { return UIAddNew::Instance(); }
  template <class T>
  T* Find(const char* name) {
    return page_->findChild<T*>(name);
  }
  std::wstring Text(const char* name) {
    if (auto* edit = Find<QLineEdit>(name)) return FromQ(edit->text());
    if (auto* label = Find<QLabel>(name)) return FromQ(label->text());
    return L"<missing>";
  }
  void SetInput(const char* name, const std::wstring& text) { Find<QLineEdit>(name)->setText(ToQ(text)); }
  bool Shown(const char* name) { return Find<QWidget>(name)->isVisibleTo(page_); }
  AdapterTreeView* Tree() { return Find<AdapterTreeView>("addnew_tree_view"); }
  AddNewTreeAdapter* Adapter() { return dynamic_cast<AddNewTreeAdapter*>(Tree()->adapter()); }
  // Delivers everything posted so far (a marker queued last runs after it).
  void Deliver() {
    bool done = false;
    RunOnUI([&done] { done = true; });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return done; }));
  }

  testsupport::TempProgramDir dir_;
  QtNotifyCenter center_;
  std::vector<EventUI> events_;
  std::unique_ptr<QWidget> host_;
  QWidget* page_ = nullptr;
};

}  // namespace addnewtest
