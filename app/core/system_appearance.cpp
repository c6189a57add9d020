/*
 * Keeps an Appearance in step with the desktop by asking the portal over D-Bus and turning to
 * GSettings when the portal is absent. Construction runs askPortal, which subscribes to changes
 * and sends three asynchronous reads; replies and later signals both end in usePortalValue, which
 * updates one field at a time. A disconnected bus, or a reply saying there is no portal, leads to
 * useGSettings, whose readGSettings rebuilds the whole state on every change. Both paths call
 * setState just when the value differs, so listeners hear real changes.
 */
#include "app/core/system_appearance.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QLoggingCategory>

// GLib names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

namespace vorblen {

namespace {

Q_LOGGING_CATEGORY(lcAppearance, "vorblen.appearance")

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kPortalInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearanceGroup[] = "org.freedesktop.appearance";
constexpr char kInterfaceGroup[] = "org.gnome.desktop.interface";
constexpr char kColorScheme[] = "color-scheme";
constexpr char kEnableAnimations[] = "enable-animations";
constexpr char kTextScaling[] = "text-scaling-factor";
// The portal's color-scheme: 0 no preference, 1 dark, 2 light.
constexpr uint kPortalDark = 1;

// Strips the D-Bus wrappers until a plain value is left, so that the exact type checks in
// usePortalValue see uint, bool or double. A value without a wrapper comes back unchanged.
QVariant unwrap(QVariant value) {
    // Read answers a variant inside a variant; ReadOne and SettingChanged one.
    while (value.metaType() == QMetaType::fromType<QDBusVariant>()) value = value.value<QDBusVariant>().variant();
    return value;
}

// Separates "there is no portal to ask" from a portal that is there but refuses or is slow. The
// first kind of error switches to GSettings; a timeout is not among them, so a slow portal keeps
// the defaults.
bool portalAbsent(const QDBusError& error) {
    return error.type() == QDBusError::ServiceUnknown || error.type() == QDBusError::UnknownObject ||
           error.type() == QDBusError::UnknownInterface || error.type() == QDBusError::UnknownMethod ||
           error.type() == QDBusError::Disconnected;
}

}  // namespace

// Owns the GSettings object and its signal connection. The handler holds a bare pointer to the
// SystemAppearance, so it is disconnected before the reference is dropped: if GLib still held the
// object elsewhere, a later change would call into a destroyed owner.
struct SystemAppearance::GSettingsWatch {
    GSettings* settings = nullptr;
    // GLib's handler ids are above zero, so 0 means not connected yet.
    gulong handler = 0;

