// varnel_resrender icons | skins <out.png> | styles <out.png>
//   icons:  the program icon's PNG renderings res/icons/logo-<size>.png for the icon theme;
//   skins:  every picture of res/skins with its name, to check them by eye;
//   styles: every style class of the sheet in its four states.
#include <cstdio>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGridLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QSvgRenderer>
#include <QTest>

namespace {

// Draws the program's artwork to PNG files, one command-line mode per run. main picks one of three
// routines, and each returns the process exit code: 0 once its output is saved, 1 on a failure it
// detects. Two of them turn SVG files into images through Render; the third builds a grid of live
// widgets under the real style sheet and photographs it. Input paths start at the directory
// compiled in as VARNEL_RES_DIR, so the source tree is read, not embedded resources.
const QString kResDir = QStringLiteral(VARNEL_RES_DIR);
constexpr int kIconSizes[] = {16, 32, 48, 64, 128, 192, 256};

// The box is an upper bound, not the result's size: a 100x50 drawing put into 64x48 comes out as
// 64x32.
QImage Render(const QString& file, QSize box) {
  QSvgRenderer svg(file);
  QSize size = svg.defaultSize().scaled(box, Qt::KeepAspectRatio);
  QImage image(size, QImage::Format_ARGB32_Premultiplied);
  // A new QImage holds uninitialised memory, so parts the drawing leaves open would otherwise show
  // garbage.
  image.fill(Qt::transparent);
  QPainter painter(&image);
  svg.render(&painter);
  return image;
}

int Icons() {
  for (int size : kIconSizes) {
    QString out = kResDir + QStringLiteral("/icons/logo-%1.png").arg(size);
    // The first failed save ends the run; sizes already written stay on disk.
    if (!Render(kResDir + "/icons/logo.svg", {size, size}).save(out)) return 1;
  }
  return 0;
}

// The sheet from Skins is never shown, so it must be sized to its layout here before it is
// grabbed.
int Grab(QWidget& sheet, const QString& out) {
  sheet.adjustSize();
  return sheet.grab().save(out) ? 0 : 1;
}

int Skins(const QString& out) {
  QWidget sheet;
  sheet.setStyleSheet("background: #eceff2; font-family: 'WenQuanYi Micro Hei'; font-size: 11px;");
  auto* grid = new QGridLayout(&sheet);
  const QStringList files = QDir(kResDir + "/skins").entryList({"*.svg"}, QDir::Files, QDir::Name);
  for (int i = 0; i < files.size(); ++i) {
    auto* picture = new QLabel;
    picture->setFixedSize(72, 56);
    picture->setAlignment(Qt::AlignCenter);
    // 64x48 inside the 72x56 label leaves at least four pixels free on each side.
    picture->setPixmap(QPixmap::fromImage(Render(kResDir + "/skins/" + files[i], {64, 48})));
    // Drops ".svg", which the name filter guarantees to be there.
    auto* name = new QLabel(files[i].chopped(4));
    name->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    auto* cell = new QWidget;
    auto* column = new QVBoxLayout(cell);
    column->setContentsMargins(2, 2, 2, 2);
    column->addWidget(picture, 0, Qt::AlignHCenter);
    column->addWidget(name);
    cell->setFixedWidth(150);
    // Ten cells to a row: index 23 lands in row 2, column 3.
    grid->addWidget(cell, i / 10, i % 10);
  }
  return Grab(sheet, out);
}

int Styles(const QString& out) {
  QFile qss(kResDir + "/qss/style.qss");
  if (!qss.open(QIODevice::ReadOnly)) return 1;
  // The sheet names its pictures in the resources; this tool reads them from the tree.
  qApp->setStyleSheet(QString::fromUtf8(qss.readAll()).replace(":/skins/", kResDir + "/skins/"));
  QWidget sheet;
  sheet.setObjectName("sheet");
  // The id selector keeps the white background on the sheet itself; a bare rule would also reach
  // the buttons.
  sheet.setStyleSheet("#sheet { background: #ffffff; }");
  auto* grid = new QGridLayout(&sheet);
  grid->setHorizontalSpacing(16);
  const char* states[] = {"正常", "悬停", "按下", "禁用"};
  for (int c = 0; c < 4; ++c) grid->addWidget(new QLabel(states[c]), 0, c + 1);
  const char* classes[] = {"top_blue", "top_blue_ck", "btnbluefill", "btnblue", "btnred", "btnredlink",
                           "btnlink_magenta", "btnlink_volcano", "btnlink_green", "btnlink_cyan",
                           "btnlink_blue", "btnlink_purple", "link"};
  int row = 1;
  QList<QPushButton*> hovered;
  for (const char* name : classes) {
    grid->addWidget(new QLabel(name), row, 0);
    for (int c = 0; c < 4; ++c) {
      auto* button = new QPushButton(QStringLiteral("下载选中"));
      // Set before the button is first shown, because Qt does not restyle a widget when a dynamic
      // property changes later.
      button->setProperty("class", name);
      button->setFixedHeight(36);
      grid->addWidget(button, row, c + 1);
      // Pressed and disabled can be set directly, but hover needs the mouse, so these buttons are
      // collected for later.
      if (c == 1) hovered << button;
      if (c == 2) button->setDown(true);
      if (c == 3) button->setEnabled(false);
    }
    ++row;
  }
  for (const char* name : {"desc_16", "desc_15"}) {
    grid->addWidget(new QLabel(name), row, 0);
    auto* text = new QLabel(QStringLiteral("下载结束后是否要校验文件的完整性"));
    text->setProperty("class", name);
    grid->addWidget(text, row++, 1, 1, 4);
  }
  grid->addWidget(new QLabel("drop"), row, 0);
  auto* combo = new QComboBox;
  combo->setProperty("class", "drop");
  combo->addItems({QStringLiteral("关闭校验,等待的时间太长了"), QStringLiteral("开启校验,我一定要确认文件没有损坏")});
  combo->setFixedHeight(36);
  grid->addWidget(combo, row++, 1, 1, 4);

  // Only one control can be under the mouse: each hovered one is taken on its own, then laid
  // over the whole sheet.
  sheet.adjustSize();
  sheet.show();
  if (!QTest::qWaitForWindowExposed(&sheet)) return 1;
  QList<QPair<QRect, QPixmap>> hovers;
  for (QPushButton* button : hovered) {
    QTest::mouseMove(button, button->rect().center());
    // Lets the enter event take effect before the picture is taken.
    QCoreApplication::processEvents();
    // The buttons are direct children of the sheet, so one rectangle serves as both the area to
    // grab and the place to paint it back.
    hovers.append({button->geometry(), sheet.grab(button->geometry())});
  }
  // Moves the pointer off the buttons, so the base picture has none hovered.
  QTest::mouseMove(&sheet, QPoint(1, 1));
  QCoreApplication::processEvents();
  QPixmap shot = sheet.grab();
  QPainter painter(&shot);
  for (const auto& [place, picture] : hovers) painter.drawPixmap(place, picture);
  painter.end();
  return shot.save(out) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before QApplication, whose constructor loads the platform plugin. A value already
  // set by the user wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QString mode = argc > 1 ? argv[1] : "";
  if (mode == "icons") return Icons();
  if (mode == "skins" && argc > 2) return Skins(argv[2]);
  if (mode == "styles" && argc > 2) return Styles(argv[2]);
  std::fprintf(stderr, "usage: varnel_resrender icons | skins <out.png> | styles <out.png>\n");
  return 2;
}
