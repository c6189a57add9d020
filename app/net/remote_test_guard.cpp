/*
 * Tells whether a non-empty test marker is set in the environment.
 */
#include "app/net/remote_test_guard.h"

#include <cstdlib>

namespace vorblen {

bool remoteNetBlockedInTests() {
    const char* marker = std::getenv(kTestHarnessMarker);
    return marker != nullptr && *marker != '\0';
}

}  // namespace vorblen
