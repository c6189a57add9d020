// A D-Bus daemon of the test's own, on a socket in a temporary folder, ended (by its pid) when the
// object goes. Services and clients connect by address(); nothing touches the real buses.
#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace vorblen::test {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    bool started() const { return !m_address.isEmpty(); }
    QString address() const { return m_address; }
    // A new connection under its own name (each name is one connection of this process).
    QDBusConnection connect(const QString& connectionName) const;

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
    mutable QStringList m_connections;
};

}  // namespace vorblen::test
