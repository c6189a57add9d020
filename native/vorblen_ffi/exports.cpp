// Translation unit of libvorblen_ffi.so: the exported C functions declared in vorblen_ffi.h, each
// a thin trampoline into the library. No exception crosses them; every other symbol of the
// native library stays hidden.
#include <cstdlib>
#include <limits>

#include "vorblen_ffi.h"
#include "vorblen_ffi/handles/handles.h"
#include "vorblen_ffi/table/dispatch.h"
#include "vorblen_ffi/table/function_table.h"
#include "vorblen_ffi/wire/posting.h"

namespace {

using namespace vorblen::ffi;

// Posting stays off after this until store_post_object binds a function again, so results that
// finish later are not sent to a runtime that is going away.
void on_application_shutdown(void*) {
    stop_posting();
}

// Returns nothing to the caller, so an id the table does not know passes silently. The catch keeps
// the table's exception from leaving a C function.
template <typename T>
void retain(HandleTable<T>& table, uintptr_t id) {
    try {
        table.retain(id);
    } catch (...) {
    }
}

template <typename T>
void release(HandleTable<T>& table, uintptr_t id) {
    try {
        table.release(id);
    } catch (...) {
    }
}

}  // namespace

extern "C" {

VorblenSyncResult dispatch_sync(int32_t function_id, uint8_t* args, int32_t capacity, int32_t length) {
    Message result = vorblen::ffi::dispatch_sync(function_id, args, capacity, length);
    if (result.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        result = Message();  // never: results are bounded by what an i32 length can carry
    }
    // The size is read before release() gives up the buffer. From then on the caller owns it and
    // hands it back through free_sync_result.
    const auto size = static_cast<int32_t>(result.size());
    return VorblenSyncResult{result.release(), size};
}

void dispatch_async(int32_t function_id, int64_t reply_port, uint8_t* args, int32_t capacity, int32_t length) {
    vorblen::ffi::dispatch_async(function_id, reply_port, args, capacity, length);
}

int32_t content_hash(void) {
    // The cast keeps the 32 bits and changes only the sign: 0x8B45B23D goes out as -1958366659.
    return static_cast<int32_t>(kContentHash);
}

void retain_device_connection(uintptr_t id) {
    retain(device_connections(), id);
}
void release_device_connection(uintptr_t id) {
    release(device_connections(), id);
}
void retain_host_server(uintptr_t id) {
    retain(host_servers(), id);
}
void release_host_server(uintptr_t id) {
    release(host_servers(), id);
}

uint8_t* vec_u8_new(int32_t capacity) {
    if (capacity < 0) return nullptr;
    // malloc(0) may return null, which a caller could not tell from failure, so an empty buffer
    // still gets one byte. The memory has to come from malloc because it is later passed to
    // realloc and free.
    return static_cast<uint8_t*>(std::malloc(capacity > 0 ? static_cast<size_t>(capacity) : 1));
}

uint8_t* vec_u8_resize(uint8_t* buffer, int32_t old_capacity, int32_t new_capacity) {
    (void)old_capacity;
    if (new_capacity < 0) return nullptr;
    // On null the old buffer is still valid and still the caller's. The minimum of 1 avoids
    // realloc with size 0, which may free the buffer.
    return static_cast<uint8_t*>(std::realloc(buffer, new_capacity > 0 ? static_cast<size_t>(new_capacity) : 1));
}

void vec_u8_free(uint8_t* buffer, int32_t capacity) {
    (void)capacity;
    std::free(buffer);
}

void free_sync_result(VorblenSyncResult result) {
    std::free(result.ptr);
}
void free_posted_u8(VorblenPostedMessage message) {
    std::free(message.ptr);
}

void store_post_object(VorblenPostFunction post) {
    store_post_function(post);
}

intptr_t init_host_api(void* api_table) {
    (void)api_table;
    return 0;
}

VorblenShutdownCallback create_shutdown_callback(void) {
    return &on_application_shutdown;
}

}  // extern "C"
