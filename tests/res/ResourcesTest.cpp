// The skins, the program icon and the style sheet as the program loads them from its resources.
#include <cmath>
#include <functional>
#include <set>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QCheckBox>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSvgRenderer>
#include <QTest>

#include <gtest/gtest.h>

#include "UIAdapter/UiCommon.h"

namespace {

// Base names only; pictures for a state are reduced to these by SkinOf. The test compares whole
// sets, so a picture added or removed under :/skins needs the same change here.
const std::set<QString> kSkins = {
    "btnblue", "btnbluefill", "btnred", "btnredlink", "btnlink_blue", "btnlink_cyan", "btnlink_green",
    "btnlink_magenta", "btnlink_purple", "btnlink_volcano", "skin_topbtn", "skin_drop_border", "skin_shadow",
    "skin_bgdlg", "skin_edit_menu_bg", "skin_scrollbar", "skin_addnew_bg", "skin_btn_close", "skin_btn_delete",
    "skin_btn_dir", "skin_btn_dirback", "skin_btn_down", "skin_btn_file", "skin_btn_home", "skin_btn_lixian",
    "skin_btn_minsize", "skin_btn_refresh", "skin_btn_stop", "skin_btn_zhuxiao", "skin_checkbox",
    "skin_dot_color", "skin_downeditem_bg", "skin_drop_down", "skin_href_bg", "skin_icon_file",
    "skin_icon_folder", "skin_icon_lixian", "skin_icon_lixianzhong", "skin_icon_network",
    "skin_icon_searching", "skin_icon_speed", "skin_input_bg", "skin_listnull_bg", "skin_prog_bar",
    "skin_searching_bg", "skin_topmenu",
    // the cloud page's loading sign, drawn turning by the program
    "skin_loading"};
// Endings of picture names, each joined to the skin's name with a '_'.
const QStringList kStates = {"hover", "pressed", "disabled", "focus", "selected", "checked", "partial", "fill"};

// Collects Qt's warnings while alive.
class WarningCatcher {
 public:
  // Qt takes a plain function as its handler, so the caught texts sit in a static list shared by
  // all catchers. Keep only one alive at a time: the end of one empties the list for both.
  WarningCatcher() { previous_ = qInstallMessageHandler(&WarningCatcher::Handle); }
  ~WarningCatcher() {
    // The old handler goes back first; then the list is emptied so that the next catcher starts
    // with nothing.
    qInstallMessageHandler(previous_);
    Caught().clear();
  }
  static QStringList& Caught() {
    static QStringList caught;
    return caught;
  }

 private:
  static void Handle(QtMsgType type, const QMessageLogContext&, const QString& text) {
    if (type != QtDebugMsg && type != QtInfoMsg) Caught() << text;
  }
  QtMessageHandler previous_;
};

// A file that cannot be opened reads as empty text, so callers need a check of their own that
// something was read.
QString ReadText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The skin a picture belongs to: "btnblue_hover" → "btnblue"; "btnlink_blue" stays itself.
QString SkinOf(const QString& picture) {
  // An ending is dropped only when what remains is a known skin. A picture such as "other_hover"
  // with no skin "other" comes back whole and shows up as a surplus name in the test.
  for (const QString& state : kStates) {
    QString suffix = "_" + state;
    if (picture.endsWith(suffix) && kSkins.count(picture.chopped(suffix.size()))) return picture.chopped(suffix.size());
  }
  return picture;
}

// Compares the worst of the three colour channels and allows a difference of 4 for rounding and
// smoothing. Alpha is not looked at.
void ExpectNear(QColor actual, QColor expected, const std::string& what) {
  int worst = std::max({std::abs(actual.red() - expected.red()), std::abs(actual.green() - expected.green()),
                        std::abs(actual.blue() - expected.blue())});
  EXPECT_LE(worst, 4) << what << ": got " << actual.name().toStdString() << ", expected "
                      << expected.name().toStdString();
}

// `text` drawn with its alpha over `under`.
QColor Over(QColor text, QColor under) {
  double a = text.alphaF();
  // For #333333cc over white, alpha is 204 / 255 = 0.8, so each channel becomes 51 * 0.8 + 255 *
  // 0.2 = 91.8, rounded to 92.
  auto mix = [a](int t, int u) { return int(std::lround(t * a + u * (1 - a))); };
  return QColor(mix(text.red(), under.red()), mix(text.green(), under.green()), mix(text.blue(), under.blue()));
}

class StyleSheet : public ::testing::Test {
 protected:
  // The sheet is set on the whole application once for the suite and taken off after it, so that
  // other tests see unstyled widgets.
  static void SetUpTestSuite() { qApp->setStyleSheet(ReadText(":/qss/style.qss")); }
  static void TearDownTestSuite() { qApp->setStyleSheet(QString()); }

