/*
 * Checks that the shared runtimes exist once with the right threads, and that a task's exception
 * reaches its future without ending the runtime.
 */
#include "vorblen_net/runtime/runtime.h"

#include <chrono>
#include <set>
#include <stdexcept>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <pthread.h>

namespace vorblen::net {
namespace {

asio::awaitable<std::string> current_thread_name() {
    auto executor = co_await asio::this_coro::executor;
    // The wait suspends the coroutine, so the name is read after a timer has resumed it on the
    // runtime.
    asio::steady_timer timer(executor, std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
    // Room for Linux's 15 characters and the terminator; "vorblen-remote" takes 14.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    co_return std::string(name);
}

asio::awaitable<int> failing_task() {
    throw std::runtime_error("boom");
    // Never reached, but it makes this a coroutine, so the throw ends up in the future instead of
    // leaving the call.
    co_return 0;
}

TEST(Runtime, NamedRuntimesAreBuiltOnceWithTheirThreads) {
    // Asks from a second thread at the same time, so both may race to build the runtime.
    std::future<Runtime*> first = std::async(std::launch::async, [] { return &net_runtime(); });
    Runtime* second = &net_runtime();
    EXPECT_EQ(first.get(), second);
    EXPECT_EQ(net_runtime().thread_ids().size(), 2u);
    EXPECT_EQ(remote_runtime().thread_ids().size(), 1u);
    EXPECT_EQ(net_runtime().spawn(current_thread_name()).get(), "vorblen-net");
    EXPECT_EQ(remote_runtime().spawn(current_thread_name()).get(), "vorblen-remote");
}

TEST(Runtime, ATaskThatThrowsReachesTheWaiter) {
    Runtime runtime("test-runtime", 1);
    auto future = runtime.spawn(failing_task());
    EXPECT_THROW(future.get(), std::runtime_error);
    EXPECT_EQ(runtime.spawn(current_thread_name()).get(), "test-runtime") << "the runtime survives";
}

}  // namespace
}  // namespace vorblen::net
