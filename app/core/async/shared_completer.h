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
class SharedCompleterState : public std::enable_shared_from_this<SharedCompleterState<T>> {
public:
    using Value = std::conditional_t<std::is_void_v<T>, NoValue, T>;

    bool isCompleted() const { return m_completed; }

    bool setValue(Value value) {
        if (m_completed) return false;
        m_value.emplace(std::move(value));
        settle();
        return true;
    }

    bool setError(std::exception_ptr error) {
        if (m_completed) return false;
        m_error = std::move(error);
        settle();
        return true;
    }

    void addWaiter(std::coroutine_handle<> waiter) { m_waiters.push_back(waiter); }

    // A copy: every awaiter owns what it gets.
    T get() const {
        if (m_error) std::rethrow_exception(m_error);
        if constexpr (!std::is_void_v<T>) {
            return *m_value;
        }
    }

private:
    void settle() {
        m_completed = true;
        if (m_waiters.empty()) return;
        postToMainLoop([self = this->shared_from_this()] {
            // Resuming one awaiter may add others (they find the result ready and do not wait).
            auto waiters = std::exchange(self->m_waiters, {});
            for (auto waiter : waiters) waiter.resume();
        });
    }

    std::optional<Value> m_value;
    std::exception_ptr m_error;
    bool m_completed = false;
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
class SharedCompleter {
public:
    SharedCompleter() : m_owner(std::make_shared<Owner>()) {}
    SharedCompleter(const SharedCompleter&) = default;
    SharedCompleter& operator=(const SharedCompleter&) = default;

    template <typename U = T>
        requires(!std::is_void_v<U>)
    bool complete(U value) {
        return m_owner->state->setValue(std::move(value));
    }
    template <typename U = T>
        requires std::is_void_v<U>
    bool complete() {
        return m_owner->state->setValue({});
    }
    bool completeError(std::exception_ptr error) { return m_owner->state->setError(std::move(error)); }
    template <typename E>
        requires std::is_base_of_v<std::exception, E>
    bool completeError(E error) {
        return completeError(std::make_exception_ptr(std::move(error)));
    }

    bool isCompleted() const { return m_owner->state->isCompleted(); }

    // One more awaiter; any number may wait. The task holds the shared state, so it may outlive
    // every completer.
    QCoro::Task<T> future() const { return detail::awaitSharedCompletion(m_owner->state); }

private:
    struct Owner {
        std::shared_ptr<detail::SharedCompleterState<T>> state =
            std::make_shared<detail::SharedCompleterState<T>>();
        Owner() = default;
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        ~Owner() {
            state->setError(
                std::make_exception_ptr(StateError(QStringLiteral("Completer dropped before completing"))));
        }
    };

    std::shared_ptr<Owner> m_owner;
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
