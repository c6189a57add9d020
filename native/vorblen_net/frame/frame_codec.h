// Frames of the device link on a QUIC stream (all integers big-endian):
//   u32 B, the bucket: the whole frame's length, this field included
//   u32 L, the payload length
//   L payload bytes, then B - 8 - L zero bytes
// B is one of frame_bucket_size's buckets, so an observer of the transport learns the bucket and
// not the length. A sealed payload fills its bucket exactly and needs no padding.
//
// FrameReader is the reading rule without I/O: it refuses a bucket that is not one, or that is
// above its limit, from the first 4 bytes. The payload goes straight into its final buffer, which
// grows as data arrives and never holds more than 64 KiB beyond what arrived (twice what arrived
// once that is more), whatever B announces, unless a pooled buffer already fits it (see
// make_payload_room); padding is drained through a small scratch buffer.
// Buffers come from and go back to the frame buffer pool. read_frame and write_frame move one
// frame over a stream; a stream is read and written by the one task that serves it. Stateless
// otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include <asio/awaitable.hpp>

#include "vorblen_net/bytes.h"
#include "vorblen_net/frame/frame_bucket.h"
#include "vorblen_net/quic/connection.h"

namespace vorblen::net {

// We chose: the reader's piece, and so the most it allocates ahead of the data; the scratch
// buffer that padding and refused payloads are drained through.
inline constexpr size_t kFrameReadChunk = 65536;
inline constexpr size_t kFrameScratchSize = 16384;

// At least 1024; a power of two up to 1 MiB, a multiple of 1 MiB above.
bool is_frame_bucket(uint64_t size);

// A whole frame of frame_bucket_size(payload_len) bytes: header, then payload_len zero bytes for
// the payload, then the padding. NetError("protocol") when the bucket does not fit in 32 bits.
Bytes frame_for_payload(size_t payload_len);
// The complete frame of a payload.
Bytes encode_frame(ByteView payload);
// Hands a payload that read_frame returned back to the frame buffer pool once it is read.
void recycle_payload(Bytes payload);

class FrameReader {
public:
    explicit FrameReader(uint64_t max_payload);

    // How many bytes to read next: 4 for the bucket, 4 for the length, then pieces of at most
    // 64 KiB until the frame is complete, 0 once it is.
    size_t next_read() const;
    // Where the next next_read() bytes go: the header fields, the payload's own buffer, or the
    // scratch buffer for padding. Valid until the next call.
    MutableByteView next_space();
    // n bytes (at most next_read()) were written to the front of next_space(). Throws
    // NetError("protocol") for a refused bucket, as soon as its 4 bytes are in, and for a payload
    // length above B - 8 or above the limit, once the whole frame is in.
    void commit(size_t n);
    // next_space() and commit() in one, for bytes that are somewhere else already.
    void consume(ByteView bytes);
    // Instead of next_space() and commit() while the payload is read: make_payload_room(n) makes
    // room for n bytes that arrived (at most payload_remaining()) and gives the payload's buffer;
    // the caller appends them and reports the count to appended(). Nothing is zero-filled, and
    // bytes that arrived together land in a buffer of their size at once. Once bytes of the
    // payload arrived, a buffer that the pool holds and that fits the whole payload is taken at
    // once: its memory is in use already, so no copies as the payload grows and nothing new held.
    bool wants_payload() const { return part_ == Part::Payload && space_ == 0; }
    size_t payload_remaining() const { return static_cast<size_t>(remaining_); }
    Bytes& make_payload_room(size_t n);
    void appended(size_t n);
    bool complete() const { return next_read() == 0; }
    // The payload, without padding; only when complete.
    Bytes take_payload();
    size_t reserved_bytes_for_testing() const;

private:
    enum class Part { Bucket, Length, Payload, Padding, Done };
    void make_room(size_t wanted, bool arrived);

    uint64_t max_payload_;
    uint64_t max_bucket_;
    uint8_t field_[4] = {};
    size_t field_filled_ = 0;
    uint64_t bucket_ = 0;
    uint64_t length_ = 0;
    bool keep_ = false;       // the length passes: the payload is collected
    uint64_t remaining_ = 0;  // bytes of the current part still to come
    size_t space_ = 0;        // bytes next_space() added to payload_ beyond what is committed
    Part part_ = Part::Bucket;
    Bytes payload_;
    Bytes scratch_;
};

// Reads exactly one frame and returns its payload. NetError("protocol") as FrameReader says;
// every failure of the stream, its end before the frame is complete included, is
// NetError("connection") with the transport's description. After a failure the stream's
// position is unknown: nobody reads from it again.
asio::awaitable<Bytes> read_frame(quic::Stream& stream, uint64_t max_payload);
// Writes one frame of the payload (the stream is not finished). NetError("connection") when
// the transport fails.
asio::awaitable<void> write_frame(quic::Stream& stream, ByteView payload);
// Writes a frame built by frame_for_payload and filled in place, without another copy.
asio::awaitable<void> write_encoded_frame(quic::Stream& stream, Bytes frame);

}  // namespace vorblen::net
