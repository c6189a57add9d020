/*
 * Turns the kind of a failed put into a NetError text; only rejected carries its number along, so
 * code 205 gives "rejected:205".
 */
#include "vorblen_net/dht/dht_error.h"

#include <string>

namespace vorblen::net {

NetError dht_error_to_string(const DhtError& error) {
    switch (error.kind) {
        case DhtError::Kind::busy:
            return NetError("dht", "busy");
        case DhtError::Kind::stale:
            return NetError("dht", "stale");
        case DhtError::Kind::unreachable:
            return NetError("dht", "unreachable");
        case DhtError::Kind::rejected:
            return NetError("dht", "rejected:" + std::to_string(error.code));
        // Leaves the switch for the last return, which also serves a value outside the
        // enumerators.
        case DhtError::Kind::timeout:
            break;
    }
    return NetError("dht", "timeout");
}

}  // namespace vorblen::net
