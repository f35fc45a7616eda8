// One running instance per user: a lock file held for the process's life, and a local socket on
// which a later start asks the running one to show itself.
#pragma once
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

  // True when another instance holds the lock: it has then been sent the command "1" if it
  // listens (it does once its main window exists). False: this process now owns the lock.
  // Works before any Qt application object exists.
  bool CheckSingleInstance();
  // Answers later starts: `onCommand(1)` for every "1" received; anything else is ignored.
  // Needs the Qt event loop. False when the socket cannot be made.
  bool Listen(std::function<void(int)> onCommand);

  QString socketPath() const;
  QString lockPath() const;

 private:
  QString dir_;
  std::unique_ptr<QLockFile> lock_;
  std::unique_ptr<QLocalServer> server_;
  std::function<void(int)> onCommand_;
};
