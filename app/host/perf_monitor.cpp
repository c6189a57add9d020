/*
 * Collects how fast the host replies and how full its memory is into one published state. Reply
 * timings arrive over the bus, engine starts and stops over the host's change signal, and memory
 * figures whenever sample() is called. Speeds per model outlive a run: open() loads them,
 * recordReply() updates them and saveLoop() writes them back, waiting for the load to finish
 * first. A remembered speed is also passed to the generation gate when its model starts.
 */
#include "app/host/perf_monitor.h"

#include <QPointer>
#include <exception>

#include "app/core/async/detach.h"
#include "app/core/config_cipher.h"
#include "app/core/errors.h"
#include "app/core/hardware_profile.h"
#include "app/engine/gpu_memory_reader.h"
#include "app/host/generation_gate.h"
#include "app/host/host_controller.h"
#include "app/host/host_store.h"
#include "app/host/images/image_controller.h"
#include "app/host/lan/online_devices.h"
#include "app/host/reply_timing_bus.h"
#include "app/host/serving_host.h"

namespace vorblen {

// Weight of the old value in the running average: a model known at 10 that now replies at 20 moves
// to 10 * 0.8 + 20 * 0.2 = 12, so one odd reply shifts it little.
constexpr double kOldSpeedWeight = 0.8;

std::optional<double> PerfState::lastSpeed() const {
    if (recent.empty()) return std::nullopt;
    return recent.back();
}

// The resource with the larger share in use; on equal shares video memory wins, and a missing
// figure leaves the other one.
std::optional<std::pair<ResourceKind, ResourceUse>> PerfState::tightest() const {
    if (vram && (!ram || vram->share() >= ram->share())) return std::pair{ResourceKind::vram, *vram};
    if (ram) return std::pair{ResourceKind::ram, *ram};
    return std::nullopt;
}

PerfState PerfState::copyWith(const Changes& changes) const {
    PerfState next = *this;
    if (changes.recent) next.recent = *changes.recent;
    if (changes.replies) next.replies = *changes.replies;
    // This field may itself be empty, so leaving it unchanged has to be told apart from clearing
    // it; applyTo decides that, where a plain test for a value could not.
    next.since = changes.since.applyTo(since);
    next.vram = changes.vram.applyTo(vram);
    next.ram = changes.ram.applyTo(ram);
    if (changes.online) next.online = *changes.online;
    if (changes.modelSpeeds) next.modelSpeeds = *changes.modelSpeeds;
    next.lastImage = changes.lastImage.applyTo(lastImage);
    return next;
}

SystemResourceSampler::SystemResourceSampler() = default;

SystemResourceSampler::~SystemResourceSampler() {
    dispose();
}

std::optional<ResourceUse> SystemResourceSampler::memory() {
    const int64_t total = HardwareProfile::current().totalMemory;
    const int64_t available = HardwareProfile::availableMemoryNow();
    // A figure of zero or less counts as unreadable. Otherwise the use is the difference: 16 GB in
    // total with 6 GB available gives 10 of 16.
    if (total <= 0 || available <= 0) return std::nullopt;
    return ResourceUse{total - available, total};
}

// Keeps one reader open for the device last asked for, so repeated samples do not reopen it;
// another label closes it and opens a new one.
std::optional<ResourceUse> SystemResourceSampler::gpuMemory(const QString& label) {
    if (m_label != label) {
        // A device that gave no reader is not tried again until another one is watched.
        if (m_reader) m_reader->close();
        m_reader = GpuMemoryReader::open(label);
        m_label = label;
    }
    if (!m_reader) return std::nullopt;
    const std::optional<quint64> used = m_reader->read();
    if (!used) return std::nullopt;
    return ResourceUse{static_cast<int64_t>(*used), static_cast<int64_t>(m_reader->dedicatedBytes())};
}

void SystemResourceSampler::dispose() {
    if (m_reader) m_reader->close();
    m_reader.reset();
}

PerfMonitor::PerfMonitor(AppScope& scope)
    : Notifier(PerfState{}),
      m_scope(scope),
      m_host(scope.shared(servingHostProvider)),
      m_gate(scope.shared(generationGateProvider)),
      m_bus(scope.shared(replyTimingBusProvider)),
      m_sampler(scope.shared(resourceSamplerProvider)) {
    // The listener captures this monitor, so the registration is kept for the destructor to remove
    // it.
    m_busRegistration =
        m_bus->setListener([this](const QString& model, const ReplyTiming& timing) { recordReply(model, timing); });
    connect(&m_host->stateNotifier(), &NotifierBase::changed, this, &PerfMonitor::onHostChanged);
    // Taken over at once, so that an engine already running is not mistaken for a fresh start at
    // the next change, which would clear the figures.
    m_lastStatus = m_host->hostState().status;
    if (m_lastStatus == EngineStatus::running) publish({.since = QDateTime::currentDateTimeUtc()});
    detach(open(), QStringLiteral("performance monitor: speeds"));
}

PerfMonitor::~PerfMonitor() {
    m_bus->clearListener(m_busRegistration);
}

void PerfMonitor::onHostChanged() {
    const HostState& host = m_host->hostState();
    // The signal also fires for changes other than the status. Keeping the former status lets only
    // the steps into and out of running act.
    const EngineStatus was = std::exchange(m_lastStatus, host.status);
    if (host.status == EngineStatus::running && was != EngineStatus::running) {
        publish({.recent = std::vector<double>{}, .replies = 0, .since = QDateTime::currentDateTimeUtc()});
        if (host.runningModelId) {
            const auto speed = state().modelSpeeds.find(*host.runningModelId);
            if (speed != state().modelSpeeds.end()) m_gate->rememberSpeed(*host.runningModelId, speed->second);
        }
    } else if (host.status != EngineStatus::running && was == EngineStatus::running) {
        // The recent speeds and the reply count stay visible after a stop; the next start resets
        // them.
        publish({.since = std::nullopt, .vram = std::nullopt});
    }
}

QCoro::Task<> PerfMonitor::open() {
    const LivenessToken alive = m_guard.token();
    // A copy sharing the same completion: the monitor may be gone after the wait, and waiters must
    // still be released.
    SharedCompleter<void> opened = m_opened;
    try {
        auto store =
            std::make_shared<HostStore>(m_scope.read(hostDirectoryProvider), m_scope.shared(configCipherProvider));
        auto loading = store->loadSpeeds();
        std::map<QString, double> loaded = co_await std::move(loading);
        if (alive) {
            // Set only after a successful load. Saving after a failed one would hand the store a
            // map lacking the speeds that could not be read.
            m_store = store;
            if (!loaded.empty()) {
                // Speeds recorded while the file was read are newer.
                for (const auto& [name, speed] : state().modelSpeeds) loaded[name] = speed;
                publish({.modelSpeeds = std::move(loaded)});
            }
        }
    } catch (const std::exception& error) {
        qWarning("speeds not loaded; they are not saved in this run: %s", qUtf8Printable(errorText(error)));
    }
    opened.complete();
}

void PerfMonitor::sample() {
    const HostState& host = m_host->hostState();
    std::optional<QString> device;
    // The text engine's device comes first; the image server's is watched only while no text
    // engine runs. Without a device the video memory figure is published empty.
    if (host.status == EngineStatus::running) {
        device = host.deviceLabel;
    } else if (m_scope.isBuilt(imageControllerProvider)) {
        const ImageState& images = m_scope.read(imageControllerProvider).state();
        if (images.status == ImageServiceStatus::running && images.device && !images.device->isEmpty()) {
            device = images.device;
        }
    }
    QMap<QString, int> online;
    // Asking whether it is built keeps a mere sample from creating the device list.
    if (m_scope.isBuilt(onlineDevicesProvider)) online = m_scope.read(onlineDevicesProvider).state();

    // Each catch empties its figure again: GCC 12 would otherwise read garbage there (the note in
    // completer.h, "a throwing call's result").
    std::optional<ResourceUse> ram;
    try {
        ram = m_sampler->memory();
    } catch (const std::exception&) {
        ram.reset();
    }
    std::optional<ResourceUse> vram;
    if (device) {
        try {
            vram = m_sampler->gpuMemory(*device);
        } catch (const std::exception&) {
            vram.reset();
        }
    }
    publish({.vram = vram, .ram = ram, .online = std::move(online)});
}

void PerfMonitor::recordReply(const QString& model, const ReplyTiming& timing) {
    const double speed = timing.predictedPerSecond;
    std::vector<double> recent = state().recent;
    recent.push_back(speed);
    if (recent.size() > static_cast<size_t>(kRecentSpeeds)) {
        // Drops the oldest entries at the front, so the newest speed stays last, where lastSpeed()
        // reads it.
        recent.erase(recent.begin(), recent.end() - kRecentSpeeds);
    }
    // Speeds are kept by library id, which rows and the gate look up. A reply of an external
    // model carries the endpoint's own name for it: that is the served model's.
    QString key = model;
    const HostState& host = m_host->hostState();
    if (!host.model(model) && host.runningModelId) key = *host.runningModelId;
    std::map<QString, double> speeds = state().modelSpeeds;
    const auto old = speeds.find(key);
    // The first reply of a model sets its speed outright, as there is nothing to average with yet.
    speeds[key] = old == speeds.end() ? speed : old->second * kOldSpeedWeight + speed * (1 - kOldSpeedWeight);
    publish({.recent = std::move(recent), .replies = state().replies + 1, .modelSpeeds = std::move(speeds)});

    // Set even while a write is running: the loop then goes round once more instead of a second
    // one starting.
    m_saveWanted = true;
    if (!m_saving) {
        m_saving = true;
        // The former completion is used up, so each run gets a new one, and it must exist before
        // saveLoop() copies it on entry.
        m_saved = SharedCompleter<void>();
        detach(saveLoop(), QStringLiteral("performance monitor: speeds save"));
    }
}

void PerfMonitor::recordImage(const ImageTiming& timing) {
    publish({.lastImage = timing});
}

// One write at a time, each of the newest map; replies recorded while one is written are all
// covered by the next, so a burst makes two writes, not one per reply.
QCoro::Task<> PerfMonitor::saveLoop() {
    const LivenessToken alive = m_guard.token();
    SharedCompleter<void> done = m_saved;
    // Replies recorded in the same turn of the loop share the first write, also when the store
    // writes without waiting.
    co_await detail::NextTurn{};
    auto opening = m_opened.future();
    co_await std::move(opening);
    // The liveness test stands first because the other two read members. Without a store, after a
    // failed load, nothing is written.
    while (alive && m_saveWanted && m_store) {
        // Cleared before the write, so a reply recorded during it sets the flag again and gets a
        // further write. A failed write is not repeated by itself; the next reply's write carries
        // the whole map.
        m_saveWanted = false;
        const std::shared_ptr<HostStore> store = m_store;
        auto saving = store->saveSpeeds(state().modelSpeeds);
        try {
            co_await std::move(saving);
        } catch (const std::exception& error) {
            qWarning("speeds not saved: %s", qUtf8Printable(errorText(error)));
        }
        if (alive) ++m_writes;
    }
    if (alive) {
        m_saving = false;
        m_saveWanted = false;
    }
    // Completed even when the monitor is gone or nothing was written, so that no waiter hangs.
    done.complete();
}

// Waits for the whole loop, including writes added while it runs; with no save under way it
// returns at once.
QCoro::Task<> PerfMonitor::savedForTesting() {
    if (!m_saving) co_return;
    auto saving = m_saved.future();
    co_await std::move(saving);
}

}  // namespace vorblen
