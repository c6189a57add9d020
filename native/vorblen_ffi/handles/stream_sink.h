// The receiving end of a result stream, made from the port number the application passed with a
// stream call. Whoever produces the items shares it; each add posts one item at once, and when
// the last holder drops it the sink posts the stream's one end-of-stream message. Nothing else
// ever goes to its port: failures are items, or the answer of the call that opened the stream.
//
// A failed post (the port was closed, the application has shut down) is reported to the
// producer, which decides whether to go on; the end-of-stream is attempted all the same.
// Any thread; posting never waits for the receiver.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "vorblen_ffi/wire/wire_types.h"

namespace vorblen::ffi {

class StreamSink {
public:
    explicit StreamSink(int64_t port) : port_(port) {}
    ~StreamSink();
    StreamSink(const StreamSink&) = delete;
    StreamSink& operator=(const StreamSink&) = delete;

    int64_t port() const { return port_; }

    // True when the item reached the port.
    bool add(const ChatChunk& chunk) noexcept;
    bool add(const HostNotice& notice) noexcept;

private:
    int64_t port_;
};

// A sink argument is the decimal text of a port number, in its one canonical spelling.
// Throws WireError for anything else.
int64_t parse_sink_port(std::string_view text);

}  // namespace vorblen::ffi
