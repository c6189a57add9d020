/*
 * Turns the ways a port mapping step can fail into AttemptError values, and a list of those into
 * one result text. attempt_error_from_io separates socket errors that mean silence from the rest,
 * which take their text from io_kind_text. check_external judges the address and port a router
 * reports. final_portmap_error ranks the collected failures by kind, with the order in the list
 * deciding only within a kind. The functions share no state.
 */
#include "vorblen_net/portmap/attempt_error.h"

#include <cerrno>

#include <asio/error.hpp>

namespace vorblen::net {
namespace {

// Asio reports the system's errno values under a category of its own.
bool is_system_error(const std::error_code& error) {
    const auto& category = error.category();
    // Categories compare by identity, so each one that may carry errno values has to be named
    // here.
    return category == asio::error::get_system_category() || category == std::system_category() ||
           category == std::generic_category();
}

}  // namespace

std::string io_kind_text(const std::error_code& error) {
    // eof belongs to a category that is_system_error rejects, so a later test would turn it into
    // "uncategorized error".
    if (error == asio::error::eof) return "unexpected end of file";
    if (!is_system_error(error)) return "uncategorized error";
    switch (error.value()) {
        case ENOENT:
            return "entity not found";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EHOSTUNREACH:
            return "host unreachable";
        case ENETUNREACH:
            return "network unreachable";
        case ECONNABORTED:
            return "connection aborted";
        case ENOTCONN:
            return "not connected";
        case EADDRINUSE:
            return "address in use";
        case EADDRNOTAVAIL:
            return "address not available";
        case ENETDOWN:
            return "network down";
        case EPIPE:
            return "broken pipe";
        case EEXIST:
            return "entity already exists";
        case EINVAL:
            return "invalid input parameter";
        case EINTR:
            return "operation interrupted";
        case ENOSYS:
        case EOPNOTSUPP:
            return "unsupported";
        case ENOMEM:
            return "out of memory";
        case EINPROGRESS:
            return "in progress";
        case EMFILE:
            return "too many open files";
        default:
            return "other error";
    }
}

// Expects a real error: a system code of zero would come back as Io with "other error".
AttemptError attempt_error_from_io(const std::error_code& error) {
    if (is_system_error(error)) {
        switch (error.value()) {
            case ECONNREFUSED:
            case ECONNRESET:
            case EAGAIN:
            case ETIMEDOUT:
                return AttemptError::no_response();
            default:
                break;
        }
    }
    return AttemptError::io(io_kind_text(error));
}

Attempt<asio::ip::udp::endpoint> check_external(const asio::ip::address& address, uint16_t port) {
    const AddressScope scope = classify_address(address);
    if (scope != AddressScope::global) return AttemptError::not_public(scope);
    asio::ip::udp::endpoint endpoint(address, port);
    if (!is_global_address(endpoint)) return AttemptError::refused("port");
    return endpoint;
}

std::string final_portmap_error(const std::vector<AttemptError>& errors, bool has_gateway) {
    using Kind = AttemptError::Kind;
    // The pointer refers into `errors`, and nullptr means that no failure of this kind was
    // recorded.
    auto first = [&](Kind kind) -> const AttemptError* {
        for (const auto& error : errors) {
            if (error.kind == kind) return &error;
        }
        return nullptr;
    };
    if (const auto* error = first(Kind::NotPublic))
        return "not_public:" + std::string(address_scope_name(error->scope));
    if (const auto* error = first(Kind::Refused)) return "refused:" + error->text;
    // A missing gateway hides silence and socket errors, but not the two answers tested above.
    if (!has_gateway) return "no_gateway";
    if (errors.empty() || first(Kind::NoResponse)) return "timeout";
    if (const auto* error = first(Kind::Io)) return "io:" + error->text;
    // Reached only by a kind outside the four enumerators, as the tests above cover those.
    return "internal";
}

}  // namespace vorblen::net
