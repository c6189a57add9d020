/*
 * Forwards both port mapping calls to nativeApi() and returns its tasks without awaiting them.
 */
#include "app/bridge/portmap.h"

#include "app/bridge/native_lib_api.h"

namespace vorblen {

QCoro::Task<RouterMapping> portmapMap(const PortMapArgs& args) {
    return nativeApi().apiPortmapPortmapMap(args);
}

QCoro::Task<> portmapUnmap(uint16_t port) {
    return nativeApi().apiPortmapPortmapUnmap(port);
}

}  // namespace vorblen
