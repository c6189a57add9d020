#include "vorblen_ffi/handles/handles.h"

namespace vorblen::ffi {

// Never destroyed: detached tasks may still hold objects while statics are torn down at exit.
HandleTable<DeviceConnection>& device_connections() {
    static auto* table = new HandleTable<DeviceConnection>();
    return *table;
}

HandleTable<HostServer>& host_servers() {
    static auto* table = new HandleTable<HostServer>();
    return *table;
}

}  // namespace vorblen::ffi
