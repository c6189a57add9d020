// Keeps the computer from sleeping while the host serves a model: on mains power always, on
// battery only with the user's permission. SleepGuard re-checks the power source every 30 seconds
// while serving, reports its state, and warns once per stretch on battery without permission.
// PowerApi is the seam to the system; LogindPowerApi holds a logind "sleep" inhibitor (system bus)
// while required and reads the power source from /sys/class/power_supply.
//
// Not guaranteed: the display may still turn off (only sleep is inhibited), and a logind that
// refuses or does not answer simply leaves no inhibitor. Main thread only.
#pragma once

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>

class QDBusPendingCallWatcher;
class QTimer;

namespace vorblen {

enum class PowerSource { ac, battery, unknown };

enum class SleepGuardState {
    idle,                 // not serving
    preventing,           // serving on mains or unknown power, request held
    preventingOnBattery,  // serving on battery with permission, request held
    onBattery,            // serving on battery without permission, no request
};

class PowerApi {
public:
    virtual ~PowerApi() = default;
    virtual void setSystemRequired(bool required) = 0;
    virtual PowerSource readSource() = 0;
};

// The power source by the supplies in a power_supply folder: no system battery (batteries of scope
// "Device", such as a mouse's, do not count) or an online mains or USB supply: ac; otherwise
// battery; a folder that cannot be read: unknown.
PowerSource readPowerSource(const QString& powerSupplyFolder);

// The reason shown in the list of inhibitors, by the system locale's name ("zh..." Chinese).
QString sleepReasonText(const QString& localeName);

class LogindPowerApi : public QObject, public PowerApi {
    Q_OBJECT
public:
    explicit LogindPowerApi(QDBusConnection bus = QDBusConnection::systemBus(),
                            QString powerSupplyFolder = QStringLiteral("/sys/class/power_supply"),
                            QString localeName = {}, QObject* parent = nullptr);
    ~LogindPowerApi() override;

    // Asks logind asynchronously; the inhibitor is held from its answer until it is no longer
    // required. A refused or failed request leaves none; the next call with true asks again.
    void setSystemRequired(bool required) override;
    PowerSource readSource() override;

    bool holdsInhibitorForTesting() const { return m_inhibitor.isValid(); }

private:
    void onInhibitAnswered(QDBusPendingCallWatcher* call);

    QDBusConnection m_bus;
    QString m_powerSupplyFolder;
    QString m_reason;
    bool m_required = false;
    QDBusUnixFileDescriptor m_inhibitor;  // closing it releases the inhibitor
    QPointer<QDBusPendingCallWatcher> m_pending;
};

inline constexpr std::chrono::seconds kSleepGuardRecheck{30};

class SleepGuard : public QObject {
    Q_OBJECT
public:
    // power may be null: a LogindPowerApi on the system bus is made.
    SleepGuard(std::shared_ptr<PowerApi> power, std::function<void()> batteryWarning,
               std::function<void(SleepGuardState)> stateChanged, QObject* parent = nullptr);
    ~SleepGuard() override;

    void setServing(bool serving);
    void setAlsoOnBattery(bool allowed);
    // Stops re-checking and releases the request without reporting a state.
    void dispose();

    SleepGuardState state() const { return m_state; }

    void refreshForTesting() { refresh(); }
    int timerStartsForTesting() const { return m_timerStarts; }
    bool timerActiveForTesting() const;

private:
    void refresh();

    std::shared_ptr<PowerApi> m_power;
    std::function<void()> m_batteryWarning;
    std::function<void(SleepGuardState)> m_stateChanged;
    bool m_serving = false;
    bool m_alsoOnBattery = false;
    bool m_requested = false;
    bool m_warned = false;  // the battery warning was given in this stretch on battery
    SleepGuardState m_state = SleepGuardState::idle;
    QTimer* m_timer = nullptr;  // child; running only while serving
    int m_timerStarts = 0;
};

}  // namespace vorblen
