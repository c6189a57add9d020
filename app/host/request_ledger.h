// Makes a device's repeated request harmless: while the first run of a request id is running, and
// for the retention time after it succeeded, a repeat from the same device joins that run and
// gets its outcome instead of starting the job again. A failed run is forgotten at once, so the
// next repeat runs again. Requests without a valid id are simply run.
//
// Holds nothing on disk. At most `perDeviceLimit` finished entries per device (the oldest go
// first); running entries are never pruned. Main thread only; a job still running when the
// ledger goes away finishes and answers its callers, but records nothing.
#pragma once

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "app/core/async/liveness_guard.h"
#include "app/core/async/shared_completer.h"
#include "app/core/host_answer.h"

class QTimer;

namespace vorblen {

class RequestLedger {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    using Job = std::function<QCoro::Task<HostAnswer>()>;

    static constexpr std::chrono::seconds kRetention{600};
    static constexpr int kPerDeviceLimit = 8;

    explicit RequestLedger(std::chrono::milliseconds retention = kRetention, int perDeviceLimit = kPerDeviceLimit,
                           Clock clock = {});
    ~RequestLedger();
    RequestLedger(const RequestLedger&) = delete;
    RequestLedger& operator=(const RequestLedger&) = delete;

    // The body's "vorblen_rid" when the body is a JSON object and that is 16 to 64 characters of
    // 0-9 and a-f; else none.
    static std::optional<QString> idOf(const QString& body);

    // device: the device key text (or "local" for the host's own chat).
    QCoro::Task<HostAnswer> run(QString device, std::optional<QString> requestId, Job job);
    // Drops every entry of the device.
    void forget(const QString& device);
    void clear();

    int sizeForTesting() const { return static_cast<int>(m_entries.size()); }

private:
    struct Entry {
        QString device;
        SharedCompleter<HostAnswer> result;
        std::optional<std::chrono::steady_clock::time_point> finishedAt;
        quint64 finishOrder = 0;  // tells apart entries finished at the same clock reading
        std::unique_ptr<QTimer> removal;
    };

    QCoro::Task<> settle(QCoro::Task<HostAnswer> job, std::shared_ptr<Entry> entry, QString key);
    void finished(const QString& key, const std::shared_ptr<Entry>& entry);
    enum class Removal { Plain, ByOwnTimer };
    void remove(std::map<QString, std::shared_ptr<Entry>>::iterator at, Removal how = Removal::Plain);
    void prune();

    std::chrono::milliseconds m_retention;
    int m_perDeviceLimit;
    Clock m_clock;
    quint64 m_finishCount = 0;
    std::map<QString, std::shared_ptr<Entry>> m_entries;
    LivenessGuard m_guard;
};

}  // namespace vorblen