    ~GSettingsWatch() {
        if (!settings) return;
        if (handler) g_signal_handler_disconnect(settings, handler);
        g_object_unref(settings);
    }
};

SystemAppearance::SystemAppearance(QObject* parent) : SystemAppearance(Sources{}, parent) {}

SystemAppearance::SystemAppearance(Sources sources, QObject* parent)
    : Notifier<Appearance>(Appearance{}, parent), m_sources(std::move(sources)) {
    askPortal();
}

// Defined here because the unique_ptr member can delete a GSettingsWatch just where that type is
// complete.
SystemAppearance::~SystemAppearance() = default;

void SystemAppearance::askPortal() {
    // Without a bus the fallback is read synchronously, so the state can already hold the
    // desktop's values when the constructor returns.
    if (!m_sources.bus.isConnected()) {
        useGSettings();
        return;
    }
    // A portal sends its signals from its unique name, which a match on the well-known one would
    // not see: take SettingChanged from anyone and keep only the name's current owner's.
    m_sources.bus.connect(QString(), QString::fromLatin1(kPortalPath), QString::fromLatin1(kPortalInterface),
                          QStringLiteral("SettingChanged"), this, SLOT(portalSettingChanged(QDBusMessage)));
    // The watch is set up before the owner is asked for, so a change of owner in between is not
    // lost. When the portal leaves the bus the new owner is empty, and signals are ignored until
    // another one takes the name.
    auto* owners = new QDBusServiceWatcher(QString::fromLatin1(kPortalService), m_sources.bus,
                                           QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(owners, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) { m_portalOwner = owner; });
    QDBusMessage ownerCall =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"));
    ownerCall << QString::fromLatin1(kPortalService);
    auto* ownerWatcher = new QDBusPendingCallWatcher(m_sources.bus.asyncCall(ownerCall), this);
    connect(ownerWatcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QString> reply = *w;
        // An owner already known came from the watcher or from a Read reply and may be newer than
        // this answer, so it is kept. An error here is harmless to the reads, which can fill in
        // the owner themselves.
        if (!reply.isError() && m_portalOwner.isEmpty()) m_portalOwner = reply.value();
    });
    const std::pair<const char*, const char*> keys[] = {
        {kAppearanceGroup, kColorScheme}, {kInterfaceGroup, kEnableAnimations}, {kInterfaceGroup, kTextScaling}};
    // The reads go out after the subscription, so a setting that changes while they are under way
    // still arrives as a signal. Each call has its own deadline and its own watcher.
    for (const auto& [group, key] : keys) {
        QDBusMessage call =
            QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                                           QString::fromLatin1(kPortalInterface), QStringLiteral("Read"));
        call << QString::fromLatin1(group) << QString::fromLatin1(key);
        auto* watcher = new QDBusPendingCallWatcher(
            m_sources.bus.asyncCall(call, static_cast<int>(m_sources.portalDeadline.count())), this);
        ++m_pending;
        // The callback runs after the loop has ended, so it captures copies of the names.
        const QString groupName = QString::fromLatin1(group), keyName = QString::fromLatin1(key);
        connect(watcher, &QDBusPendingCallWatcher::finished, this,
                [this, groupName, keyName](QDBusPendingCallWatcher* w) { portalAnswered(w, groupName, keyName); });
    }
}

void SystemAppearance::portalAnswered(QDBusPendingCallWatcher* watcher, const QString& group, const QString& key) {
    watcher->deleteLater();
    --m_pending;
    const QDBusPendingReply<QDBusVariant> reply = *watcher;
    if (reply.isError()) {
        const QDBusError error = reply.error();
        if (portalAbsent(error)) {
            // No portal at all: the desktop's settings themselves, once.
            if (!m_portalFailed) {
                m_portalFailed = true;
                useGSettings();
            }
            return;
        }
        // An error name ending in .NotFound means that this portal does not offer the key, which
        // is ordinary and stays out of the log. The field keeps its present value either way.
        if (error.type() != QDBusError::Other || !error.name().endsWith(QLatin1String(".NotFound"))) {
            logOnce(QStringLiteral("the desktop portal did not answer %1: %2").arg(key, error.message()));
        }
        return;
    }
    if (m_source.isEmpty()) m_source = QStringLiteral("portal");
    // The reply's sender is the portal's unique name. Taking it here covers a portal that had no
    // owner when GetNameOwner was asked and was started by the Read call.
    if (m_portalOwner.isEmpty()) m_portalOwner = watcher->reply().service();
    usePortalValue(group, key, reply.value().variant());
}

// Reached through the string-based SLOT connection, so the name and parameter in askPortal must
// match this signature. Taking the whole message gives access to the sender, which the match rule
// left open.
void SystemAppearance::portalSettingChanged(const QDBusMessage& message) {
    if (m_portalFailed || m_portalOwner.isEmpty() || message.service() != m_portalOwner) return;
    const QVariantList arguments = message.arguments();
    if (arguments.size() != 3 || arguments[0].metaType() != QMetaType::fromType<QString>() ||
        arguments[1].metaType() != QMetaType::fromType<QString>()) {
        return;
    }
    usePortalValue(arguments[0].toString(), arguments[1].toString(), arguments[2]);
}

