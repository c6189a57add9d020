/*
 * Encodes payloads as padded frames and parses them back from a stream. A frame is two 4-byte
 * numbers, the bucket and the payload length, then the payload, then padding up to the bucket.
 * FrameReader goes through these parts in order and is fed in two ways: next_space() then commit()
 * for any part, or make_payload_room() then appended() for the payload alone. read_frame() uses
 * both until the reader is complete. Payload buffers come from the shared frame pool, and
 * recycle_payload() gives them back.
 */
#include "vorblen_net/frame/frame_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "vorblen_net/net_error.h"
#include "vorblen_net/runtime/buffer_pool.h"

namespace vorblen::net {
namespace {

constexpr size_t kFieldSize = 4;

// Most significant byte first: 1024 becomes 00 00 04 00.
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

// Accepts the sizes that frame_bucket_size() produces: 1024 and 3 MiB pass, 1536 and 1.5 MiB do
// not.
bool is_frame_bucket(uint64_t size) {
    if (size < kSmallestFrameBucket) return false;
    return size <= kFrameBucketStep ? std::has_single_bit(size) : size % kFrameBucketStep == 0;
}

// Fills in only the header; the caller writes payload_len bytes from offset 8. A payload of 100
// gives a 1024-byte frame.
Bytes frame_for_payload(size_t payload_len) {
    const uint64_t bucket = frame_bucket_size(payload_len);
    // The bucket field has 32 bits, so 4095 MiB is the largest bucket that fits. The payload
    // length is below its bucket and then fits too.
    if (bucket > std::numeric_limits<uint32_t>::max()) refuse();
    Bytes frame = frame_buffer_pool().take(static_cast<size_t>(bucket), static_cast<size_t>(2 * bucket));
    frame.resize(static_cast<size_t>(bucket));
    put_u32(frame.data(), static_cast<uint32_t>(bucket));
    put_u32(frame.data() + kFieldSize, static_cast<uint32_t>(payload_len));
    return frame;
}

Bytes encode_frame(ByteView payload) {
    const uint64_t bucket = frame_bucket_size(payload.size());
    if (bucket > std::numeric_limits<uint32_t>::max()) refuse();
    // Written once: header, payload, then only the padding is zero-filled.
    Bytes frame = frame_buffer_pool().take(static_cast<size_t>(bucket), static_cast<size_t>(2 * bucket));
    frame.resize(kFrameHeaderSize);
    put_u32(frame.data(), static_cast<uint32_t>(bucket));
    put_u32(frame.data() + kFieldSize, static_cast<uint32_t>(payload.size()));
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.resize(static_cast<size_t>(bucket));
    return frame;
}

void recycle_payload(Bytes payload) {
    frame_buffer_pool().give(std::move(payload));
}

// A bucket larger than the biggest allowed payload needs can be refused from its first field. With
// max_payload 5000 the limit is 8192; a length of 6000 in such a frame passes that check and fails
// the length check.
FrameReader::FrameReader(uint64_t max_payload)
    : max_payload_(max_payload), max_bucket_(frame_bucket_size(max_payload)) {}

// Bounded by what the current part still lacks, so one read never runs into the next part.
size_t FrameReader::next_read() const {
    switch (part_) {
        case Part::Bucket:
        case Part::Length:
            return kFieldSize - field_filled_;
        case Part::Payload:
            return static_cast<size_t>(std::min<uint64_t>(remaining_, kFrameReadChunk));
        case Part::Padding:
            return static_cast<size_t>(std::min<uint64_t>(remaining_, kFrameScratchSize));
        case Part::Done:
            break;
    }
    return 0;
}

void FrameReader::make_room(size_t wanted, bool arrived) {
    const size_t size = payload_.size();
    if (payload_.capacity() - size >= wanted) return;
    // Only when bytes are already there is a buffer for the full announced length requested at
    // once.
    if (arrived && size == 0 && length_ <= std::numeric_limits<size_t>::max() / 2) {
        const size_t length = static_cast<size_t>(length_);
        if (auto held = frame_buffer_pool().take_held(length, 2 * length)) {
            frame_buffer_pool().give(std::exchange(payload_, std::move(*held)));
            return;
        }
    }
    // Doubling keeps the copies to about one payload; the bound keeps what a silent peer can make
    // us hold to what it sent.
    const size_t target = static_cast<size_t>(std::min<uint64_t>(length_, std::max(size + wanted, 2 * size)));
    const size_t bound = std::max(target, 2 * size + kFrameReadChunk);
    Bytes bigger = frame_buffer_pool().take(target, bound);
    bigger.assign(payload_.begin(), payload_.end());
    frame_buffer_pool().give(std::exchange(payload_, std::move(bigger)));
}

MutableByteView FrameReader::next_space() {
    const size_t wanted = next_read();
    switch (part_) {
        case Part::Bucket:
        case Part::Length:
            return MutableByteView(field_ + field_filled_, wanted);
        case Part::Payload:
            // The last space_ bytes of payload_ are handed out but not filled yet. Asking again
            // for the same size returns the same bytes; otherwise the old tail is cut off first,
            // so that it never counts as payload.
            if (space_ != wanted) {
                payload_.resize(payload_.size() - space_);
                make_room(wanted, false);
                payload_.resize(payload_.size() + wanted);
                space_ = wanted;
            }
            return MutableByteView(payload_).last(wanted);
        case Part::Padding:
            if (scratch_.empty()) scratch_.resize(kFrameScratchSize);
            return MutableByteView(scratch_).first(wanted);
        case Part::Done:
            break;
    }
    return {};
}

void FrameReader::commit(size_t n) {
    if (n > next_read()) throw std::invalid_argument("FrameReader: more than asked for");
    switch (part_) {
        case Part::Bucket: {
            field_filled_ += n;
            if (field_filled_ < kFieldSize) return;
            const uint64_t bucket = get_u32(field_);
            // A bucket that passes is at least 1024, so subtracting the header size from it below
            // cannot wrap.
            if (!is_frame_bucket(bucket) || bucket > max_bucket_) refuse();
            bucket_ = bucket;
            field_filled_ = 0;
            part_ = Part::Length;
            return;
        }
        case Part::Length:
            field_filled_ += n;
            if (field_filled_ < kFieldSize) return;
            length_ = get_u32(field_);
            // Only a length that will pass is collected; the rest of the frame is read and dropped.
            keep_ = length_ <= bucket_ - kFrameHeaderSize && length_ <= max_payload_;
            // In a 1024-byte bucket, length 100 means 100 payload bytes and then 916 of padding.
            // An empty payload or a refused length goes straight to padding, all 1016 bytes of it.
            part_ = keep_ && length_ > 0 ? Part::Payload : Part::Padding;
            remaining_ = part_ == Part::Payload ? length_ : bucket_ - kFrameHeaderSize;
            break;
        case Part::Payload:
            // Cuts off the part of the handed-out tail that the read did not fill.
            payload_.resize(payload_.size() - (space_ - n));
            space_ = 0;
            remaining_ -= n;
            if (remaining_ == 0) {
                part_ = Part::Padding;
                remaining_ = bucket_ - kFrameHeaderSize - length_;
            }
            break;
        case Part::Padding:
            remaining_ -= n;
            break;
        case Part::Done:
            return;
    }
    // Checked after the switch because a payload of 1016 in a 1024 bucket leaves no padding to
    // read. A refused length throws only here, once the whole frame is consumed.
    if (part_ == Part::Padding && remaining_ == 0) {
        part_ = Part::Done;
        scratch_ = Bytes();
        if (!keep_) refuse();
    }
}

void FrameReader::consume(ByteView bytes) {
    if (bytes.size() > next_read()) throw std::invalid_argument("FrameReader: more than asked for");
    if (bytes.empty()) return;
    const MutableByteView space = next_space();
    std::memcpy(space.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

// With n = 0 this only hands out the buffer and allocates nothing, which read_frame() relies on
// before it knows how much is waiting.
Bytes& FrameReader::make_payload_room(size_t n) {
    if (!wants_payload() || n > remaining_) throw std::logic_error("FrameReader: no room for that payload");
    make_room(n, n > 0);
    return payload_;
}

// The bytes are already at the end of payload_, so unlike commit() this only counts them. A
// payload is collected only when keep_ is true, so Done needs no refusal here.
void FrameReader::appended(size_t n) {
    if (!wants_payload() || n > remaining_) throw std::invalid_argument("FrameReader: more than asked for");
    remaining_ -= n;
    if (remaining_ == 0) {
        part_ = Part::Padding;
        remaining_ = bucket_ - kFrameHeaderSize - length_;
        if (remaining_ == 0) part_ = Part::Done;
    }
}

Bytes FrameReader::take_payload() {
    if (!complete()) throw std::logic_error("FrameReader: frame not complete");
    return std::move(payload_);
}

size_t FrameReader::reserved_bytes_for_testing() const {
    return payload_.capacity() + scratch_.capacity();
}

asio::awaitable<Bytes> read_frame(quic::Stream& stream, uint64_t max_payload) {
    FrameReader reader(max_payload);
    while (!reader.complete()) {
        if (reader.wants_payload()) {
            // Whatever already waits on the stream goes over in one append.
            const size_t n = co_await stream.read_append(reader.make_payload_room(0), reader.payload_remaining(),
                                                         [&reader](size_t ready) { reader.make_payload_room(ready); });
            if (n == 0) throw NetError("connection", "stream ended early");
            reader.appended(n);
            continue;
        }
        const MutableByteView space = reader.next_space();
        const size_t n = co_await stream.read_some(space);
        // An incomplete reader asks for at least one byte, so a read of 0 is taken as the end of
        // the stream.
        if (n == 0) throw NetError("connection", "stream ended early");
        reader.commit(n);
    }
    co_return reader.take_payload();
}

asio::awaitable<void> write_frame(quic::Stream& stream, ByteView payload) {
    co_await stream.write(encode_frame(payload));
}

// Sends the frame as it is, so header, payload and padding must already be in place.
asio::awaitable<void> write_encoded_frame(quic::Stream& stream, Bytes frame) {
    co_await stream.write(std::move(frame));
}

}  // namespace vorblen::net
