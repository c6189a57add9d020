// A stand-in for libvorblen_ffi.so that application tests dlopen in its place: it exports the
// same C functions, does none of the library's work, and records every call in order. Controls
// (recording_*) let a test pick the content hash, the answer of dispatch_sync, and post bytes
// to a port from a thread of its own, as the library does.
//
// Built twice: the second variant lacks store_post_object.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "native/include/vorblen_ffi.h"

#define RECORDING_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

struct Recording {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::string callsText;  // what recording_calls() last returned
#ifdef VORBLEN_RECORDING_CONTENT_HASH
    int32_t contentHash = static_cast<int32_t>(VORBLEN_RECORDING_CONTENT_HASH);
#else
    int32_t contentHash = static_cast<int32_t>(0x8B45B23Du);
#endif
    std::string syncResult = std::string(1, '\0');  // action 0, nothing after
    std::string lastArguments;
    VorblenPostFunction post = nullptr;
};

Recording& recording() {
    static auto* state = new Recording();
    return *state;
}

void record(std::string call) {
    std::lock_guard lock(recording().mutex);
    recording().calls.push_back(std::move(call));
}

std::string pointerText(const void* pointer) {
    return pointer ? "pointer" : "null";
}

void onShutdown(void* argument) {
    record("shutdown(" + pointerText(argument) + ")");
    std::lock_guard lock(recording().mutex);
    recording().post = nullptr;
}

uint8_t* copyOf(const std::string& bytes) {
    auto* copy = static_cast<uint8_t*>(std::malloc(bytes.empty() ? 1 : bytes.size()));
    if (copy) std::memcpy(copy, bytes.data(), bytes.size());
    return copy;
}

}  // namespace

RECORDING_EXPORT VorblenSyncResult dispatch_sync(int32_t function_id, uint8_t* args, int32_t capacity, int32_t length) {
    record("dispatch_sync(" + std::to_string(function_id) + "," + std::to_string(length) + ")");
    std::string result;
    {
        std::lock_guard lock(recording().mutex);
        recording().lastArguments.assign(reinterpret_cast<const char*>(args), static_cast<size_t>(length));
        result = recording().syncResult;
    }
    (void)capacity;
    std::free(args);
    return VorblenSyncResult{copyOf(result), static_cast<int32_t>(result.size())};
}

RECORDING_EXPORT void dispatch_async(int32_t function_id, int64_t reply_port, uint8_t* args, int32_t capacity,
                                     int32_t length) {
    record("dispatch_async(" + std::to_string(function_id) + "," + std::to_string(reply_port) + "," +
           std::to_string(length) + ")");
    {
        std::lock_guard lock(recording().mutex);
        recording().lastArguments.assign(reinterpret_cast<const char*>(args), static_cast<size_t>(length));
    }
    (void)capacity;
    std::free(args);
}

RECORDING_EXPORT int32_t content_hash(void) {
    record("content_hash");
    std::lock_guard lock(recording().mutex);
    return recording().contentHash;
}

RECORDING_EXPORT void retain_device_connection(uintptr_t id) {
    record("retain_device_connection(" + std::to_string(id) + ")");
}
RECORDING_EXPORT void release_device_connection(uintptr_t id) {
    record("release_device_connection(" + std::to_string(id) + ")");
}
RECORDING_EXPORT void retain_host_server(uintptr_t id) {
    record("retain_host_server(" + std::to_string(id) + ")");
}
RECORDING_EXPORT void release_host_server(uintptr_t id) {
    record("release_host_server(" + std::to_string(id) + ")");
}

RECORDING_EXPORT uint8_t* vec_u8_new(int32_t capacity) {
    record("vec_u8_new(" + std::to_string(capacity) + ")");
    return static_cast<uint8_t*>(std::malloc(capacity > 0 ? static_cast<size_t>(capacity) : 1));
}

RECORDING_EXPORT uint8_t* vec_u8_resize(uint8_t* buffer, int32_t old_capacity, int32_t new_capacity) {
    record("vec_u8_resize(" + std::to_string(old_capacity) + "," + std::to_string(new_capacity) + ")");
    return static_cast<uint8_t*>(std::realloc(buffer, new_capacity > 0 ? static_cast<size_t>(new_capacity) : 1));
}

RECORDING_EXPORT void vec_u8_free(uint8_t* buffer, int32_t capacity) {
    record("vec_u8_free(" + std::to_string(capacity) + ")");
    std::free(buffer);
}

RECORDING_EXPORT void free_sync_result(VorblenSyncResult result) {
    record("free_sync_result");
    std::free(result.ptr);
}

RECORDING_EXPORT void free_posted_u8(VorblenPostedMessage message) {
    record("free_posted_u8");
    std::free(message.ptr);
}

#ifndef VORBLEN_RECORDING_WITHOUT_STORE_POST_OBJECT
RECORDING_EXPORT void store_post_object(VorblenPostFunction post) {
    record("store_post_object(" + pointerText(reinterpret_cast<const void*>(post)) + ")");
    std::lock_guard lock(recording().mutex);
    recording().post = post;
}
#endif

RECORDING_EXPORT intptr_t init_host_api(void* api_table) {
    record("init_host_api(" + pointerText(api_table) + ")");
    return 0;
}

RECORDING_EXPORT VorblenShutdownCallback create_shutdown_callback(void) {
    record("create_shutdown_callback");
    return &onShutdown;
}

// The controls.

RECORDING_EXPORT const char* recording_calls(void) {
    std::lock_guard lock(recording().mutex);
    recording().callsText.clear();
    for (const auto& call : recording().calls) {
        recording().callsText += call;
        recording().callsText += '\n';
    }
    return recording().callsText.c_str();
}

RECORDING_EXPORT void recording_set_content_hash(int32_t hash) {
    std::lock_guard lock(recording().mutex);
    recording().contentHash = hash;
}

RECORDING_EXPORT void recording_set_sync_result(const uint8_t* data, int32_t length) {
    std::lock_guard lock(recording().mutex);
    recording().syncResult.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
}

RECORDING_EXPORT const uint8_t* recording_last_arguments(int32_t* length) {
    std::lock_guard lock(recording().mutex);
    *length = static_cast<int32_t>(recording().lastArguments.size());
    return reinterpret_cast<const uint8_t*>(recording().lastArguments.data());
}

// Posts a copy of the bytes to the port from a thread of its own, as the library's runtimes do,
// and answers what the post function said. A refused message is freed here, as the library frees
// it.
RECORDING_EXPORT bool recording_post(int64_t port, const uint8_t* data, int32_t length) {
    bool accepted = false;
    std::thread poster([&] {
        std::lock_guard lock(recording().mutex);  // held while posting, as the library holds its slot
        if (recording().post == nullptr) return;
        uint8_t* bytes = copyOf(std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length)));
        VorblenPostedMessage message{bytes, length};
        accepted = recording().post(port, &message);
        message = VorblenPostedMessage{nullptr, 0};  // the struct is gone after the call
        if (!accepted) std::free(bytes);
    });
    poster.join();
    record("post(" + std::to_string(port) + ")=" + (accepted ? "accepted" : "refused"));
    return accepted;
}
