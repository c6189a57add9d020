// A stream of items from a producer (a reply port, an HTTP body, a signal) to one listener.
//
// The producer adds items, then ends the stream once: close() or fail(error). Items wait in
// order until the listener reads them, also those that came before anyone listened. The
// listener reads with next(): an item, std::nullopt at the end, or the stream's error, thrown
// once after the items that came before it; after the error next() gives std::nullopt.
//
// The listener may pause (nothing is delivered, the end included, until resume; items keep
// arriving into the buffer) and cancel (buffered and later items are dropped, a pending next()
// gives std::nullopt). The producer sees isOpen() and isPaused(), and learns of cancel, pause
// and resume through callbacks, called inside the listener's call and dropped once the stream has
// ended. When the last copy of the producer goes away before ending the stream, the stream fails
// with StateError (a copy held by the producer's own callbacks counts as kept); destroying the
// Stream cancels it.
//
// next() never resumes inside the producer's add(): the listener runs on a later turn of the
// main loop. A next() abandoned by withTimeout still claims the next item; a caller that times
// out a read should cancel the stream. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <coroutine>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "app/core/async/main_loop.h"
#include "app/core/errors.h"

namespace vorblen {

template <typename T>
class StreamProducer;

namespace detail {

template <typename T>
class StreamState : public std::enable_shared_from_this<StreamState<T>> {
public:
    // Producer side.
    bool add(T item) {
        if (!isOpen()) return false;
        m_items.push_back(std::move(item));
        wake();
        return true;
    }

    bool fail(std::exception_ptr error) {
        if (!isOpen()) return false;
        m_error = std::move(error);
        end();
        return true;
    }

    bool close() {
        if (!isOpen()) return false;
        end();
        return true;
    }

    bool isOpen() const { return !m_ended && !m_cancelled; }
    bool isPaused() const { return m_paused; }

    void setOnCancel(std::function<void()> callback) { m_onCancel = isOpen() ? std::move(callback) : nullptr; }
    void setOnPause(std::function<void()> callback) { m_onPause = isOpen() ? std::move(callback) : nullptr; }
    void setOnResume(std::function<void()> callback) { m_onResume = isOpen() ? std::move(callback) : nullptr; }

    void claimListener() {
        if (m_listenerTaken) {
            throw StateError(QStringLiteral("Stream has already been listened to"));
        }
        m_listenerTaken = true;
    }

    // Listener side.
    void pause() {
        if (m_paused || m_cancelled) return;
        m_paused = true;
        if (m_onPause) {
            auto callback = m_onPause;
            callback();
        }
    }

    void resume() {
        if (!m_paused || m_cancelled) return;
        m_paused = false;
        if (m_onResume) {
            auto callback = m_onResume;
            callback();
        }
        wake();
    }

    void cancel() {
        if (m_cancelled) return;
        const bool wasOpen = isOpen();
        m_cancelled = true;
        m_items.clear();
        m_error = nullptr;
        auto onCancel = std::exchange(m_onCancel, nullptr);
        releaseCallbacks();
        wake();
        if (wasOpen && onCancel) {
            onCancel();
        }
    }

    bool hasReader() const { return static_cast<bool>(m_reader); }
    void setReader(std::coroutine_handle<> reader) { m_reader = reader; }

    bool deliverable() const { return m_cancelled || (!m_paused && (!m_items.empty() || m_ended)); }

    std::optional<T> take() {
        if (m_cancelled) return std::nullopt;
        if (!m_items.empty()) {
            std::optional<T> item(std::move(m_items.front()));
            m_items.pop_front();
            return item;
        }
        if (m_error) {
            std::rethrow_exception(std::exchange(m_error, nullptr));
        }
        return std::nullopt;
    }

private:
    void end() {
        m_ended = true;
        releaseCallbacks();
        wake();
    }

    // Once the stream can no longer change, nothing will be called back; dropping the callbacks
    // frees what they hold.
    void releaseCallbacks() {
        m_onCancel = nullptr;
        m_onPause = nullptr;
        m_onResume = nullptr;
    }

    void wake() {
        if (!m_reader || m_wakePosted || !deliverable()) return;
        m_wakePosted = true;
        postToMainLoop([self = this->shared_from_this()] {
            self->m_wakePosted = false;
            // Paused since the post: the reader waits on, and resume() wakes it again.
            if (!self->m_reader || !self->deliverable()) return;
            std::exchange(self->m_reader, {}).resume();
        });
    }

