/*
 * Runs WorkerPool with real threads: one test fixes the order of jobs on a single thread and its
 * survival after a job that throws, the other shows that four threads work at once under the
 * pool's name. Waits for a result are limited to 30 seconds, so that a lost job fails the
 * assertion.
 */
#include "vorblen_ffi/runtime/worker_pool.h"

#include <barrier>
#include <chrono>
#include <future>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

namespace vorblen::ffi {
namespace {

TEST(WorkerPool, OneThreadRunsJobsInTheOrderGiven) {
    std::vector<int> order;
    std::promise<void> done;
    {
        WorkerPool pool("test-pool", 1);
        for (int i = 0; i < 20; ++i) pool.submit([&order, i] { order.push_back(i); });
        pool.submit([] { throw std::runtime_error("dropped, the thread goes on"); });
        // Runs only if the thread outlived the throwing job; with a single thread it also means
        // that the 20 jobs before it are done.
        pool.submit([&] { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    std::vector<int> expected(20);
    for (int i = 0; i < 20; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
}

TEST(WorkerPool, EveryThreadTakesAJobWhileOthersAreBusy) {
    constexpr unsigned kThreads = 4;
    WorkerPool pool("test-pool", kThreads);
    EXPECT_EQ(pool.thread_count(), kThreads);
    // Each job waits for all the others: this only finishes when all four run at once.
    std::barrier meeting(kThreads);
    std::vector<std::promise<std::string>> names(kThreads);
    for (auto& name : names) {
        pool.submit([&meeting, &name] {
            meeting.arrive_and_wait();
            // Linux limits a thread name to 15 characters and a terminator, hence 16.
            char buffer[16] = {};
            pthread_getname_np(pthread_self(), buffer, sizeof buffer);
            name.set_value(buffer);
        });
    }
    for (auto& name : names) {
        auto future = name.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(future.get(), "test-pool");
    }
}

}  // namespace
}  // namespace vorblen::ffi
