// Strict decoder of argument messages: little-endian, no tags, no padding, nothing after the
// last argument. Any fault (a read past the end, a negative count, text that is not UTF-8, an
// enumeration index out of range, bytes left over) throws WireError, whose text is the panic
// message of the call. Counts are checked against the bytes left before anything is reserved,
// so a lying count costs no memory.
//
// Reads from memory it does not own; values come out as copies, or, from the _view forms, as
// views into the message that live as long as it does. One reader per message, one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vorblen_ffi/wire/wire_types.h"
#include "vorblen_net/bytes.h"

namespace vorblen::ffi {

class WireError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class WireReader {
public:
    explicit WireReader(net::ByteView message) : message_(message) {}
    // Throws WireError when the data length does not fit the buffer's capacity.
    WireReader(const uint8_t* data, int64_t capacity, int64_t length);

    bool read_bool();  // any non-zero byte is true
    uint8_t read_u8();
    uint16_t read_u16();
    uint32_t read_u32();
    int32_t read_i32();
    uint64_t read_u64();
    int64_t read_i64();
    std::string read_text();
    net::Bytes read_bytes();
    std::string_view read_text_view();
    net::ByteView read_bytes_view();
    std::vector<std::string> read_text_list();
    std::vector<net::Bytes> read_bytes_list();
    std::vector<RemoteCandidate> read_candidate_list();
    std::optional<int64_t> read_optional_i64();
    std::optional<net::Bytes> read_optional_bytes();
    RemoteSealed read_remote_sealed();
    RemoteCandidateKind read_candidate_kind();
    uint64_t read_handle() { return read_u64(); }

    // The message must end exactly here.
    void finish() const;

    size_t position() const { return position_; }
    size_t remaining() const { return message_.size() - position_; }

private:
    net::ByteView take(size_t count);
    // An i32 count of elements that each take at least min_size bytes.
    size_t read_count(size_t min_size);

    net::ByteView message_;
    size_t position_ = 0;
};

}  // namespace vorblen::ffi