    std::deque<T> m_items;
    std::exception_ptr m_error;  // delivered once, after the items
    bool m_ended = false;        // the producer closed or failed the stream
    bool m_cancelled = false;    // the listener cancelled or went away
    bool m_paused = false;
    bool m_listenerTaken = false;
    bool m_wakePosted = false;
    std::coroutine_handle<> m_reader;
    std::function<void()> m_onCancel;
    std::function<void()> m_onPause;
    std::function<void()> m_onResume;
};

// A plain pointer for the reason CompletionAwaiter gives.
template <typename T>
struct StreamReadAwaiter {
    StreamState<T>* state;
    bool await_ready() const noexcept { return state->deliverable(); }
    void await_suspend(std::coroutine_handle<> reader) noexcept { state->setReader(reader); }
    std::optional<T> await_resume() { return state->take(); }
};

template <typename T>
QCoro::Task<std::optional<T>> readNext(std::shared_ptr<StreamState<T>> state) {
    if (!state) {
        throw StateError(QStringLiteral("Stream read after it was moved away"));
    }
    if (state->hasReader()) {
        throw StateError(QStringLiteral("Stream already has a pending read"));
    }
    co_return co_await StreamReadAwaiter<T>{state.get()};
}

}  // namespace detail

// The listener's side. Move-only: a stream has one listener.
template <typename T>
class Stream {
public:
    Stream(Stream&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)) {}
    Stream& operator=(Stream&& other) noexcept {
        if (this != &other) {
            cancel();
            m_state = std::exchange(other.m_state, nullptr);
        }
        return *this;
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    ~Stream() { cancel(); }

    // The next item, std::nullopt at the end, or the stream's error. One read at a time: a
    // second next() while one is pending fails with StateError.
    QCoro::Task<std::optional<T>> next() { return detail::readNext(m_state); }

    void pause() {
        if (m_state) m_state->pause();
    }
    void resume() {
        if (m_state) m_state->resume();
    }
    void cancel() {
        if (m_state) m_state->cancel();
    }
    bool isPaused() const { return m_state && m_state->isPaused(); }

private:
    friend class StreamProducer<T>;
    explicit Stream(std::shared_ptr<detail::StreamState<T>> state) : m_state(std::move(state)) {}

    std::shared_ptr<detail::StreamState<T>> m_state;
};

// The producer's side. Copies share one stream, so a producer can sit in several callbacks.
template <typename T>
class StreamProducer {
public:
    StreamProducer() : m_owner(std::make_shared<Owner>()) {}
    // Moves are copies too: a moved-from producer still feeds its stream.
    StreamProducer(const StreamProducer&) = default;
    StreamProducer& operator=(const StreamProducer&) = default;

    // The listener's side, once: a second call fails with StateError.
    Stream<T> stream() const {
        m_owner->state->claimListener();
        return Stream<T>(m_owner->state);
    }

    // Each answers false, and does nothing, once the stream has ended or was cancelled.
    bool add(T item) const { return m_owner->state->add(std::move(item)); }
    bool fail(std::exception_ptr error) const { return m_owner->state->fail(std::move(error)); }
    template <typename E>
    requires std::is_base_of_v<std::exception, E>
    bool fail(E error) const { return fail(std::make_exception_ptr(std::move(error))); }
    bool close() const { return m_owner->state->close(); }

    // Not ended by the producer and not cancelled by the listener.
    bool isOpen() const { return m_owner->state->isOpen(); }
    bool isPaused() const { return m_owner->state->isPaused(); }

    // Called at most once, when the listener cancels (or drops) an open stream.
    void setOnCancel(std::function<void()> callback) const { m_owner->state->setOnCancel(std::move(callback)); }
    void setOnPause(std::function<void()> callback) const { m_owner->state->setOnPause(std::move(callback)); }
    void setOnResume(std::function<void()> callback) const { m_owner->state->setOnResume(std::move(callback)); }

private:
    struct Owner {
        std::shared_ptr<detail::StreamState<T>> state = std::make_shared<detail::StreamState<T>>();
        Owner() = default;
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        ~Owner() {
            state->fail(std::make_exception_ptr(StateError(QStringLiteral("Stream producer dropped before closing"))));
        }
    };

    std::shared_ptr<Owner> m_owner;
};

}  // namespace vorblen
