#include "vorblen_ffi/runtime/worker_pool.h"

#include <pthread.h>

namespace vorblen::ffi {

WorkerPool::WorkerPool(std::string name, unsigned threads) : name_(std::move(name)) {
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
    // Built means running: every thread has its name before the pool is handed out.
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return named_ == threads; });
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::submit(std::function<void()> job) {
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    wake_.notify_one();
}

void WorkerPool::work() {
    // A new thread inherits its creator's name; ours must not pass for another runtime's.
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    {
        std::lock_guard lock(mutex_);
        ++named_;
    }
    wake_.notify_all();
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        try {
            job();
        } catch (...) {
        }
    }
}

}  // namespace vorblen::ffi
