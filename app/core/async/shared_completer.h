// A value or an error that arrives later and that any number of awaiters share: every future()
// receives its own copy of the value, or the same error. The first completion wins; later ones
// are ignored and answer false. Awaiters resume on a later turn of the main loop, in the order
// they began to wait, never inside complete(). When the last copy of a completer goes away
// uncompleted, every awaiter, present and later, fails with StateError. Copies share one
// completion. Main thread only.
//
// share() runs a task at once and hands out its result this way: how joined callers of one
// running job all get the identical outcome.
#pragma once

#include <QCoroTask>
#include <QString>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/core/async/completer.h"
#include "app/core/async/main_loop.h"
#include "app/core/errors.h"

namespace vorblen {

namespace detail {

template <typename T>
class SharedCompleterState : public CompletionState<SharedCompleterState<T>, T> {
public:
    void addWaiter(std::coroutine_handle<> waiter) { m_waiters.push_back(waiter); }

    // A copy: every awaiter owns what it gets.
    T get() const {
        if (this->m_error) std::rethrow_exception(this->m_error);
        if constexpr (!std::is_void_v<T>) {
            return *this->m_value;
        }
    }

private:
    friend class CompletionState<SharedCompleterState<T>, T>;

    void settle() {
        if (m_waiters.empty()) return;
        postToMainLoop([self = this->shared_from_this()] {
            // Resuming one awaiter may add others (they find the result ready and do not wait).
            auto waiters = std::exchange(self->m_waiters, {});
            for (auto waiter : waiters) waiter.resume();
        });
    }

    std::vector<std::coroutine_handle<>> m_waiters;
};

// A plain pointer, for the reason CompletionAwaiter gives.
template <typename T>
struct SharedCompletionAwaiter {
    SharedCompleterState<T>* state;
    bool await_ready() const noexcept { return state->isCompleted(); }
    void await_suspend(std::coroutine_handle<> waiter) { state->addWaiter(waiter); }
    T await_resume() { return state->get(); }
};

template <typename T>
QCoro::Task<T> awaitSharedCompletion(std::shared_ptr<SharedCompleterState<T>> state) {
    if constexpr (std::is_void_v<T>) {
        co_await SharedCompletionAwaiter<T>{state.get()};
    } else {
        co_return co_await SharedCompletionAwaiter<T>{state.get()};
    }
}

}  // namespace detail

template <typename T>
class SharedCompleter : public detail::CompletionSide<detail::SharedCompleterState<T>, T> {
public:
    SharedCompleter() = default;
    SharedCompleter(const SharedCompleter&) = default;
    SharedCompleter& operator=(const SharedCompleter&) = default;

    // One more awaiter; any number may wait. The task holds the shared state, so it may outlive
    // every completer.
    QCoro::Task<T> future() const { return detail::awaitSharedCompletion(this->state()); }
};

namespace detail {

template <typename T>
QCoro::Task<> settleShared(QCoro::Task<T> task, SharedCompleter<T> completer) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            completer.complete();
        } else {
            completer.complete(co_await std::move(task));
        }
    } catch (...) {
        completer.completeError(std::current_exception());
    }
}

}  // namespace detail

// The task's outcome for any number of awaiters. The task runs on by itself; its error reaches
// whoever awaits, and nobody else.
template <typename T>
SharedCompleter<T> share(QCoro::Task<T> task) {
    SharedCompleter<T> completer;
    // Settles the completer and ends; QCoro keeps the frame until then.
    detail::settleShared(std::move(task), completer);
    return completer;
}

}  // namespace vorblen
