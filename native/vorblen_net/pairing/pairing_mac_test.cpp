/*
 * Checks the byte layout of the transcript and that a MAC verifies only for its own key, side and
 * transcript. No key exchange runs here: the keys and transcript fields are counting byte
 * patterns.
 */
#include "vorblen_net/pairing/pairing_mac.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace vorblen::net {
namespace {

using test::hex;

// Consecutive bytes from start. The starts 0x00, 0x40 and 0x80 give 0x00 to 0x1f, 0x40 to 0x5f and
// 0x80 to 0x9f, which share no value, so swapped or shifted fields can't compare equal.
std::array<uint8_t, 32> filled(uint8_t start) {
    std::array<uint8_t, 32> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(start + i);
    return out;
}

TEST(PairingTranscript, LabelExporterHostKeyDeviceKeyInThatOrder) {
    const auto exporter = filled(0x00);
    const auto host_key = filled(0x40);
    const auto device_key = filled(0x80);
    const auto transcript = pairing_transcript(exporter, host_key, device_key);
    ASSERT_EQ(transcript.size(), 111u);
    const ByteView view(transcript);
    // The offsets follow from the 15-byte label: 15, 15 + 32 = 47 and 47 + 32 = 79, with the last
    // field ending at 111.
    EXPECT_EQ(as_text(view.subspan(0, 15)), "vorblen-pair-v1");
    EXPECT_EQ(hex(view.subspan(15, 32)), hex(exporter));
    EXPECT_EQ(hex(view.subspan(47, 32)), hex(host_key));
    EXPECT_EQ(hex(view.subspan(79, 32)), hex(device_key));
}

TEST(PairingMac, HostAndDeviceMacsCannotBeReflected) {
    const auto key = filled(7);
    const auto transcript = pairing_transcript(filled(0), filled(0x40), filled(0x80));
    const auto host_mac = pairing_mac_host(key, transcript);
    const auto device_mac = pairing_mac_device(key, transcript);
    EXPECT_NE(hex(host_mac), hex(device_mac));
    // Key and transcript are right in both calls, so the side label is the only thing that can
    // cause the mismatch.
    EXPECT_FALSE(pairing_mac_verify(key, PairingSide::Device, transcript, host_mac));
    EXPECT_FALSE(pairing_mac_verify(key, PairingSide::Host, transcript, device_mac));
    // Swapped roles name other keys in other places: a different transcript.
    const auto swapped = pairing_transcript(filled(0), filled(0x80), filled(0x40));
    EXPECT_FALSE(pairing_mac_verify(key, PairingSide::Host, swapped, host_mac));
}

TEST(PairingMac, VerifyAcceptsOnlyTheExactMac) {
    const auto key = filled(7);
    const auto transcript = pairing_transcript(filled(0), filled(0x40), filled(0x80));
    const auto mac = pairing_mac_host(key, transcript);
    const Bytes exact(mac.begin(), mac.end());
    auto flipped = [&](size_t at) {
        Bytes out = exact;
        out[at] ^= 0x01;
        return out;
    };
    auto other_transcript = transcript;
    // Byte 20 lies past the 15-byte label, so this alters byte 5 of the exporter value and leaves
    // both keys as they were.
    other_transcript[20] ^= 0x80;
    const auto other_key = filled(8);

    struct Case {
        const char* name;
        // The views point at locals that outlive the table; received owns its bytes because its
        // rows are built from temporaries.
        ByteView key;
        ByteView transcript;
        Bytes received;
        bool verified;
    };
    const Case cases[] = {
        {"exact", key, transcript, exact, true},
        {"31 bytes", key, transcript, Bytes(exact.begin(), exact.end() - 1), false},
        {"33 bytes", key, transcript, concat({exact, Bytes{0}}), false},
        {"empty", key, transcript, {}, false},
        {"first bit", key, transcript, flipped(0), false},
        {"last bit", key, transcript, flipped(31), false},
        {"other key", other_key, transcript, exact, false},
        {"other exporter value", key, other_transcript, exact, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pairing_mac_verify(c.key, PairingSide::Host, c.transcript, c.received), c.verified);
    }
}

}  // namespace
}  // namespace vorblen::net
