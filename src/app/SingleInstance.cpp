#include "app/SingleInstance.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <thread>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace {

constexpr int kMaxCommandBytes = 16;
// How long a later start waits for the running instance to say it has heard "1".
constexpr int kAnswerWaitMs = 3000;

}  // namespace

SingleInstance::SingleInstance(QString dir) : dir_(std::move(dir)) {
  if (dir_.isEmpty()) dir_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir_.isEmpty()) dir_ = QDir::tempPath();
}

SingleInstance::~SingleInstance() {
  server_.reset();
  lock_.reset();
  // Only after the lock is free: a later start that finds no mark finds the lock free too.
  if (madeMark_) QFile::remove(exitingPath());
}

QString SingleInstance::socketPath() const { return dir_ + QStringLiteral("/Varnel"); }
QString SingleInstance::lockPath() const { return dir_ + QStringLiteral("/Varnel.lock"); }
QString SingleInstance::exitingPath() const { return dir_ + QStringLiteral("/Varnel.exiting"); }

SingleInstance::Check SingleInstance::CheckSingleInstance(std::chrono::milliseconds exitWait) {
  lock_ = std::make_unique<QLockFile>(lockPath());
  // Only a live holder counts: the lock of a process that has died is taken over.
  lock_->setStaleLockTime(0);
  const auto deadline = std::chrono::steady_clock::now() + exitWait;
  Check found = Check::kAnotherRuns;
  for (;;) {
    if (lock_->tryLock(0)) {
      // A mark left by an instance that died while it was ending.
      QFile::remove(exitingPath());
      return Check::kOwner;
    }
    // The folder is unusable: run rather than refuse to start.
    if (lock_->error() != QLockFile::LockFailedError) return Check::kOwner;
    if (AskToShow()) break;
    if (!QFile::exists(exitingPath())) {
      // The holder is still starting (its window comes by itself), or it has just ended.
      if (lock_->tryLock(0)) return Check::kOwner;
      break;
    }
    // The holder is ending: start anew once it has gone.
    if (std::chrono::steady_clock::now() >= deadline) {
      found = Check::kStillExiting;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  lock_.reset();
  return found;
}

bool SingleInstance::AskToShow() const {
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (!socket.waitForConnected(1000)) return false;
  socket.write("1");
  socket.waitForBytesWritten(1000);
  // The answer, or the end of the connection when the instance stopped listening meanwhile.
  bool answered = false;
  QElapsedTimer waited;
  waited.start();
  while (!answered && waited.elapsed() < kAnswerWaitMs) {
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(kAnswerWaitMs - static_cast<int>(waited.elapsed())))
      break;
    answered = socket.read(kMaxCommandBytes).contains('1');
  }
  socket.abort();
  return answered;
}

bool SingleInstance::Listen(std::function<void(int)> onCommand) {
  onCommand_ = std::move(onCommand);
  server_ = std::make_unique<QLocalServer>();
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  // The lock is ours, so a socket left by an ended instance is stale.
  QLocalServer::removeServer(socketPath());
  if (!server_->listen(socketPath())) return false;
  QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this] {
    while (QLocalSocket* peer = server_->nextPendingConnection()) {
      auto handle = [this, peer] {
        QByteArray got = peer->read(kMaxCommandBytes);
        if (got.isEmpty()) return;
        peer->disconnect();
        const bool show = got.trimmed() == "1";
        if (show) {
          peer->write("1");
          peer->flush();
        }
        peer->abort();
        peer->deleteLater();
        if (show && onCommand_) onCommand_(1);
      };
      QObject::connect(peer, &QLocalSocket::readyRead, server_.get(), handle);
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      if (peer->bytesAvailable() > 0) handle();
    }
  });
  return true;
}

bool SingleInstance::MakeExitMark() const {
  const QByteArray path = QFile::encodeName(exitingPath());
  auto create = [&] { return open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); };
  int fd = create();
  // The lock is ours, so whatever stands there is stale or planted: replaced, never written
  // through.
  if (fd < 0 && errno == EEXIST && unlink(path.constData()) == 0) fd = create();
  if (fd < 0) return false;
  const QByteArray pid = QByteArray::number(static_cast<qint64>(getpid()));
  [[maybe_unused]] ssize_t n = write(fd, pid.constData(), static_cast<size_t>(pid.size()));
  close(fd);
  return true;
}

void SingleInstance::BeginExit() {
  if (!lock_ || !lock_->isLocked() || exiting_) return;
  exiting_ = true;
  // The mark first: a start that reaches the socket before it closes is cut off without an
  // answer, and then finds the mark. Without one, later starts take this process for one
  // still starting.
  madeMark_ = MakeExitMark();
  if (!madeMark_) qWarning("no exit mark at %s", qPrintable(exitingPath()));
  server_.reset();
}
