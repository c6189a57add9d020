// The two dispatchers behind the exports. Both decode the request on the calling thread and check
// that it ends exactly after the last argument; only then are handle arguments looked up and the
// function run by its mode. The argument buffer is freed once on every path: by dispatch_async
// right after decoding, by dispatch_sync when the call is done (its arguments may be views into
// the buffer, so that a payload is not copied before the body reads it):
//
//   dispatch_sync   sync ids; runs on the calling thread and returns the result message.
//   dispatch_async  async, pool and stream ids; returns at once, the result is posted to the
//                   reply port: async bodies as tasks of the bridge runtime (their work on
//                   "vorblen-net" or "vorblen-remote"), pool and stream bodies as worker jobs.
//
// A malformed request, an unknown handle, or anything but a NetError thrown by a body ends the call with action 3 and a
// text that names the function. An id outside a dispatcher's set is answered the same way ("unknown function id N"), so
// even a caller out of step with the table never waits forever. Every call answers exactly once; a stream call that
// fails after its sink was made also ends its stream.
#pragma once

#include <cstdint>
#include <functional>

#include <asio/awaitable.hpp>

#include "vorblen_ffi/wire/message.h"
#include "vorblen_net/bytes.h"

namespace vorblen::ffi {

Message dispatch_sync(int32_t id, uint8_t* args, int32_t capacity, int32_t length) noexcept;
void dispatch_async(int32_t id, int64_t reply_port, uint8_t* args, int32_t capacity, int32_t length) noexcept;

// While alive, the asynchronous function `id` runs this body in place of its own, handed over to
// the function's runtime as the real one would be; a body that returns answers success with no
// value, one that returns bytes answers them as the value. One at a time.
class ScopedAsyncBodyForTesting {
public:
    ScopedAsyncBodyForTesting(int32_t id, std::function<asio::awaitable<void>()> body);
    ScopedAsyncBodyForTesting(int32_t id, std::function<asio::awaitable<net::Bytes>()> body);
    ~ScopedAsyncBodyForTesting();
    ScopedAsyncBodyForTesting(const ScopedAsyncBodyForTesting&) = delete;
    ScopedAsyncBodyForTesting& operator=(const ScopedAsyncBodyForTesting&) = delete;
};

}  // namespace vorblen::ffi
