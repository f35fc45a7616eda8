/*
 * Runs the built executables as child processes and lets tests watch them until they end. The
 * constructor fills the program folder, Start launches from it with a private runtime folder, and
 * the waits poll the process state. StartSecond reuses the environment that Start stored, so Start
 * has to come first.
 */
#include "app/ProgramFixture.h"

#include <filesystem>
#include <unistd.h>

#include <QFile>
#include <QProcessEnvironment>

#include "Utils/Log.h"
#include "support/UiTestSupport.h"

namespace {

void LinkInto(const char* built, const std::string& to) {
  // Hard links cannot cross file systems, so a failed link falls back to a full copy, which throws
  // if it fails too.
  if (link(built, to.c_str()) != 0) std::filesystem::copy_file(built, to);
}

}  // namespace

ProgramRun::ProgramRun() {
  LinkInto(VARNEL_EXE, prog_.dir() + "varnel");
  LinkInto(VARNEL_EXIT_HOST, prog_.dir() + "varnel_exit_host");
  QFile::setPermissions(runtime_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void ProgramRun::Start(const QString& platform, const QStringList& extraEnv, bool exitHost) {
  env_ = QProcessEnvironment::systemEnvironment();
  env_.insert("XDG_RUNTIME_DIR", runtime_.path());
  env_.insert("QT_QPA_PLATFORM", platform);
  // Splits at the first '=' only, so a value may hold more of them: "A=b=c" sets A to "b=c", and
  // "A=" sets it empty. Coming last, these override the values above.
  for (const QString& kv : extraEnv) env_.insert(kv.section('=', 0, 0), kv.section('=', 1));
  proc_.setProcessEnvironment(env_);
  proc_.setProcessChannelMode(QProcess::SeparateChannels);
  proc_.start(QString::fromStdString(prog_.dir() + (exitHost ? "varnel_exit_host" : "varnel")), {});
  proc_.waitForStarted(10000);
}

void ProgramRun::StartSecond(QProcess& second) const {
  second.setProcessEnvironment(env_);
  second.setProcessChannelMode(QProcess::SeparateChannels);
  second.start(QString::fromStdString(prog_.dir() + "varnel"), {});
  second.waitForStarted(10000);
}

bool ProgramRun::WaitForWindow(int timeoutMs) {
  QString socket = runtime_.path() + "/Varnel";
  // A process that dies early ends the wait at once; the second state check then turns that into
  // false.
  return testsupport::WaitUntil([&] { return QFile::exists(socket) || proc_.state() == QProcess::NotRunning; },
                                std::chrono::milliseconds(timeoutMs)) &&
         proc_.state() != QProcess::NotRunning;
}

int ProgramRun::WaitForExit(int timeoutMs) {
  bool ended = testsupport::WaitUntil([&] { return proc_.state() == QProcess::NotRunning; },
                                      std::chrono::milliseconds(timeoutMs));
  if (!ended) {
    proc_.kill();
    proc_.waitForFinished(5000);
    return -1;
  }
  return proc_.exitStatus() == QProcess::NormalExit ? proc_.exitCode() : -1;
}

std::string ProgramRun::Logs() const { return testsupport::ReadLogs(prog_.dataDir()); }

std::string ProgramRun::Stderr() {
  // Reading drains the channel, so the text is accumulated and a repeated call still returns all
  // of it.
  stderr_ += proc_.readAllStandardError().toStdString();
  return stderr_;
}

std::string RunTool(const QString& program, const QStringList& args, int timeoutMs) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForStarted(5000)) return {};
  testsupport::WaitUntil([&] { return p.state() == QProcess::NotRunning; }, std::chrono::milliseconds(timeoutMs));
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished(2000);
  }
  // After a timeout this is whatever was written before the kill; the exit code is not reported.
  return p.readAllStandardOutput().toStdString();
}
