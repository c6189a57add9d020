// One run of a slow request that every caller asking meanwhile awaits: the first join() starts
// it, later ones wait for the same outcome, value or error. Nothing is cached: once the run has
// settled, the next join() starts a new one. drop() lets the current run finish for the callers
// already waiting and makes the next join() start afresh.
//
// The run is detached: it must guard its own object. Main thread only.
#pragma once

#include <QCoroTask>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/async/completer.h"
#include "app/core/async/detach.h"

namespace vorblen {

template <typename T>
class SharedRequest {
public:
    bool running() const { return m_current && !m_current->settled; }

    // Awaits the running request, or starts `start` when none runs.
    QCoro::Task<T> join(std::function<QCoro::Task<T>()> start) {
        Completer<T> mine;
        auto outcome = mine.future();
        if (!running()) {
            m_current = std::make_shared<Batch>();
            m_current->waiters.push_back(mine);
            detach(settle(start(), m_current), QStringLiteral("shared request"));
        } else {
            m_current->waiters.push_back(mine);
        }
        co_return co_await std::move(outcome);
    }

    void drop() { m_current.reset(); }

private:
    struct Batch {
        std::vector<Completer<T>> waiters;
        bool settled = false;
    };

    static QCoro::Task<> settle(QCoro::Task<T> task, std::shared_ptr<Batch> batch) {
        std::exception_ptr error;
        std::optional<T> value;
        try {
            value.emplace(co_await std::move(task));
        } catch (...) {
            error = std::current_exception();
        }
        batch->settled = true;
        auto waiters = std::exchange(batch->waiters, {});
        for (auto& waiter : waiters) {
            if (error) {
                waiter.completeError(error);
            } else {
                waiter.complete(*value);
            }
        }
    }

    std::shared_ptr<Batch> m_current;
};

}  // namespace vorblen
