/*
 * Decides from the serving flag, the battery permission and the power source whether sleep must be
 * blocked, and holds the block as a file descriptor received from logind. Both setters and the
 * repeating timer lead to SleepGuard::refresh, which passes on only what changed. Logind answers
 * later, so LogindPowerApi remembers what was last wanted and checks it when the answer comes.
 * Timer and answer both need a running event loop.
 */
#include "app/core/sleep_guard.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QTimer>
#include <utility>

namespace vorblen {
namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");

QString readAttribute(const QString& supply, const char* name) {
    QFile file(supply + QLatin1Char('/') + QLatin1String(name));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // The kernel ends these values with a line break; untrimmed, "Battery" would not match. A file
    // that cannot be opened gives an empty text, so a battery without a "scope" counts as the
    // computer's own.
    return QString::fromUtf8(file.read(256)).trimmed();
}

}  // namespace

PowerSource readPowerSource(const QString& powerSupplyFolder) {
    QDir folder(powerSupplyFolder);
    // SleepGuard treats unknown like mains power, so an unreadable folder does not stop it from
    // preventing sleep.
    if (!folder.exists() || !folder.isReadable()) return PowerSource::unknown;
    bool systemBattery = false;
    bool externalPower = false;
    // Entries are symbolic links to the devices.
    for (const QString& name : folder.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System)) {
        const QString supply = folder.filePath(name);
        const QString type = readAttribute(supply, "type");
        if (type == QLatin1String("Battery")) {
            // A peripheral's battery (scope "Device") does not power this computer.
            if (readAttribute(supply, "scope") != QLatin1String("Device")) systemBattery = true;
        } else if (type == QLatin1String("Mains") || type.startsWith(QLatin1String("USB"))) {
            if (readAttribute(supply, "online") == QLatin1String("1")) externalPower = true;
        }
    }
    // Decided after the loop because entries come in no useful order. A battery with a charger
    // whose "online" is "0" gives battery, with "1" ac; a desktop that lists no supplies gives ac.
    if (!systemBattery || externalPower) return PowerSource::ac;
    return PowerSource::battery;
}

QString sleepReasonText(const QString& localeName) {
    if (localeName.toLower().startsWith(QLatin1String("zh"))) {
        return QStringLiteral("沃布伦 Vorblen 正在为已配对设备提供本地模型服务");
    }
    return QStringLiteral("Vorblen is serving local models to paired devices");
}

LogindPowerApi::LogindPowerApi(QDBusConnection bus, QString powerSupplyFolder, QString localeName, QObject* parent)
    : QObject(parent),
      m_bus(std::move(bus)),
      m_powerSupplyFolder(std::move(powerSupplyFolder)),
      m_reason(sleepReasonText(localeName.isEmpty() ? QLocale::system().name() : localeName)) {}

LogindPowerApi::~LogindPowerApi() = default;

void LogindPowerApi::setSystemRequired(bool required) {
    // Stored before the early returns below, because an answer still on its way is judged by this
    // value.
    m_required = required;
    if (!required) {
        m_inhibitor = QDBusUnixFileDescriptor();  // closes our descriptor: logind drops the inhibitor
        return;
    }
    // At most one call is under way and one inhibitor held. After true, false, true in quick
    // succession the first call is still pending; its answer finds m_required true again and is
    // kept, so no second call is needed.
    if (m_inhibitor.isValid() || m_pending) return;
    QDBusMessage call =
        QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
    // The arguments are what, who, why and mode. "block" holds sleep off until release, whereas
    // "delay" would only postpone it for a short time.
    call << QStringLiteral("sleep") << QStringLiteral("Vorblen") << m_reason << QStringLiteral("block");
    // Asynchronous: a logind that hangs must not stall the interface.
    m_pending = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(m_pending, &QDBusPendingCallWatcher::finished, this, &LogindPowerApi::onInhibitAnswered);
}

void LogindPowerApi::onInhibitAnswered(QDBusPendingCallWatcher* call) {
    {
        QDBusPendingReply<QDBusUnixFileDescriptor> reply = *call;
        if (reply.isError()) {
            qWarning("logind refused the sleep inhibitor: %s", qPrintable(reply.error().message()));
        } else if (m_required) {
            // The descriptor type is implicitly shared, so this copy keeps it open after the reply
            // is gone.
            m_inhibitor = reply.value();
        }
        // Otherwise no longer wanted: the answer's descriptor closes with the reply.
    }
    // Deleted later because this slot runs inside the watcher's own signal. The pointer is cleared
    // at once, or a new request made before the deletion would be taken for a pending one and
    // dropped.
    call->deleteLater();
    m_pending.clear();
}

PowerSource LogindPowerApi::readSource() {
    return readPowerSource(m_powerSupplyFolder);
}

SleepGuard::SleepGuard(std::shared_ptr<PowerApi> power, std::function<void()> batteryWarning,
                       std::function<void(SleepGuardState)> stateChanged, QObject* parent)
    : QObject(parent),
      m_power(power ? std::move(power) : std::make_shared<LogindPowerApi>()),
      m_batteryWarning(std::move(batteryWarning)),
      m_stateChanged(std::move(stateChanged)) {}

SleepGuard::~SleepGuard() {
    // The PowerApi is shared and may outlive the guard, so the request has to be given back
    // explicitly.
    dispose();
}

void SleepGuard::setServing(bool serving) {
    // A repeated value must not restart the 30-second interval or count as another timer start.
    if (serving == m_serving) return;
    m_serving = serving;
    delete m_timer;
    m_timer = nullptr;
    if (serving) {
        m_timer = new QTimer(this);
        connect(m_timer, &QTimer::timeout, this, &SleepGuard::refresh);
        m_timer->start(kSleepGuardRecheck);
        ++m_timerStarts;
    }
    refresh();
}

void SleepGuard::setAlsoOnBattery(bool allowed) {
    if (allowed == m_alsoOnBattery) return;
    m_alsoOnBattery = allowed;
    refresh();
}

// Can run twice, as it does when the owner calls it before destruction: the second time there is
// no timer and no request. state() keeps its last value.
void SleepGuard::dispose() {
    delete m_timer;
    m_timer = nullptr;
    if (m_requested) {
        m_power->setSystemRequired(false);
        m_requested = false;
    }
}

bool SleepGuard::timerActiveForTesting() const {
    return m_timer && m_timer->isActive();
}

// Unplugged without permission, the first pass releases the request, warns and reports onBattery;
// the next pass finds nothing changed and does nothing. Mains power or the end of serving clears
// m_warned, so the next stretch warns again. Granting permission does not clear it, so withdrawing
// it on the same stretch gives no second warning.
void SleepGuard::refresh() {
    SleepGuardState next;
    if (!m_serving) {
        next = SleepGuardState::idle;
        m_warned = false;
    } else if (m_power->readSource() == PowerSource::battery) {
        next = m_alsoOnBattery ? SleepGuardState::preventingOnBattery : SleepGuardState::onBattery;
    } else {
        next = SleepGuardState::preventing;
        m_warned = false;
    }
    const bool required = next == SleepGuardState::preventing || next == SleepGuardState::preventingOnBattery;
    if (required != m_requested) {
        m_power->setSystemRequired(required);
        m_requested = required;
    }
    if (next == SleepGuardState::onBattery && !m_warned) {
        // Set before the callback, so a refresh started from inside it does not warn again.
        m_warned = true;
        if (m_batteryWarning) m_batteryWarning();
    }
    if (next != m_state) {
        // Stored first, so a callback that asks state() gets the new value.
        m_state = next;
        if (m_stateChanged) m_stateChanged(next);
    }
}

}  // namespace vorblen
