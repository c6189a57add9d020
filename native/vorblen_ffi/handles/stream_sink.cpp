#include "vorblen_ffi/handles/stream_sink.h"

#include <charconv>
#include <string>

#include "vorblen_ffi/wire/posting.h"
#include "vorblen_ffi/wire/wire_reader.h"
#include "vorblen_ffi/wire/wire_writer.h"

namespace vorblen::ffi {
namespace {

template <typename Write>
bool post_item(int64_t port, size_t payload_size, Write write) noexcept {
    try {
        WireWriter out(Action::success, 1 + payload_size);
        write(out);
        return post_message(port, out.take());
    } catch (...) {
        return false;  // an item that cannot be encoded is a post that failed
    }
}

}  // namespace

StreamSink::~StreamSink() {
    try {
        (void)post_message(port_, end_of_stream_result());  // a failed attempt is ignored
    } catch (...) {
    }
}

bool StreamSink::add(const ChatChunk& chunk) noexcept {
    return post_item(port_, encoded_size(chunk), [&](WireWriter& out) { out.write_chat_chunk(chunk); });
}

bool StreamSink::add(const HostNotice& notice) noexcept {
    return post_item(port_, encoded_size(notice), [&](WireWriter& out) { out.write_host_notice(notice); });
}

int64_t parse_sink_port(std::string_view text) {
    int64_t port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    // Only the spelling the number prints as: no sign, space or leading zero that another
    // reader might take differently.
    if (error != std::errc() || end != text.data() + text.size() || std::to_string(port) != text) {
        throw WireError("sink port is not a decimal number");
    }
    return port;
}

}  // namespace vorblen::ffi
