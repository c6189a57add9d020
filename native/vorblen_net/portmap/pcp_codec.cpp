/*
 * Encodes requests and decodes answers at fixed byte offsets, in network byte order. Encoders
 * start from a zeroed buffer, so reserved fields need no code. Decoders work from the outside in:
 * first a reply in a foreign version, then size and opcode, then whether the answer belongs to
 * this request, and only then the remaining fields. That order matters because the get helpers do
 * not check bounds and rely on the size tests made before them.
 */
#include "vorblen_net/portmap/pcp_codec.h"

#include <algorithm>

#include <asio/ip/address_v6.hpp>

namespace vorblen::net {
namespace {

// An answer repeats the request's opcode with this bit set: MAP is 0x01 in the request and 0x81 in
// the answer.
constexpr uint8_t kResponseBit = 0x80;
constexpr size_t kPcpHeaderSize = 24;
constexpr uint8_t kNatPmpOpExternalAddress = 0;
constexpr uint8_t kNatPmpOpMapUdp = 1;

void put16(Bytes& out, size_t at, uint16_t value) {
    out[at] = static_cast<uint8_t>(value >> 8);
    out[at + 1] = static_cast<uint8_t>(value);
}

void put32(Bytes& out, size_t at, uint32_t value) {
    // Shifts by 24, 16, 8 and 0, so the highest byte comes first: 7200 becomes 00 00 1c 20.
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

uint16_t get16(ByteView in, size_t at) {
    return static_cast<uint16_t>(in[at] << 8 | in[at + 1]);
}

uint32_t get32(ByteView in, size_t at) {
    // The bytes are widened before shifting, because a plain uint8_t would become a signed int and
    // a top byte of 0x80 or more would reach its sign bit.
    return uint32_t{in[at]} << 24 | uint32_t{in[at + 1]} << 16 | uint32_t{in[at + 2]} << 8 | in[at + 3];
}

// PCP carries every address in 16 bytes; IPv4 as ::ffff:a.b.c.d, and "none" as ::ffff:0.0.0.0.
void put_address(Bytes& out, size_t at, const asio::ip::address& address) {
    asio::ip::address_v6::bytes_type bytes{};
    if (address.is_v6()) {
        bytes = address.to_v6().to_bytes();
    } else {
        bytes[10] = bytes[11] = 0xff;
        const auto v4 = address.is_v4() ? address.to_v4().to_bytes() : asio::ip::address_v4::bytes_type{};
        std::copy(v4.begin(), v4.end(), bytes.begin() + 12);
    }
    std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
}

asio::ip::address get_address(ByteView in, size_t at) {
    asio::ip::address_v6::bytes_type bytes{};
    std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), bytes.size(), bytes.begin());
    const asio::ip::address_v6 v6(bytes);
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6);
    return v6;
}

// A reply in another protocol's version: decisive only when it is marked as a response.
bool is_foreign_version_response(ByteView datagram, uint8_t our_version) {
    return datagram.size() >= 2 && datagram[0] != our_version && (datagram[1] & kResponseBit) != 0;
}

}  // namespace

Bytes make_pcp_map_request(const PcpMapRequest& request) {
    Bytes out(kPcpMapSize, 0);
    out[0] = kPcpVersion;
    out[1] = kPcpOpcodeMap;
    put32(out, 4, request.lifetime);
    put_address(out, 8, request.client);
    std::copy(request.nonce.begin(), request.nonce.end(), out.begin() + 24);
    out[36] = kProtocolUdp;
    put16(out, 40, request.internal_port);
    put16(out, 42, request.suggested_external_port);
    put_address(out, 44, request.suggested_external_address);
    return out;
}

