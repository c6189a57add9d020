// Starting the application at login ("Launch at startup"). One interface, several ways:
// XdgAutostart writes the user's XDG autostart entry "vorblen.desktop" (Exec= the quoted
// executable and "--autostart"); StartupTaskAutostart asks the store channel "vorblen/store" about
// a packaged install's startup task; MemoryAutostart holds the setting in memory (test harness).
// AutostartEnabled is the state behind the settings switch.
//
// The entry counts as switched off by the user when it says Hidden=true or
// X-GNOME-Autostart-enabled=false; switching on rewrites it without those keys. repair() points an
// entry left by a copy of the program whose file is gone at this executable, and leaves entries of
// other existing copies, and entries without "--autostart", alone. Failures never surface:
// isEnabled reads false, repair stops silently. Main thread.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/method_channel.h"
#include "app/core/notifier.h"
#include "app/core/packaged_install.h"

namespace vorblen {

class Autostart {
public:
    virtual ~Autostart() = default;
    virtual QCoro::Task<bool> isEnabled() = 0;
    virtual QCoro::Task<> setEnabled(bool enabled) = 0;
    virtual QCoro::Task<> repair();  // nothing by default
};

class XdgAutostart : public Autostart {
public:
    // executable: the canonical path of the program; folder: the autostart folder.
    XdgAutostart(QString executable, QString autostartFolder);

    // $XDG_CONFIG_HOME/autostart, or ~/.config/autostart when that is unset or relative.
    static QString defaultAutostartFolder();
    // The running program's canonical path.
    static QString runningExecutable();

    QCoro::Task<bool> isEnabled() override;
    // true writes the whole entry atomically; false deletes it.
    QCoro::Task<> setEnabled(bool enabled) override;
    QCoro::Task<> repair() override;

    // Synchronous forms, for the program's start-up and for tests.
    bool isEnabledNow() const;
    void setEnabledNow(bool enabled) const;
    void repairNow() const;

    QString entryPath() const;
    // The Exec value written: the executable quoted and escaped by the Desktop Entry rules (so a
    // path holding a quote, "$", "`", "\" or "%" stays one argument), then " --autostart".
    QString commandText() const;

private:
    QString m_executable;
    QString m_folder;
};

// Exec value helpers of the Desktop Entry format.
QString desktopExecQuote(const QString& argument);
// The arguments of an Exec value as the session would run them ("%%" read as "%").
QStringList desktopExecArguments(const QString& execValue);

enum class StartupTaskState { enabled, disabled, disabledByUser, disabledByPolicy, enabledByPolicy, missing };

QString startupTaskStateName(StartupTaskState state);
// missing for anything that is not one of the names.
StartupTaskState startupTaskStateFromName(const QString& name);

class MsStore {
public:
    virtual ~MsStore() = default;
    virtual QCoro::Task<StartupTaskState> startupState() = 0;
    virtual QCoro::Task<StartupTaskState> setStartup(bool enabled) = 0;
};

// One answer on the store channel: a value, a coded error, or no handler for the channel or method.
struct StoreChannelReply {
    enum class Kind { value, error, notImplemented };
    Kind kind = Kind::notImplemented;
    QVariant value;
    QString code;
    QString message;
};

// Sends one method call with its argument over "vorblen/store". The program registers no handler
// for it on Linux, so every call answers not implemented there.
using StoreChannelCall = std::function<QCoro::Task<StoreChannelReply>(QString method, QVariant argument)>;

// One call on the store channel through the registry, its answer as the store reads it.
QCoro::Task<StoreChannelReply> callStoreChannel(MethodChannels* registry, QString method, QVariant argument);

inline const Provider<StoreChannelCall> storeChannelProvider{
    "storeChannel", [](AppScope& scope) {
        MethodChannels* registry = &scope.read(methodChannelsProvider);
        return std::make_shared<StoreChannelCall>([registry](QString method, QVariant argument) {
            return callStoreChannel(registry, std::move(method), std::move(argument));
        });
    }};

// Any answer but a known state name (no handler, a "store_error", a failed call) reads as missing.
class ChannelMsStore : public MsStore {
public:
    explicit ChannelMsStore(StoreChannelCall call);
    QCoro::Task<StartupTaskState> startupState() override;
    QCoro::Task<StartupTaskState> setStartup(bool enabled) override;

private:
    QCoro::Task<StartupTaskState> ask(QString method, QVariant argument);
    StoreChannelCall m_call;
};

inline const Provider<MsStore> msStoreProvider{
    "msStore", [](AppScope& scope) { return std::make_shared<ChannelMsStore>(scope.read(storeChannelProvider)); }};

class StartupTaskAutostart : public Autostart {
public:
    explicit StartupTaskAutostart(std::shared_ptr<MsStore> store);
    QCoro::Task<bool> isEnabled() override;
    QCoro::Task<> setEnabled(bool enabled) override;
    // Whether the last query or change found the task disabled by the user.
    bool blockedByUser() const { return m_blockedByUser; }

private:
    std::shared_ptr<MsStore> m_store;
    bool m_blockedByUser = false;
};

class MemoryAutostart : public Autostart {
public:
    QCoro::Task<bool> isEnabled() override;
    QCoro::Task<> setEnabled(bool enabled) override;

private:
    bool m_enabled = false;
};

// The harness marker gives MemoryAutostart; a packaged install its startup task; otherwise the
// XDG entry of the running executable.
inline const Provider<Autostart> autostartProvider{
    "autostart", [](AppScope& scope) -> std::shared_ptr<Autostart> {
        if (qEnvironmentVariableIsSet("VORBLEN_TEST_HARNESS")) return std::make_shared<MemoryAutostart>();
        if (packagedInstall) return std::make_shared<StartupTaskAutostart>(scope.shared(msStoreProvider));
        return std::make_shared<XdgAutostart>(XdgAutostart::runningExecutable(),
                                              XdgAutostart::defaultAutostartFolder());
    }};

struct AutostartEnabledState {
    bool loading = true;  // the switch is disabled until the first read
    bool enabled = false;
};

// Loads isEnabled on creation. set() shows the new value at once, changes the setting (a failure is
// ignored) and then shows what isEnabled reads, so a refused change flips the switch back.
class AutostartEnabled : public Notifier<AutostartEnabledState> {
    Q_OBJECT
public:
    explicit AutostartEnabled(std::shared_ptr<Autostart> autostart, QObject* parent = nullptr);
    QCoro::Task<> set(bool enabled);
    const std::shared_ptr<Autostart>& autostart() const { return m_autostart; }

private:
    QCoro::Task<> load();

    std::shared_ptr<Autostart> m_autostart;
    int m_sets = 0;  // a set started after the load began decides instead of the load
};

inline const Provider<AutostartEnabled> autostartEnabledProvider{
    "autostartEnabled",
    [](AppScope& scope) { return std::make_shared<AutostartEnabled>(scope.shared(autostartProvider)); }};

}  // namespace vorblen
