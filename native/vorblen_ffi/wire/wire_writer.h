// Encoder of result messages (an action byte, then the payload) and, for tests and the fuzz
// harness, of argument messages. Mirrors WireReader: little-endian, counts as i32 of the actual
// length. The bytes grow in one malloc'd block that take() hands over whole, so a result costs one
// allocation however it is delivered; a writer made for a known size (encoded_size below) never
// grows, so a payload is copied into it once. A length beyond i32 throws std::length_error.
//
// Handles are written as an id and a size hint; registering the object is the handle table's
// business (handles/handles.h). One writer per message, one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorblen_ffi/wire/message.h"
#include "vorblen_ffi/wire/wire_types.h"
#include "vorblen_net/address/address_scope.h"
#include "vorblen_net/bytes.h"

namespace vorblen::ffi {

class WireWriter {
public:
    WireWriter() = default;  // an argument message: no action byte
    explicit WireWriter(Action action) { write_u8(static_cast<uint8_t>(action)); }
    // Room for `size` bytes in all, the action byte included, taken at once.
    WireWriter(Action action, size_t size) {
        reserve(size);
        write_u8(static_cast<uint8_t>(action));
    }
    ~WireWriter() { std::free(data_); }
    WireWriter(const WireWriter&) = delete;
    WireWriter& operator=(const WireWriter&) = delete;

    void write_bool(bool value) { write_u8(value ? 1 : 0); }
    void write_u8(uint8_t value);
    void write_u16(uint16_t value);
    void write_u32(uint32_t value);
    void write_i32(int32_t value) { write_u32(static_cast<uint32_t>(value)); }
    void write_u64(uint64_t value);
    void write_i64(int64_t value) { write_u64(static_cast<uint64_t>(value)); }
    void write_text(std::string_view text) { write_bytes(net::as_bytes(text)); }
    void write_bytes(net::ByteView bytes);
    void write_bytes_into(const BytesInto& bytes);

    void write_optional_u16(std::optional<uint16_t> value);
    void write_optional_u32(std::optional<uint32_t> value);
    void write_optional_i64(std::optional<int64_t> value);
    void write_optional_text(const std::optional<std::string>& text);
    void write_optional_bytes(const std::optional<net::Bytes>& bytes);

    void write_text_list(const std::vector<std::string>& list);
    void write_bytes_list(const std::vector<net::Bytes>& list);
    void write_online_devices(const std::vector<OnlineDevice>& list);
    void write_candidates(const std::vector<RemoteCandidate>& list);

    void write_chat_answer(const ChatAnswer& answer);
    void write_chat_chunk(const ChatChunk& chunk);
    void write_host_notice(const HostNotice& notice);
    void write_identity_keys(const IdentityKeys& keys);
    void write_remote_sealed(const RemoteSealed& sealed);
    void write_optional_remote_sealed(const std::optional<RemoteSealed>& sealed);
    void write_router_mapping(const RouterMapping& mapping);
    void write_address_scope(net::AddressScope scope) { write_i32(static_cast<int32_t>(scope)); }
    void write_candidate_kind(RemoteCandidateKind kind) { write_i32(static_cast<int32_t>(kind)); }
    void write_handle(uint64_t id, int32_t size_hint);

    // At least `size` bytes in all without growing again.
    void reserve(size_t size);
    size_t size() const { return size_; }
    // The message so far; the writer is empty afterwards.
    Message take();

private:
    uint8_t* append(size_t count);  // room for count more bytes at the end
    void write_count(size_t count);

    uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

// The encoded size of a value, for a writer that takes its room at once.
inline size_t encoded_size(net::ByteView bytes) {
    return 4 + bytes.size();
}
inline size_t encoded_size(std::string_view text) {
    return 4 + text.size();
}
size_t encoded_size(const ChatAnswer& answer);
size_t encoded_size(const ChatChunk& chunk);
size_t encoded_size(const HostNotice& notice);
size_t encoded_size(const IdentityKeys& keys);
size_t encoded_size(const RemoteSealed& sealed);

// Whole result messages that carry only a text, or nothing.
Message error_result(std::string_view text);
Message panic_result(std::string_view text);
Message end_of_stream_result();

}  // namespace vorblen::ffi
