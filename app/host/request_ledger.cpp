/*
 * Runs jobs under a key of device and request id, so that callers with the same key await one
 * shared result. run joins a stored entry or inserts a new one, settle awaits the job and
 * completes the entry's result, and finished stamps a success and arms its removal timer. Expired
 * or surplus entries go out through prune. The map and the settling coroutine share the entry, so
 * taking it out of the map does not cut off callers already waiting.
 */
#include "app/host/request_ledger.h"

#include <QTimer>
#include <algorithm>
#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorblen {

namespace {

bool isRequestId(const std::string& text) {
    if (text.size() < 16 || text.size() > 64) return false;
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A job that throws before it returns its task fails like one that fails later.
QCoro::Task<HostAnswer> started(RequestLedger::Job job) {
    auto task = job();
    co_return co_await std::move(task);
}

}  // namespace

RequestLedger::RequestLedger(std::chrono::milliseconds retention, int perDeviceLimit, Clock clock)
    : m_retention(retention), m_perDeviceLimit(perDeviceLimit), m_clock(std::move(clock)) {
    if (!m_clock) m_clock = [] { return std::chrono::steady_clock::now(); };
}

RequestLedger::~RequestLedger() {
    // Deletes the removal timers, whose callbacks use this object; a settling coroutine may still
    // hold an entry past this point.
    clear();
}

std::optional<QString> RequestLedger::idOf(const QString& body) {
    const auto json = nlohmann::ordered_json::parse(body.toStdString(), nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto id = json.find("vorblen_rid");
    if (id == json.end() || !id->is_string() || !isRequestId(id->get_ref<const std::string&>())) return std::nullopt;
    return QString::fromStdString(id->get<std::string>());
}

QCoro::Task<HostAnswer> RequestLedger::run(QString device, std::optional<QString> requestId, Job job) {
    if (!requestId) {
        auto task = started(std::move(job));
        co_return co_await std::move(task);
    }
    // Pruning before the lookup keeps a repeat from joining an entry whose time is up but whose
    // timer has not fired yet.
    prune();
    const QString key = device + u'/' + *requestId;
    if (const auto found = m_entries.find(key); found != m_entries.end()) {
        auto joined = found->second->result.future();
        co_return co_await std::move(joined);
    }
    auto entry = std::make_shared<Entry>();
    entry->device = device;
    // The entry is in the map and its future is taken before the job starts, because a job may
    // finish without suspending and settle then looks for the entry at once.
    m_entries.emplace(key, entry);
    auto outcome = entry->result.future();
    settle(started(std::move(job)), entry, key);
    co_return co_await std::move(outcome);
}

QCoro::Task<> RequestLedger::settle(QCoro::Task<HostAnswer> job, std::shared_ptr<Entry> entry, QString key) {
    const LivenessToken alive = m_guard.token();
    std::optional<HostAnswer> answer;
    std::exception_ptr error;
    try {
        answer = co_await std::move(job);
    } catch (...) {
        error = std::current_exception();
    }
    if (alive) {
        const auto at = m_entries.find(key);
        // Forgotten or cleared while it ran: nothing to record.
        if (at != m_entries.end() && at->second == entry) {
            if (answer) {
                finished(key, entry);
            } else {
                remove(at);
            }
        }
    }
    // Uses the entry and not this object, so callers are answered even when the ledger has gone.
    if (answer) {
        entry->result.complete(*answer);
    } else {
        entry->result.completeError(error);
    }
}

void RequestLedger::finished(const QString& key, const std::shared_ptr<Entry>& entry) {
    entry->finishedAt = m_clock();
    entry->finishOrder = ++m_finishCount;
    entry->removal = std::make_unique<QTimer>();
    entry->removal->setSingleShot(true);
    entry->removal->setInterval(m_retention);
    // The entry owns the timer, so a shared pointer held by the timer's callback would keep both
    // alive in a cycle.
    std::weak_ptr<Entry> weak = entry;
    QObject::connect(entry->removal.get(), &QTimer::timeout, entry->removal.get(), [this, key, weak] {
        const auto at = m_entries.find(key);
        if (at != m_entries.end() && at->second == weak.lock()) remove(at, Removal::ByOwnTimer);
    });
    entry->removal->start();
    prune();
}

void RequestLedger::remove(std::map<QString, std::shared_ptr<Entry>>::iterator at, Removal how) {
    if (auto& timer = at->second->removal) {
        if (how == Removal::ByOwnTimer) {
            timer.release()->deleteLater();  // its signal is being delivered right now
        } else {
            timer.reset();
        }
    }
    m_entries.erase(at);
}

// Collects keys first and removes afterwards, since erasing inside the loop over the map would
// invalidate its iterator. An entry aged exactly the retention time counts as expired; with a
// limit of 8, a ninth finished entry gives a surplus of 1 and the oldest goes.
void RequestLedger::prune() {
    const auto now = m_clock();
    std::map<QString, std::vector<std::pair<QString, const Entry*>>> finishedByDevice;
    std::vector<QString> expired;
    for (const auto& [key, entry] : m_entries) {
        if (!entry->finishedAt) continue;
        if (now - *entry->finishedAt >= m_retention) {
            expired.push_back(key);
        } else {
            finishedByDevice[entry->device].push_back({key, entry.get()});
        }
    }
    for (auto& [device, entries] : finishedByDevice) {
        if (static_cast<int>(entries.size()) <= m_perDeviceLimit) continue;
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
            return std::pair(*a.second->finishedAt, a.second->finishOrder) <
                   std::pair(*b.second->finishedAt, b.second->finishOrder);
        });
        const size_t surplus = entries.size() - static_cast<size_t>(m_perDeviceLimit);
        for (size_t i = 0; i < surplus; ++i) expired.push_back(entries[i].first);
    }
    for (const QString& key : expired) {
        if (const auto at = m_entries.find(key); at != m_entries.end()) remove(at);
    }
}

void RequestLedger::forget(const QString& device) {
    for (auto at = m_entries.begin(); at != m_entries.end();) {
        // Erasing from a map invalidates just the erased iterator, so the next one is taken
        // beforehand.
        const auto next = std::next(at);
        if (at->second->device == device) remove(at);
        at = next;
    }
}

void RequestLedger::clear() {
    while (!m_entries.empty()) remove(m_entries.begin());
}

}  // namespace vorblen
