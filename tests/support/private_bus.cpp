/*
 * Starts a dbus-daemon on a socket in a temporary folder and opens named connections to it. The
 * constructor writes the config, launches the daemon and waits for the address it prints; giving
 * up on the way leaves the address empty, which is what started() tests. The destructor drops the
 * connections before it ends the daemon.
 */
#include "tests/support/private_bus.h"

#include <QDeadlineTimer>
#include <QFile>

namespace vorblen::test {

PrivateBus::PrivateBus() {
    const QString config = m_dir.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly)) return;
    file.write(QStringLiteral(R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%1</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)")
                   .arg(m_dir.filePath(QStringLiteral("bus")))
                   .toUtf8());
    file.close();
    m_daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                                                   QStringLiteral("--config-file=") + config});
    if (!m_daemon.waitForStarted(10'000)) return;
    // The address is one line on stdout; a wake-up may bring only part of it, so the wait repeats
    // within the time left.
    QDeadlineTimer deadline(10'000);
    while (!m_daemon.canReadLine() && !deadline.hasExpired()) m_daemon.waitForReadyRead(int(deadline.remainingTime()));
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
}

PrivateBus::~PrivateBus() {
    for (const QString& name : m_connections) QDBusConnection::disconnectFromBus(name);
    if (m_daemon.state() != QProcess::NotRunning) {
        m_daemon.kill();  // this daemon's pid only
        m_daemon.waitForFinished(10'000);
    }
}

QDBusConnection PrivateBus::connect(const QString& connectionName) const {
    // Kept for the destructor, since Qt holds connections by name for the whole process.
    m_connections << connectionName;
    return QDBusConnection::connectToBus(m_address, connectionName);
}

}  // namespace vorblen::test
