// Whether this is a packaged install ("--msix" among the arguments). Written once by the entry
// before anything reads it and never changed afterwards; a Linux build is never packaged, so it
// stays false there unless the entry is told otherwise. Main thread.
#pragma once

namespace vorblen {

inline bool packagedInstall = false;

}  // namespace vorblen
