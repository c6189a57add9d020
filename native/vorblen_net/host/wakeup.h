// A thread-safe wake-up for one waiting coroutine: notify() from any thread wakes the waiter, and
// a notify with nobody waiting is kept (one pending signal, however many notifies) until the next
// wait() takes it. It carries no state: waiters check their condition again after each wake-up.
//
// wait() may be cancelled (for example by an `||` of awaitable operators); a cancelled wait loses
// no signal that had not been taken, and a notify after it is kept as any other.
#pragma once

#include <system_error>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace vorblen::net {

class Wakeup {
public:
    explicit Wakeup(const asio::any_io_executor& executor);

    // Returns at once when a signal is pending, else after the next notify().
    asio::awaitable<void> wait();
    void notify();

private:
    asio::experimental::concurrent_channel<void(std::error_code, bool)> channel_;  // holds at most one signal
};

}  // namespace vorblen::net
