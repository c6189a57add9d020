// Whether an internet address must not be treated as a public one: the one rule that the locality
// check of outside model servers and the web fetch's address guard share. Pure; any thread.
#pragma once

class QHostAddress;

namespace vorblen {

// Loopback, link-local and multicast addresses of both families; for IPv4 also 0/8, 10/8,
// 100.64/10, 172.16/12, 192.168/16 and everything from 224.0.0.0 up; an IPv4-mapped or NAT64 IPv6
// address is judged by its IPv4 part; otherwise IPv6 is public only inside 2000::/3. An address
// that is not an IP address at all (a null QHostAddress) counts as private. Never fails.
bool isPrivateAddress(const QHostAddress& address);

}  // namespace vorblen
