/*
 * Finds the local IPv4 address and the gateway that the kernel would use towards a fixed probe
 * address. default_route first asks a connected UDP socket for its local address; without one
 * there is no route to report. It then asks the kernel over netlink for the next hop, and a
 * failure there only leaves the route without a gateway. Each query opens its own socket, which Fd
 * closes on every return path, and no state is kept between calls.
 */
#include "vorblen_net/portmap/default_route.h"

#include <array>
#include <cstring>

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace vorblen::net {
namespace {

// A documentation address: never routed anywhere special, and connecting a UDP socket to it
// sends nothing.
const asio::ip::address_v4 kProbeDestination = asio::ip::make_address_v4("192.0.2.1");
constexpr uint16_t kProbePort = 9;

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice, and the second close could hit a descriptor opened meanwhile. A negative value from a
// failed socket() may be held and is not closed.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

sockaddr_in socket_address(asio::ip::address_v4 address, uint16_t port) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    out.sin_addr.s_addr = htonl(address.to_uint());
    return out;
}

std::optional<asio::ip::address_v4> local_address_towards(asio::ip::address_v4 destination) {
    Fd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    const sockaddr_in any = socket_address(asio::ip::address_v4::any(), 0);
    if (bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return std::nullopt;
    const sockaddr_in peer = socket_address(destination, kProbePort);
    // Connecting makes the kernel choose a route and with it the source address, which getsockname
    // reads below. With no route the call fails, and default_route then returns nullopt.
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) return std::nullopt;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) {
        return std::nullopt;
    }
    const asio::ip::address_v4 address(ntohl(local.sin_addr.s_addr));
    // Keeps the promise that DefaultRoute::local is never 0.0.0.0.
    if (address.is_unspecified()) return std::nullopt;
    return address;
}

// Accepts only a payload of four bytes, the size of an IPv4 address. The bytes are in network
// order, and memcpy avoids reading them through a cast pointer.
std::optional<asio::ip::address_v4> gateway_attribute(const rtattr* attribute) {
    if (RTA_PAYLOAD(attribute) != 4) return std::nullopt;
    uint32_t raw = 0;
    std::memcpy(&raw, RTA_DATA(attribute), 4);
    return asio::ip::address_v4(ntohl(raw));
}

// The next hop of the kernel's route to `destination` (what `ip route get` shows); 0.0.0.0 for a
// route without one. nullopt when the query fails.
// The netlink walking macros compare the kernel's unsigned lengths with int ones.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
std::optional<asio::ip::address_v4> next_hop_towards(asio::ip::address_v4 destination) {
    Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return std::nullopt;
    const timeval timeout{1, 0};  // the kernel answers at once; this only guards a wedged socket
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    struct {
        nlmsghdr header;
        rtmsg route;
        std::array<char, RTA_SPACE(4)> attributes;
    } request{};
    constexpr uint32_t kSequence = 1;
    // The three members must follow each other without gaps, as the kernel reads them as one
    // message: 16 bytes of header, 12 of rtmsg and 8 of attribute, so 28 + 8 = 36.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg)) + RTA_SPACE(4);
    request.header.nlmsg_type = RTM_GETROUTE;
    // Without a dump flag this asks for the one route that matches the destination, not for the
    // whole table.
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = kSequence;
    request.route.rtm_family = AF_INET;
    // All 32 bits count, so the lookup is for this single address.
    request.route.rtm_dst_len = 32;
    auto* destination_attribute = reinterpret_cast<rtattr*>(request.attributes.data());
    destination_attribute->rta_type = RTA_DST;
    destination_attribute->rta_len = RTA_LENGTH(4);
    const uint32_t raw_destination = htonl(destination.to_uint());
    std::memcpy(RTA_DATA(destination_attribute), &raw_destination, 4);

    // A port id of zero, left by the initializer, addresses the kernel itself.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd.get(), &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
        return std::nullopt;
    }

    // The buffer is walked as nlmsghdr structures, so it needs their alignment.
    alignas(nlmsghdr) std::array<char, 8192> buffer{};
    const ssize_t received = recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (received <= 0) return std::nullopt;
    int remaining = static_cast<int>(received);
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
        // An error reply has another type and ends here, so a refused lookup becomes nullopt. Each
        // path through the body returns, so only the first message is ever examined.
        if (message->nlmsg_seq != kSequence || message->nlmsg_type != RTM_NEWROUTE) return std::nullopt;
        auto* route = static_cast<rtmsg*>(NLMSG_DATA(message));
        int attributes_length = static_cast<int>(RTM_PAYLOAD(message));
        for (auto* attribute = RTM_RTA(route); RTA_OK(attribute, attributes_length);
             attribute = RTA_NEXT(attribute, attributes_length)) {
            if (attribute->rta_type == RTA_GATEWAY) return gateway_attribute(attribute);
            if (attribute->rta_type == RTA_MULTIPATH) {
                // The first path's next hop, as a lookup without a flow would take.
                auto* hop = static_cast<rtnexthop*>(RTA_DATA(attribute));
                if (RTA_PAYLOAD(attribute) < sizeof(rtnexthop) || hop->rtnh_len < sizeof(rtnexthop)) break;
                int hop_length = hop->rtnh_len - static_cast<int>(sizeof(rtnexthop));
                for (auto* inner = RTNH_DATA(hop); RTA_OK(inner, hop_length); inner = RTA_NEXT(inner, hop_length)) {
                    if (inner->rta_type == RTA_GATEWAY) return gateway_attribute(inner);
                }
            }
        }
        return asio::ip::address_v4::any();
    }
    return std::nullopt;
}
#pragma GCC diagnostic pop

}  // namespace

bool same_network(const DefaultRoute& a, const DefaultRoute& b) {
    // The gateway field is ignored when neither route has one, which the defaulted operator== does
    // not do.
    if (a.local != b.local || a.has_gateway != b.has_gateway) return false;
    return !a.has_gateway || a.gateway == b.gateway;
}

std::optional<DefaultRoute> default_route() {
    const auto local = local_address_towards(kProbeDestination);
    if (!local) return std::nullopt;
    DefaultRoute route;
    route.local = *local;
    if (const auto hop = next_hop_towards(kProbeDestination)) {
        // An unspecified hop, our own address or the probe address itself is no router to talk to,
        // so none of them counts as a gateway.
        route.has_gateway = !hop->is_unspecified() && *hop != *local && *hop != kProbeDestination;
        if (route.has_gateway) route.gateway = *hop;
    }
    return route;
}

}  // namespace vorblen::net