void SystemAppearance::usePortalValue(const QString& group, const QString& key, const QVariant& raw) {
    const QVariant value = unwrap(raw);
    // Starts from the current state because one message carries one key; the other two fields must
    // survive.
    Appearance next = state();
    if (group == QLatin1String(kAppearanceGroup) && key == QLatin1String(kColorScheme)) {
        // The type has to match exactly, with no conversion. A string "dark" is rejected, and the
        // field goes back to light even if it was dark before.
        if (value.metaType() != QMetaType::fromType<uint>()) {
            logOnce(QStringLiteral("the portal's color-scheme is not a uint32"));
            next.dark = false;
        } else {
            next.dark = value.toUInt() == kPortalDark;
        }
    } else if (group == QLatin1String(kInterfaceGroup) && key == QLatin1String(kEnableAnimations)) {
        if (value.metaType() != QMetaType::fromType<bool>()) {
            logOnce(QStringLiteral("the portal's enable-animations is not a boolean"));
            next.animationsOff = false;
        } else {
            next.animationsOff = !value.toBool();
        }
    } else if (group == QLatin1String(kInterfaceGroup) && key == QLatin1String(kTextScaling)) {
        if (value.metaType() != QMetaType::fromType<double>() || value.toDouble() <= 0) {
            logOnce(QStringLiteral("the portal's text-scaling-factor is not a positive double"));
            next.textScale = 1.0;
        } else {
            next.textScale = value.toDouble();
        }
    } else {
        // SettingChanged also reports settings of other groups and keys, which are dropped here
        // without a log entry.
        return;
    }
    if (!(next == state())) setState(next);
}

void SystemAppearance::useGSettings() {
    // A second call does nothing once a watch exists, so there is one GSettings object and one
    // handler.
    if (!m_sources.gsettings || m_gsettings) return;
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    if (!source) return;
    // Looking the schema up first matters because g_settings_new aborts the process when a schema
    // is not installed; here a missing one just leaves the state as it is.
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceGroup, TRUE);
    if (!schema) return;
    m_gsettings = std::make_unique<GSettingsWatch>();
    m_gsettings->settings = g_settings_new_full(schema, nullptr, nullptr);
    g_settings_schema_unref(schema);
    m_source = QStringLiteral("gsettings");
    readGSettings();
    // The swapped form passes this as the first argument, which is why the lambda takes the
    // SystemAppearance before the key. The key is ignored, as a change rereads all three.
    m_gsettings->handler =
        g_signal_connect_swapped(m_gsettings->settings, "changed",
                                 G_CALLBACK(+[](SystemAppearance* self, const char*) { self->readGSettings(); }), this);
}

void SystemAppearance::readGSettings() {
    GSettings* settings = m_gsettings->settings;
    GSettingsSchema* schema = nullptr;
    g_object_get(settings, "settings-schema", &schema, nullptr);
    // Asking GLib for a key the schema lacks aborts the process, so older schemas without
    // color-scheme, for example, are checked first.
    const auto has = [schema](const char* key) { return schema && g_settings_schema_has_key(schema, key); };
    // Begins with the defaults, not the current state, so a key that is missing gives its default.
    Appearance next;
    if (has(kColorScheme)) {
        gchar* scheme = g_settings_get_string(settings, kColorScheme);
        next.dark = scheme && qstrcmp(scheme, "prefer-dark") == 0;
        g_free(scheme);
    }
    if (has(kEnableAnimations)) next.animationsOff = !g_settings_get_boolean(settings, kEnableAnimations);
    if (has(kTextScaling)) {
        const double factor = g_settings_get_double(settings, kTextScaling);
        // A factor of 1.25 is taken as it is; 0 or a negative one becomes 1.0.
        next.textScale = factor > 0 ? factor : 1.0;
    }
    if (schema) g_settings_schema_unref(schema);
    if (!(next == state())) setState(next);
}

void SystemAppearance::logOnce(const QString& what) {
    // One warning for the life of the object, whatever the key: a second, different problem is not
    // logged.
    if (m_logged) return;
    m_logged = true;
    qCWarning(lcAppearance).noquote() << what << "- using the default";
}

}  // namespace vorblen
