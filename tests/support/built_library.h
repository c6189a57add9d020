// The libvorblen_ffi.so of this build (VORBLEN_FFI_LIBRARY, which vorblen_ffi_library_test sets),
// loaded on first use and never closed. Tests that move the process into a namespace of its own
// first load it only afterwards, so that the library's threads live there too. Header-only.
#pragma once

#include "tests/support/ffi_caller.h"

#ifndef VORBLEN_FFI_LIBRARY
#error "a test of the built library is registered with vorblen_ffi_library_test"
#endif

namespace vorblen::test {

inline const FfiLibrary& built_library() {
    static const auto* loaded = new FfiLibrary(VORBLEN_FFI_LIBRARY);
    return *loaded;
}

}  // namespace vorblen::test
