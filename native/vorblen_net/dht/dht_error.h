// Why a put into the DHT failed, and the one text each failure reaches the application as.
#pragma once

#include <cstdint>

#include "vorblen_net/net_error.h"

namespace vorblen::net {

struct DhtError {
    enum class Kind {
        busy,         // another put of the same key is still running on this node
        stale,        // the network holds a more recent sequence for the key
        unreachable,  // no node close to the key answered
        rejected,     // no storing node took the item and at least one refused it
        timeout,      // the put did not end in time
    };
    Kind kind = Kind::timeout;
    int32_t code = 0;  // rejected only: the BEP 44 error code of the first refusal
    bool operator==(const DhtError&) const = default;
};

// "dht:busy", "dht:stale", "dht:unreachable", "dht:rejected:<code in decimal>", "dht:timeout".
NetError dht_error_to_string(const DhtError& error);

}  // namespace vorblen::net
