// Translation unit of libvorblen_ffi.so. The exported C functions are declared in
// vorblen_ffi.h; every other symbol of the native library stays hidden.
#include "vorblen_ffi.h"
