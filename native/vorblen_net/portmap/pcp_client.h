// A small PCP and NAT-PMP client for UDP mappings of the router: map, NAT-PMP's external-address
// request, renew and delete. Each request goes out on a fresh UDP socket bound to our local address
// and connected to the gateway, so only the gateway's datagrams reach it; it is resent on the
// retry schedule until an answer decides it, the schedule runs out, or the caller's deadline passes.
//
// Failures come back as AttemptError: no answer -> NoResponse; an I/O error by
// attempt_error_from_io; a refusal, a version mismatch or an unusable answer -> Refused "pcp" or
// "nat-pmp". Coroutines on any executor; a mapping object is plain data.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/udp.hpp>

#include "vorblen_net/portmap/attempt_error.h"
#include "vorblen_net/portmap/pcp_codec.h"
#include "vorblen_net/runtime/timed_io.h"

namespace vorblen::net {

// Waits of initial, then doubled up to longest: 1 + retries requests in all.
struct RetrySchedule {
    std::chrono::milliseconds initial{250};
    unsigned retries = 2;
    std::chrono::milliseconds longest{1000};
};

struct PcpMapping {
    enum class Protocol : uint8_t { pcp, nat_pmp };

    Protocol protocol = Protocol::pcp;
    asio::ip::udp::endpoint gateway;  // the router's address and its PCP/NAT-PMP port
    asio::ip::address_v4 client;
    uint16_t internal_port = 0;
    uint16_t external_port = 0;
    asio::ip::address external_address;  // PCP only; unspecified when the router reported none
    uint32_t requested_lifetime = 0;     // what renewals ask for again
    uint32_t lifetime = 0;               // what the router granted last
    PcpNonce nonce{};                    // PCP only: renew and delete must repeat it
};

// A mapping not yet asked for: nothing is sent. PCP's gets a fresh random nonce.
PcpMapping new_pcp_mapping(asio::ip::udp::endpoint gateway, asio::ip::address_v4 client, uint16_t internal_port,
                           uint32_t lifetime);
PcpMapping new_natpmp_mapping(asio::ip::udp::endpoint gateway, asio::ip::address_v4 client, uint16_t internal_port,
                              uint32_t lifetime);

// Asks the router for the mapping, new or held (a renewal): its own requested lifetime, suggesting
// the external port (PCP: and address) it holds. The answer's port, address and lifetime replace
// the mapping's.
asio::awaitable<Attempt<PcpMapping>> request_mapping(PcpMapping mapping, RetrySchedule schedule, Deadline cap);

asio::awaitable<Attempt<asio::ip::address_v4>> natpmp_external_address(asio::ip::udp::endpoint gateway,
                                                                       asio::ip::address_v4 client,
                                                                       RetrySchedule schedule, Deadline cap);

// Lifetime 0 for the mapping (PCP: under its nonce). nullopt when the router confirmed.
asio::awaitable<std::optional<AttemptError>> delete_mapping(PcpMapping mapping, RetrySchedule schedule, Deadline cap);

}  // namespace vorblen::net
