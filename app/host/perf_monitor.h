// PerfMonitor gives the host's monitor card its figures: the machine's memory and the watched
// graphics device's memory (sampled by PerfSampling), the reply speeds and count of the current
// serving period, when it began, the connected devices and the last image's timing. It remembers
// each model's smoothed reply speed in speeds.json and hands it to the generation gate when that
// model starts serving, so the gate's automatic limit has a first sample.
//
// Guarantees: every sampling failure gives none for that figure; speeds.json always ends up
// holding the newest map (a save that a newer one supersedes may be skipped, so a burst of replies
// makes few writes); save failures are logged and later saves go on. Results that arrive after the
// monitor is gone are dropped. Sampling never builds the LAN side's holder of online devices.
// Main thread only.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QMap>
#include <QString>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/app_scope.h"
#include "app/core/async/liveness_guard.h"
#include "app/core/async/shared_completer.h"
#include "app/core/field_change.h"
#include "app/core/notifier.h"
#include "app/engine/engine_speed.h"
#include "app/host/host_state.h"

namespace vorblen {

class GenerationGate;
class GpuMemoryReader;
class HostStore;
class ReplyTimingBus;
class ServingHost;

inline constexpr int kRecentSpeeds = 24;
inline constexpr double kTightShare = 0.9;

enum class ResourceKind { ram, vram };

struct ResourceUse {
    int64_t used = 0;   // bytes
    int64_t total = 0;  // bytes

    // used / total, 0 when total is not above 0.
    double share() const { return total > 0 ? static_cast<double>(used) / static_cast<double>(total) : 0.0; }
    bool tight() const { return total > 0 && share() >= kTightShare; }

    bool operator==(const ResourceUse&) const = default;
};

struct ImageTiming {
    int width = 0;   // pixels
    int height = 0;  // pixels
    std::chrono::milliseconds duration{0};

    bool operator==(const ImageTiming&) const = default;
};

struct PerfState {
    std::vector<double> recent;  // tokens per second, oldest first, at most 24
    int replies = 0;             // since serving started
    std::optional<QDateTime> since;
    std::optional<ResourceUse> vram;        // the watched graphics device
    std::optional<ResourceUse> ram;         // the machine
    QMap<QString, int> online;              // connected device key -> the number the host server reports
    std::map<QString, double> modelSpeeds;  // model name -> smoothed tokens per second
    std::optional<ImageTiming> lastImage;

    std::optional<double> lastSpeed() const;
    // The resource nearest to full: graphics memory on a tie.
    std::optional<std::pair<ResourceKind, ResourceUse>> tightest() const;

    struct Changes {
        std::optional<std::vector<double>> recent{};
        std::optional<int> replies{};
        Change<QDateTime> since{};
        Change<ResourceUse> vram{};
        Change<ResourceUse> ram{};
        std::optional<QMap<QString, int>> online{};
        std::optional<std::map<QString, double>> modelSpeeds{};
        Change<ImageTiming> lastImage{};
    };
    PerfState copyWith(const Changes& changes) const;

    bool operator==(const PerfState&) const = default;
};

// How the monitor samples memory.
class ResourceSampler {
public:
    virtual ~ResourceSampler() = default;
    virtual std::optional<ResourceUse> memory() = 0;
    // The dedicated memory of the engine's device of that label.
    virtual std::optional<ResourceUse> gpuMemory(const QString& label) = 0;
    virtual void dispose() = 0;
};

// The machine's memory from the hardware profile, the device's from a graphics memory reader that
// stays open across samples and is opened again only for another device.
class SystemResourceSampler : public ResourceSampler {
public:
    SystemResourceSampler();
    ~SystemResourceSampler() override;

    std::optional<ResourceUse> memory() override;
    std::optional<ResourceUse> gpuMemory(const QString& label) override;
    void dispose() override;

private:
    std::unique_ptr<GpuMemoryReader> m_reader;
    std::optional<QString> m_label;  // the reader was opened (or failed to open) for it
};

class PerfMonitor : public Notifier<PerfState> {
    Q_OBJECT
public:
    explicit PerfMonitor(AppScope& scope);
    ~PerfMonitor() override;

    void sample();
    void recordReply(const QString& model, const ReplyTiming& timing);
    void recordImage(const ImageTiming& timing);

    // Completes once speeds.json holds the speeds recorded so far (or their save has failed).
    QCoro::Task<> savedForTesting();
    int writesForTesting() const { return m_writes; }

private:
    QCoro::Task<> open();
    QCoro::Task<> saveLoop();
    void onHostChanged();
    void publish(const PerfState::Changes& changes) { setState(state().copyWith(changes)); }

    AppScope& m_scope;
    std::shared_ptr<ServingHost> m_host;
    std::shared_ptr<GenerationGate> m_gate;
    std::shared_ptr<ReplyTimingBus> m_bus;
    std::shared_ptr<ResourceSampler> m_sampler;
    quint64 m_busRegistration = 0;
    EngineStatus m_lastStatus = EngineStatus::stopped;
    std::shared_ptr<HostStore> m_store;  // none until opened, or when opening failed
    SharedCompleter<void> m_opened;
    bool m_saving = false;          // the save loop runs
    bool m_saveWanted = false;      // a reply came after the loop took its map
    SharedCompleter<void> m_saved;  // the running loop's end
    int m_writes = 0;
    LivenessGuard m_guard;
};

inline const Provider<ResourceSampler> resourceSamplerProvider{
    "resourceSampler", [](AppScope&) {
        return std::shared_ptr<ResourceSampler>(new SystemResourceSampler, [](ResourceSampler* sampler) {
            sampler->dispose();
            delete sampler;
        });
    }};

// The sampling interval; none turns sampling off.
inline const Provider<std::optional<std::chrono::milliseconds>> perfIntervalProvider{
    "perfInterval",
    [](AppScope&) { return std::make_shared<std::optional<std::chrono::milliseconds>>(std::chrono::seconds(2)); }};

inline const Provider<PerfMonitor> perfMonitorProvider{
    "perfMonitor", [](AppScope& scope) { return std::make_shared<PerfMonitor>(scope); }};

}  // namespace vorblen
