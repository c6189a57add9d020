/*
 * Implements the clock on real steady time, with each wait on its own timer bound to the awaiting
 * coroutine's executor.
 */
#include "vorblen_net/runtime/clock.h"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace vorblen::net {
namespace {

class SteadyClock final : public Clock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }

    asio::awaitable<void> sleep_until(TimePoint deadline) override {
        asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
        co_await timer.async_wait(asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<Clock> steady_clock_source() {
    // The shared pointer is allocated once and never freed, so it stays usable during static
    // destruction.
    static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<SteadyClock>());
    return *clock;
}

}  // namespace vorblen::net
