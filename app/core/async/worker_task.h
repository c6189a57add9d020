// Runs blocking file work on Qt's global thread pool and awaits it on the caller's event loop.
// The function receives only what it captured (copies); its value or its exception comes back to
// the awaiting coroutine on the caller's thread. Callers return the task as it is: GCC 12 frees a
// capturing lambda written inside a co_await statement twice (see completer.h).
#pragma once

#include <QCoroFuture>
#include <QCoroTask>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <QtConcurrent/QtConcurrentRun>

namespace vorblen {

template <typename Fn>
QCoro::Task<std::invoke_result_t<Fn&>> onWorker(Fn fn) {
    using T = std::invoke_result_t<Fn&>;
    // QFuture only carries QException subclasses; everything else travels in the outcome.
    struct Outcome {
        std::optional<T> value;
        std::exception_ptr error;
    };
    QFuture<Outcome> future = QtConcurrent::run([work = std::move(fn)]() mutable {
        Outcome outcome;
        try {
            outcome.value.emplace(work());
        } catch (...) {
            outcome.error = std::current_exception();
        }
        return outcome;
    });
    Outcome outcome = co_await future;
    if (outcome.error) std::rethrow_exception(outcome.error);
    co_return std::move(*outcome.value);
}

}  // namespace vorblen
