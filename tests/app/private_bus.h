// Runs a QtTest object with a session bus of its own: a dbus-daemon started before anything
// in the process asks for the session bus, so the tests never reach the user's desktop.
#pragma once

#include <QApplication>
#include <QProcess>
#include <QString>
#include <QTest>

namespace tonmerle::test {

// The private bus's address; empty when no daemon could be started (the tests check it).
inline QString& PrivateBusAddress() {
  static QString address;
  return address;
}

template <typename TestObject>
int RunWithPrivateBus(int argc, char** argv) {
  QProcess daemon;
  daemon.start(
      QStringLiteral("dbus-daemon"),
      {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address")});
  if (daemon.waitForStarted(10000) && daemon.waitForReadyRead(10000)) {
    PrivateBusAddress() = QString::fromUtf8(daemon.readLine()).trimmed();
    qputenv("DBUS_SESSION_BUS_ADDRESS", PrivateBusAddress().toUtf8());
  }
  int result = 1;
  {
    QApplication application(argc, argv);
    TestObject test;
    result = QTest::qExec(&test, argc, argv);
  }
  daemon.kill();
  daemon.waitForFinished(10000);
  return result;
}

}  // namespace tonmerle::test
