/*
 * Judges an address by its bytes alone, with no lookup. Plain IPv4 goes straight to the range
 * checks in isPrivateIpv4, and IPv6 addresses that wrap an IPv4 one are reduced to their last four
 * bytes and go through the same checks. What remains of IPv6 is judged by its top three bits.
 */
#include "app/core/private_address.h"

#include <QHostAddress>
#include <algorithm>

namespace vorblen {

namespace {

bool isPrivateIpv4(quint32 address) {
    const quint32 first = address >> 24;
    if (first == 0 || first == 10 || first == 127 || first >= 224) return true;
    if ((address & 0xFFFF0000u) == 0xA9FE0000u) return true;  // 169.254/16
    if ((address & 0xFFF00000u) == 0xAC100000u) return true;  // 172.16/12
    if ((address & 0xFFFF0000u) == 0xC0A80000u) return true;  // 192.168/16
    if ((address & 0xFFC00000u) == 0x64400000u) return true;  // 100.64/10
    return false;
}

quint32 lastFourBytes(const Q_IPV6ADDR& bytes) {
    return (quint32(bytes[12]) << 24) | (quint32(bytes[13]) << 16) | (quint32(bytes[14]) << 8) | quint32(bytes[15]);
}

}  // namespace

bool isPrivateAddress(const QHostAddress& address) {
    if (address.protocol() == QAbstractSocket::IPv4Protocol) return isPrivateIpv4(address.toIPv4Address());
    if (address.protocol() != QAbstractSocket::IPv6Protocol) return true;
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    const auto zero = [](quint8 b) { return b == 0; };
    const bool mapped = std::all_of(bytes.c, bytes.c + 10, zero) && bytes[10] == 0xFF && bytes[11] == 0xFF;
    const bool nat64 = bytes[0] == 0x00 && bytes[1] == 0x64 && bytes[2] == 0xFF && bytes[3] == 0x9B &&
                       std::all_of(bytes.c + 4, bytes.c + 12, zero);
    if (mapped || nat64) return isPrivateIpv4(lastFourBytes(bytes));
    // Global unicast is 2000::/3; loopback, link-local, multicast, unique-local and the unspecified
    // address all lie outside it.
    return (bytes[0] & 0xE0) != 0x20;
}

}  // namespace vorblen
