// Wakes the coroutines that wait on one strand for a condition that code on the same strand
// changes. A wake-up carries no state: waiters check their condition again after each one, and a
// notify with nobody waiting is lost on purpose. Strand-confined: construct it with the strand
// and call both members only there.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

namespace vorblen::net::quic {

class Waiters {
public:
    explicit Waiters(const asio::any_io_executor& strand);

    // Returns after the next notify_all(). Throws asio::system_error(operation_aborted) when the
    // awaiting coroutine is cancelled, so that a cancelled wait never looks like a wake-up.
    asio::awaitable<void> wait();
    void notify_all();

private:
    asio::steady_timer timer_;  // never expires: notify_all() cancels the pending waits
};

}  // namespace vorblen::net::quic