  // A shown white window holding `child`, so that hovering works as it does on screen.
  QWidget* Host(QWidget* child, QSize size) {
    // The window of the last call is destroyed here together with its child. Children must
    // therefore be made with new, and pointers to an earlier one are dead after this line.
    host_ = std::make_unique<QWidget>();
    host_->setObjectName("host");
    host_->setStyleSheet("#host { background: #ffffff; }");
    host_->resize(size.width() + 40, size.height() + 40);
    child->setParent(host_.get());
    // Leaves 20 pixels of white window on each side, where the mouse can rest without touching the
    // child.
    child->setGeometry(20, 20, size.width(), size.height());
    host_->show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(host_.get()));
    return host_.get();
  }
  // What the screen shows of `child`: the window's background under it included.
  QImage Shot(QWidget* child) { return host_->grab(child->geometry()).toImage(); }
  // A window that appears under the mouse may never hear that it left; so enter, then leave.
  void MouseAway(QWidget* child) {
    QTest::mouseMove(host_.get(), child->geometry().center());
    // The point (2, 2) lies in the margin that Host leaves around the child.
    QTest::mouseMove(host_.get(), QPoint(2, 2));
    QCoreApplication::processEvents();
  }

  // Puts `button` through normal, hover, pressed and (when asked) disabled, calling `check`
  // with 0 to 3 in each.
  void ForEachState(QPushButton* button, bool disabled, const std::function<void(int)>& check) {
    const char* names[] = {"normal", "hover", "pressed", "disabled"};
    for (int state = 0; state < (disabled ? 4 : 3); ++state) {
      SCOPED_TRACE(names[state]);
      // Each state starts with the mouse outside. Pressed is then set by setDown alone, so its
      // colours are read without the pointer over the button.
      MouseAway(button);
      if (state == 1) {
        QTest::mouseMove(button, button->rect().center());
        QCoreApplication::processEvents();
        // Makes sure the pointer arrived, so that a wrong hover colour can be blamed on the sheet.
        ASSERT_TRUE(button->underMouse());
      }
      button->setDown(state == 2);
      button->setEnabled(state != 3);
      check(state);
    }
    // The last state may have left the button disabled.
    button->setEnabled(true);
  }

  // Owns the window and, through it, the child under test; lives until the next Host call or the
  // end of the test.
  std::unique_ptr<QWidget> host_;
};

}  // namespace

TEST(Skins, EveryPictureIsValidSvgAndTheSkinsAreTheFortySixAndTheLoadingSign) {
  // Made before the first picture is loaded, so that complaints from the SVG parser are caught
  // too.
  WarningCatcher warnings;
  std::set<QString> skins;
  const QStringList pictures = QDir(":/skins").entryList(QDir::Files, QDir::Name);
  ASSERT_FALSE(pictures.isEmpty());
  for (const QString& file : pictures) {
    ASSERT_TRUE(file.endsWith(".svg")) << file.toStdString();
    QSvgRenderer svg(":/skins/" + file);
    EXPECT_TRUE(svg.isValid()) << file.toStdString();
    EXPECT_FALSE(svg.defaultSize().isEmpty()) << file.toStdString();
    // Chopping 4 characters takes off ".svg": "btnblue_hover.svg" becomes "btnblue_hover" and
    // counts for the skin "btnblue".
    skins.insert(SkinOf(file.chopped(4)));
  }
  // As std::string the names are readable when the comparison fails.
  auto names = [](const std::set<QString>& set) {
    std::set<std::string> out;
    for (const QString& name : set) out.insert(name.toStdString());
    return out;
  };
  EXPECT_EQ(names(skins), names(kSkins));
  // Compared as text instead of by count, so a failure prints the warnings themselves.
  EXPECT_EQ(WarningCatcher::Caught().join("\n").toStdString(), "");
}

