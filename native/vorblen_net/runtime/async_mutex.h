// A mutex for coroutines: a waiter is suspended, not blocked, and the lock is handed to waiters
// in the order they came. Every user must run on the same single-threaded executor (the
// "vorblen-remote" runtime has one thread); nothing here synchronises threads.
#pragma once

#include <algorithm>
#include <deque>
#include <system_error>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorblen::net {

class AsyncMutex {
public:
    class Guard {
    public:
        explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
        Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (mutex_ != nullptr) mutex_->unlock();
        }

    private:
        AsyncMutex* mutex_;
    };

    // Waits as long as it takes.
    asio::awaitable<Guard> lock() {
        if (!locked_) {
            locked_ = true;
            co_return Guard(this);
        }
        asio::steady_timer waiter(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
        waiters_.push_back(&waiter);
        // Should the wait never end (its executor torn down), the timer must not stay queued.
        struct Dequeue {
            AsyncMutex* mutex;
            asio::steady_timer* waiter;
            ~Dequeue() { std::erase(mutex->waiters_, waiter); }
        } dequeue{this, &waiter};
        std::error_code ignored;
        co_await waiter.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        co_return Guard(this);  // unlock() handed the lock over when it cancelled our timer
    }

private:
    void unlock() {
        if (waiters_.empty()) {
            locked_ = false;
            return;
        }
        asio::steady_timer* next = waiters_.front();
        waiters_.pop_front();
        next->cancel();
    }

    bool locked_ = false;
    std::deque<asio::steady_timer*> waiters_;
};

}  // namespace vorblen::net
