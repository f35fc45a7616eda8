// The real program in a program folder of its own (a hard link of the built executable, so the
// data folder lands beside it), with its own runtime folder for the single-instance lock. The
// exit test host (the program with a job or two queued at start) lives in the same folder.
#pragma once
#include <string>

#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

#include "support/TestSupport.h"

class ProgramRun {
 public:
  ProgramRun();
  // Starts the program with the given platform ("offscreen" or "xcb") and extra variables;
  // `exitHost`: the exit test host instead of the program.
  void Start(const QString& platform, const QStringList& extraEnv = {}, bool exitHost = false);
  // Another start of the program in the same folder and runtime folder, as a user's second
  // start is: its own process, with the platform and variables of Start.
  void StartSecond(QProcess& second) const;
  // Waits until its window exists (it answers later starts from then on).
  bool WaitForWindow(int timeoutMs = 30000);
  // Exit code, or -1 on timeout or crash.
  int WaitForExit(int timeoutMs = 30000);
  std::string Logs() const;
  std::string Stderr();

  const std::string& dir() const { return prog_.dir(); }
  std::string dataDir() const { return prog_.dataDir(); }
  QString runtimeDir() const { return runtime_.path(); }
  QProcess& process() { return proc_; }
  qint64 pid() const { return proc_.processId(); }

 private:
  testsupport::TempProgramDir prog_;
  QTemporaryDir runtime_;
  QProcessEnvironment env_;
  QProcess proc_;
  std::string stderr_;
};

// Runs a command to its end; its standard output.
std::string RunTool(const QString& program, const QStringList& args, int timeoutMs = 10000);
