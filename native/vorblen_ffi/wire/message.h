// One message that leaves the library: a result message returned by dispatch_sync or posted to a
// port, or an item of a stream. Its bytes are one malloc'd block whose ownership moves with the
// object and, on release(), to the application, which gives it back to be freed with std::free.
// Not thread-safe; a message has one owner at a time.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "vorblen_net/bytes.h"

namespace vorblen::ffi {

class Message {
public:
    Message() = default;
    // Takes a block from std::malloc/std::realloc holding size bytes.
    Message(uint8_t* data, size_t size) noexcept : data_(data), size_(size) {}
    ~Message() { std::free(data_); }
    Message(Message&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Message& operator=(Message&& other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

    uint8_t* data() noexcept { return data_; }
    const uint8_t* data() const noexcept { return data_; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    net::ByteView view() const noexcept { return {data_, size_}; }

    // Ownership leaves: whoever holds the pointer frees it with std::free.
    uint8_t* release() noexcept {
        size_ = 0;
        return std::exchange(data_, nullptr);
    }

private:
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

}  // namespace vorblen::ffi
