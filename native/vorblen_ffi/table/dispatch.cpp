#include "vorblen_ffi/table/dispatch.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "vorblen_ffi/runtime/bridge_runtime.h"
#include "vorblen_ffi/table/function_table.h"
#include "vorblen_ffi/wire/posting.h"
#include "vorblen_ffi/wire/wire_reader.h"
#include "vorblen_ffi/wire/wire_writer.h"

namespace vorblen::ffi {
namespace {

using Body = std::function<asio::awaitable<void>()>;
using BytesBody = std::function<asio::awaitable<net::Bytes>()>;

// The argument buffer belongs to the library from the call on; freed once, on every path.
class ArgumentBuffer {
public:
    explicit ArgumentBuffer(uint8_t* data) : data_(data) {}
    ~ArgumentBuffer() { free_now(); }
    ArgumentBuffer(const ArgumentBuffer&) = delete;
    ArgumentBuffer& operator=(const ArgumentBuffer&) = delete;
    void free_now() {
        std::free(data_);
        data_ = nullptr;
    }

private:
    uint8_t* data_;
};

// Only inside a handler: the panic result for the failure being handled, or an empty message
// when even that cannot be allocated.
Message current_failure(std::string_view function) noexcept {
    try {
        std::string what = "call failed without a message";
        try {
            throw;
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        return panic_result(std::string(function) + ": " + what);
    } catch (...) {
        return Message();
    }
}

Message unknown_id(int32_t id) noexcept {
    try {
        return panic_result("unknown function id " + std::to_string(id));
    } catch (...) {
        return Message();
    }
}

// A synchronous call's arguments may be views into the buffer, so it stays until the call is
// done; every other call's arguments are copies and the buffer goes at once.
std::unique_ptr<PreparedCall> decode(const FunctionEntry& entry, ArgumentBuffer& buffer, const uint8_t* args,
                                     int32_t capacity, int32_t length) {
    WireReader reader(args, capacity, length);
    std::unique_ptr<PreparedCall> call = entry.decode(reader);
    reader.finish();
    if (entry.mode != Mode::sync) buffer.free_now();
    call->acquire();
    return call;
}

struct AsyncOverride {
    int32_t id;
    Body body;
    BytesBody bytes_body;
};

std::mutex& override_mutex() {
    static auto* mutex = new std::mutex();
    return *mutex;
}

std::optional<AsyncOverride>& override_slot() {
    static auto* slot = new std::optional<AsyncOverride>();
    return *slot;
}

std::optional<AsyncOverride> override_for(int32_t id) {
    std::lock_guard lock(override_mutex());
    const auto& slot = override_slot();
    if (!slot || slot->id != id) return std::nullopt;
    return slot;
}

asio::awaitable<Message> run_override(Work work, AsyncOverride body) {
    try {
        if (body.bytes_body) {
            const net::Bytes value = co_await hand_over(work, body.bytes_body());
            WireWriter out(Action::success, 1 + encoded_size(net::ByteView(value)));
            out.write_bytes(value);
            co_return out.take();
        }
        co_await hand_over(work, body.body());
        co_return WireWriter(Action::success).take();
    } catch (const net::NetError& e) {
        co_return error_result(e.text());
    }
}

// A task of the bridge runtime: it waits for the body's runtime, then answers.
asio::awaitable<void> async_task(const FunctionEntry* entry, std::unique_ptr<PreparedCall> call,
                                 std::optional<AsyncOverride> body, int64_t port) {
    Message result;
    try {
        if (body) {
            result = co_await run_override(entry->work, std::move(*body));
        } else {
            result = co_await call->run_task();
        }
    } catch (...) {
        result = current_failure(entry->name);
    }
    call.reset();  // the borrow and the handle reference go before the answer
    (void)post_message(port, std::move(result));
}

void run_job(const FunctionEntry* entry, std::shared_ptr<PreparedCall> call, int64_t port) noexcept {
    Message result;
    try {
        result = call->run();
    } catch (...) {
        result = current_failure(entry->name);
    }
    call.reset();
    (void)post_message(port, std::move(result));
}

}  // namespace

Message dispatch_sync(int32_t id, uint8_t* args, int32_t capacity, int32_t length) noexcept {
    ArgumentBuffer buffer(args);
    const FunctionEntry* entry = function_entry(id);
    if (entry == nullptr || entry->mode != Mode::sync) return unknown_id(id);
    try {
        std::unique_ptr<PreparedCall> call = decode(*entry, buffer, args, capacity, length);
        Message result = call->run();
        call.reset();  // the handle reference goes once the result is encoded
        return result;
    } catch (...) {
        return current_failure(entry->name);
    }
}

void dispatch_async(int32_t id, int64_t reply_port, uint8_t* args, int32_t capacity, int32_t length) noexcept {
    ArgumentBuffer buffer(args);
    const FunctionEntry* entry = function_entry(id);
    if (entry == nullptr || entry->mode == Mode::sync) {
        buffer.free_now();
        (void)post_message(reply_port, unknown_id(id));
        return;
    }
    Message failure;
    try {
        // A stream's sink lives in the call: when anything below fails, dropping the call ends the
        // stream on the sink's port.
        std::unique_ptr<PreparedCall> call = decode(*entry, buffer, args, capacity, length);
        std::optional<AsyncOverride> body =
            entry->mode == Mode::async ? override_for(id) : std::optional<AsyncOverride>();
        if (entry->mode == Mode::async) {
            asio::co_spawn(bridge_runtime().executor(), async_task(entry, std::move(call), std::move(body), reply_port),
                           asio::detached);
        } else {
            std::shared_ptr<PreparedCall> job = std::move(call);
            worker_pool().submit(
                [entry, job = std::move(job), reply_port]() mutable { run_job(entry, std::move(job), reply_port); });
        }
        return;
    } catch (...) {
        failure = current_failure(entry->name);
    }
    buffer.free_now();
    (void)post_message(reply_port, std::move(failure));
}

ScopedAsyncBodyForTesting::ScopedAsyncBodyForTesting(int32_t id, std::function<asio::awaitable<void>()> body) {
    std::lock_guard lock(override_mutex());
    override_slot() = AsyncOverride{id, std::move(body), BytesBody()};
}

ScopedAsyncBodyForTesting::ScopedAsyncBodyForTesting(int32_t id, std::function<asio::awaitable<net::Bytes>()> body) {
    std::lock_guard lock(override_mutex());
    override_slot() = AsyncOverride{id, Body(), std::move(body)};
}

ScopedAsyncBodyForTesting::~ScopedAsyncBodyForTesting() {
    std::lock_guard lock(override_mutex());
    override_slot().reset();
}

}  // namespace vorblen::ffi