TEST(Skins, IconRenderingsMatchTheIcon) {
  QSvgRenderer logo(QStringLiteral(":/icons/logo.svg"));
  ASSERT_TRUE(logo.isValid());
  for (int size : {16, 32, 48, 64, 128, 192, 256}) {
    // The PNG is read from the folder named at build time, while the SVG comes from the program's
    // resources.
    QImage png(QStringLiteral(VARNEL_RES_DIR "/icons/logo-%1.png").arg(size));
    ASSERT_EQ(png.size(), QSize(size, size)) << size;
    QImage fresh(size, size, QImage::Format_ARGB32_Premultiplied);
    fresh.fill(Qt::transparent);
    QPainter painter(&fresh);
    logo.render(&painter);
    painter.end();
    // Both pictures need the same pixel format before their greys can be compared.
    png = png.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    long diff = 0;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) diff += std::abs(qGray(png.pixel(x, y)) - qGray(fresh.pixel(x, y)));
    // The mean difference in grey per pixel, in whole numbers. At size 16 there are 256 pixels, so
    // a sum of 511 gives 1 and passes while 512 gives 2 and fails.
    EXPECT_LT(diff / (size * size), 2) << "logo-" << size << ".png is older than logo.svg";
  }
}

TEST_F(StyleSheet, ParsesAndNamesOnlyPicturesThatExist) {
  const QString sheet = ReadText(":/qss/style.qss");
  // Captures what stands between the brackets as it is, so quotes around a path would become part
  // of the file name and fail the lookup.
  QRegularExpression url(R"(url\(([^)]*)\))");
  int urls = 0;
  for (auto match = url.globalMatch(sheet); match.hasNext(); ++urls) {
    QString picture = match.next().captured(1);
    EXPECT_TRUE(QFile::exists(picture)) << picture.toStdString();
  }
  // An unreadable sheet gives no matches and would pass the loop untested; this count catches it.
  EXPECT_GT(urls, 100);

  // Qt parses a sheet when it first styles a widget; every kind the sheet names is styled here.
  WarningCatcher warnings;
  // The widgets need no names because the page owns them; they only have to exist when the page is
  // drawn.
  QWidget page;
  new QPushButton("按钮", &page);
  (new QComboBox(&page))->addItem("关闭校验");
  new QLabel("文字", &page);
  new QScrollBar(&page);
  new QProgressBar(&page);
  new QCheckBox(&page);
  new QMenu(&page);
  new QListView(&page);
  // Drawing the page into a picture polishes and paints the children without showing a window.
  page.grab();
  EXPECT_EQ(WarningCatcher::Caught().join("\n").toStdString(), "");
}

