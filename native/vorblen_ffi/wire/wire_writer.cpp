/*
 * Builds a message in one block that grows by realloc. Every write ends in append(), which makes
 * room and returns the place to fill; records and lists are sequences of smaller writes in wire
 * order, and take() passes the block on as a Message. The encoded_size() functions repeat the same
 * fields as sums, so a field added to a record has to go into its writer, its sum and whatever
 * decodes it. A sum that is too small costs a further realloc but does not change the bytes.
 */
#include "vorblen_ffi/wire/wire_writer.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace vorblen::ffi {
namespace {

constexpr size_t kFirstCapacity = 64;

template <typename T>
void put_little_endian(uint8_t* out, T value) {
    // The lowest byte goes first: 0x0102 becomes 02 01.
    for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

uint8_t* WireWriter::append(size_t count) {
    // size_ never exceeds capacity_, so the subtraction cannot wrap.
    if (count > capacity_ - size_) {
        const size_t needed = size_ + count;
        if (needed < size_) throw std::length_error("message too long");
        // Doubling keeps the number of reallocs low over many small writes. With 60 of 64 bytes
        // used, 10 more need 70 and get 128; 200 bytes into an empty writer get exactly 200.
        const size_t capacity = std::max({needed, capacity_ * 2, kFirstCapacity});
        // With data_ still null this acts as malloc. On failure the old block stays valid and in
        // data_, so the destructor still frees it; that is why the result is checked before it is
        // stored.
        auto* grown = static_cast<uint8_t*>(std::realloc(data_, capacity));
        if (grown == nullptr) throw std::bad_alloc();
        data_ = grown;
        capacity_ = capacity;
    }
    uint8_t* out = data_ + size_;
    size_ += count;
    // Valid only until the next append() or reserve(), since either may move the block.
    return out;
}

void WireWriter::reserve(size_t size) {
    // Never shrinks. Unlike append(), it takes exactly the size asked for.
    if (size <= capacity_) return;
    auto* grown = static_cast<uint8_t*>(std::realloc(data_, size));
    if (grown == nullptr) throw std::bad_alloc();
    data_ = grown;
    capacity_ = size;
}

void WireWriter::write_count(size_t count) {
    // The reader takes counts as i32 and refuses negative ones, so a larger count must not be cut
    // down to fit.
    if (count > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::length_error("length " + std::to_string(count) + " does not fit the wire");
    }
    write_i32(static_cast<int32_t>(count));
}

void WireWriter::write_u8(uint8_t value) {
    *append(1) = value;
}
void WireWriter::write_u16(uint16_t value) {
    put_little_endian(append(2), value);
}
void WireWriter::write_u32(uint32_t value) {
    put_little_endian(append(4), value);
}
void WireWriter::write_u64(uint64_t value) {
    put_little_endian(append(8), value);
}

void WireWriter::write_bytes(net::ByteView bytes) {
    write_count(bytes.size());
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!bytes.empty()) std::memcpy(append(bytes.size()), bytes.data(), bytes.size());
}

void WireWriter::write_bytes_into(const BytesInto& bytes) {
    write_count(bytes.size);
    // The room is not initialised, so the producer has to fill all of it. It must not write to
    // this same writer meanwhile, because growing could move the block under it. If it throws, the
    // count and the unfilled room stay in the writer.
    uint8_t* out = append(bytes.size);
    bytes.write(net::MutableByteView(out, bytes.size));
}

void WireWriter::write_optional_u16(std::optional<uint16_t> value) {
    write_bool(value.has_value());
    if (value) write_u16(*value);
}

void WireWriter::write_optional_u32(std::optional<uint32_t> value) {
    write_bool(value.has_value());
    if (value) write_u32(*value);
}

void WireWriter::write_optional_i64(std::optional<int64_t> value) {
    write_bool(value.has_value());
    if (value) write_i64(*value);
}

void WireWriter::write_optional_text(const std::optional<std::string>& text) {
    write_bool(text.has_value());
    if (text) write_text(*text);
}

void WireWriter::write_optional_bytes(const std::optional<net::Bytes>& bytes) {
    write_bool(bytes.has_value());
    if (bytes) write_bytes(*bytes);
}

void WireWriter::write_text_list(const std::vector<std::string>& list) {
    write_count(list.size());
    for (const auto& text : list) write_text(text);
}

void WireWriter::write_bytes_list(const std::vector<net::Bytes>& list) {
    write_count(list.size());
    for (const auto& bytes : list) write_bytes(bytes);
}

void WireWriter::write_online_devices(const std::vector<OnlineDevice>& list) {
    write_count(list.size());
    for (const auto& device : list) {
        write_bytes(device.device_key);
        write_u32(device.value);
    }
}

void WireWriter::write_candidates(const std::vector<RemoteCandidate>& list) {
    write_count(list.size());
    for (const auto& candidate : list) {
        write_candidate_kind(candidate.kind);
        write_text(candidate.address);
    }
}

void WireWriter::write_chat_answer(const ChatAnswer& answer) {
    write_u16(answer.status);
    write_text(answer.text);
}

void WireWriter::write_chat_chunk(const ChatChunk& chunk) {
    write_bool(chunk.done);
    write_text(chunk.content);
    write_text(chunk.reasoning);
    // One byte when absent, five when present; encoded_size() below counts it the same way.
    write_optional_u32(chunk.queued);
    write_u16(chunk.status);
    write_text(chunk.text);
    write_text(chunk.error);
}

void WireWriter::write_host_notice(const HostNotice& notice) {
    write_i32(static_cast<int32_t>(notice.kind));
    write_i64(notice.id);
    write_bytes(notice.device_key);
    write_text(notice.device_name);
    write_text(notice.detail);
    write_text(notice.method);
    write_text(notice.body);
    write_bool(notice.stream);
}

void WireWriter::write_identity_keys(const IdentityKeys& keys) {
    write_bytes(keys.secret);
    write_bytes(keys.public_key);
}

void WireWriter::write_remote_sealed(const RemoteSealed& sealed) {
    // The same order as WireReader::read_remote_sealed(); the two must change together.
    write_bytes(sealed.public_key);
    write_i64(sealed.seq);
    write_bytes(sealed.value);
    write_bytes(sealed.signature);
}

void WireWriter::write_optional_remote_sealed(const std::optional<RemoteSealed>& sealed) {
    write_bool(sealed.has_value());
    if (sealed) write_remote_sealed(*sealed);
}

void WireWriter::write_router_mapping(const RouterMapping& mapping) {
    write_text(mapping.external_address);
    write_i32(static_cast<int32_t>(mapping.method));
    write_u32(mapping.lifetime_secs);
}

void WireWriter::write_handle(uint64_t id, int32_t size_hint) {
    write_u64(id);
    write_i32(size_hint);
}

Message WireWriter::take() {
    Message message(data_, size_);
    // The Message owns the block now, and clearing the pointer keeps the destructor from freeing
    // it a second time. With the capacity at zero too, a later write starts a new block.
    data_ = nullptr;
    size_ = capacity_ = 0;
    return message;
}

size_t encoded_size(const ChatAnswer& answer) {
    return 2 + encoded_size(answer.text);
}

size_t encoded_size(const ChatChunk& chunk) {
    // The fixed parts are done (1), queued (flag plus u32, or the flag alone) and status (2). With
    // all texts empty and nothing queued the sum is 20.
    return 1 + encoded_size(chunk.content) + encoded_size(chunk.reasoning) + (chunk.queued ? 5 : 1) + 2 +
           encoded_size(chunk.text) + encoded_size(chunk.error);
}

size_t encoded_size(const HostNotice& notice) {
    // 4 for the kind, 8 for the id and 1 for the stream flag; the five strings add at least 4
    // each, so the smallest notice takes 33 bytes.
    return 4 + 8 + encoded_size(notice.device_key) + encoded_size(notice.device_name) + encoded_size(notice.detail) +
           encoded_size(notice.method) + encoded_size(notice.body) + 1;
}

size_t encoded_size(const IdentityKeys& keys) {
    return encoded_size(keys.secret) + encoded_size(keys.public_key);
}

size_t encoded_size(const RemoteSealed& sealed) {
    return encoded_size(sealed.public_key) + 8 + encoded_size(sealed.value) + encoded_size(sealed.signature);
}

Message error_result(std::string_view text) {
    // The 1 is the action byte, which encoded_size() leaves out. For the text "no" the room is 1 +
    // 4 + 2 = 7 bytes, filled exactly.
    WireWriter writer(Action::error, 1 + encoded_size(text));
    writer.write_text(text);
    return writer.take();
}

Message panic_result(std::string_view text) {
    WireWriter writer(Action::panic, 1 + encoded_size(text));
    writer.write_text(text);
    return writer.take();
}

Message end_of_stream_result() {
    // The message is the action byte alone, so there is no payload to decode.
    return WireWriter(Action::end_of_stream).take();
}

}  // namespace vorblen::ffi
