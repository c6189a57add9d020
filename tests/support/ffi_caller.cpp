/*
 * Encodes argument messages, passes them to the dlopened library through bound function pointers,
 * and decodes what comes back. Synchronous answers are copied from the returned buffer;
 * asynchronous ones arrive through Mailboxes::post on whichever thread calls it and wait in the
 * box of their port. All ports share one mutex and one condition variable in a process-wide room.
 * The library has to be constructed before a call, since its constructor binds the exports and
 * registers the post function.
 */
#include "tests/support/ffi_caller.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

namespace vorblen::test {
namespace {

struct Mailbox {
    bool open = true;
    std::deque<Answer> messages;
};

// The mutex guards the boxes and the port counter. Boxes are closed but never erased, so a
// reference to one stays valid while wait() sleeps with the mutex released.
struct MailRoom {
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<int64_t, Mailbox> boxes;
    int64_t next_port = 1000;
    void (*finalizer)(VorblenPostedMessage) = nullptr;
};

// The room is deliberately never deleted, so no static destructor can take the mutex away from a
// thread that is still posting.
MailRoom& mail_room() {
    static auto* room = new MailRoom();  // posts may still come from library threads at exit
    return *room;
}

std::string current_thread_name() {
    // Linux limits thread names to 16 bytes with the terminator; the zeroed buffer gives "" if the
    // name cannot be read.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

}  // namespace

ArgEncoder& ArgEncoder::u8(uint8_t value) {
    message_.push_back(value);
    return *this;
}

ArgEncoder& ArgEncoder::u16(uint16_t value) {
    // Shifting gives low byte first on any host: 0x1234 is written as 34 12.
    for (int i = 0; i < 2; ++i) message_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

ArgEncoder& ArgEncoder::u32(uint32_t value) {
    for (int i = 0; i < 4; ++i) message_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

ArgEncoder& ArgEncoder::u64(uint64_t value) {
    for (int i = 0; i < 8; ++i) message_.push_back(static_cast<uint8_t>(value >> (8 * i)));
    return *this;
}

ArgEncoder& ArgEncoder::text(std::string_view value) {
    return bytes(net::as_bytes(value));
}

ArgEncoder& ArgEncoder::bytes(net::ByteView value) {
    // The count is a signed 32-bit number in front of the bytes; text() shares this form, while
    // raw() writes no count.
    i32(static_cast<int32_t>(value.size()));
    return raw(value);
}

ArgEncoder& ArgEncoder::raw(net::ByteView value) {
    message_.insert(message_.end(), value.begin(), value.end());
    return *this;
}

net::ByteView ResultDecoder::take(size_t count) {
    // position_ never passes the end, so this subtraction cannot wrap, whereas adding a huge count
    // to position_ could.
    if (payload_.size() - position_ < count) throw std::runtime_error("result ends early");
    const net::ByteView part = payload_.subspan(position_, count);
    position_ += count;
    return part;
}

bool ResultDecoder::boolean() {
    const uint8_t value = u8();
    // Strict on purpose: a value such as 2 means the reader is out of step with the message or the
    // writer is wrong.
    if (value > 1) throw std::runtime_error("bool is neither 0 nor 1");
    return value == 1;
}

uint8_t ResultDecoder::u8() {
    return take(1)[0];
}

uint16_t ResultDecoder::u16() {
    const auto b = take(2);
    return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t ResultDecoder::u32() {
    const auto b = take(4);
    uint32_t value = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one: 78 56 34 12
    // reads as 0x12345678.
    for (int i = 3; i >= 0; --i) value = (value << 8) | b[i];
    return value;
}

uint64_t ResultDecoder::u64() {
    const auto b = take(8);
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | b[i];
    return value;
}

net::Bytes ResultDecoder::bytes() {
    const int32_t count = i32();
    // Checked before the cast to size_t, which would turn -1 into a huge count and report it as a
    // short result.
    if (count < 0) throw std::runtime_error("negative count in a result");
    const auto b = take(static_cast<size_t>(count));
    return net::Bytes(b.begin(), b.end());
}

std::string ResultDecoder::text() {
    const net::Bytes b = bytes();
    return std::string(b.begin(), b.end());
}

std::string Answer::text() const {
    try {
        ResultDecoder decoder(payload);
        std::string text = decoder.text();
        // Leftover bytes mean the payload was something else: 02 00 00 00 'o' 'k' gives "ok", but
        // one more byte gives "". A text that really is empty looks the same as a failure.
        return decoder.at_end() ? text : "";
    } catch (const std::runtime_error&) {
        return "";
    }
}

Answer answer_of(net::ByteView message) {
    Answer answer;
    if (message.empty()) return answer;
    answer.action = message[0];
    answer.payload.assign(message.begin() + 1, message.end());
    return answer;
}

int64_t Mailboxes::open_port() {
    auto& room = mail_room();
    std::lock_guard lock(room.mutex);
    // Port numbers are not reused, so a late post to an old port cannot land in a newer box.
    const int64_t port = room.next_port++;
    room.boxes[port] = Mailbox{};
    return port;
}

void Mailboxes::close_port(int64_t port) {
    auto& room = mail_room();
    std::lock_guard lock(room.mutex);
    // Only new posts are refused; messages already queued can still be taken with wait().
    room.boxes[port].open = false;
}

std::optional<Answer> Mailboxes::wait(int64_t port, std::chrono::milliseconds deadline) {
    auto& room = mail_room();
    std::unique_lock lock(room.mutex);
    auto& box = room.boxes[port];
    // The condition is tested before sleeping, so an answer posted before wait() was called is
    // returned at once. It also sends the thread back to sleep when the wake-up was for another
    // port.
    if (!room.arrived.wait_for(lock, deadline, [&] { return !box.messages.empty(); })) return std::nullopt;
    Answer answer = std::move(box.messages.front());
    box.messages.pop_front();
    return answer;
}

size_t Mailboxes::pending(int64_t port) {
    auto& room = mail_room();
    std::lock_guard lock(room.mutex);
    return room.boxes[port].messages.size();
}

bool Mailboxes::post(int64_t port, VorblenPostedMessage* message) {
    auto& room = mail_room();
    {
        std::lock_guard lock(room.mutex);
        // Uses find, since indexing the map would create an open box for an unknown port and
        // accept its message.
        auto it = room.boxes.find(port);
        if (it == room.boxes.end() || !it->second.open) return false;
        // Copies the bytes while the message still owns them; the finalizer below gives them back.
        // The thread name has to be taken here too, because this code runs on the posting thread.
        Answer answer = answer_of(net::ByteView(message->ptr, static_cast<size_t>(message->len)));
        answer.thread = current_thread_name();
        it->second.messages.push_back(std::move(answer));
    }
    // Wakes all waiters because they share one condition variable: waking just one could pick a
    // thread that waits on another port.
    room.arrived.notify_all();
    // The bytes are ours now; give them back at once, as a receiver does once it has read them.
    if (room.finalizer != nullptr) room.finalizer(*message);
    return true;
}

void Mailboxes::set_finalizer(void (*finalizer)(VorblenPostedMessage)) {
    auto& room = mail_room();
    std::lock_guard lock(room.mutex);
    room.finalizer = finalizer;
}

FfiLibrary::FfiLibrary(const std::string& path) {
    // RTLD_NOW makes an unresolved function symbol fail here and not in the middle of a call;
    // RTLD_LOCAL keeps the library's symbols from resolving references in libraries loaded later.
    library_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        ADD_FAILURE() << "cannot open " << path << ": " << dlerror();
        return;
    }
    // The cast takes its type from the slot, which is declared from the header's prototype. dlsym
    // compares names only, so the header must match the library that is loaded.
    const auto bind = [this](auto& slot, const char* name) {
        slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol(name));
    };
    bind(dispatch_sync_, "dispatch_sync");
    bind(dispatch_async_, "dispatch_async");
    bind(content_hash_, "content_hash");
    bind(retain_device_connection_, "retain_device_connection");
    bind(release_device_connection_, "release_device_connection");
    bind(retain_host_server_, "retain_host_server");
    bind(release_host_server_, "release_host_server");
    bind(vec_u8_new_, "vec_u8_new");
    bind(vec_u8_resize_, "vec_u8_resize");
    bind(free_sync_result_, "free_sync_result");
    bind(store_post_object_, "store_post_object");
    bind(init_host_api_, "init_host_api");
    bind(create_shutdown_callback_, "create_shutdown_callback");
    decltype(&::free_posted_u8) finalizer = nullptr;
    bind(finalizer, "free_posted_u8");
    // Set before the post function is stored, so that the first message posted can already be
    // given back.
    Mailboxes::set_finalizer(finalizer);
    // The application's binding order: post function, then the runtime's interface table.
    store_post_object_(&Mailboxes::post);
    EXPECT_EQ(init_host_api_(nullptr), 0);
}

void* FfiLibrary::symbol(const char* name) const {
    void* address = library_ != nullptr ? dlsym(library_, name) : nullptr;
    if (address == nullptr) ADD_FAILURE() << "libvorblen_ffi.so does not export " << name;
    return address;
}

int32_t FfiLibrary::content_hash() const {
    return content_hash_();
}

uint8_t* FfiLibrary::argument_buffer(net::ByteView args, int32_t& capacity) const {
    capacity = 8;
    uint8_t* buffer = vec_u8_new_(capacity);
    // The capacity must end up larger than the message, not equal to it. 8 bytes grow the buffer
    // from 8 to max(16, 9) = 16, and 20 bytes to max(16, 21) = 21; up to 7 bytes need no growth.
    // The buffer returned by the resize replaces the old pointer.
    while (static_cast<size_t>(capacity) <= args.size()) {
        const int32_t grown = std::max(capacity * 2, static_cast<int32_t>(args.size()) + 1);
        buffer = vec_u8_resize_(buffer, capacity, grown);
        capacity = grown;
    }
    if (!args.empty()) std::memcpy(buffer, args.data(), args.size());
    return buffer;
}

Answer FfiLibrary::call_sync(int32_t id, net::ByteView args) const {
    int32_t capacity = 0;
    uint8_t* buffer = argument_buffer(args, capacity);
    const VorblenSyncResult result = dispatch_sync_(id, buffer, capacity, static_cast<int32_t>(args.size()));
    // answer_of copies the payload, so the result can be freed on the next line while the answer
    // lives on.
    Answer answer = answer_of(net::ByteView(result.ptr, static_cast<size_t>(result.len)));
    free_sync_result_(result);
    return answer;
}

void FfiLibrary::dispatch_async(int32_t id, int64_t reply_port, net::ByteView args) const {
    int32_t capacity = 0;
    uint8_t* buffer = argument_buffer(args, capacity);
    dispatch_async_(id, reply_port, buffer, capacity, static_cast<int32_t>(args.size()));
}

Answer FfiLibrary::call_async(int32_t id, net::ByteView args) const {
    // A fresh port for each call keeps answers of overlapping calls apart.
    const int64_t port = Mailboxes::open_port();
    dispatch_async(id, port, args);
    auto answer = Mailboxes::wait(port);
    if (!answer) {
        // A timeout fails the test but does not throw; the caller gets an answer with action -1.
        ADD_FAILURE() << "no answer to function " << id;
        return Answer{};
    }
    return *answer;
}

}  // namespace vorblen::test
