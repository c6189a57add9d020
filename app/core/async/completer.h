// A value or an error that arrives later, from a callback, a signal or another task. The first
// completion wins; later ones are ignored and answer false. future() is the one awaiter's side:
// it may be taken once. Completing never resumes the awaiter inside complete(): it resumes on a
// later turn of the main loop. When the last copy of a completer goes away uncompleted, its
// awaiter fails with StateError instead of waiting forever. Copies share one completion, so a
// completer can sit in several callbacks. Main thread only.
//
// GCC 12 and co_await, for every coroutine of the house (the app's and native/'s alike). In a
// statement that contains a co_await, GCC 12 mishandles three kinds of temporary of a type with
// a destructor, wherever they stand in the statement: an aggregate built in place (`Agg{...}`,
// `{.a = ...}`, `Agg(...)`, also braces around a co_await), a lambda that captures by copy (also
// as a std::function), and a class temporary under `?:`, `||` or `&&`. It copies the first two
// bit for bit and destroys them twice (a double free, or a silently dropped reference count), and
// it evaluates the third although its side is not selected. It also awaits a copy of a named
// awaiter and moves one given as std::move(a). So: in such a statement a temporary comes only from
// a plain function or constructor call or from std::move(name); anything else goes on a line of
// its own before it, and an awaiter keeps its state behind a pointer. The house form is
//     auto loading = store->load(path);
//     const auto value = co_await std::move(loading);
// co_await inside conditions, `||`, `&&` and `?:` and `co_return co_await` are fine. A
// std::initializer_list in such a statement, and a temporary before a co_await that runs only
// under a condition, stop the build (an error, an internal compiler error).
//
// A throwing call's result, in plain functions too (optimised builds only; the sanitizers hide
// it): `std::optional<Big> x; try { x = f(); } catch (...) {}` and x read after the catch. When
// the result is trivially copyable and too large for registers, f writes it straight into x, and
// GCC 12's dead-store elimination takes that call for a write on every path: it drops x's first
// value although the throw leaves x untouched, so the catch's way on reads whatever the stack or
// the registers held. A catch that goes on sets the value again (`x.reset();`). A coroutine's
// locals live in its frame, which the call may read, so there the first value stays.
#pragma once

#include <QCoroTask>
#include <QString>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "app/core/async/main_loop.h"
#include "app/core/errors.h"

namespace vorblen {

namespace detail {

struct NoValue {};

// The outcome both completer kinds keep: a value or an error, set once. Derived::settle() wakes
// the awaiters its own way.
template <typename Derived, typename T>
class CompletionState : public std::enable_shared_from_this<Derived> {
public:
    using Value = std::conditional_t<std::is_void_v<T>, NoValue, T>;

    bool isCompleted() const { return m_completed; }

    bool setValue(Value value) {
        if (m_completed) return false;
        m_value.emplace(std::move(value));
        m_completed = true;
        static_cast<Derived*>(this)->settle();
        return true;
    }

    bool setError(std::exception_ptr error) {
        if (m_completed) return false;
        m_error = std::move(error);
        m_completed = true;
        static_cast<Derived*>(this)->settle();
        return true;
    }

protected:
    std::optional<Value> m_value;
    std::exception_ptr m_error;

private:
    bool m_completed = false;
};

template <typename T>
class CompleterState : public CompletionState<CompleterState<T>, T> {
public:
    void claim() {
        if (m_claimed) {
            throw StateError(QStringLiteral("Future already awaited"));
        }
        m_claimed = true;
    }

    void setWaiter(std::coroutine_handle<> waiter) { m_waiter = waiter; }

    T take() {
        if (this->m_error) {
            std::rethrow_exception(this->m_error);
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*this->m_value);
        }
    }

private:
    friend class CompletionState<CompleterState<T>, T>;

    void settle() {
        if (!m_waiter) return;
        postToMainLoop([self = this->shared_from_this()] {
            if (auto waiter = std::exchange(self->m_waiter, {})) {
                waiter.resume();
            }
        });
    }

    bool m_claimed = false;
    std::coroutine_handle<> m_waiter;
};

// Holds a plain pointer: the awaiting frame keeps the state alive (GCC 12 copies awaiters, see
// the note at the top).
template <typename T>
struct CompletionAwaiter {
    CompleterState<T>* state;
    bool await_ready() const noexcept { return state->isCompleted(); }
    void await_suspend(std::coroutine_handle<> waiter) noexcept { state->setWaiter(waiter); }
    T await_resume() { return state->take(); }
};

template <typename T>
QCoro::Task<T> awaitCompletion(std::shared_ptr<CompleterState<T>> state) {
    state->claim();
    if constexpr (std::is_void_v<T>) {
        co_await CompletionAwaiter<T>{state.get()};
    } else {
        co_return co_await CompletionAwaiter<T>{state.get()};
    }
}

// The completing half both completer kinds share. Copies, and moves too, share the completion:
// a moved-from completer stays usable. When the last copy goes away uncompleted, the awaiters
// fail with StateError.
template <typename State, typename T>
class CompletionSide {
public:
    CompletionSide(const CompletionSide&) = default;
    CompletionSide& operator=(const CompletionSide&) = default;

    // Answers false, and changes nothing, when already completed.
    template <typename U = T>
    requires(!std::is_void_v<U>) bool complete(U value) { return m_owner->state->setValue(std::move(value)); }
    template <typename U = T>
    requires std::is_void_v<U>
    bool complete() { return m_owner->state->setValue({}); }
    bool completeError(std::exception_ptr error) { return m_owner->state->setError(std::move(error)); }
    template <typename E>
    requires std::is_base_of_v<std::exception, E>
    bool completeError(E error) { return completeError(std::make_exception_ptr(std::move(error))); }

    bool isCompleted() const { return m_owner->state->isCompleted(); }

protected:
    CompletionSide() : m_owner(std::make_shared<Owner>()) {}
    ~CompletionSide() = default;

    const std::shared_ptr<State>& state() const { return m_owner->state; }

private:
    struct Owner {
        std::shared_ptr<State> state = std::make_shared<State>();
        Owner() = default;
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        ~Owner() {
            state->setError(std::make_exception_ptr(StateError(QStringLiteral("Completer dropped before completing"))));
        }
    };

    std::shared_ptr<Owner> m_owner;
};

}  // namespace detail

template <typename T>
class Completer : public detail::CompletionSide<detail::CompleterState<T>, T> {
public:
    Completer() = default;
    Completer(const Completer&) = default;
    Completer& operator=(const Completer&) = default;

    // The completion, once: a second call gives a task that fails with StateError. The task holds
    // the shared state, so it may outlive every completer.
    QCoro::Task<T> future() const { return detail::awaitCompletion(this->state()); }
};

}  // namespace vorblen
