// What the desktop says about appearance: dark or light, whether animations are off, and its text
// scale. Read from the desktop portal (org.freedesktop.portal.Settings) and followed through its
// SettingChanged signal; without a portal from GSettings' org.gnome.desktop.interface and its
// change signal; without either the defaults (light, animations on, 1). It stands in for the
// Windows theme value and animation flag. The start never waits: the object begins with the
// defaults and announces the answers as they come. A value of the wrong type, or a portal that does
// not answer within 2 s, leaves the default (logged once). Main thread.
#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QString>
#include <chrono>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/notifier.h"

class QDBusMessage;
class QDBusPendingCallWatcher;

namespace vorblen {

struct Appearance {
    bool dark = false;
    bool animationsOff = false;
    double textScale = 1.0;

    bool operator==(const Appearance&) const = default;
};

class SystemAppearance : public Notifier<Appearance> {
    Q_OBJECT
public:
    struct Sources {
        // The session bus whose portal is asked; a disconnected one skips the portal.
        QDBusConnection bus = QDBusConnection::sessionBus();
        // Whether to fall back to GSettings when there is no portal.
        bool gsettings = true;
        std::chrono::milliseconds portalDeadline{2000};
    };

    explicit SystemAppearance(QObject* parent = nullptr);
    SystemAppearance(Sources sources, QObject* parent);
    ~SystemAppearance() override;

    // Where the answer came from now: "portal", "gsettings" or "" (the defaults).
    QString source() const { return m_source; }

private Q_SLOTS:
    void portalSettingChanged(const QDBusMessage& message);

private:
    void askPortal();
    void portalAnswered(QDBusPendingCallWatcher* watcher, const QString& group, const QString& key);
    void usePortalValue(const QString& group, const QString& key, const QVariant& value);
    void useGSettings();
    void readGSettings();
    void logOnce(const QString& what);

    Sources m_sources;
    QString m_source;
    // The unique name that owns the portal's name now; its signals are the only ones believed.
    QString m_portalOwner;
    bool m_portalFailed = false;
    bool m_logged = false;
    int m_pending = 0;
    struct GSettingsWatch;
    std::unique_ptr<GSettingsWatch> m_gsettings;
};

// The desktop's appearance, read once per scope; tests override it.
inline const Provider<SystemAppearance> systemAppearanceProvider{
    "systemAppearance", [](AppScope&) { return std::make_shared<SystemAppearance>(); }};

}  // namespace vorblen
