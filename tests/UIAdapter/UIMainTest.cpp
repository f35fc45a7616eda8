/*
 * Drives the UIMain singleton against a small hand-built widget tree. SetUp creates six named
 * buttons, a six-page stack and a version label, and only then hands the root to Init; the tests
 * click or call methods and compare the stack's index with the buttons' style classes. UIMain and
 * AppContext outlive a single test, so the fixture builds a new tree and clears the connected flag
 * for each of its tests.
 */
#include "UIAdapter/UIMain.h"

#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "UIAdapter/UiCommon.h"
#include "Utils/AppContext.h"

namespace {

// The order matters: the name at position i is expected to open page i, so menuitem_downing at
// position 2 goes with page 2.
const char* const kItems[] = {"menuitem_home", "menuitem_addnew", "menuitem_downing",
                              "menuitem_downed", "menuitem_setting", "menuitem_user"};

// The caption and tab control as the main window's layout names them.
class UIMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* layout = new QVBoxLayout(&root_);
    for (const char* name : kItems) {
      auto* b = new QPushButton(name, &root_);
      b->setObjectName(name);
      layout->addWidget(b);
    }
    tab_ = new QStackedWidget(&root_);
    tab_->setObjectName("menutabctrl");
    for (int i = 0; i < 6; ++i) tab_->addWidget(new QWidget);
    tab_->setCurrentIndex(2);
    auto* ver = new QLabel(&root_);
    ver->setObjectName("txt_ver");
    layout->addWidget(tab_);
    AppContext::Instance().connected = false;
    UIMain::Instance().Init(&root_);
  }
  void TearDown() override { AppContext::Instance().connected = false; }

  std::vector<QString> Classes() {
    std::vector<QString> out;
    for (const char* name : kItems) out.push_back(StyleClass(root_.findChild<QWidget*>(name)));
    return out;
  }
  static std::vector<QString> Selected(int index) {
    // index must be 0 to 5. Selected(2) gives top_blue_ck in third place and top_blue elsewhere,
    // so comparing the whole list also catches two items highlighted at once.
    std::vector<QString> out(6, "top_blue");
    out[index] = "top_blue_ck";
    return out;
  }

  QWidget root_;
  QStackedWidget* tab_ = nullptr;
};

}  // namespace

TEST_F(UIMainTest, BeforeConnectingEveryClickKeepsTheDownloadingPage) {
  QTest::mouseClick(root_.findChild<QPushButton*>("menuitem_home"), Qt::LeftButton);
  EXPECT_EQ(tab_->currentIndex(), 2);
  EXPECT_EQ(Classes(), Selected(2));
  UIMain::Instance().ShowUser();
  EXPECT_EQ(UIMain::Instance().current(), 2);
  EXPECT_EQ(root_.findChild<QLabel*>("txt_ver")->text(), "v1.2.16");
}

TEST_F(UIMainTest, OnceConnectedEachItemSelectsItsPage) {
  AppContext::Instance().connected = true;
  UIMain::Instance().ShowUser();
  EXPECT_EQ(tab_->currentIndex(), 5);
  EXPECT_EQ(Classes(), Selected(5));
  for (int i = 0; i < 6; ++i) {
    QTest::mouseClick(root_.findChild<QPushButton*>(kItems[i]), Qt::LeftButton);
    EXPECT_EQ(tab_->currentIndex(), i) << kItems[i];
    EXPECT_EQ(Classes(), Selected(i));
  }
  // The page already shown: nothing changes, even when the tab was moved behind its back.
  tab_->setCurrentIndex(3);
  // The loop ended on i = 5, so menuitem_user is still the current page and the stack stays at the
  // 3 set by hand.
  UIMain::Instance().SwitchPage("menuitem_user");
  EXPECT_EQ(tab_->currentIndex(), 3);
  // A name that matches no item lands on page 0.
  UIMain::Instance().SwitchPage("menuitem_nothing");
  EXPECT_EQ(tab_->currentIndex(), 0);
  UIMain::Instance().ShowAddNew();
  EXPECT_EQ(tab_->currentIndex(), 1);
}

TEST(UIMain, ARootWithoutTheCaptionIsTolerated) {
  QWidget bare;
  UIMain::Instance().Init(&bare);
  UIMain::Instance().SwitchPage("menuitem_home");
  UIMain::Instance().Refresh();
  EXPECT_EQ(UIMain::Instance().current(), 2);
}
