/*
 * Recycles byte buffers between callers, choosing by capacity alone and never by content. A taken
 * buffer leaves the store and belongs to the caller until it is given back. One mutex guards the
 * held buffers, their byte total and its peak, which must change together.
 */
#include "vorblen_net/runtime/buffer_pool.h"

#include <algorithm>
#include <utility>

namespace vorblen::net {
namespace {

// With the largest size below, these bounds cap the frame pool at 16 * 2 MiB = 32 MiB.
constexpr size_t kFrameBuffers = 16;
constexpr size_t kSmallestFrameBuffer = size_t{64} << 10;
constexpr size_t kLargestFrameBuffer = size_t{2} << 20;

}  // namespace

BufferPool::BufferPool(size_t max_buffers, size_t min_capacity, size_t max_capacity)
    : max_buffers_(max_buffers), min_capacity_(min_capacity), max_capacity_(max_capacity) {}

std::optional<Bytes> BufferPool::take_held(size_t at_least, size_t at_most) {
    std::lock_guard lock(mutex_);
    auto best = held_.end();
    for (auto it = held_.begin(); it != held_.end(); ++it) {
        const size_t capacity = it->capacity();
        if (capacity < at_least || capacity > at_most) continue;
        // Smallest fit leaves larger buffers for larger requests; among equals the first found
        // stays.
        if (best == held_.end() || capacity < best->capacity()) best = it;
    }
    if (best == held_.end()) return std::nullopt;
    // The last buffer fills the gap, so nothing shifts; the order of held_ carries no meaning.
    Bytes buffer = std::move(*best);
    *best = std::move(held_.back());
    held_.pop_back();
    held_bytes_ -= buffer.capacity();
    return buffer;
}

Bytes BufferPool::take(size_t at_least, size_t at_most) {
    // The lock is already released here, so a fresh allocation holds up no other thread.
    if (auto held = take_held(at_least, at_most)) return std::move(*held);
    Bytes fresh;
    fresh.reserve(at_least);
    return fresh;
}

void BufferPool::give(Bytes buffer) {
    // Noted now because the buffer is moved from before the total is updated.
    const size_t capacity = buffer.capacity();
    if (capacity < min_capacity_ || capacity > max_capacity_) return;
    buffer.clear();
    // Must be declared before the lock: locals are destroyed in reverse order.
    Bytes evicted;  // freed outside the lock
    std::lock_guard lock(mutex_);
    if (held_.size() == max_buffers_) {
        const auto smallest = std::min_element(
            held_.begin(), held_.end(), [](const Bytes& a, const Bytes& b) { return a.capacity() < b.capacity(); });
        // A tie keeps the held buffer and frees the one offered.
        if (smallest->capacity() >= capacity) return;
        held_bytes_ -= smallest->capacity();
        evicted = std::exchange(*smallest, std::move(buffer));
    } else {
        held_.push_back(std::move(buffer));
    }
    held_bytes_ += capacity;
    peak_ = std::max(peak_, held_bytes_);
}

size_t BufferPool::held_bytes() const {
    std::lock_guard lock(mutex_);
    return held_bytes_;
}

size_t BufferPool::peak_held_bytes_for_testing() const {
    std::lock_guard lock(mutex_);
    return peak_;
}

void BufferPool::clear_for_testing() {
    std::lock_guard lock(mutex_);
    held_.clear();
    held_bytes_ = 0;
    peak_ = 0;
}

BufferPool& frame_buffer_pool() {
    static BufferPool pool(kFrameBuffers, kSmallestFrameBuffer, kLargestFrameBuffer);
    return pool;
}

}  // namespace vorblen::net
