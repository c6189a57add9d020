// withTimeout: a task's result, or TimeoutError(message) when it takes longer than the limit.
// The task itself cannot be stopped: after a timeout it runs on, its value is dropped and its
// error goes to the unhandled-error sink under the timeout's message. A task that finishes in
// time stops the timer at once, so nothing fires later. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

#include "app/core/async/completer.h"
#include "app/core/async/detach.h"
#include "app/core/async/timer_seam.h"
#include "app/core/errors.h"

class QTimer;

namespace vorblen {

namespace detail {

// A single-shot timer that counts itself while armed (tests check that none is left behind).
class TimeoutTimer {
public:
    TimeoutTimer(std::chrono::milliseconds limit, std::function<void()> onTimeout);
    ~TimeoutTimer();
    TimeoutTimer(const TimeoutTimer&) = delete;
    TimeoutTimer& operator=(const TimeoutTimer&) = delete;

private:
    void disarm();

    std::unique_ptr<QTimer> m_timer;
    std::function<void()> m_onTimeout;
    bool m_armed = false;
};

template <typename T>
QCoro::Task<> settleInto(QCoro::Task<T> task, Completer<T> completer, QString context) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            completer.complete();
        } else {
            completer.complete(co_await std::move(task));
        }
    } catch (...) {
        // Lost the race: nobody waits for this error any more.
        if (!completer.completeError(std::current_exception())) {
            reportUnhandledError(context, std::current_exception());
        }
    }
}

}  // namespace detail

// Timeout timers armed and neither fired nor stopped, in this process.
int armedTimeoutsForTesting();

template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit, QString message) {
    Completer<T> race;
    detail::TimeoutTimer timer(limit, [race, message]() mutable { race.completeError(TimeoutError(message)); });
    detail::settleInto(std::move(task), race, message);
    // Taken after the task started, so a task already done is answered without a turn of the loop.
    auto outcome = race.future();
    // The timer dies with this frame, right when the race is decided.
    co_return co_await std::move(outcome);
}

// The same on a timer of the seam, for callers whose waits tests drive by hand.
template <typename T>
QCoro::Task<T> withTimeout(QCoro::Task<T> task, std::chrono::milliseconds limit, QString message, TimerFactory timers) {
    Completer<T> race;
    auto timer = timers([race, message]() mutable { race.completeError(TimeoutError(message)); });
    timer->start(limit, false);
    detail::settleInto(std::move(task), race, message);
    auto outcome = race.future();
    // The timer dies with this frame, right when the race is decided.
    co_return co_await std::move(outcome);
}

}  // namespace vorblen
