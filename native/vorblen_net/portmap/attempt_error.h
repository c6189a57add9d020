// How one step of a port mapping failed, and how a list of such failures becomes the one text the
// application sees. Pure values and functions; any thread.
//
// The ranking of final_portmap_error is deliberate: a router that told us something (another NAT
// beyond it, a refusal) explains more than silence, and silence more than a local socket error.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/udp.hpp>

#include "vorblen_net/address/address_scope.h"

namespace vorblen::net {

struct AttemptError {
    enum class Kind : uint8_t { NoResponse, Refused, NotPublic, Io };

    Kind kind = Kind::NoResponse;
    std::string text;                           // Refused: "pcp", "nat-pmp", "upnp", "port"; Io: kind text
    AddressScope scope = AddressScope::global;  // NotPublic only

    static AttemptError no_response() { return {Kind::NoResponse, {}, AddressScope::global}; }
    static AttemptError refused(std::string what) { return {Kind::Refused, std::move(what), AddressScope::global}; }
    static AttemptError not_public(AddressScope scope) { return {Kind::NotPublic, {}, scope}; }
    static AttemptError io(std::string what) { return {Kind::Io, std::move(what), AddressScope::global}; }

    bool operator==(const AttemptError&) const = default;
};

// A step's value or why it failed.
template <typename T>
using Attempt = std::variant<T, AttemptError>;

template <typename T>
bool failed(const Attempt<T>& attempt) {
    return std::holds_alternative<AttemptError>(attempt);
}

// Refused, reset, would-block and timed-out mean no answer came; everything else is Io with the
// short text of its kind.
AttemptError attempt_error_from_io(const std::error_code& error);

// "entity not found", "network unreachable", ... ; "other error" for an unlisted system error and
// "uncategorized error" for one that is not a system error at all.
std::string io_kind_text(const std::error_code& error);

// The external socket address a router gave, if it is one the internet can reach.
Attempt<asio::ip::udp::endpoint> check_external(const asio::ip::address& address, uint16_t port);

// The text after "portmap:" for a mapping call that failed after trying every method it could.
std::string final_portmap_error(const std::vector<AttemptError>& errors, bool has_gateway);

}  // namespace vorblen::net
