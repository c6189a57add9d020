// The datagrams of PCP MAP (RFC 6887) and NAT-PMP (RFC 6886) for UDP mappings: one make_x() /
// consume_x() pair per exchange. Pure: no socket, no clock, no randomness of its own.
//
// A consume_x() answers nullopt for a datagram that is not an answer to the given request (too
// short, not a response, another opcode, another nonce or port): the caller drops it and keeps
// waiting. Anything it does return decides the request, including a refusal and a version the
// router fell back to. Options after the PCP MAP body are skipped, never interpreted.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>

#include "vorblen_net/bytes.h"

namespace vorblen::net {

// Fixed by the protocols.
inline constexpr uint16_t kPcpServerPort = 5351;
inline constexpr uint8_t kPcpVersion = 2;
inline constexpr uint8_t kNatPmpVersion = 0;
inline constexpr uint8_t kPcpOpcodeMap = 1;
inline constexpr uint8_t kProtocolUdp = 17;
inline constexpr size_t kPcpMapSize = 60;  // common header 24 + MAP body 36
inline constexpr size_t kPcpMaxDatagram = 1100;
inline constexpr uint8_t kPcpResultSuccess = 0;
inline constexpr uint8_t kPcpResultUnsupportedVersion = 1;

using PcpNonce = std::array<uint8_t, 12>;

struct PcpMapRequest {
    uint32_t lifetime = 0;  // 0 deletes the mapping of this nonce
    asio::ip::address client;
    PcpNonce nonce{};
    uint16_t internal_port = 0;
    uint16_t suggested_external_port = 0;          // 0: no preference
    asio::ip::address suggested_external_address;  // unspecified: no preference
};

struct PcpMapAnswer {
    uint8_t version = kPcpVersion;  // anything else: the router speaks only that version
    uint8_t result_code = kPcpResultSuccess;
    uint32_t lifetime = 0;
    uint32_t epoch = 0;
    uint16_t external_port = 0;
    asio::ip::address external_address;  // IPv4 when the router sent an IPv4-mapped address

    bool succeeded() const { return version == kPcpVersion && result_code == kPcpResultSuccess; }
};

Bytes make_pcp_map_request(const PcpMapRequest& request);
std::optional<PcpMapAnswer> consume_pcp_map_answer(ByteView datagram, const PcpMapRequest& request);

struct NatPmpAnswer {
    uint8_t version = kNatPmpVersion;  // anything else: the router does not speak NAT-PMP
    uint16_t result_code = 0;
    uint32_t epoch = 0;
    asio::ip::address_v4 external_address;  // external-address answers
    uint16_t internal_port = 0;             // map answers
    uint16_t external_port = 0;
    uint32_t lifetime = 0;

    bool succeeded() const { return version == kNatPmpVersion && result_code == 0; }
};

Bytes make_natpmp_external_address_request();
std::optional<NatPmpAnswer> consume_natpmp_external_address_answer(ByteView datagram);

// A UDP mapping; lifetime 0 with suggested port 0 deletes the mapping of the internal port.
Bytes make_natpmp_map_request(uint16_t internal_port, uint16_t suggested_external_port, uint32_t lifetime);
std::optional<NatPmpAnswer> consume_natpmp_map_answer(ByteView datagram, uint16_t internal_port);

}  // namespace vorblen::net
