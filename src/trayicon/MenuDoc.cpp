/*
 * Turns XML menu resources into styled menus and replaces Qt's context menu in line and text edits
 * with one built from a shared template. Loading yields metrics in device pixels; building divides
 * them by the pixel ratio and stores each item's id in its action, which is how a chosen entry is
 * recognised. The application-wide filter reads the template at each context-menu event, so a new
 * template takes effect without reinstalling. While the template has no items, Qt's own menu
 * appears.
 */
#include "trayicon/MenuDoc.h"

#include <QAction>
#include <QApplication>
#include <QContextMenuEvent>
#include <QFile>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QTextEdit>
#include <QXmlStreamReader>
#include <cmath>

namespace {

MenuDoc& Template() {
  static MenuDoc doc;
  return doc;
}

int ReadInt(const QXmlStreamAttributes& attrs, const char* name, int fallback) {
  bool ok = false;
  int v = attrs.value(QLatin1String(name)).toInt(&ok);
  // Zero, negative and non-numeric values count as absent, so a metric keeps its default.
  return ok && v > 0 ? v : fallback;
}

// Shows the edit menu in place of Qt's own for line and text edits.
class EditMenuFilter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::ContextMenu || Template().items.empty()) return false;
    QWidget* target = qobject_cast<QWidget*>(watched);
    auto* line = qobject_cast<QLineEdit*>(watched);
    // The viewport of a text edit receives the event.
    QTextEdit* text = target ? qobject_cast<QTextEdit*>(target->parentWidget()) : nullptr;
    QPlainTextEdit* plain = target ? qobject_cast<QPlainTextEdit*>(target->parentWidget()) : nullptr;
    if (!line && !text && !plain) return false;
    QPointer<QWidget> editor = line ? static_cast<QWidget*>(line) : text ? static_cast<QWidget*>(text) : plain;

    bool readOnly = line ? line->isReadOnly() : text ? text->isReadOnly() : plain->isReadOnly();
    bool hasSelection = line ? line->hasSelectedText()
                             : text ? text->textCursor().hasSelection() : plain->textCursor().hasSelection();
    std::unique_ptr<QMenu> menu(BuildMenu(Template(), editor->devicePixelRatioF(), editor));
    for (QAction* a : menu->actions()) {
      int id = a->data().toInt();
      // Ids 1, 2, 3 and 5 are cut, copy, paste and select all. An item with another id stays
      // enabled but does nothing when chosen.
      if (id == 1) a->setEnabled(!readOnly && hasSelection);
      if (id == 2) a->setEnabled(hasSelection);
      if (id == 3) a->setEnabled(!readOnly);
    }
    QAction* chosen = menu->exec(static_cast<QContextMenuEvent*>(event)->globalPos());
    if (!chosen || !editor) return true;
    int id = chosen->data().toInt();
    // Generic because the three editor classes share these method names but no base class that
    // declares them.
    auto run = [&](auto* e) {
      if (id == 1) e->cut();
      if (id == 2) e->copy();
      if (id == 3) e->paste();
      if (id == 5) e->selectAll();
    };
    if (line) run(line);
    else if (text) run(text);
    else run(plain);
    // Consuming the event keeps the editor from opening Qt's menu as well.
    return true;
  }
};

}  // namespace

QString MenuResourcePath(const QString& name) {
  // Only letters, digits and underscores may follow the prefix, so slashes and dots never get into
  // the resource path.
  static const QRegularExpression form(QStringLiteral("^SMENU:([A-Za-z0-9_]+)$"));
  auto m = form.match(name);
  return m.hasMatch() ? QStringLiteral(":/menus/%1.xml").arg(m.captured(1)) : QString();
}

std::optional<MenuDoc> LoadMenuDoc(const QString& name) {
  QString path = MenuResourcePath(name);
  if (path.isEmpty()) return std::nullopt;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QXmlStreamReader xml(&file);
  MenuDoc doc;
  while (xml.readNextStartElement()) {
    if (doc.root.isEmpty()) {
      doc.root = xml.name().toString();
      auto attrs = xml.attributes();
      doc.itemHeight = ReadInt(attrs, "itemHeight", doc.itemHeight);
      doc.textMargin = ReadInt(attrs, "textMargin", doc.textMargin);
      doc.fontSize = ReadInt(attrs, "fontSize", doc.fontSize);
      doc.itemSkin = attrs.value(QLatin1String("itemSkin")).toString();
      // The reader stays inside the root, so the next call yields its first child; skipping the
      // element here would consume the whole document.
      continue;  // into the root's children
    }
    if (xml.name() == QLatin1String("item")) {
      MenuDoc::Item item;
      item.id = xml.attributes().value(QLatin1String("id")).toInt();
      item.text = xml.readElementText();
      // This moves the reader past the end tag, so the id has to be read first.
      doc.items.push_back(item);
    } else {
      xml.skipCurrentElement();
    }
  }
  // A document that breaks off midway is rejected whole, even if some items were already read.
  if (xml.hasError() || doc.root.isEmpty()) return std::nullopt;
  return doc;
}

QMenu* BuildMenu(const MenuDoc& doc, qreal devicePixelRatio, QWidget* parent) {
  auto* menu = new QMenu(parent);
  qreal dpr = devicePixelRatio > 0 ? devicePixelRatio : 1.0;
  // At a ratio of 1.5 a height of 48 becomes 32 and a font size of 18 becomes 12. The lower bound
  // of 1 keeps a small metric from rounding to zero.
  auto px = [dpr](int devicePx) { return std::max(1, static_cast<int>(std::lround(devicePx / dpr))); };
  QString skin = doc.itemSkin.isEmpty() ? QString() : QStringLiteral(":/skins/%1.svg").arg(doc.itemSkin);
  QString selected = !skin.isEmpty() && QFile::exists(skin)
                         ? QStringLiteral("border-image: url(%1);").arg(skin)
                         : QStringLiteral("background: #f2f2f2;");
  menu->setStyleSheet(QStringLiteral("QMenu { background: #ffffff; border: 1px solid #e4e4e4; padding: 2px 0; }"
                                     "QMenu::item { height: %1px; padding: 0 %2px; font-size: %3px; color: #333333;"
                                     " background: transparent; }"
                                     "QMenu::item:selected { %4 }"
                                     "QMenu::item:disabled { color: #aaaaaa; }")
                          .arg(px(doc.itemHeight))
                          .arg(px(doc.textMargin))
                          .arg(px(doc.fontSize))
                          .arg(selected));
  for (const MenuDoc::Item& item : doc.items) {
    QAction* action = menu->addAction(item.text);
    action->setData(item.id);
  }
  return menu;
}

void InstallEditMenu() {
  static EditMenuFilter* filter = nullptr;
  // Without an application object nothing is installed and the pointer stays null, so a later call
  // can still succeed. Once installed, further calls do nothing.
  if (filter || !qApp) return;
  filter = new EditMenuFilter(qApp);
  qApp->installEventFilter(filter);
}

// Assigns into the one shared object, so references handed out earlier by EditMenuTemplate see the
// new contents.
void SetEditMenuTemplate(const MenuDoc& doc) { Template() = doc; }
const MenuDoc& EditMenuTemplate() { return Template(); }
