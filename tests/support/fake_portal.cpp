/*
 * Serves settings over D-Bus from a table the test fills in directly, looking each one up at the
 * time of the call. Editing the table announces nothing; change() only sends the signal and leaves
 * the table alone, so a test wanting both does both.
 */
#include "tests/support/fake_portal.h"

namespace vorblen::test {

namespace {

const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");

}  // namespace

FakePortalSettings::FakePortalSettings(QDBusConnection bus) : m_bus(std::move(bus)) {
    m_bus.registerObject(kPath, this, QDBusConnection::ExportAllSlots);
    m_registered = m_bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
}

FakePortalSettings::~FakePortalSettings() {
    if (m_registered) m_bus.unregisterService(QStringLiteral("org.freedesktop.portal.Desktop"));
    m_bus.unregisterObject(kPath);
}

void FakePortalSettings::change(const QString& group, const QString& key, const QVariant& value) {
    QDBusMessage signal = QDBusMessage::createSignal(kPath, kInterface, QStringLiteral("SettingChanged"));
    // The wrapper makes the third argument a D-Bus variant instead of the value's bare type.
    signal << group << key << QVariant::fromValue(QDBusVariant(value));
    m_bus.send(signal);
}

QDBusVariant FakePortalSettings::Read(const QString& group, const QString& key, const QDBusMessage& message) {
    const QString name = group + QLatin1Char('/') + key;
    // Matches the bare key in every group, whereas the table is looked up by "group/key".
    if (silentKeys.contains(key)) {
        // Marking the reply as delayed stops Qt from sending the returned value, so the caller
        // waits until its own timeout.
        message.setDelayedReply(true);
        return {};
    }
    if (!values.contains(name)) {
        // Needed here too, or the empty return value would follow the error as a second reply.
        message.setDelayedReply(true);
        m_bus.send(message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"),
                                            QStringLiteral("Requested setting not found")));
        return {};
    }
    return QDBusVariant(QVariant::fromValue(QDBusVariant(values.value(name))));
}

}  // namespace vorblen::test
