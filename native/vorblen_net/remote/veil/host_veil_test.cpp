/*
 * Runs a host veil against devices simulated from their own tickets and checks what is delivered,
 * passed on as plain or dropped. Host builds the datagrams a device would send, feeds them to
 * open, and opens what the host seals as the device would. Both sides share one manual clock, so
 * the stamps differ only by the skew a test asks for. The cases cover replay, the scope rule, the
 * stamp window, the choice of key for sends, changes to the paired set and the bounds of the
 * tables.
 */
#include "vorblen_net/remote/veil/host_veil.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hex.h"
#include "vorblen_net/remote/veil/testing/veil_testing.h"
#include "vorblen_net/remote/veil/ticket_veil.h"

namespace vorblen::net {
namespace {

using test::hex;
using namespace test;
using Address = DatagramVeil::Address;

constexpr int64_t kMinute = 30'000;

// A host veil over a paired set the test changes, with a clock the test moves, and the devices'
// side computed from their tickets.
struct Host {
    explicit Host(std::vector<PairedKeys::Key> devices = {key_of(1)})
        : paired(std::make_shared<PairedKeys>(devices)),
          veil(paired, master, host_key, clock.veil_clock(), counting_random(0x11)) {}

    // Uses the same derivation as the host's key cache, so both sides reach the same keys without
    // exchanging anything.
    RemoteKey ticket(const PairedKeys::Key& device) const { return derive_ticket_key(master, host_key, device); }

    // What a device sends, stamped at the host's minute plus skew.
    Bytes from_device(const PairedKeys::Key& device, ByteView payload, int skew = 0) {
        // The direction key is derived once per device and kept, which matters to the flood test,
        // where two devices send thousands of datagrams.
        auto it = device_keys.find(device);
        if (it == device_keys.end()) {
            it = device_keys.emplace(device, veil_direction_key(ticket(device), VeilDirection::DeviceToHost)).first;
        }
        return veil_seal_datagram(it->second, payload, static_cast<uint16_t>(kMinute + skew), device_random);
    }

    // Works on a copy because open moves the payload to the front of its buffer; the caller's
    // datagram stays intact and can be sent again to test replay.
    std::optional<Bytes> receive(const Address& source, ByteView datagram) {
        Bytes buffer(datagram.begin(), datagram.end());
        const auto size = veil.open(source, buffer);
        if (!size) return std::nullopt;
        buffer.resize(*size);
        return buffer;
    }

    // What the device with this ticket makes of what the host sends it.
    std::optional<Bytes> at_device(const PairedKeys::Key& device, ByteView sent) {
        // Built afresh on each call from the ticket alone, so the result depends on the key and
        // the clock and not on what was opened before.
        TicketVeil side(ticket(device), clock.veil_clock());
        Bytes buffer(sent.begin(), sent.end());
        const auto size = side.open(endpoint("198.51.100.1", 443), buffer);
        if (!size) return std::nullopt;
        buffer.resize(*size);
        return buffer;
    }

