/*
 * Checks the pool's bounds, its eviction when full and its choice of buffer, using small pools of
 * their own rather than the shared one. Held bytes show what was kept, and a data pointer proves
 * that memory was really reused.
 */
#include "vorblen_net/runtime/buffer_pool.h"

#include <gtest/gtest.h>

namespace vorblen::net {
namespace {

Bytes with_capacity(size_t capacity) {
    Bytes buffer;
    buffer.reserve(capacity);
    return buffer;
}

TEST(BufferPool, HoldsNoMoreThanItsCeilingAndOnlyBuffersWithinItsBounds) {
    BufferPool pool(4, 1024, 8192);
    EXPECT_EQ(pool.ceiling(), 4u * 8192);
    pool.give(with_capacity(512));    // too small to be worth keeping
    pool.give(with_capacity(16384));  // larger than any frame buffer it keeps
    EXPECT_EQ(pool.held_bytes(), 0u);
    // Sizes run from 1024 to 5632, all within bounds. From the fifth on, each evicts the smallest,
    // leaving 4096 + 4608 + 5120 + 5632 = 19456.
    for (int i = 0; i < 10; ++i) pool.give(with_capacity(1024 + 512 * i));
    EXPECT_LE(pool.held_bytes(), pool.ceiling());
    // When full it kept the largest it was given.
    EXPECT_EQ(pool.held_bytes(), size_t{1024 + 512 * 6} + 1024 + 512 * 7 + 1024 + 512 * 8 + 1024 + 512 * 9);
    EXPECT_LE(pool.peak_held_bytes_for_testing(), pool.ceiling());
}

TEST(BufferPool, TakesTheSmallestHeldBufferWithinTheAskedRange) {
    BufferPool pool(4, 1024, 1 << 20);
    Bytes warm = with_capacity(4096);
    // Gives the buffer content, so the later empty() check means something.
    warm.resize(100, 7);
    const uint8_t* memory = warm.data();
    pool.give(std::move(warm));
    pool.give(with_capacity(65536));

    // 4096 is below the range and 65536 above it, so neither held buffer fits.
    const Bytes none_fits = pool.take(8192, 16384);
    EXPECT_GE(none_fits.capacity(), 8192u);
    EXPECT_EQ(pool.held_bytes(), 4096u + 65536) << "a fresh buffer; the held ones stay";

    const Bytes reused = pool.take(2048, 1 << 20);
    EXPECT_EQ(reused.data(), memory) << "the same memory, the smaller of the two that fit";
    EXPECT_TRUE(reused.empty());
    EXPECT_EQ(pool.held_bytes(), 65536u);
}

}  // namespace
}  // namespace vorblen::net
