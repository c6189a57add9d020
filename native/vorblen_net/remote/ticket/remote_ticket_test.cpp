/*
 * Checks the byte-string entry points: they must agree with the fixed-size derivations in
 * ticket_keys and refuse wrong lengths before using them. Expected keys come from
 * `derive_ticket_key` and `lookup_public_key`, so these tests cover length checks, day choice and
 * order, not the key bytes themselves. Failures are compared as the "scope:reason" text of the
 * error.
 */
#include "vorblen_net/remote/ticket/remote_ticket.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/support/hex.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

using test::hex;

using test::error_text;

TEST(RemoteTicket, IsTheTicketKeyOf32ByteInputs) {
    const Bytes master(32, 1), host(32, 2), device(32, 3);
    const auto expected = derive_ticket_key(master, PublicKeyView(host.data(), 32), PublicKeyView(device.data(), 32));
    EXPECT_EQ(hex(remote_ticket(master, host, device)), hex(expected));
}

TEST(RemoteTicket, RefusesAnyInputNot32Bytes) {
    struct Case {
        const char* name;
        size_t master, host, device;
    };
    // All rows but the last get one length wrong. A bad host or device key is refused in
    // `remote_ticket`, a bad master further down in `derive_ticket_key`, and both must give the
    // same error.
    const Case cases[] = {
        {"short master", 31, 32, 32},    {"long master", 33, 32, 32},     {"empty master", 0, 32, 32},
        {"short host key", 32, 31, 32},  {"long host key", 32, 33, 32},   {"short device key", 32, 32, 31},
        {"long device key", 32, 32, 33}, {"empty device key", 32, 32, 0}, {"all empty", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes master(c.master, 1), host(c.host, 2), device(c.device, 3);
        EXPECT_EQ(error_text([&] { remote_ticket(master, host, device); }), "remote:ticket");
    }
}

TEST(RemoteTicket, LookupKeysAreTodaysThenYesterdays) {
    struct Case {
        const char* name;
        int64_t now;
        uint64_t today, yesterday;
    };
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    // Day numbers are written as the wrapped u64: at 86399 today is day 0 and yesterday is day -1,
    // all bits set. For kMin the division truncates to -106751991167300 with a remainder, so today
    // is one lower and yesterday two lower.
    const Case cases[] = {
        {"last second of day 0", 86399, 0, 0xFFFFFFFFFFFFFFFF},
        {"first second of day 1", 86400, 1, 0},
        {"before the epoch", -1, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFE},
        {"largest time", kMax, kMax / 86400, kMax / 86400 - 1},
        {"smallest time", kMin, static_cast<uint64_t>(kMin / 86400 - 1), static_cast<uint64_t>(kMin / 86400 - 2)},
    };
    const Bytes ticket(32, 0x42);
    const RemoteKeyView fixed(ticket.data(), 32);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto keys = remote_lookup_keys(ticket, c.now);
        EXPECT_EQ(hex(keys[0]), hex(lookup_public_key(fixed, c.today)));
        EXPECT_EQ(hex(keys[1]), hex(lookup_public_key(fixed, c.yesterday)));
    }
}

TEST(RemoteTicket, LookupKeysNeedA32ByteTicket) {
    for (size_t size : {0, 31, 33}) {
        SCOPED_TRACE(size);
        // The length must be refused before the fixed 32-byte view is made, as such a view over 31
        // bytes would reach one byte past the end.
        const Bytes ticket(size, 1);
        EXPECT_EQ(error_text([&] { remote_lookup_keys(ticket, 0); }), "remote:ticket");
    }
}

TEST(RemoteTicket, NewMasterIsFreshRandom) {
    const RemoteKey a = remote_new_master(), b = remote_new_master();
    EXPECT_NE(hex(a), hex(b));
    // 64 zero digits are 32 zero bytes, the sign of a buffer that was never filled.
    EXPECT_NE(hex(a), std::string(64, '0'));
}

TEST(RemoteTicket, NewMasterReportsAFailingRandomSource) {
    crypto::ScopedRandomFailureForTesting failing;
    EXPECT_EQ(error_text([] { remote_new_master(); }), "internal:random");
}

}  // namespace
}  // namespace vorblen::net
