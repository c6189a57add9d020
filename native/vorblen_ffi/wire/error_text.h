// The one place where the library's failures become the texts the application receives: an area,
// a colon and a detail, with no code, cause or trace. The application classifies failures by
// these texts, so areas and identifiers are fixed words; free details (operating system, TLS,
// QUIC transport) are passed on unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "vorblen_net/messages/refuse_reason.h"
#include "vorblen_net/net_error.h"

namespace vorblen::ffi {

// The secure link's failures, in their fixed order.
enum class NetErrorKind : uint8_t { key, tls, io, connect, connection, protocol, refused };

// The DHT functions' failures; rejected carries the code the DHT nodes answered.
enum class DhtErrorKind : uint8_t { busy, stale, unreachable, rejected, timeout };

// key and protocol carry no detail, whatever message is given; for refused prefer the overload
// that takes the reason.
net::NetError net_error_to_string(NetErrorKind kind, std::string_view message = {});
net::NetError net_error_to_string(net::RefuseReason reason);
net::NetError dht_error_to_string(DhtErrorKind kind, int32_t code = 0);

// An error value from its text: the area is everything before the first colon.
net::NetError error_from_format(std::string_view text);
net::NetError remote_signature_error();

// A body task on "vorblen-net" that ended without a result.
net::NetError net_task_failure(std::string_view description);
// A body task on "vorblen-remote" that ended without a result: "dht:internal", "portmap:internal".
net::NetError remote_task_failure(std::string_view area);

}  // namespace vorblen::ffi
