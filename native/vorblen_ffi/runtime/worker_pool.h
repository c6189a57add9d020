// A plain pool of threads over one first-in, first-out queue: each thread takes the next job when
// it is free, so a job waits only while every thread is busy. Jobs are run as given; one that
// throws is dropped with its exception, and the thread goes on. Any thread may submit.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorblen::ffi {

class WorkerPool {
public:
    WorkerPool(std::string name, unsigned threads);
    ~WorkerPool();  // only for pools a test builds itself: runs what is queued, then joins
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> job);
    size_t thread_count() const { return threads_.size(); }

private:
    void work();

    std::string name_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    unsigned named_ = 0;  // threads that have started
    std::vector<std::thread> threads_;
};

}  // namespace vorblen::ffi
