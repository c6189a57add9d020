/*
 * Joins the shared address parser and writer to the function table's texts, adding the trim, the
 * NetError and the numeric scope.
 */
#include "vorblen_ffi/api/net/socket_address.h"

#include "vorblen_net/net_error.h"
#include "vorblen_net/remote/record/address_text.h"

namespace vorblen::net {

asio::ip::udp::endpoint parse_socket_address_argument(std::string_view text) {
    const auto endpoint = parse_socket_address(trim_unicode_space(text));
    if (!endpoint) throw NetError("address", std::string(text));
    return *endpoint;
}

std::string format_socket_address(const asio::ip::udp::endpoint& endpoint) {
    const auto& ip = endpoint.address();
    if (ip.is_v4() || ip.to_v6().scope_id() == 0) return socket_address_text(endpoint);
    const auto v6 = ip.to_v6();
    // asio's to_string() would append a nonzero scope itself, for link-local addresses as an
    // interface name, so it is cleared on a copy.
    auto unscoped = v6;
    unscoped.scope_id(0);
    return "[" + unscoped.to_string() + "%" + std::to_string(v6.scope_id()) + "]:" + std::to_string(endpoint.port());
}

}  // namespace vorblen::net
