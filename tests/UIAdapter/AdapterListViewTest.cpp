// The list view builds only the rows that can be seen, recycles them while scrolling, and
// reports row events with the position the row shows at that moment.
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "UIAdapter/AdapterListView.h"
#include "support/UiTestSupport.h"

namespace {

class NumberAdapter : public ListAdapter {
 public:
  int count = 0;
  int fills = 0;
  std::vector<std::string> events;

  int getCount() override { return count; }
  QWidget* NewRow(QWidget* parent) override {
    auto* row = new QWidget(parent);
    auto* layout = new QVBoxLayout(row);
    auto* text = new QLabel(row);
    text->setObjectName("text");
    auto* button = new QPushButton("x", row);
    button->setObjectName("button");
    layout->addWidget(text);
    layout->addWidget(button);
    connect(button, &QPushButton::clicked, this,
            [this, button] { events.push_back("button " + std::to_string(View()->PositionOf(button))); });
    return row;
  }
  void getView(int position, QWidget* row) override {
    ++fills;
    row->findChild<QLabel*>("text")->setText(QString::number(position));
  }
  void OnItemClick(int position, QWidget*) override { events.push_back("click " + std::to_string(position)); }
  void OnItemDbClick(int position, QWidget*, QPoint at) override {
    events.push_back("dbclick " + std::to_string(position) + " x" + std::to_string(at.x()));
  }
  void OnItemHover(int position, QWidget*) override { events.push_back("hover " + std::to_string(position)); }
  void OnItemLeave(int position, QWidget*) override { events.push_back("leave " + std::to_string(position)); }
};

class AdapterListViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    view_.SetRowHeight(50);
    view_.resize(300, 400);
    adapter_.count = 10000;
    view_.SetAdapter(&adapter_);
    view_.show();
    QApplication::processEvents();
  }
  QString Shown(int position) {
    QWidget* row = view_.RowAt(position);
    return row ? row->findChild<QLabel*>("text")->text() : QString();
  }
  int Bar() { return view_.verticalScrollBar()->value(); }

  AdapterListView view_;
  NumberAdapter adapter_;
};

TEST_F(AdapterListViewTest, BuildsOnlyTheVisibleRowsAndRecyclesThemWhileScrolling) {
  const int visible = view_.viewport()->height() / 50 + 1;
  EXPECT_LE(view_.BuiltRows(), visible);
  EXPECT_EQ(Shown(0), "0");
  EXPECT_EQ(view_.RowAt(visible + 1), nullptr);

  // Pixel scrolling: half a row up moves every row by 25 pixels.
  view_.verticalScrollBar()->setValue(25);
  EXPECT_EQ(view_.RowAt(0)->y(), -25);
  EXPECT_EQ(view_.RowAt(1)->y(), 25);

  // To the end and back: the same few widgets show whatever is on the screen.
  adapter_.fills = 0;
  view_.verticalScrollBar()->setValue(view_.verticalScrollBar()->maximum());
  EXPECT_EQ(Shown(9999), "9999");
  EXPECT_EQ(view_.RowAt(9999)->geometry().bottom(), view_.viewport()->height() - 1);
  EXPECT_EQ(view_.RowAt(0), nullptr);
  view_.ScrollToPosition(5000);
  EXPECT_EQ(Shown(5000), "5000");
  EXPECT_LE(view_.BuiltRows(), visible + 1);
  // A small step refills only the row that came into sight.
  const int before = adapter_.fills;
  view_.verticalScrollBar()->setValue(Bar() + 50);
  EXPECT_EQ(adapter_.fills - before, 1);
}

TEST_F(AdapterListViewTest, DataChangesRefillAndShrinkTheList) {
  adapter_.fills = 0;
  adapter_.notifyItemChanged(2);
  EXPECT_EQ(adapter_.fills, 1);
  adapter_.notifyItemChanged(500);  // not on the screen
  EXPECT_EQ(adapter_.fills, 1);

  view_.ScrollToPosition(9990);
  adapter_.count = 3;
  adapter_.notifyDataSetChanged();
  EXPECT_EQ(Bar(), 0);
  EXPECT_EQ(Shown(2), "2");
  EXPECT_EQ(view_.RowAt(3), nullptr);
  int shown = 0;
  for (QWidget* w : view_.viewport()->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) shown += w->isVisible();
  EXPECT_EQ(shown, 3);

  adapter_.count = 0;
  adapter_.notifyDataSetChanged();
  EXPECT_EQ(view_.RowAt(0), nullptr);
  EXPECT_EQ(view_.PositionOf(view_.viewport()->findChild<QLabel*>("text")), -1);
}

TEST_F(AdapterListViewTest, RowEventsCarryThePositionTheRowShowsNow) {
  view_.ScrollToPosition(40);
  QWidget* row = view_.RowAt(41);
  adapter_.events.clear();
  ASSERT_NE(row, nullptr);
  // A click on a label goes to the row; a click on a button stays with the button.
  QTest::mouseClick(row->findChild<QLabel*>("text"), Qt::LeftButton);
  QTest::mouseClick(row->findChild<QPushButton*>("button"), Qt::LeftButton);
  QTest::mouseDClick(row, Qt::LeftButton, {}, QPoint(123, 10));
  // The same widget, scrolled to show another position, reports that one.
  view_.ScrollToPosition(7);
  QWidget* again = view_.RowAt(7);
  QTest::mouseClick(again->findChild<QLabel*>("text"), Qt::LeftButton);
  // (The test's pointer moves also enter and leave rows; only the clicks are compared here.)
  std::vector<std::string> clicks;
  for (auto& e : adapter_.events)
    if (e.rfind("hover", 0) != 0 && e.rfind("leave", 0) != 0) clicks.push_back(e);
  std::vector<std::string> expected = {"click 41", "button 41", "dbclick 41 x123", "click 7"};
  EXPECT_EQ(clicks, expected);

  adapter_.events.clear();
  QEvent enter(QEvent::Enter), leave(QEvent::Leave);
  QApplication::sendEvent(view_.RowAt(9), &enter);
  QApplication::sendEvent(view_.RowAt(9), &leave);
  EXPECT_EQ(adapter_.events, (std::vector<std::string>{"hover 9", "leave 9"}));
}

TEST(AdapterListView, AnAdapterGoneOrReplacedLeavesNoRows) {
  AdapterListView view;
  view.resize(200, 200);
  view.show();
  {
    NumberAdapter adapter;
    adapter.count = 10;
    view.SetAdapter(&adapter);
    EXPECT_NE(view.RowAt(0), nullptr);
  }
  EXPECT_EQ(view.Adapter(), nullptr);
  EXPECT_EQ(view.BuiltRows(), 0);
  view.ScrollToPosition(3);  // nothing to show, nothing to crash on
  EXPECT_EQ(view.RowAt(0), nullptr);
}

}  // namespace
