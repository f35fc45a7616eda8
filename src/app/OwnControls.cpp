/*
 * Keeps one process-wide table from lower-cased layout name to base name and factory.
 * RegisterOwnControls fills it and has to run before the first lookup, or the program's own names
 * are unknown. The factories build widgets, so creation belongs on the UI thread.
 */
#include "app/OwnControls.h"

#include <map>

#include <QWidget>

#include "trayicon/ColorText.h"
#include "trayicon/SWkeWebkit.h"
#include "trayicon/ShellNotifyIcon.h"
#include "trayicon/WebView.h"
#include "trayicon/WkeEngine.h"

namespace {

struct Entry {
  QString baseName;
  ControlFactory factory;
};

// A function-local static is constructed on first use, so registering works even during static
// initialisation.
std::map<QString, Entry>& Registry() {
  static std::map<QString, Entry> registry;
  return registry;
}

}  // namespace

void RegisterControlFactory(const QString& layoutName, const QString& baseName, ControlFactory factory) {
  // Registering a name again replaces its entry. "wkeWebkit" is stored as "wkewebkit", and lookups
  // lower their argument the same way.
  Registry()[layoutName.toLower()] = Entry{baseName, std::move(factory)};
}

QObject* CreateOwnControl(const QString& layoutName, QWidget* parent) {
  auto it = Registry().find(layoutName.toLower());
  // An entry registered with an empty factory also gives null, though its base name can still be
  // read.
  return it == Registry().end() || !it->second.factory ? nullptr : it->second.factory(parent);
}

QString OwnControlBaseName(const QString& layoutName) {
  auto it = Registry().find(layoutName.toLower());
  return it == Registry().end() ? QString() : it->second.baseName;
}

void RegisterOwnControls() {
  // "treefile" is left out: no layout uses it and it has no behaviour.
  RegisterControlFactory(QStringLiteral("iectrl"), QStringLiteral("activex"),
                         [](QWidget* parent) { return new WebView(AppWebProfile(), parent); });
  RegisterControlFactory(QStringLiteral("shellnotifyicon"), QStringLiteral("window"),
                         [](QWidget* parent) { return new SShellNotifyIcon(parent, nullptr); });
  RegisterControlFactory(QString::fromLatin1(ColorText::kClassName), QStringLiteral("window"),
                         [](QWidget* parent) { return new ColorText(parent); });
  RegisterControlFactory(QStringLiteral("wkeWebkit"), QStringLiteral("window"),
                         [](QWidget* parent) { return new SWkeWebkit(parent); });
}
