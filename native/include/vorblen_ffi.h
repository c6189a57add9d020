/* The C interface of libvorblen_ffi.so: the only header the application includes from native/.
 *
 * Every call goes through one numbered function table: dispatch_sync answers at once with a
 * result message in library memory; dispatch_async answers later by posting one result message to
 * the reply port. A result message is one action byte (0 success, 1 error, 2 end of stream,
 * 3 panic) and its payload. Argument buffers come from vec_u8_new/vec_u8_resize; passing one to a
 * dispatcher hands it to the library, which frees it whatever the outcome.
 *
 * No C++ exception leaves any of these functions. */
#ifndef VORBLEN_FFI_H
#define VORBLEN_FFI_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORBLEN_FFI_EXPORT __attribute__((visibility("default")))

/* The answer of dispatch_sync: a result message in library memory, read in place and given back
 * through free_sync_result. */
typedef struct VorblenSyncResult {
    uint8_t* ptr;
    int32_t len;
} VorblenSyncResult;

/* A result message posted to a port. When the post function returns true the bytes belong to the
 * receiver, who frees them with free_posted_u8 once read; when it returns false the library frees
 * them. The struct itself lives only for the duration of the post call. */
typedef struct VorblenPostedMessage {
    uint8_t* ptr;
    int32_t len;
} VorblenPostedMessage;

/* The application's post function: called from library threads, concurrently; must not block. */
typedef bool (*VorblenPostFunction)(int64_t port, VorblenPostedMessage* message);

/* Returned by create_shutdown_callback; the application calls it once, with NULL, when its runtime
 * shuts down. Afterwards every post fails (and frees its bytes) until a post function is stored
 * again. */
typedef void (*VorblenShutdownCallback)(void* unused);

VORBLEN_FFI_EXPORT VorblenSyncResult dispatch_sync(int32_t function_id, uint8_t* args, int32_t capacity,
                                                   int32_t length);
VORBLEN_FFI_EXPORT void dispatch_async(int32_t function_id, int64_t reply_port, uint8_t* args, int32_t capacity,
                                       int32_t length);
/* 0x8B45B23D: identifies the function table this library was built from. */
VORBLEN_FFI_EXPORT int32_t content_hash(void);

VORBLEN_FFI_EXPORT void retain_device_connection(uintptr_t id);
VORBLEN_FFI_EXPORT void release_device_connection(uintptr_t id);
VORBLEN_FFI_EXPORT void retain_host_server(uintptr_t id);
VORBLEN_FFI_EXPORT void release_host_server(uintptr_t id);

VORBLEN_FFI_EXPORT uint8_t* vec_u8_new(int32_t capacity);
VORBLEN_FFI_EXPORT uint8_t* vec_u8_resize(uint8_t* buffer, int32_t old_capacity, int32_t new_capacity);
/* Only for a buffer that was never passed to a dispatcher. */
VORBLEN_FFI_EXPORT void vec_u8_free(uint8_t* buffer, int32_t capacity);
VORBLEN_FFI_EXPORT void free_sync_result(VorblenSyncResult result);
/* The finalizer of posted byte messages. */
VORBLEN_FFI_EXPORT void free_posted_u8(VorblenPostedMessage message);

/* Must be called before the first asynchronous call. */
VORBLEN_FFI_EXPORT void store_post_object(VorblenPostFunction post);
/* Accepts the host runtime's interface table; this library needs nothing from it. Returns 0. */
VORBLEN_FFI_EXPORT intptr_t init_host_api(void* api_table);
VORBLEN_FFI_EXPORT VorblenShutdownCallback create_shutdown_callback(void);

#ifdef __cplusplus
}
#endif

#endif
