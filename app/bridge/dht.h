// The public DHT through the native library: publishing the host's sealed address record,
// looking one up, and stopping the node. The node starts on first use on the library's own
// thread; the loop is never blocked by it.
//
// Every function checks that NativeLib is initialised first (the StateError, nothing allocated);
// failures are NativeException with the library's text ("dht:timeout", "dht:record", ...).
// Main thread only.
#pragma once

#include <QCoroTask>
#include <cstdint>
#include <optional>
#include <string_view>

#include "app/bridge/native_types.h"

namespace vorblen {

// Nothing when no record is published under the key.
QCoro::Task<std::optional<RemoteSealed>> dhtLookup(std::string_view lookupKey);
// The number the library reports for the publication.
QCoro::Task<uint32_t> dhtPublish(const RemoteSealed& record);
// Never fails; nothing happens when no node runs.
void dhtStop();

}  // namespace vorblen