    // Set before the veil is built, since the constructor takes its clock functions from here.
    ManualVeilClock clock = [] {
        ManualVeilClock c;
        c.set_minute(kMinute);
        return c;
    }();
    RemoteKey master = secret_of(0x51);
    PairedKeys::Key host_key = key_of(0xA0);
    std::shared_ptr<PairedKeys> paired;
    VeilRandom device_random = counting_random(0x22);
    std::map<PairedKeys::Key, RemoteKey> device_keys;
    // Must stay the last member: members are initialized in the order they are declared, and this
    // one uses paired, master, host_key and clock.
    HostVeil veil;
};

// Each byte depends on its position, starting 0x5C, 0x5D, 0x5E and repeating after 256 bytes, so a
// payload delivered a few bytes off would not compare equal.
const Bytes kPayload = [] {
    Bytes out(1200);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i ^ 0x5C);
    return out;
}();

// The cases run in order against one host, and each relies on what the earlier ones left in the
// replay window.
TEST(HostVeil, DeliversEachVeiledDatagramOnce) {
    Host host;
    const auto device = key_of(1);
    const auto address = endpoint("8.8.8.8", 5000);
    const Bytes first = host.from_device(device, kPayload);
    const Bytes second = host.from_device(device, kPayload);
    struct Case {
        const char* name;
        const Bytes* datagram;
        Address source;
        bool delivered;
    };
    const Case cases[] = {
        {"first", &first, address, true},
        {"the same again", &first, address, false},
        {"the same from another address", &first, endpoint("8.8.4.4", 5000), false},
        {"the same from a private address", &first, endpoint("192.168.1.20", 5000), false},
        {"the next one", &second, address, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto delivered = host.receive(c.source, *c.datagram);
        EXPECT_EQ(delivered.has_value(), c.delivered);
        if (delivered) {
            EXPECT_EQ(hex(*delivered), hex(kPayload));
        }
    }
}

TEST(HostVeil, PlainDatagramsPassOnlyFromLocalNetworks) {
    struct Case {
        const char* address;
        bool passes;
    };
    const Case cases[] = {
        {"127.0.0.1", true},        {"::1", true},          {"169.254.10.1", true}, {"fe80::1", true},
        {"10.1.2.3", true},         {"172.16.0.1", true},   {"192.168.1.20", true}, {"::ffff:192.168.1.20", true},
        {"100.64.0.1", true},       {"fd12:3456::1", true}, {"8.8.8.8", false},     {"2001:4860::8888", false},
        {"::ffff:8.8.8.8", false},  {"172.32.0.1", false},  {"192.0.2.1", false},   {"224.0.0.1", false},
        {"255.255.255.255", false}, {"0.0.0.0", false},     {"::", false},          {"2001:db8::1", false},
        {"2002::1", false},         {"fec0::1", false},     {"ff02::1", false},
    };
    // Plain QUIC of any size: the veil's size limits are for veiled datagrams only.
    const Bytes plain[] = {Bytes(1, 0xC3), kPayload, Bytes(2000, 0x40)};
    Host host;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        for (const auto& datagram : plain) {
            const auto delivered = host.receive(endpoint(c.address, 4433), datagram);
            EXPECT_EQ(delivered.has_value(), c.passes);
            if (delivered) {
                EXPECT_EQ(hex(*delivered), hex(datagram)) << "unchanged";
            }
        }
    }
    // Passing a plain datagram on must not create state: otherwise later sends to that address
    // would look for a device that was never heard there.
    EXPECT_EQ(host.veil.sizes_for_testing().peers, 0u);
    EXPECT_EQ(host.veil.sizes_for_testing().remembered_nonces, 0u);
}

TEST(HostVeil, DatagramsThatDoNotOpenAreDroppedOrPassedAsTheyCame) {
    Host host({key_of(1), key_of(2)});
    const auto device = key_of(1);
    const Bytes good = host.from_device(device, kPayload);
    // One flipped bit in an otherwise valid datagram is enough to make it fail to open.
    Bytes tampered = good;
    tampered[40] ^= 0x80;
    // Same host key and device as the valid ticket, with only the master changed, so a failure to
    // open shows that the master enters the derivation.
    const auto other_master_ticket = derive_ticket_key(secret_of(0x52), host.host_key, device);
    struct Case {
        const char* name;
        Bytes datagram;
    };
    // Sealing adds 32 bytes, so the 1469-byte payload makes a datagram of 1501. The stamps 6
    // minutes off lie one minute outside the window whose edges, 5 minutes either way, are tested
    // further down.
    const Case cases[] = {
        {"garbage", Bytes(500, 0x9D)},
        {"tampered", tampered},
        {"truncated to 31 bytes", Bytes(good.begin(), good.begin() + 31)},
        {"truncated by the last byte", Bytes(good.begin(), good.end() - 1)},
        {"oversized: 1501 bytes", host.from_device(device, Bytes(1469, 1))},
        {"stamped 6 minutes early", host.from_device(device, kPayload, -6)},
        {"stamped 6 minutes late", host.from_device(device, kPayload, 6)},
        {"an unpaired device's ticket", host.from_device(key_of(3), kPayload)},
        {"the host's own direction",
         veil_seal_datagram(veil_direction_key(host.ticket(device), VeilDirection::HostToDevice), kPayload, kMinute,
                            counting_random(0x33))},
        {"a ticket of another master",
         veil_seal_datagram(veil_direction_key(other_master_ticket, VeilDirection::DeviceToHost), kPayload, kMinute,
                            counting_random(0x44))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each datagram is tried from both scopes because failing to open is not itself a reason
        // to drop: the source address decides, and the local copy must come out byte for byte as
        // it went in.
        EXPECT_FALSE(host.receive(endpoint("8.8.8.8", 5000), c.datagram)) << "from the internet";
        const auto passed = host.receive(endpoint("10.0.0.5", 5000), c.datagram);
        ASSERT_TRUE(passed) << "from the home network, as plain QUIC";
        EXPECT_EQ(hex(*passed), hex(c.datagram));
    }
    EXPECT_EQ(host.veil.sizes_for_testing().peers, 0u);
    EXPECT_EQ(host.veil.sizes_for_testing().remembered_nonces, 0u);
    // The copy cut by its last byte still starts with the same nonce as this one. Had the failed
    // attempts been entered in the replay window, this delivery would be refused as a repeat.
    EXPECT_TRUE(host.receive(endpoint("8.8.8.8", 5000), good)) << "nothing above spoiled the good one";
}

TEST(HostVeil, DatagramsWithinTheMinuteWindowOpen) {
    Host host;
    // Both edges of the window are included. The datagrams come from one address and differ in
    // nonce as well as in stamp, so none is taken for a replay.
    for (int skew : {-5, -1, 0, 1, 5}) {
        SCOPED_TRACE(skew);
        EXPECT_TRUE(host.receive(endpoint("8.8.8.8", 5000), host.from_device(key_of(1), kPayload, skew)));
    }
}

// Shows the order of the rules for sending: a known address gets that device's keys whatever its
// scope, and only an unknown one is judged by scope.
TEST(HostVeil, SendsFollowWhereEachDeviceWasHeardFrom) {
    Host host({key_of(1), key_of(2)});
    const auto a = endpoint("8.8.8.8", 5000);
    const auto b = endpoint("192.168.1.30", 6000);
    ASSERT_TRUE(host.receive(a, host.from_device(key_of(1), kPayload)));
    ASSERT_TRUE(host.receive(b, host.from_device(key_of(2), kPayload)));

    struct Case {
        const char* name;
        Address destination;
        const char* outcome;  // "veiled for 1", "veiled for 2", "plain" or "dropped"
    };
    const Case cases[] = {
        {"device 1's address", a, "veiled for 1"},
        {"device 2's private address", b, "veiled for 2"},
        {"device 1's address, another port", endpoint("8.8.8.8", 5001), "dropped"},
        {"a global address never heard from", endpoint("1.1.1.1", 443), "dropped"},
        {"a documentation address", endpoint("203.0.113.5", 443), "dropped"},
        {"a private address never heard from", endpoint("192.168.1.31", 6000), "plain"},
        {"loopback", endpoint("::1", 7000), "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sent = host.veil.seal(c.destination, kPayload);
        const std::string outcome = c.outcome;
        if (outcome == "dropped") {
            EXPECT_FALSE(sent);
            continue;
        }
        ASSERT_TRUE(sent);
        if (outcome == "plain") {
            EXPECT_EQ(hex(*sent), hex(kPayload));
            continue;
        }
        const auto device = outcome == "veiled for 1" ? key_of(1) : key_of(2);
        const auto other = outcome == "veiled for 1" ? key_of(2) : key_of(1);
        const auto opened = host.at_device(device, *sent);
        ASSERT_TRUE(opened);
        EXPECT_EQ(hex(*opened), hex(kPayload));
        EXPECT_FALSE(host.at_device(other, *sent)) << "sealed for that device only";
    }

    // A plain datagram from device 2's address: that address no longer belongs to a veiled device.
    ASSERT_TRUE(host.receive(b, kPayload));
    const auto after = host.veil.seal(b, kPayload);
    ASSERT_TRUE(after);
    EXPECT_EQ(hex(*after), hex(kPayload));
}

TEST(HostVeil, AnAddressMovesToTheDeviceWhoseKeyOpensIt) {
    Host host({key_of(1), key_of(2)});
    const auto shared = endpoint("8.8.8.8", 5000);  // one NAT mapping handed from device 1 to device 2
    ASSERT_TRUE(host.receive(shared, host.from_device(key_of(1), kPayload)));
    // Device 1's key is tried first, as the table names it for this address, and fails; the loop
    // over the other keys finds device 2, and its entry overwrites the old one.
    const auto delivered = host.receive(shared, host.from_device(key_of(2), kPayload));
    ASSERT_TRUE(delivered) << "a known address is tried with its device first, then with every other";
    const auto sent = host.veil.seal(shared, kPayload);
    ASSERT_TRUE(sent);
    EXPECT_TRUE(host.at_device(key_of(2), *sent));
    EXPECT_FALSE(host.at_device(key_of(1), *sent));
}

// Each change to the set takes effect in the key cache at the next receive, so the order of
// receives and sends below matters.
TEST(HostVeil, KeyCacheFollowsThePairedSet) {
    Host host({key_of(1)});
    const auto a = endpoint("8.8.8.8", 5000);
    const auto home = endpoint("10.0.0.7", 5000);
    ASSERT_TRUE(host.receive(a, host.from_device(key_of(1), kPayload)));
    EXPECT_EQ(host.veil.sizes_for_testing().cached_keys, 1u);

    EXPECT_FALSE(host.receive(a, host.from_device(key_of(2), kPayload))) << "not paired yet";
    host.paired->insert(key_of(2));
    EXPECT_TRUE(host.receive(endpoint("8.8.4.4", 5000), host.from_device(key_of(2), kPayload)))
        << "usable as soon as it is paired";

    host.paired->replace(std::vector{key_of(2)});
    // This receive also brings the cache up to date: device 1's keys are erased before the
    // datagram is tried, and a global source is then dropped.
    EXPECT_FALSE(host.receive(a, host.from_device(key_of(1), kPayload))) << "removed: dropped from the internet";
    const Bytes removed_at_home = host.from_device(key_of(1), kPayload);
    const auto passed = host.receive(home, removed_at_home);
    ASSERT_TRUE(passed);
    EXPECT_EQ(hex(*passed), hex(removed_at_home)) << "removed: no longer opened, only passed on as it came";
    // The peer table still names device 1 for this address, since a dropped global datagram does
    // not remove the entry. With no cached keys the send falls to the scope rule, which refuses a
    // global address.
    EXPECT_FALSE(host.veil.seal(a, kPayload)) << "nothing is sealed for a removed device";
    EXPECT_EQ(host.veil.sizes_for_testing().cached_keys, 1u);

    host.paired->replace(std::vector{key_of(1), key_of(2)});
    // The old peer entry becomes useful again: the sync on this receive derives device 1's keys
    // anew, and they are the first ones tried.
    EXPECT_TRUE(host.receive(a, host.from_device(key_of(1), kPayload))) << "paired again";
}

// The clock stands still throughout, so no peer ever counts as quiet and the table has to shrink
// by evicting the oldest entries.
TEST(HostVeil, TablesStayBoundedUnderAFloodOfDistinctSources) {
    Host host({key_of(1), key_of(2)});
    // Goes past the replay window's capacity, so that the window must also let go of old nonces
    // while fresh datagrams keep arriving.
    const size_t flood = kReplayWindowCapacity + 2000;
    const Bytes payload(8, 0x01);
    asio::ip::address_v6::bytes_type ip = asio::ip::make_address_v6("2001:4860::1").to_bytes();
    size_t delivered = 0;
    size_t largest_peers = 0;
    for (size_t i = 0; i < flood; ++i) {
        // The counter is spread over three address bytes, so i = 0x012345 gives 01, 23, 45 and no
        // source repeats below 16,777,216. The leading 2001:4860 is left alone, which keeps every
        // source global.
        ip[4] = static_cast<uint8_t>(i >> 16);
        ip[5] = static_cast<uint8_t>(i >> 8);
        ip[6] = static_cast<uint8_t>(i);
        const Address source(asio::ip::address_v6(ip), static_cast<uint16_t>(1024 + i % 50000));
        if (host.receive(source, host.from_device(key_of(1 + i % 2), payload))) ++delivered;
        // Sampled after every delivery because the table drops by about half at each eviction; its
        // size at the end would not show the peak.
        largest_peers = std::max(largest_peers, host.veil.sizes_for_testing().peers);
        if (i % 8 == 0) {
            EXPECT_FALSE(host.receive(source, Bytes(64, static_cast<uint8_t>(i)))) << "junk from the same sources";
        }
    }
    const auto sizes = host.veil.sizes_for_testing();
    // Every fresh datagram must get through: making room in the tables may forget old entries but
    // must not refuse new ones.
    EXPECT_EQ(delivered, flood);
    EXPECT_LE(largest_peers, kPeerTableTarget);
    EXPECT_EQ(sizes.remembered_nonces, kReplayWindowCapacity);
    EXPECT_EQ(sizes.cached_keys, 2u);
}

}  // namespace
}  // namespace vorblen::net
