// Runs a QtTest object with a session bus of its own: a dbus-daemon started before anything
// in the process asks for the session bus, so the tests never reach the user's desktop.
// The bus starts no service on demand (its configuration names no service folder), so
// that a notification daemon or any other service installed on the machine never joins
// it: the tests see the same bus on a desktop as on a fresh machine.
#pragma once

#include <QApplication>
#include <QProcess>
#include <QString>
#include <QTemporaryFile>
#include <QTest>

namespace tonmerle::test {

// The private bus's address; empty when no daemon could be started (the tests check it).
inline QString& PrivateBusAddress() {
  static QString address;
  return address;
}

// The session bus's configuration without <standard_session_servicedirs/>.
inline constexpr char kPrivateBusConfig[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>session</type>\n"
    "  <listen>unix:tmpdir=/tmp</listen>\n"
    "  <auth>EXTERNAL</auth>\n"
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "    <allow own=\"*\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

template <typename TestObject>
int RunWithPrivateBus(int argc, char** argv) {
  QTemporaryFile config;
  if (!config.open() || config.write(kPrivateBusConfig) < 0 || !config.flush()) return 1;
  QProcess daemon;
  daemon.start(QStringLiteral("dbus-daemon"),
               {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                QStringLiteral("--print-address")});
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
