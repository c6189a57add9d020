// Stands in for the desktop portal's Settings interface on a test bus: answers Read from a table
// (the value inside a second variant, as the portal does), "NotFound" for a key it lacks, nothing
// at all for a key in silentKeys, and sends SettingChanged on demand.
#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QMap>
#include <QObject>
#include <QStringList>
#include <QVariant>

namespace vorblen::test {

class FakePortalSettings : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Registers "/org/freedesktop/portal/desktop" and takes "org.freedesktop.portal.Desktop".
    explicit FakePortalSettings(QDBusConnection bus);
    // Gives the name up, as a portal that quits does.
    ~FakePortalSettings() override;

    bool registered() const { return m_registered; }
    // Keyed "<namespace>/<key>".
    QMap<QString, QVariant> values;
    QStringList silentKeys;

    void change(const QString& group, const QString& key, const QVariant& value);

public Q_SLOTS:
    QDBusVariant Read(const QString& group, const QString& key, const QDBusMessage& message);

private:
    QDBusConnection m_bus;
    bool m_registered = false;
};

}  // namespace vorblen::test
