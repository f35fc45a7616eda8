/*
 * Brings the process's Qt side up and takes it down again. The constructor opens the log, installs
 * the message handler and creates the application; InitSysResource and InitUiDef then work on that
 * live application. A flag shared with the message handler tells a fatal message during
 * construction, which ends the process as a start-up error, from one that comes later. Styles come
 * from the embedded resources, while Qt's own translations are read from its installed
 * translations folder.
 */
#include "app/AppSetup.h"

#include <cstdio>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFont>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include "Utils/Log.h"
#include "trayicon/MenuDoc.h"
#include "trayicon/ShellNotifyIcon.h"

namespace {

std::string g_programDir;
bool g_appBuilt = false;

// A fatal message before the application exists is Qt failing to start (no display, no
// platform plugin): report it as the program's start-up error instead of aborting.
void MessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  std::fprintf(stderr, "%s\n", qFormatLogMessage(type, context, message).toLocal8Bit().constData());
  // Once the application exists, returning from a fatal message lets Qt abort as usual.
  if (type != QtFatalMsg || g_appBuilt) return;
  VLOG("StratError=%s", g_programDir.c_str());
  std::fprintf(stderr, "错误: 无法正常初使化SOUI\n");
  LogShutdown();
  // _exit neither runs destructors nor flushes stdio, so the log and stderr are finished by hand
  // first.
  std::fflush(stderr);
  _exit(0);
}

QString ReadText(const QString& path) {
  // A file that cannot be opened reads as empty, so LoadStyleSheet carries on with the others.
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

}  // namespace

QString LoadStyleSheet() {
  static const QString kClasses = QStringLiteral("style.qss");
  // Comes first because, between rules of equal specificity, Qt lets the later one win: the other
  // sheets can override these classes.
  QString sheet = ReadText(QStringLiteral(":/qss/") + kClasses);
  QStringList others = QDir(QStringLiteral(":/qss")).entryList({QStringLiteral("*.qss")}, QDir::Files, QDir::Name);
  for (const QString& name : others)
    if (name != kClasses) sheet += QLatin1Char('\n') + ReadText(QStringLiteral(":/qss/") + name);
  return sheet;
}

SouiAppSetup::SouiAppSetup(int& argc, char** argv, const std::string& logDir, const std::string& programDir) {
  // The log and g_programDir have to be ready before the handler is installed, since the handler
  // uses both. The OpenGL attribute only works when set before the application is constructed.
  LogInit(logDir);
  g_programDir = programDir;
  qInstallMessageHandler(MessageHandler);
  QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
  // Qt keeps the reference to argc, so the caller's variable must outlive the application.
  app_ = new QApplication(argc, argv);
  g_appBuilt = true;
  app_->setApplicationName(QStringLiteral("Varnel"));
  app_->setApplicationVersion(QStringLiteral("1.2.16"));
  // Closing the window only hides it; the program ends by its own command.
  app_->setQuitOnLastWindowClosed(false);
}

SouiAppSetup::~SouiAppSetup() {
  LogShutdown();
  // g_appBuilt is still true here, so a fatal message during the deletion is not reported as a
  // start-up error.
  delete app_;
  app_ = nullptr;
  g_appBuilt = false;
  qInstallMessageHandler(nullptr);
}

void SouiAppSetup::InitSysResource() {
  QGuiApplication::setDesktopFileName(QStringLiteral("varnel"));
  QApplication::setWindowIcon(ProgramIcon());
}

QFont AppFont() {
  QFont font(QStringList{QStringLiteral("Microsoft YaHei"), QStringLiteral("WenQuanYi Micro Hei"),
                         QStringLiteral("sans-serif")});
  font.setPixelSize(18);
  return font;
}

namespace {

// Debian's Chinese catalogue still files the file-type words ("Folder", "%1 File", "Drive") under
// the file dialog, where Qt 5 asked for them; Qt 6 asks under its icon provider, so the folder
// chooser's type column would read English.
class FileTypeWords : public QTranslator {
 public:
  FileTypeWords(const QTranslator* base, QObject* parent) : QTranslator(parent), base_(base) {}
  QString translate(const char* context, const char* source, const char* disambiguation, int n) const override {
    // An empty result means "not found", and Qt goes on to the next translator.
    if (qstrcmp(context, "QAbstractFileIconProvider") != 0) return {};
    const QString own = base_->translate(context, source, disambiguation, n);
    return own.isEmpty() ? base_->translate("QFileDialog", source, disambiguation, n) : own;
  }
  // No catalogue is loaded into this object, so the inherited version would return true, and
  // installTranslator returns false for an empty translator.
  bool isEmpty() const override { return false; }

 private:
  const QTranslator* base_;
};

}  // namespace

bool InstallQtTranslations() {
  static bool installed = false;
  if (installed) return true;
  const QLocale chinese(QLocale::Chinese, QLocale::SimplifiedChineseScript, QLocale::China);
  QLocale::setDefault(chinese);
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  bool base = false;
  for (const char* catalog : {"qtbase", "qtwebengine"}) {
    auto* translator = new QTranslator(qApp);
    if (translator->load(chinese, QString::fromLatin1(catalog), QStringLiteral("_"), folder) &&
        QCoreApplication::installTranslator(translator)) {
      if (QLatin1String(catalog) == QLatin1String("qtbase")) {
        base = true;
        // Qt asks the translator installed last first, so this one comes before its base. Being
        // the base's child, it is freed along with it.
        QCoreApplication::installTranslator(new FileTypeWords(translator, translator));
      }
    } else {
      delete translator;
    }
  }
  if (!base) VLOG("no Chinese translations of Qt in %s", folder.toUtf8().constData());
  // Only qtbase decides: without it a later call tries again, while a missing qtwebengine
  // catalogue alone does not count as failure.
  installed = base;
  return base;
}

void SouiAppSetup::InitUiDef() {
  InstallQtTranslations();
  QApplication::setFont(AppFont());
  app_->setStyleSheet(LoadStyleSheet());
  InstallEditMenu();
}