std::optional<PcpMapAnswer> consume_pcp_map_answer(ByteView datagram, const PcpMapRequest& request) {
    // This has to come before the size check: a NAT-PMP router may reply with 8 bytes, which the
    // 24-byte minimum would drop. The other version's layout is not read; the result code is set
    // here so that the answer counts as a refusal.
    if (is_foreign_version_response(datagram, kPcpVersion)) {
        PcpMapAnswer answer;
        answer.version = datagram[0];
        answer.result_code = kPcpResultUnsupportedVersion;
        return answer;
    }
    if (datagram.size() < kPcpHeaderSize || datagram.size() > kPcpMaxDatagram || datagram.size() % 4 != 0) {
        return std::nullopt;
    }
    if (datagram[0] != kPcpVersion || datagram[1] != (kResponseBit | kPcpOpcodeMap)) return std::nullopt;
    PcpMapAnswer answer;
    answer.result_code = datagram[3];
    answer.lifetime = get32(datagram, 4);
    answer.epoch = get32(datagram, 8);
    // A datagram this short has no complete MAP body to compare, so a refusal is accepted here
    // without a nonce check.
    if (datagram.size() < kPcpMapSize) {
        // Only a refusal may come without the MAP body (a malformed-request answer, say).
        if (answer.result_code == kPcpResultSuccess) return std::nullopt;
        return answer;
    }
    // From here at least 60 bytes are present, which covers the reads up to the end of the address
    // at offset 44.
    if (!std::equal(request.nonce.begin(), request.nonce.end(), datagram.begin() + 24)) return std::nullopt;
    if (datagram[36] != kProtocolUdp || get16(datagram, 40) != request.internal_port) return std::nullopt;
    answer.external_port = get16(datagram, 42);
    answer.external_address = get_address(datagram, 44);
    return answer;
}

Bytes make_natpmp_external_address_request() {
    return Bytes{kNatPmpVersion, kNatPmpOpExternalAddress};
}

std::optional<NatPmpAnswer> consume_natpmp_external_address_answer(ByteView datagram) {
    if (is_foreign_version_response(datagram, kNatPmpVersion)) {
        NatPmpAnswer answer;
        answer.version = datagram[0];
        return answer;
    }
    if (datagram.size() < 4 || datagram[0] != kNatPmpVersion) return std::nullopt;
    if (datagram[1] != (kResponseBit | kNatPmpOpExternalAddress)) return std::nullopt;
    NatPmpAnswer answer;
    answer.result_code = get16(datagram, 2);
    // Tested before the 12-byte minimum, so a refusal that ends after its result code still
    // decides the request.
    if (answer.result_code != 0) return answer;
    if (datagram.size() < 12) return std::nullopt;
    answer.epoch = get32(datagram, 4);
    answer.external_address = asio::ip::address_v4(get32(datagram, 8));
    return answer;
}

Bytes make_natpmp_map_request(uint16_t internal_port, uint16_t suggested_external_port, uint32_t lifetime) {
    Bytes out(12, 0);
    out[0] = kNatPmpVersion;
    out[1] = kNatPmpOpMapUdp;
    put16(out, 4, internal_port);
    put16(out, 6, suggested_external_port);
    put32(out, 8, lifetime);
    return out;
}

std::optional<NatPmpAnswer> consume_natpmp_map_answer(ByteView datagram, uint16_t internal_port) {
    if (is_foreign_version_response(datagram, kNatPmpVersion)) {
        NatPmpAnswer answer;
        answer.version = datagram[0];
        return answer;
    }
    if (datagram.size() < 4 || datagram[0] != kNatPmpVersion) return std::nullopt;
    if (datagram[1] != (kResponseBit | kNatPmpOpMapUdp)) return std::nullopt;
    NatPmpAnswer answer;
    answer.result_code = get16(datagram, 2);
    // The port is compared before the result code, so a refusal meant for another mapping is
    // dropped as well. A refusal shorter than 10 bytes names no port and is accepted as it is.
    if (datagram.size() >= 10 && get16(datagram, 8) != internal_port) return std::nullopt;
    if (answer.result_code != 0) return answer;
    // A success needs all 16 bytes, since the lifetime occupies the last four.
    if (datagram.size() < 16) return std::nullopt;
    answer.epoch = get32(datagram, 4);
    answer.internal_port = internal_port;
    answer.external_port = get16(datagram, 10);
    answer.lifetime = get32(datagram, 12);
    return answer;
}

}  // namespace vorblen::net
