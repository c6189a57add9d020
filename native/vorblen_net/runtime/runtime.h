// The native library's two named runtimes: "vorblen-net" (2 threads: host server, discovery,
// pairing, device connections, chat tasks) and "vorblen-remote" (1 thread: the DHT node and port
// mapping, plus a small pool for blocking calls such as UPnP). Each is built by its first user
// under a once-guard and lives until the process ends; nothing shuts it down.
//
// Network objects are created on the runtime that drives them and used only from its threads.
#pragma once

#include <future>
#include <string>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>

namespace vorblen::net {

class Runtime {
public:
    Runtime(std::string name, unsigned threads);
    ~Runtime();  // only for runtimes a test builds itself: stops and joins
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    const std::string& name() const { return name_; }
    asio::io_context& context() { return context_; }
    asio::any_io_executor executor() { return context_.get_executor(); }
    std::vector<std::thread::id> thread_ids() const;

    // Runs the coroutine on this runtime. The future yields its value, or rethrows what ended it.
    // Dropping the future leaves the task running detached.
    template <typename T>
    std::future<T> spawn(asio::awaitable<T> task) {
        return asio::co_spawn(context_, std::move(task), asio::use_future);
    }

private:
    std::string name_;
    asio::io_context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

Runtime& net_runtime();
Runtime& remote_runtime();
// Blocking library calls of the remote route run here, never on the runtime's own thread.
asio::thread_pool& remote_blocking_pool();

}  // namespace vorblen::net
