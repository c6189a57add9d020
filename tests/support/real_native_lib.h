// The built libvorblen_ffi.so bound as the application binds its library, for the tests that run
// the real native code.
#pragma once

namespace vorblen::test {

// Binds it once per process (a suite may run whole in one); a process that bound another library
// first fails as a second init does.
void initRealNativeLib();

}  // namespace vorblen::test
