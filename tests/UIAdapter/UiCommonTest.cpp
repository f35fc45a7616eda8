/*
 * Checks the shared widget helpers on bare widgets, without a window or page: plain text and
 * tooltips, style classes, skins and conversion between wide strings and QString.
 */
#include <QLabel>
#include <QPushButton>
#include <QTextDocument>

#include <gtest/gtest.h>

#include "UIAdapter/UiCommon.h"

TEST(UiCommon, PeerTextNeverRendersMarkup) {
  QLabel label;
  for (QString text : {QStringLiteral("<img src=x>"), QStringLiteral("<a href='http://x'>点我</a>"),
                       QStringLiteral("<b>粗</b> & 文件.txt")}) {
    SetPlainText(&label, text);
    EXPECT_EQ(label.textFormat(), Qt::PlainText);
    EXPECT_EQ(label.text(), text);
    SetPlainToolTip(&label, text);
    QTextDocument tip;
    // A tooltip has no text format to set, so the test renders it as HTML and expects the literal
    // text back.
    tip.setHtml(label.toolTip());
    EXPECT_EQ(tip.toPlainText(), text);
  }
}

TEST(UiCommon, StyleClassRoundTripsAndWideTextSurvives) {
  QLabel label;
  SetStyleClass(&label, "top_blue_ck");
  EXPECT_EQ(StyleClass(&label), "top_blue_ck");
  // U+1F600 takes two UTF-16 units in a QString (D83D DE00), so a conversion working unit by unit
  // could break it.
  std::wstring wide = L"下载中 \U0001F600";
  EXPECT_EQ(FromQ(ToQ(wide)), wide);
}

TEST(UiCommon, ClassesCarryWhatTheSheetCannotSay) {
  QPushButton button;
  SetStyleClass(&button, "btnblue");
  EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(button.focusPolicy(), Qt::NoFocus);
  QLabel hint;
  SetStyleClass(&hint, "desc_16");
  EXPECT_TRUE(hint.testAttribute(Qt::WA_TransparentForMouseEvents));
  QLabel text;
  SetStyleClass(&text, "link");
  // The counterpart to desc_16: a link must keep receiving clicks.
  EXPECT_FALSE(text.testAttribute(Qt::WA_TransparentForMouseEvents));
  SetSkin(&text, "skin_icon_file");
  EXPECT_EQ(text.property("skin").toString(), "skin_icon_file");
}
