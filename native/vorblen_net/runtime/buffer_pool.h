// A bounded store of byte buffers whose memory is already in use, so that the frame writer and
// reader at full speed reuse warm pages instead of faulting in fresh ones for every large frame.
// It holds at most max_buffers buffers of min_capacity to max_capacity bytes each: its ceiling is
// max_buffers * max_capacity, whatever is given back. Smaller and larger buffers are freed.
// Thread-safe; taking and giving are a short critical section each.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "vorblen_net/bytes.h"

namespace vorblen::net {

class BufferPool {
public:
    BufferPool(size_t max_buffers, size_t min_capacity, size_t max_capacity);

    // An empty buffer with a capacity of at least `at_least` bytes: a held one of at most
    // `at_most` bytes (the smallest that fits) when there is one, else a fresh one.
    Bytes take(size_t at_least, size_t at_most);
    // Only a held one: nothing when none fits.
    std::optional<Bytes> take_held(size_t at_least, size_t at_most);
    // Keeps the buffer's memory for a later take when it fits the bounds; when the pool is full
    // it keeps the larger of this one and its smallest.
    void give(Bytes buffer);

    size_t ceiling() const { return max_buffers_ * max_capacity_; }
    size_t held_bytes() const;
    // The most the pool ever held at once.
    size_t peak_held_bytes_for_testing() const;
    void clear_for_testing();

private:
    const size_t max_buffers_;
    const size_t min_capacity_;
    const size_t max_capacity_;
    mutable std::mutex mutex_;
    std::vector<Bytes> held_;
    size_t held_bytes_ = 0;
    size_t peak_ = 0;
};

// The pool of the link's frame buffers, one per process: frames are written and read on the
// "vorblen-net" runtime's threads. Buffers of 64 KiB (the reader's step) to 2 MiB (a sealed
// 1 MiB payload), at most 16 of them.
BufferPool& frame_buffer_pool();

}  // namespace vorblen::net
