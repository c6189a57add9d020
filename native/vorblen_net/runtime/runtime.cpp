#include "vorblen_net/runtime/runtime.h"

#include <pthread.h>

namespace vorblen::net {

Runtime::Runtime(std::string name, unsigned threads)
    : name_(std::move(name)), context_(static_cast<int>(threads)), work_(context_.get_executor()) {
    for (unsigned i = 0; i < threads; ++i) {
        threads_.emplace_back([this] {
            // Linux limits thread names to 15 characters; ours fit.
            pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
            context_.run();
        });
    }
}

Runtime::~Runtime() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) thread.join();
}

std::vector<std::thread::id> Runtime::thread_ids() const {
    std::vector<std::thread::id> ids;
    for (const auto& thread : threads_) ids.push_back(thread.get_id());
    return ids;
}

// Never destroyed: detached tasks may still run while static objects are torn down at exit.
Runtime& net_runtime() {
    static Runtime* runtime = new Runtime("vorblen-net", 2);
    return *runtime;
}

Runtime& remote_runtime() {
    static Runtime* runtime = new Runtime("vorblen-remote", 1);
    return *runtime;
}

asio::thread_pool& remote_blocking_pool() {
    static asio::thread_pool* pool = new asio::thread_pool(4);
    return *pool;
}

}  // namespace vorblen::net