TEST_F(StyleSheet, ButtonClassesTakeTheColoursOfEveryState) {
  struct Case {
    const char* name;
    const char* text[4];  // normal, hover, pressed, disabled (nullptr: none of its own)
  };
  // #rrggbbaa as the design writes them; QColor reads #aarrggbb.
  auto colour = [](const char* text) {
    QString hex = QString::fromLatin1(text);
    // Nine characters mean that alpha is given: "#333333cc" is turned into "#cc333333". Seven
    // characters are already in a form QColor reads.
    return hex.size() == 9 ? QColor("#" + hex.mid(7, 2) + hex.mid(1, 6)) : QColor(hex);
  };
  const Case cases[] = {
      {"top_blue", {"#333333ff", "#333333cc", "#333333ff", "#333333cc"}},
      {"top_blue_ck", {"#01b15fcc", "#01b15f99", "#01b15f99", "#333333cc"}},
      {"btnbluefill", {"#ffffff", "#ffffff", "#ffffff", "#55555588"}},
      {"btnblue", {"#01c96c", "#ffffff", "#ffffff", "#55555588"}},
      {"btnred", {"#ff4d4f", "#ff7875", "#ffffff", "#ff787588"}},
      {"btnredlink", {"#ff4d4f", "#ff7875", "#ffffff", "#ff787588"}},
      {"btnlink_magenta", {"#eb2f96", "#eb2f96cc", "#ffffff", "#ff787588"}},
      {"btnlink_volcano", {"#fa541c", "#fa541ccc", "#ffffff", "#ff787588"}},
      {"btnlink_green", {"#52c41a", "#52c41acc", "#ffffff", "#ff787588"}},
      {"btnlink_cyan", {"#13c2c2", "#13c2c2cc", "#ffffff", "#ff787588"}},
      {"btnlink_blue", {"#01b963", "#01b963cc", "#ffffff", "#ff787588"}},
      {"btnlink_purple", {"#722ed1", "#722ed1cc", "#ffffff", "#ff787588"}},
      {"link", {"#01b963", "#01b963cc", "#01723d", nullptr}},
  };
  // Each round hands its button to Host, which frees the button of the round before.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Full blocks: the middle of the text is one solid patch of the text colour.
    auto* button = new QPushButton(QStringLiteral("\u2588\u2588\u2588\u2588"));
    SetStyleClass(button, c.name);
    Host(button, {140, 40});
    // The text colour over the state's own background, taken beside the text. A font without a
    // bold face is made bold by drawing twice: a see-through colour then lies between once and
    // twice over the background.
    ForEachState(button, c.text[3] != nullptr, [&](int state) {
      QImage shot = Shot(button);
      QColor got = shot.pixelColor(shot.width() / 2, shot.height() / 2);
      // Six pixels from the left edge lies beside the centred text, so this is the background of
      // the present state, not a fixed colour.
      QColor once = Over(colour(c.text[state]), shot.pixelColor(6, shot.height() / 2));
      QColor twice = Over(colour(c.text[state]), once);
      // Text drawn once must match in all three channels. Only a bold font whose red is further
      // off goes on to the wider check below.
      if (!button->font().bold() || std::abs(got.red() - once.red()) <= 4) return ExpectNear(got, once, "text");
      // The second drawing may make a channel lighter or darker, hence min and max. For #01b15fcc
      // over white, red is 52 after one drawing and 11 after two, so 7 to 56 passes. An opaque
      // colour gives the same value twice and keeps the plain tolerance of 4.
      for (auto channel : {&QColor::red, &QColor::green, &QColor::blue}) {
        int low = std::min((once.*channel)(), (twice.*channel)());
        int high = std::max((once.*channel)(), (twice.*channel)());
        EXPECT_TRUE((got.*channel)() >= low - 4 && (got.*channel)() <= high + 4)
            << "got " << got.name().toStdString() << ", expected " << once.name().toStdString() << " to "
            << twice.name().toStdString();
      }
    });
  }
}

