// One running instance per user: a lock file held for the process's life, and a local socket on
// which a later start asks the running one to show itself.
#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include <QString>

class QLocalServer;
class QLockFile;

class SingleInstance {
 public:
  // `dir` holds the lock and the socket; empty: the user's runtime folder.
  explicit SingleInstance(QString dir = {});
  ~SingleInstance();

  enum class Check {
    kOwner,         // this process is the only one and now owns the lock
    kAnotherRuns,   // another holds it: shown itself if it listens (it does once its main
                    // window exists), or it was still starting
    kStillExiting,  // another was still ending after the whole wait
  };
  static constexpr std::chrono::seconds kExitWait{30};

  // An instance that is exiting is waited for (up to `exitWait`), and then this process takes
  // the lock. Works before any Qt application object exists.
  Check CheckSingleInstance(std::chrono::milliseconds exitWait = kExitWait);
  // Answers later starts: `onCommand(1)` for every "1" received, after answering "1" so the
  // later start knows it was heard; anything else is ignored. Needs the Qt event loop. False
  // when the socket cannot be made.
  bool Listen(std::function<void(int)> onCommand);
  // The program is ending: later starts are no longer answered; they wait for this process to
  // end and then start anew. The lock stays held until the process ends. Idempotent.
  void BeginExit();

  QString socketPath() const;
  QString lockPath() const;
  // Present while the lock's holder is ending.
  QString exitingPath() const;

 private:
  // Sends "1" to a listening instance; true when it answered.
  bool AskToShow() const;
  // True when the exit mark now stands, made by this process.
  bool MakeExitMark() const;

  QString dir_;
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLocalServer> server_;
  std::function<void(int)> onCommand_;
  bool exiting_ = false;
  bool madeMark_ = false;
};
