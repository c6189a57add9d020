// A test-only caller of libvorblen_ffi.so as the application calls it: the library is dlopened
// and its exports bound by name, argument messages are written and results read by a codec of
// its own (written apart from the library's, so that one cannot hide the other's mistakes), and
// posted results land in mailboxes, one per port, that the test waits on with a deadline.
//
// The library is never closed: its runtimes keep threads that run its code until the process
// ends. Mailboxes are process-wide because the post function is a plain C function.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native/include/vorblen_ffi.h"
#include "vorblen_net/bytes.h"

namespace vorblen::test {

// Little-endian argument messages.
class ArgEncoder {
public:
    ArgEncoder& u8(uint8_t value);
    ArgEncoder& u16(uint16_t value);
    ArgEncoder& u32(uint32_t value);
    ArgEncoder& i32(int32_t value) { return u32(static_cast<uint32_t>(value)); }
    ArgEncoder& u64(uint64_t value);
    ArgEncoder& i64(int64_t value) { return u64(static_cast<uint64_t>(value)); }
    ArgEncoder& boolean(bool value) { return u8(value ? 1 : 0); }
    ArgEncoder& text(std::string_view value);
    ArgEncoder& bytes(net::ByteView value);
    ArgEncoder& raw(net::ByteView value);  // as they are, for malformed messages

    const net::Bytes& message() const { return message_; }
    operator net::ByteView() const { return message_; }

private:
    net::Bytes message_;
};

// Reads a result payload; throws std::runtime_error on a read past its end.
class ResultDecoder {
public:
    explicit ResultDecoder(net::ByteView payload) : payload_(payload) {}
    bool boolean();
    uint8_t u8();
    uint16_t u16();
    uint32_t u32();
    int32_t i32() { return static_cast<int32_t>(u32()); }
    uint64_t u64();
    int64_t i64() { return static_cast<int64_t>(u64()); }
    std::string text();
    net::Bytes bytes();
    bool at_end() const { return position_ == payload_.size(); }

private:
    net::ByteView take(size_t count);
    net::ByteView payload_;
    size_t position_ = 0;
};

// The action byte of a result message.
inline constexpr int kSuccess = 0, kError = 1, kEndOfStream = 2;

// One result message: its action byte and what follows.
struct Answer {
    int action = -1;  // -1: an empty message
    net::Bytes payload;
    std::string thread;  // for posted messages: the name of the thread that posted it

    // The payload read as one text (an error or panic message), or "" when it is not one.
    std::string text() const;
};

Answer answer_of(net::ByteView message);

class Mailboxes {
public:
    static int64_t open_port();
    // Later posts to the port fail, so the library keeps and frees those messages.
    static void close_port(int64_t port);
    static std::optional<Answer> wait(int64_t port, std::chrono::milliseconds deadline = std::chrono::seconds(60));
    static size_t pending(int64_t port);

    // The post function the library is given.
    static bool post(int64_t port, VorblenPostedMessage* message);
    // How the mailboxes give back the bytes of a message they took.
    static void set_finalizer(void (*finalizer)(VorblenPostedMessage));
};

class FfiLibrary {
public:
    // Opens the library and stores the mailboxes' post function in it.
    explicit FfiLibrary(const std::string& path);

    void* symbol(const char* name) const;  // fails the test and returns nullptr when missing

    int32_t content_hash() const;
    Answer call_sync(int32_t id, net::ByteView args) const;
    void dispatch_async(int32_t id, int64_t reply_port, net::ByteView args) const;
    // Dispatches on a new port and waits for its one answer.
    Answer call_async(int32_t id, net::ByteView args) const;

    void retain_device_connection(uintptr_t id) const { retain_device_connection_(id); }
    void release_device_connection(uintptr_t id) const { release_device_connection_(id); }
    void retain_host_server(uintptr_t id) const { retain_host_server_(id); }
    void release_host_server(uintptr_t id) const { release_host_server_(id); }
    VorblenShutdownCallback shutdown_callback() const { return create_shutdown_callback_(); }
    void store_post_object(VorblenPostFunction post) const { store_post_object_(post); }

private:
    // An argument buffer filled the way the application fills one: from vec_u8_new, grown by
    // vec_u8_resize. Capacity and length are returned through the arguments.
    uint8_t* argument_buffer(net::ByteView args, int32_t& capacity) const;

    void* library_ = nullptr;
    decltype(&::dispatch_sync) dispatch_sync_ = nullptr;
    decltype(&::dispatch_async) dispatch_async_ = nullptr;
    decltype(&::content_hash) content_hash_ = nullptr;
    decltype(&::retain_device_connection) retain_device_connection_ = nullptr;
    decltype(&::release_device_connection) release_device_connection_ = nullptr;
    decltype(&::retain_host_server) retain_host_server_ = nullptr;
    decltype(&::release_host_server) release_host_server_ = nullptr;
    decltype(&::vec_u8_new) vec_u8_new_ = nullptr;
    decltype(&::vec_u8_resize) vec_u8_resize_ = nullptr;
    decltype(&::free_sync_result) free_sync_result_ = nullptr;
    decltype(&::store_post_object) store_post_object_ = nullptr;
    decltype(&::init_host_api) init_host_api_ = nullptr;
    decltype(&::create_shutdown_callback) create_shutdown_callback_ = nullptr;
};

}  // namespace vorblen::test
