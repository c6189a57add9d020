// Arbitrary datagrams opened by a fresh host veil with two paired devices: no crash, and every
// outcome is the one the rules give.
//
// Input: mode (1) | host minute (2) | rest.
//   mode & 7:  which source address (loopback, private, carrier NAT, unique local, link local,
//              global IPv4, global IPv6, documentation);
//   mode & 8:  rest = nonce (12) | plaintext block, sealed properly with a paired device's key
//              (mode & 16 picks which), so that the checks behind the tag are reached;
//              otherwise rest is the datagram as it arrived;
//   mode & 32: the same datagram arrives a second time.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "vorblen_net/crypto/aead.h"
#include "vorblen_net/remote/veil/host_veil.h"

namespace {

using namespace vorblen::net;

struct Source {
    const char* address;
    bool local;
};
constexpr Source kSources[8] = {
    {"127.0.0.1", true}, {"192.168.7.7", true}, {"100.100.0.1", true},      {"fd00::7", true},
    {"fe80::7", true},   {"8.8.8.8", false},    {"2001:4860::8888", false}, {"198.51.100.7", false},
};

PairedKeys::Key key_of(uint8_t value) {
    PairedKeys::Key key;
    key.fill(value);
    return key;
}

// What the rules say of a block sealed with a paired key: the payload, or nothing.
std::optional<ByteView> expected_payload(ByteView block, size_t wire_size, uint16_t now) {
    if (wire_size < kVeilMinDatagramSize || wire_size > kVeilMaxDatagramSize || block.size() < 4) return std::nullopt;
    const uint16_t stamp = static_cast<uint16_t>(block[2] << 8 | block[3]);
    if (minute_distance(stamp, now) > kVeilMinuteWindow) return std::nullopt;
    const size_t length = static_cast<size_t>(block[0] << 8 | block[1]);
    if (length > block.size() - 4) return std::nullopt;
    const auto padding = block.subspan(4 + length);
    if (std::any_of(padding.begin(), padding.end(), [](uint8_t b) { return b != 0; })) return std::nullopt;
    return block.subspan(4, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3 || size > 70000) return 0;
    static const RemoteKey master = [] {
        RemoteKey key;
        key.fill(0x5A);
        return key;
    }();
    static const PairedKeys::Key host_key = key_of(0xA5);
    static const auto paired = std::make_shared<PairedKeys>(std::vector{key_of(1), key_of(2)});

    const uint8_t mode = data[0];
    const uint16_t now = static_cast<uint16_t>(data[1] << 8 | data[2]);
    const ByteView rest(data + 3, size - 3);
    const Source& source = kSources[mode & 7];
    const DatagramVeil::Address address(asio::ip::make_address(source.address), 4433);

    VeilClock clock{[now] { return int64_t{now} * 60 + 30; }, [] { return std::chrono::steady_clock::time_point(); }};
    HostVeil veil(paired, master, host_key, clock, [](MutableByteView out) { std::fill(out.begin(), out.end(), 0); });

    Bytes datagram;
    std::optional<ByteView> expected;
    if (mode & 8) {
        if (rest.size() < kVeilNonceSize) return 0;
        const auto device = key_of((mode & 16) ? 2 : 1);
        const RemoteKey key =
            veil_direction_key(derive_ticket_key(master, host_key, device), VeilDirection::DeviceToHost);
        const auto nonce = rest.first(kVeilNonceSize);
        const auto block = rest.subspan(kVeilNonceSize);
        datagram = concat({nonce, crypto::aead_seal(crypto::Aead::ChaCha20Poly1305, key, nonce,
                                                    as_bytes(kVeilAssociatedData), block)});
        expected = expected_payload(block, datagram.size(), now);
    } else {
        datagram.assign(rest.begin(), rest.end());
    }

    const int arrivals = (mode & 32) ? 2 : 1;
    for (int arrival = 0; arrival < arrivals; ++arrival) {
        Bytes buffer = datagram;
        const auto delivered = veil.open(address, buffer);
        if (expected) {
            // Opened: delivered the first time only, wherever it came from.
            if (arrival == 0) {
                if (!delivered || *delivered != expected->size()) std::abort();
                if (!std::equal(expected->begin(), expected->end(), buffer.begin())) std::abort();
            } else if (delivered) {
                std::abort();
            }
        } else if (source.local) {
            if (!delivered || *delivered != datagram.size() || buffer != datagram) std::abort();
        } else if (delivered) {
            std::abort();
        }
    }
    const auto sizes = veil.sizes_for_testing();
    if (sizes.cached_keys != 2 || sizes.peers > 1 || sizes.remembered_nonces > 1) std::abort();
    return 0;
}
