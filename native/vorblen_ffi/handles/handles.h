// The two handle types that cross the function table and their process-wide tables, built on
// first use and never torn down (calls still running at exit may hold objects).
//
// DeviceConnection and HostServer are defined with the functions that make them; the tables only
// move shared references, so they need no more than these declarations.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "vorblen_ffi/handles/handle_table.h"
#include "vorblen_ffi/wire/wire_writer.h"

namespace vorblen::ffi {

class DeviceConnection;
class HostServer;

HandleTable<DeviceConnection>& device_connections();
HandleTable<HostServer>& host_servers();

// What each handle type tells the application: its name in diagnostics and the bytes of native
// memory to account for one object.
template <typename T>
struct HandleType;

template <>
struct HandleType<DeviceConnection> {
    static constexpr std::string_view name = "DeviceConnection";
    static constexpr int32_t size_hint = 96;
    static HandleTable<DeviceConnection>& table() { return device_connections(); }
};

template <>
struct HandleType<HostServer> {
    static constexpr std::string_view name = "HostServer";
    static constexpr int32_t size_hint = 104;
    static HandleTable<HostServer>& table() { return host_servers(); }
};

// A function's result that is a new object: entered in its table as the result is written.
template <typename T>
struct NewHandle {
    std::shared_ptr<T> object;
};

template <typename T>
void write_new_handle(WireWriter& out, NewHandle<T> handle) {
    const uint64_t id = HandleType<T>::table().create(std::move(handle.object));
    out.write_handle(id, HandleType<T>::size_hint);
}

}  // namespace vorblen::ffi