TEST_F(StyleSheet, ButtonSkinsChangeWithTheState) {
  struct Case {
    const char* name;
    const char* beside[4];  // the background beside the text: normal, hover, pressed, disabled
  };
  const Case cases[] = {
      {"btnblue", {"#ffffff", "#01c96c", "#01b15f", "#f5f5f5"}},
      {"btnbluefill", {"#01c96c", "#27d383", "#01b15f", "#f5f5f5"}},
      {"btnred", {"#ffffff", "#ffffff", "#ff4d4f", "#ffffff"}},
      {"btnlink_purple", {"#f1eafa", "#e6d9f7", "#722ed1", "#f5f5f5"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto* button = new QPushButton(QStringLiteral("下载"));
    SetStyleClass(button, c.name);
    Host(button, {140, 40});
    ForEachState(button, true, [&](int state) {
      // Row 20 is the middle of the 40-pixel button, and column 6 is left of the text and inside
      // the frame.
      ExpectNear(Shot(button).pixelColor(6, 20), QColor(c.beside[state]), "beside the text");
    });
  }
  // The 1px frame of an outlined button is the skin's, not the style's.
  auto* outlined = new QPushButton(QStringLiteral("关闭程序"));
  SetStyleClass(outlined, "btnred");
  Host(outlined, {140, 40});
  // The middle of the top edge, well away from the corners.
  ExpectNear(Shot(outlined).pixelColor(70, 0), QColor("#ff4d4f"), "frame");
}

TEST_F(StyleSheet, TextsListsAndFontsFollowTheirClasses) {
  QPushButton plain("按钮");
  // Applies the sheet to a widget that was never shown; before this its font would still be the
  // default one.
  plain.ensurePolished();
  // QFont gives back the family that was asked for, so this checks the sheet and not which fonts
  // are installed.
  EXPECT_EQ(plain.font().family().toStdString(), "WenQuanYi Micro Hei");
  EXPECT_EQ(plain.font().pixelSize(), 18);

  QPushButton top("搜索"), selected("下载中");
  SetStyleClass(&top, "top_blue");
  SetStyleClass(&selected, "top_blue_ck");
  top.ensurePolished();
  selected.ensurePolished();
  EXPECT_EQ(top.font().pixelSize(), 20);
  EXPECT_FALSE(top.font().bold());
  EXPECT_TRUE(selected.font().bold());

  struct Text {
    const char* name;
    int pixels;
  };
  for (Text t : {Text{"desc_16", 16}, Text{"desc_15", 15}}) {
    QLabel label("下载结束后是否要校验文件的完整性");
    SetStyleClass(&label, t.name);
    label.ensurePolished();
    EXPECT_EQ(label.font().pixelSize(), t.pixels) << t.name;
    EXPECT_EQ(label.palette().color(QPalette::WindowText).name().toStdString(), "#676364") << t.name;
  }

  QComboBox drop;
  SetStyleClass(&drop, "drop");
  // The list that drops down is a widget of its own and needs its own class and its own polishing.
  SetStyleClass(drop.view(), "droplist");
  drop.ensurePolished();
  drop.view()->ensurePolished();
  EXPECT_EQ(drop.palette().color(QPalette::Text).name().toStdString(), "#333333");
  QPalette list = drop.view()->palette();
  EXPECT_EQ(list.color(QPalette::Text).name().toStdString(), "#333333");
  EXPECT_EQ(list.color(QPalette::HighlightedText).name().toStdString(), "#01c96c");
  // The highlight is white, so the chosen entry is told by its green text.
  EXPECT_EQ(list.color(QPalette::Highlight).name().toStdString(), "#ffffff");
}

TEST_F(StyleSheet, SkinByNameShowsItsPictureAndStates) {
  auto* icon = new QLabel;
  SetSkin(icon, "skin_icon_folder");
  Host(icon, {48, 48});
  ExpectNear(Shot(icon).pixelColor(24, 30), QColor("#01c96c"), "folder");
  // The skin is changed on a label already on screen; the new picture has to appear without
  // another Host call.
  SetSkin(icon, "skin_icon_lixianzhong");
  ExpectNear(Shot(icon).pixelColor(10, 22), QColor("#aab3bd"), "offline task running");

  auto* close = new QPushButton;
  SetSkin(close, "skin_btn_close");
  Host(close, {40, 40});
  MouseAway(close);
  ExpectNear(Shot(close).pixelColor(3, 3), QColor("#ffffff"), "close");
  // The pointer goes to the middle while the colour is read near the corner, so the hover colour
  // has to fill the button and not just the sign.
  QTest::mouseMove(close, QPoint(20, 20));
  QCoreApplication::processEvents();
  ExpectNear(Shot(close).pixelColor(3, 3), QColor("#ff4d4f"), "close hovered");

  auto* row = new QWidget;
  SetSkin(row, "skin_downeditem_bg");
  Host(row, {200, 56});
  MouseAway(row);
  QImage shot = Shot(row);
  ExpectNear(shot.pixelColor(100, 20), QColor("#ffffff"), "row");
  // Row 55 is the last pixel line of the 56-pixel row.
  ExpectNear(shot.pixelColor(100, 55), QColor("#eef0f3"), "row separator");
  row->setProperty("selected", true);
  // Qt does not look at property selectors again when a property changes. Without unpolish and
  // polish the row would keep its old look.
  row->style()->unpolish(row);
  row->style()->polish(row);
  ExpectNear(Shot(row).pixelColor(100, 20), QColor("#eefaf4"), "selected row");
}

TEST_F(StyleSheet, CheckBoxShowsAllThreeStates) {
  auto* check = new QCheckBox;
  check->setTristate(true);
  Host(check, {24, 24});
  // Takes a fresh picture at each call. The middle is white both when unchecked and when partly
  // checked, so the later probe at (10, 5), above the bar, is what tells the two apart.
  auto middle = [&] { return Shot(check).pixelColor(10, 12); };
  ExpectNear(middle(), QColor("#ffffff"), "unchecked");
  check->setCheckState(Qt::Checked);
  ExpectNear(Shot(check).pixelColor(10, 5), QColor("#01c96c"), "checked");
  check->setCheckState(Qt::PartiallyChecked);
  ExpectNear(middle(), QColor("#ffffff"), "partly checked: the bar");
  ExpectNear(Shot(check).pixelColor(10, 5), QColor("#01c96c"), "partly checked: the box");
}

// A scroll bar shows where the list is: a track its whole length with the handle on it (the
// skin's straight middle stretched, not only its two round ends), and the handle drags.
TEST_F(StyleSheet, ScrollBarsShowATrackAndAHandleThatDrags) {
  auto* bar = new QScrollBar(Qt::Vertical);
  bar->setRange(0, 1000);
  bar->setPageStep(300);
  Host(bar, {10, 300});
  EXPECT_EQ(bar->width(), 10);
  QImage shot = Shot(bar);
  // The handle takes about 300 / 1300 of the length, from the top.
  for (int y : {6, 35, 60}) ExpectNear(shot.pixelColor(5, y), QColor("#c9ced6"), "handle at " + std::to_string(y));
  // The handle is about 300 * 300 / 1300 = 69 pixels long, so these points lie below it.
  for (int y : {120, 200, 295}) ExpectNear(shot.pixelColor(5, y), QColor("#f2f4f7"), "track at " + std::to_string(y));
  QTest::mousePress(bar, Qt::LeftButton, {}, QPoint(5, 30));
  QTest::mouseMove(bar, QPoint(5, 130));
  QTest::mouseRelease(bar, Qt::LeftButton, {}, QPoint(5, 130));
  // The handle can travel 300 - 69 = 231 pixels over a range of 1000, so a drag of 100 pixels
  // should give about 433.
  EXPECT_GT(bar->value(), 300);
  shot = Shot(bar);
  // The handle now starts about 100 pixels down, which leaves the track bare at 10.
  ExpectNear(shot.pixelColor(5, 10), QColor("#f2f4f7"), "track above the moved handle");

  auto* across = new QScrollBar(Qt::Horizontal);
  across->setRange(0, 1000);
  across->setPageStep(300);
  Host(across, {300, 10});
  shot = Shot(across);
  // The same proportions lying down: the handle covers about the first 69 pixels, so 35 is on it
  // and 200 is past it.
  ExpectNear(shot.pixelColor(35, 5), QColor("#c9ced6"), "handle across");
  ExpectNear(shot.pixelColor(200, 5), QColor("#f2f4f7"), "track across");
}
