// One window per user and session: the first `tonmerle` listens on a local socket in the
// user's runtime folder; a later `tonmerle PATH...` hands its paths to that window, which
// takes them as paths it was started with (shown as a pending job, started on a yes), and
// ends instead of converting the same files in a second process.
//
// What goes over the socket: the paths as a QDataStream QStringList (absolute, as
// StartPaths made them), answered with one byte 'k' once the window has taken them.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <cstdint>

class QLocalServer;

namespace tonmerle {

// $XDG_RUNTIME_DIR/io.github.tonmerle.Tonmerle.socket (Qt makes a private runtime folder
// when the variable is not set).
QString InstanceSocketPath();

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  explicit SingleInstance(QString socketPath, QObject* parent = nullptr);
  ~SingleInstance() override;

  // INSTANCE_FIRST: no window answers on the socket; this process now listens and emits
  // PathsHanded for every later start. INSTANCE_HANDED: a running window took the paths
  // and this process is to end. INSTANCE_ALONE: the socket can neither be reached nor
  // made; this process runs on its own.
  int32_t Claim(const QStringList& paths);

 signals:
  // Paths a later start handed over (possibly none: it was started without any).
  void PathsHanded(const QStringList& paths);

 private:
  void Serve();

  const QString socketPath_;
  QLocalServer* server_ = nullptr;
};

enum InstanceClaim : int32_t { INSTANCE_FIRST = 1, INSTANCE_HANDED = 0, INSTANCE_ALONE = -1 };

}  // namespace tonmerle
