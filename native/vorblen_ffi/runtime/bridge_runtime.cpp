/*
 * Keeps the bridge runtime and the worker pool in one static object, so whichever accessor is
 * called first builds both, and turns the exception that ended a task into a text.
 */
#include "vorblen_ffi/runtime/bridge_runtime.h"

#include <thread>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

namespace vorblen::ffi {
namespace {

unsigned processor_count() {
    const unsigned count = std::thread::hardware_concurrency();
    // 0 means the count is unknown; a pool without threads would take jobs and never run them.
    return count == 0 ? 1 : count;
}

struct BridgeThreads {
    net::Runtime runtime{std::string(kBridgeThreadName), processor_count()};
    WorkerPool pool{std::string(kPoolThreadName), processor_count()};
};

// Never destroyed: tasks and jobs may still run while statics are torn down at exit.
BridgeThreads& bridge_threads() {
    static auto* threads = new BridgeThreads();
    return *threads;
}

}  // namespace

net::Runtime& bridge_runtime() {
    return bridge_threads().runtime;
}
WorkerPool& worker_pool() {
    return bridge_threads().pool;
}

std::string describe_task_failure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const asio::system_error& e) {
        // asio::system_error derives from std::exception, so its handler stands first; otherwise a
        // cancellation would read as a panic.
        if (e.code() == asio::error::operation_aborted) return "task was cancelled";
        return std::string("task panicked: ") + e.what();
    } catch (const std::exception& e) {
        return std::string("task panicked: ") + e.what();
    } catch (...) {
    }
    return "task panicked";
}

}  // namespace vorblen::ffi
