// The numbered table of the 48 functions the application calls. A function's id is the 1-based
// place of its name in the byte-wise order of all names (checked when the table is compiled), so
// the names alone fix the numbering, and the content hash names this version of the table.
//
// An entry knows its mode (which dispatcher takes it), where its work runs, and how to decode a
// request into a PreparedCall: the decoded arguments bound to the function's body. The table
// itself is constant; calls share nothing through it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <asio/awaitable.hpp>

#include "vorblen_ffi/runtime/bridge_runtime.h"
#include "vorblen_ffi/wire/message.h"
#include "vorblen_ffi/wire/wire_reader.h"

namespace vorblen::ffi {

inline constexpr uint32_t kContentHash = 0x8B45B23D;
inline constexpr int32_t kFunctionCount = 48;

enum class Mode : uint8_t {
    sync,    // dispatch_sync, on the calling thread
    async,   // dispatch_async, a task of the bridge runtime
    pool,    // dispatch_async, a job of the worker pool
    stream,  // dispatch_async, a pool job that opens a stream
};

// A request decoded and bound to its function. Made on the thread that called the dispatcher.
class PreparedCall {
public:
    virtual ~PreparedCall() = default;
    // Borrows the objects of the handle arguments; throws for an id that is not in its table.
    virtual void acquire() = 0;
    // Sync, pool and stream functions: runs the body here and encodes its result (action 0) or its
    // NetError (action 1). Anything else the body throws is left to the dispatcher.
    virtual Message run() = 0;
    // Async functions: hands the body to its runtime, waits, and encodes as run() does.
    virtual asio::awaitable<Message> run_task() = 0;
};

struct FunctionEntry {
    std::string_view name;
    Mode mode;
    Work work;
    bool takes_handle;
    // Reads the arguments in table order; throws WireError for a malformed request. The caller
    // checks that the message ends there.
    std::unique_ptr<PreparedCall> (*decode)(WireReader& reader);
    // Strict decode of a whole message, then the arguments written again; nothing when the
    // decoding failed. Touches no handle table and runs no body.
    std::optional<net::Bytes> (*round_trip_for_testing)(net::ByteView message);
};

std::span<const FunctionEntry> function_table();
// nullptr for an id outside 1 to 48.
const FunctionEntry* function_entry(int32_t id);
// 0 for a name that is not in the table.
int32_t function_id(std::string_view name);

}  // namespace vorblen::ffi
