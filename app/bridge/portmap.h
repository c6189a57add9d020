// Router port mapping through the native library (PCP, NAT-PMP, UPnP, or direct when the address
// is public already), on the library's own thread; the loop is never blocked by it.
//
// Every function checks that NativeLib is initialised first (the StateError, nothing allocated);
// failures are NativeException with the library's text ("portmap:no_gateway", ...).
// Main thread only.
#pragma once

#include <QCoroTask>
#include <cstdint>

#include "app/bridge/native_types.h"

namespace vorblen {

// Both are integers, so they go by name.
struct PortMapArgs {
    uint16_t port = 0;
    uint32_t lifetimeSecs = 0;
};

QCoro::Task<RouterMapping> portmapMap(const PortMapArgs& args);
// Succeeds without asking the router when no mapping of the port is held.
QCoro::Task<> portmapUnmap(uint16_t port);

}  // namespace vorblen
