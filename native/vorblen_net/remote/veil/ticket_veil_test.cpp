/*
 * Checks TicketVeil from the device's side, playing the host with the plain datagram functions and
 * the matching direction keys. A hand-moved clock sets the minute, so stale stamps and the 16-bit
 * wrap can be tested without waiting.
 */
#include "vorblen_net/remote/veil/ticket_veil.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"
#include "vorblen_net/remote/veil/testing/veil_testing.h"

namespace vorblen::net {
namespace {

using test::hex;
using namespace test;

// open() overwrites its buffer with the payload and returns the length, so this works on a copy,
// leaves the case's datagram intact and cuts the copy to that length.
std::optional<Bytes> open_copy(DatagramVeil& veil, const DatagramVeil::Address& source, ByteView datagram) {
    Bytes buffer(datagram.begin(), datagram.end());
    const auto size = veil.open(source, buffer);
    if (!size) return std::nullopt;
    buffer.resize(*size);
    return buffer;
}

TEST(TicketVeil, SealsDeviceToHostAndOpensOnlyHostToDevice) {
    const RemoteKey ticket = secret_of(0x31);
    ManualVeilClock clock;
    clock.set_minute(50'000);
    // A fill byte of 0 makes the padding draw 0, so these datagrams carry no padding.
    TicketVeil device(ticket, clock.veil_clock(), counting_random(0));
    const auto host = endpoint("198.51.100.10", 443);
    const Bytes payload(300, 0xAB);
    const uint16_t minute = 50'000;

    const auto sent = device.seal(host, payload);
    ASSERT_TRUE(sent);
    VeilPlaintext plaintext;
    const auto at_host =
        veil_open_datagram(veil_direction_key(ticket, VeilDirection::DeviceToHost), *sent, minute, plaintext);
    ASSERT_TRUE(at_host) << "the host opens what the device sends with its receive key";
    EXPECT_EQ(hex(at_host->payload), hex(payload));

    struct Case {
        const char* name;
        Bytes datagram;
        DatagramVeil::Address source;
        bool delivered;
    };
    const auto other_ticket = secret_of(0x32);
    // The refusals have different causes. The reflected datagram and the other ticket's fail the
    // tag because the key differs, and the plain payloads carry no valid tag even from local
    // addresses. The last one decrypts, but its stamp 49994 is 6 minutes from 50000.
    const Case cases[] = {
        {"from the host",
         veil_seal_datagram(veil_direction_key(ticket, VeilDirection::HostToDevice), payload, minute,
                            counting_random(0)),
         host, true},
        {"from any other address too",
         veil_seal_datagram(veil_direction_key(ticket, VeilDirection::HostToDevice), payload, minute,
                            counting_random(0)),
         endpoint("127.0.0.1", 9), true},
        {"own direction reflected back", *sent, host, false},
        {"another ticket",
         veil_seal_datagram(veil_direction_key(other_ticket, VeilDirection::HostToDevice), payload, minute,
                            counting_random(0)),
         host, false},
        {"plain from loopback", payload, endpoint("127.0.0.1", 9), false},
        {"plain from the home network", payload, endpoint("192.168.1.2", 9), false},
        {"sealed 6 minutes ago",
         veil_seal_datagram(veil_direction_key(ticket, VeilDirection::HostToDevice), payload, minute - 6,
                            counting_random(0)),
         host, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto opened = open_copy(device, c.source, c.datagram);
        EXPECT_EQ(opened.has_value(), c.delivered);
        if (opened) {
            EXPECT_EQ(hex(*opened), hex(payload));
        }
    }
}

TEST(TicketVeil, StampsItsOwnClockAndDrawsFreshNonces) {
    const RemoteKey ticket = secret_of(0x33);
    ManualVeilClock clock;
    // The last minute before the 16-bit stamp wraps: 60 seconds later the count is 65536, which is
    // stamped as 0.
    clock.set_minute(65535);
    // Uses the default random source, so the nonce comparison below covers the real draw.
    TicketVeil device(ticket, clock.veil_clock());
    const auto host = endpoint("198.51.100.10", 443);
    const auto first = device.seal(host, Bytes(10, 1));
    clock.advance_seconds(60);
    const auto second = device.seal(host, Bytes(10, 1));
    ASSERT_TRUE(first && second);
    EXPECT_NE(hex(ByteView(*first).first(kVeilNonceSize)), hex(ByteView(*second).first(kVeilNonceSize)));
    const auto receive_key = veil_direction_key(ticket, VeilDirection::DeviceToHost);
    VeilPlaintext plaintext;
    // Read at minute 0, stamp 65535 is only 1 minute away on the circle, so it is still accepted.
    const auto a = veil_open_datagram(receive_key, *first, 0, plaintext);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->minute, 65535);
    const auto b = veil_open_datagram(receive_key, *second, 0, plaintext);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->minute, 0) << "the stamp wrapped with the clock";
}

}  // namespace
}  // namespace vorblen::net
