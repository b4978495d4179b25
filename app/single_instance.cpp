#include "app/single_instance.h"

#include <QDataStream>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QStandardPaths>
#include <memory>

#include "app/app_id.h"

namespace tonmerle {
namespace {

// A window that does not answer within this time is taken for gone (a stale socket).
constexpr int kAnswerMs = 5000;
constexpr char kTaken = 'k';

}  // namespace

QString InstanceSocketPath() {
  return QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation) + QLatin1Char('/') +
         QLatin1String(kAppId) + QStringLiteral(".socket");
}

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
  // QLocalServer removes its socket file when it closes.
  if (server_ != nullptr) server_->close();
}

int32_t SingleInstance::Claim(const QStringList& paths) {
  {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (socket.waitForConnected(kAnswerMs)) {
      QByteArray message;
      QDataStream out(&message, QIODevice::WriteOnly);
      out << paths;
      socket.write(message);
      socket.flush();
      while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(kAnswerMs)) {
      }
      if (socket.waitForReadyRead(kAnswerMs) && socket.read(1) == QByteArray(1, kTaken)) {
        return INSTANCE_HANDED;
      }
      // Connected but not taken: a window that hangs or is closing. Converting here would
      // risk two processes on the same files no less than waiting; this start runs alone
      // with its own confirmation.
      return INSTANCE_ALONE;
    }
  }
  server_ = new QLocalServer(this);
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(socketPath_)) {
    // A socket file no process listens on, left by a window that was killed.
    QLocalServer::removeServer(socketPath_);
    if (!server_->listen(socketPath_)) {
      delete server_;
      server_ = nullptr;
      return INSTANCE_ALONE;
    }
  }
  connect(server_, &QLocalServer::newConnection, this, &SingleInstance::Serve);
  return INSTANCE_FIRST;
}

void SingleInstance::Serve() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // The list may come in pieces; a transaction reads it once it is whole.
    auto stream = std::make_shared<QDataStream>(socket);
    QPointer<QLocalSocket> guarded(socket);
    const auto take = [this, guarded, stream] {
      if (guarded == nullptr || guarded->bytesAvailable() == 0) return;
      stream->startTransaction();
      QStringList paths;
      *stream >> paths;
      if (!stream->commitTransaction()) return;  // not whole yet
      guarded->write(QByteArray(1, kTaken));
      guarded->flush();
      emit PathsHanded(paths);
    };
    connect(socket, &QLocalSocket::readyRead, this, take);
    take();  // what came before the connection was made
  }
}

}  // namespace tonmerle
