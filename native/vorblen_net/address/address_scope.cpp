/*
 * Sorts IP addresses into scopes by testing their leading bytes against fixed ranges, first match
 * wins. The generic overload picks the IPv4 or IPv6 table, and the IPv6 table hands mapped
 * addresses back to the IPv4 one, so both spellings of an address get the same scope.
 */
#include "vorblen_net/address/address_scope.h"

namespace vorblen::net {

std::string_view address_scope_name(AddressScope scope) {
    switch (scope) {
        case AddressScope::loopback:
            return "loopback";
        case AddressScope::link_local:
            return "link_local";
        case AddressScope::private_:
            return "private";
        case AddressScope::carrier_nat:
            return "carrier_nat";
        case AddressScope::unique_local:
            return "unique_local";
        case AddressScope::global:
            return "global";
        case AddressScope::other:
            return "other";
    }
    // Reached only by a value outside the enumerators, such as a cast from 9.
    return "other";
}

AddressScope classify_address(const asio::ip::address_v4::bytes_type& ip) {
    const unsigned a = ip[0], b = ip[1], c = ip[2];
    if (a == 0) return AddressScope::other;
    if (a == 10) return AddressScope::private_;
    if (a == 100 && b >= 64 && b <= 127) return AddressScope::carrier_nat;
    if (a == 127) return AddressScope::loopback;
    if (a == 169 && b == 254) return AddressScope::link_local;
    if (a == 172 && b >= 16 && b <= 31) return AddressScope::private_;
    if (a == 192 && b == 0 && (c == 0 || c == 2)) return AddressScope::other;
    if (a == 192 && b == 168) return AddressScope::private_;
    if (a == 198 && (b == 18 || b == 19)) return AddressScope::other;
    if (a == 198 && b == 51 && c == 100) return AddressScope::other;
    if (a == 203 && b == 0 && c == 113) return AddressScope::other;
    if (a >= 224) return AddressScope::other;
    // IPv4 is global by default: a further special range needs its own test above this line.
    return AddressScope::global;
}

AddressScope classify_address(const asio::ip::address_v6::bytes_type& ip) {
    bool zero_to_9 = true;
    for (int i = 0; i < 10; ++i) zero_to_9 = zero_to_9 && ip[i] == 0;
    if (zero_to_9 && ip[10] == 0xff && ip[11] == 0xff) {
        return classify_address(asio::ip::address_v4::bytes_type{ip[12], ip[13], ip[14], ip[15]});
    }
    if (zero_to_9 && ip[10] == 0 && ip[11] == 0 && ip[12] == 0 && ip[13] == 0 && ip[14] == 0 && ip[15] == 1) {
        return AddressScope::loopback;
    }
    const unsigned s0 = unsigned{ip[0]} << 8 | ip[1];
    const unsigned s1 = unsigned{ip[2]} << 8 | ip[3];
    // The mask keeps the top ten bits, so febf still matches and fec0 does not. This test and the
    // next must precede the 0xe000 one, which turns away both prefixes.
    if ((s0 & 0xffc0) == 0xfe80) return AddressScope::link_local;
    if ((s0 & 0xfe00) == 0xfc00) return AddressScope::unique_local;
    // Only 2000 to 3fff can be global. This also catches ::, whose groups are all zero.
    if ((s0 & 0xe000) != 0x2000) return AddressScope::other;
    if (s0 == 0x2002) return AddressScope::other;
    if (s0 == 0x2001 && (s1 == 0 || s1 == 0x0db8)) return AddressScope::other;
    return AddressScope::global;
}

AddressScope classify_address(const asio::ip::address& address) {
    return address.is_v4() ? classify_address(address.to_v4().to_bytes())
                           : classify_address(address.to_v6().to_bytes());
}

bool is_global_address(const asio::ip::udp::endpoint& endpoint) {
    return endpoint.port() != 0 && classify_address(endpoint.address()) == AddressScope::global;
}

}  // namespace vorblen::net
