#include "app/SingleInstance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QStandardPaths>

namespace {

constexpr int kMaxCommandBytes = 16;

}  // namespace

SingleInstance::SingleInstance(QString dir) : dir_(std::move(dir)) {
  if (dir_.isEmpty()) dir_ = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (dir_.isEmpty()) dir_ = QDir::tempPath();
}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::socketPath() const { return dir_ + QStringLiteral("/Varnel"); }
QString SingleInstance::lockPath() const { return dir_ + QStringLiteral("/Varnel.lock"); }

bool SingleInstance::CheckSingleInstance() {
  lock_ = std::make_unique<QLockFile>(lockPath());
  // Only a live holder counts: the lock of a process that has died is taken over.
  lock_->setStaleLockTime(0);
  if (lock_->tryLock(0)) return false;
  if (lock_->error() != QLockFile::LockFailedError) {
    // The folder is unusable: run rather than refuse to start.
    return false;
  }
  lock_.reset();
  QLocalSocket socket;
  socket.connectToServer(socketPath());
  if (socket.waitForConnected(1000)) {
    socket.write("1");
    socket.waitForBytesWritten(1000);
    socket.disconnectFromServer();
    if (socket.state() != QLocalSocket::UnconnectedState) socket.waitForDisconnected(1000);
  }
  return true;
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
        peer->abort();
        peer->deleteLater();
        if (got.trimmed() == "1" && onCommand_) onCommand_(1);
      };
      QObject::connect(peer, &QLocalSocket::readyRead, server_.get(), handle);
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      if (peer->bytesAvailable() > 0) handle();
    }
  });
  return true;
}
