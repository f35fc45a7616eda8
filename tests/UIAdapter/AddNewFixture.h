// The add-link page in a host shaped like the main window (menu buttons over the tab control
// with the six pages; the settings and downloading pages built too), on a real database, with a
// notify center driven by a Qt timer (as the main window drives it) and the events it posts
// recorded.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

#include "DAL/DBHelper.h"
#include "UIAdapter/AdapterTreeView.h"
#include "UIAdapter/AddNewTreeAdapter.h"
#include "UIAdapter/UIAddNew.h"
#include "UIAdapter/UIDowning.h"
#include "UIAdapter/UIMain.h"
#include "UIAdapter/UISetting.h"
#include "UIAdapter/UiCommon.h"
#include "Utils/AppContext.h"
#include "Utils/EventUI.h"
#include "Utils/ThreadPool.h"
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

// The window's parts the add-link page works with; the add-link page is the one shown, at
// `pageSize`. The pages' controllers are initialised as the main window does (the database must
// be open).
inline std::unique_ptr<QWidget> BuildAddNewHost(QSize pageSize) {
  static constexpr const char* kPages[] = {"home", "addnew", "downing", "downed", "setting", "user"};
  auto root = std::make_unique<QWidget>();
  auto* column = new QVBoxLayout(root.get());
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* menu = new QHBoxLayout;
  auto* tab = new QStackedWidget;
  tab->setObjectName("menutabctrl");
  tab->setFixedSize(pageSize);
  for (const char* name : kPages) {
    auto* button = new QPushButton(QString::fromLatin1(name));
    button->setObjectName(QStringLiteral("menuitem_") + QLatin1String(name));
    SetStyleClass(button, QStringLiteral("top_blue"));  // as in the caption: no keyboard focus
    menu->addWidget(button);
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("page_") + QLatin1String(name));
    tab->addWidget(page);
  }
  column->addLayout(menu);
  column->addWidget(tab);
  UIMain::Instance().Init(root.get());
  UIDowning::Instance().Init(tab->widget(2));
  UISetting::Instance().Init(tab->widget(4));
  UIAddNew::Instance().Init(tab->widget(1));
  tab->setCurrentIndex(1);
  return root;
}

inline void DrainDb() { g_dbPool.enqueue([] {}).wait(); }
inline void WaitDiskJobs() { EXPECT_TRUE(g_auxPool.WaitIdle(std::chrono::seconds(60))); }
inline const std::vector<DowningItem>& QueuedRows() { return UIDowning::Instance().Adapter()->Rows(); }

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
    ASSERT_TRUE(DBHelper::Instance().Open(Utf8ToWide(dir_.dataDir() + "datav1.db")));
    AppContext::Instance().connected = false;
    SubscribeEventUI([this](const EventUI& e) { events_.push_back(e); });
    host_ = BuildAddNewHost(QSize(640, 560));
    page_ = host_->findChild<QWidget*>("page_addnew");
    host_->show();
  }
  void TearDown() override {
    // The share's empty folders are made on the disk lane, inside dir_.
    WaitDiskJobs();
    host_.reset();
    UnsubscribeEventUI();
    DrainDb();
    DBHelper::Instance().Close();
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
