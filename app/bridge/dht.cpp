/*
 * Hands DHT lookups, publications and the stop request to the native API object, which each
 * function gets from nativeApi().
 */
#include "app/bridge/dht.h"

#include "app/bridge/native_lib_api.h"

namespace vorblen {

QCoro::Task<std::optional<RemoteSealed>> dhtLookup(std::string_view lookupKey) {
    return nativeApi().apiDhtDhtLookup(lookupKey);
}

QCoro::Task<uint32_t> dhtPublish(const RemoteSealed& record) {
    return nativeApi().apiDhtDhtPublish(record);
}

void dhtStop() {
    nativeApi().apiDhtDhtStop();
}

}  // namespace vorblen
