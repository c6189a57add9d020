/* The C interface of libvorblen_ffi.so: the only header the application includes from native/. */
#ifndef VORBLEN_FFI_H
#define VORBLEN_FFI_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VORBLEN_FFI_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
}
#endif

#endif
