/*
 * Maps each kind of failure to a NetError made of a fixed area word and a detail. The functions
 * share no state and return the error instead of throwing it, so the caller decides what to do
 * with it.
 */
#include "vorblen_ffi/wire/error_text.h"

namespace vorblen::ffi {

// The switch has no default, so a compiler can warn about a kind left out. refused breaks to the
// return below, which also gives the function a result on every path.
net::NetError net_error_to_string(NetErrorKind kind, std::string_view message) {
    switch (kind) {
        case NetErrorKind::key:
            return net::NetError("key");
        case NetErrorKind::tls:
            return net::NetError("tls", std::string(message));
        case NetErrorKind::io:
            return net::NetError("io", std::string(message));
        case NetErrorKind::connect:
            return net::NetError("connect", std::string(message));
        case NetErrorKind::connection:
            return net::NetError("connection", std::string(message));
        case NetErrorKind::protocol:
            return net::NetError("protocol");
        case NetErrorKind::refused:
            break;
    }
    return net::NetError("refused", std::string(message));  // message: the reason's name
}

net::NetError net_error_to_string(net::RefuseReason reason) {
    return net::NetError("refused", std::string(net::refuse_reason_name(reason)));
}

net::NetError dht_error_to_string(DhtErrorKind kind, int32_t code) {
    switch (kind) {
        case DhtErrorKind::busy:
            return net::NetError("dht", "busy");
        case DhtErrorKind::stale:
            return net::NetError("dht", "stale");
        case DhtErrorKind::unreachable:
            return net::NetError("dht", "unreachable");
        case DhtErrorKind::rejected:
            // The detail holds a colon of its own: code 302 gives "dht:rejected:302". The other
            // kinds ignore the code.
            return net::NetError("dht", "rejected:" + std::to_string(code));
        case DhtErrorKind::timeout:
            break;
    }
    return net::NetError("dht", "timeout");
}

// Later colons stay in the detail: "portmap:not_public:carrier_nat" splits into "portmap" and
// "not_public:carrier_nat". Without a colon the whole text is the area.
net::NetError error_from_format(std::string_view text) {
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) return net::NetError(std::string(text));
    return net::NetError(std::string(text.substr(0, colon)), std::string(text.substr(colon + 1)));
}

net::NetError remote_signature_error() {
    return net::NetError("remote", "signature");
}

net::NetError net_task_failure(std::string_view description) {
    return net::NetError("internal", std::string(description));
}

// Here the area varies and the detail is fixed, the reverse of net_task_failure, so the
// description of the failure is not passed on.
net::NetError remote_task_failure(std::string_view area) {
    return net::NetError(std::string(area), "internal");
}

}  // namespace vorblen::ffi
