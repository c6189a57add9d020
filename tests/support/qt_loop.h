// Runs a QCoro task on the test's Qt event loop until it finishes, under a hard deadline.
// ASSERT_* cannot sit in a coroutine body, so tests run the task here, then assert on its result.
// A task that misses its deadline ends the test process: it may still be suspended on something
// that would resume it into freed memory.
#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

namespace vorblen::test {

// A hang guard, not a speed check: CI runs the sanitized tests on two loaded cores.
inline constexpr std::chrono::milliseconds kTaskDeadline{120'000};

[[noreturn]] void taskMissedDeadline(std::chrono::milliseconds deadline);

namespace detail {

template <typename T>
struct TaskOutcome {
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr error;
    bool finished = false;
};

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, TaskOutcome<T>* outcome, QEventLoop* loop) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            outcome->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->finished = true;
    loop->quit();
}

}  // namespace detail

// Returns the task's value or rethrows its exception.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds deadline = kTaskDeadline) {
    QEventLoop loop;
    detail::TaskOutcome<T> outcome;
    auto driver = detail::drive(std::move(task), &outcome, &loop);
    if (!outcome.finished) {
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(deadline);
        loop.exec();
        if (!outcome.finished) {
            taskMissedDeadline(deadline);
        }
    }
    if (outcome.error) {
        std::rethrow_exception(outcome.error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*outcome.value);
    }
}

// Turns the event loop until the predicate holds or the deadline passes; answers the predicate.
template <typename Predicate>
bool spinUntil(Predicate predicate, std::chrono::milliseconds deadline = kTaskDeadline) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (predicate()) loop.quit();
    });
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (predicate()) return true;
    poll.start(1);
    timer.start(deadline);
    loop.exec();
    return predicate();
}

// Turns the event loop for a while: only for "nothing more arrives" checks.
void spinFor(std::chrono::milliseconds duration);

}  // namespace vorblen::test
