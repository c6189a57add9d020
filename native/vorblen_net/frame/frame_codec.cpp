#include "vorblen_net/frame/frame_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "vorblen_net/frame/frame_bucket.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

constexpr uint64_t kMebibyte = uint64_t{1} << 20;
constexpr size_t kFieldSize = 4;

void put_u32(uint8_t* out, uint32_t value) {
    for (size_t i = 0; i < kFieldSize; ++i) out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

uint32_t get_u32(const uint8_t* in) {
    uint32_t value = 0;
    for (size_t i = 0; i < kFieldSize; ++i) value = (value << 8) | in[i];
    return value;
}

[[noreturn]] void refuse() {
    throw NetError("protocol");
}

}  // namespace

bool is_frame_bucket(uint64_t size) {
    if (size < kSmallestFrameBucket) return false;
    return size <= kMebibyte ? std::has_single_bit(size) : size % kMebibyte == 0;
}

Bytes frame_for_payload(size_t payload_len) {
    const uint64_t bucket = frame_bucket_size(payload_len);
    if (bucket > std::numeric_limits<uint32_t>::max()) refuse();
    Bytes frame(static_cast<size_t>(bucket));
    put_u32(frame.data(), static_cast<uint32_t>(bucket));
    put_u32(frame.data() + kFieldSize, static_cast<uint32_t>(payload_len));
    return frame;
}

Bytes encode_frame(ByteView payload) {
    const uint64_t bucket = frame_bucket_size(payload.size());
    if (bucket > std::numeric_limits<uint32_t>::max()) refuse();
    // Written once: header, payload, then only the padding is zero-filled.
    Bytes frame;
    frame.reserve(static_cast<size_t>(bucket));
    frame.resize(kFrameHeaderSize);
    put_u32(frame.data(), static_cast<uint32_t>(bucket));
    put_u32(frame.data() + kFieldSize, static_cast<uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.resize(static_cast<size_t>(bucket));
    return frame;
}

FrameReader::FrameReader(uint64_t max_payload)
    : max_payload_(max_payload), max_bucket_(frame_bucket_size(max_payload)) {}

size_t FrameReader::next_read() const {
    if (bucket_ == 0) return kFieldSize - field_filled_;
    const uint64_t missing = bucket_ - kFieldSize - body_received_;
    return static_cast<size_t>(std::min<uint64_t>(missing, kFrameReadChunk));
}

void FrameReader::consume(ByteView bytes) {
    if (bytes.size() > next_read()) throw std::invalid_argument("FrameReader: more than asked for");
    if (bucket_ == 0) {
        std::memcpy(field_ + field_filled_, bytes.data(), bytes.size());
        field_filled_ += bytes.size();
        if (field_filled_ < kFieldSize) return;
        const uint64_t bucket = get_u32(field_);
        if (!is_frame_bucket(bucket) || bucket > max_bucket_) refuse();
        bucket_ = bucket;
        field_filled_ = 0;
        return;
    }
    size_t offset = 0;
    if (!length_known_) {
        const size_t take = std::min(bytes.size(), kFieldSize - field_filled_);
        std::memcpy(field_ + field_filled_, bytes.data(), take);
        field_filled_ += take;
        offset = take;
        if (field_filled_ == kFieldSize) {
            length_ = get_u32(field_);
            length_known_ = true;
        }
    }
    // Only a length that will pass is collected; the rest of the frame is read and dropped.
    const bool keep = length_known_ && length_ <= bucket_ - kFrameHeaderSize && length_ <= max_payload_;
    while (keep && collected_ < length_ && offset < bytes.size()) {
        if (pieces_.empty() || pieces_.back().size() == pieces_.back().capacity()) {
            pieces_.emplace_back().reserve(
                static_cast<size_t>(std::min<uint64_t>(length_ - collected_, kFrameReadChunk)));
        }
        Bytes& piece = pieces_.back();
        const size_t take = static_cast<size_t>(
            std::min<uint64_t>({bytes.size() - offset, length_ - collected_, piece.capacity() - piece.size()}));
        piece.insert(piece.end(), bytes.begin() + offset, bytes.begin() + offset + take);
        offset += take;
        collected_ += take;
    }
    body_received_ += bytes.size();
    if (complete() && !keep) refuse();
}

Bytes FrameReader::take_payload() {
    if (!complete()) throw std::logic_error("FrameReader: frame not complete");
    if (pieces_.size() == 1) return std::move(pieces_.front());
    Bytes payload;
    payload.reserve(static_cast<size_t>(collected_));
    for (const Bytes& piece : pieces_) payload.insert(payload.end(), piece.begin(), piece.end());
    pieces_.clear();
    return payload;
}

size_t FrameReader::reserved_bytes_for_testing() const {
    size_t total = 0;
    for (const Bytes& piece : pieces_) total += piece.capacity();
    return total;
}

asio::awaitable<Bytes> read_frame(quic::Stream& stream, uint64_t max_payload) {
    FrameReader reader(max_payload);
    uint8_t field[4];
    co_await stream.read_exact(field);
    reader.consume(field);
    // min(B - 4, 64 KiB), zeroed once: every later read asks for at most this much and fills
    // all it hands on.
    Bytes scratch(reader.next_read());
    for (size_t wanted = reader.next_read(); wanted > 0; wanted = reader.next_read()) {
        const MutableByteView chunk = MutableByteView(scratch).first(wanted);
        co_await stream.read_exact(chunk);
        reader.consume(chunk);
    }
    co_return reader.take_payload();
}

asio::awaitable<void> write_frame(quic::Stream& stream, ByteView payload) {
    co_await stream.write(encode_frame(payload));
}

asio::awaitable<void> write_encoded_frame(quic::Stream& stream, Bytes frame) {
    co_await stream.write(std::move(frame));
}

}  // namespace vorblen::net
