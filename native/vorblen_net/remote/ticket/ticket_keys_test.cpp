/*
 * Checks the properties of the key hierarchy rather than fixed outputs: the same inputs give the
 * same key, and another input, order, purpose or day gives another one. Inputs are arrays of one
 * repeated byte, so they are easy to tell apart and already have the fixed size the views require.
 * The last test ties the two lookup functions together through a real signature.
 */
#include "vorblen_net/remote/ticket/ticket_keys.h"

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hex.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

using test::hex;

std::array<uint8_t, 32> filled(uint8_t value) {
    std::array<uint8_t, 32> out;
    out.fill(value);
    return out;
}

TEST(TicketKeys, TicketIsFixedByMasterAndBothKeysInOrder) {
    const auto master = filled(1), host = filled(2), device = filled(3);
    const RemoteKey ticket = derive_ticket_key(master, host, device);
    EXPECT_EQ(hex(derive_ticket_key(master, host, device)), hex(ticket));
    EXPECT_NE(hex(derive_ticket_key(master, device, host)), hex(ticket)) << "host and device swapped";
    EXPECT_NE(hex(derive_ticket_key(filled(4), host, device)), hex(ticket)) << "another master";
    EXPECT_NE(hex(derive_ticket_key(master, host, filled(4))), hex(ticket)) << "another device";
    EXPECT_NE(hex(ticket), hex(master));
}

TEST(TicketKeys, TicketNeedsA32ByteMaster) {
    const auto host = filled(2), device = filled(3);
    // Only the master can have a wrong length here, as the sizes of the two public keys are part
    // of their types.
    for (size_t size : {0, 1, 31, 33, 64}) {
        SCOPED_TRACE(size);
        const Bytes master(size, 1);
        try {
            derive_ticket_key(master, host, device);
            // Reached only when nothing was thrown. It records the failure and lets the remaining
            // sizes run.
            ADD_FAILURE() << "no error";
        } catch (const NetError& error) {
            EXPECT_EQ(error.text(), "remote:ticket");
        }
    }
}

TEST(TicketKeys, EveryKeyOfATicketIsDistinct) {
    const auto ticket = filled(7);
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"ticket", hex(ticket)},
        {"session psk", hex(derive_session_psk(ticket))},
        {"record seal", hex(record_seal_key(ticket))},
        {"veil device->host", hex(veil_direction_key(ticket, VeilDirection::DeviceToHost))},
        {"veil host->device", hex(veil_direction_key(ticket, VeilDirection::HostToDevice))},
        {"seed of day 0", hex(lookup_signing_key(ticket, 0).seed)},
        {"seed of day 1", hex(lookup_signing_key(ticket, 1).seed)},
        {"seed of day -1", hex(lookup_signing_key(ticket, UINT64_MAX).seed)},
        // The day goes in big-endian: day 1 and day 2^56 must not collide.
        {"seed of day 2^56", hex(lookup_signing_key(ticket, uint64_t{1} << 56).seed)},
    };
    // Inserting into a set compares each key with all those before it, and the trace names the
    // later one of a colliding pair. Days are compared by seed, which is the derived value itself.
    std::set<std::string> seen;
    for (const auto& [name, value] : keys) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(seen.insert(value).second);
    }
}

TEST(TicketKeys, LookupPublicKeyVerifiesWhatTheDaysSigningKeySigns) {
    const auto ticket = filled(9);
    const auto keys = lookup_signing_key(ticket, 19887);
    EXPECT_EQ(hex(lookup_public_key(ticket, 19887)), hex(keys.public_key));
    const Bytes record(220, 0x5a);
    const auto signature = crypto::ed25519_sign(keys, record);
    EXPECT_TRUE(crypto::ed25519_verify(lookup_public_key(ticket, 19887), record, signature));
    // The day before has another key, so a signature counts only under the key of its own day.
    EXPECT_FALSE(crypto::ed25519_verify(lookup_public_key(ticket, 19886), record, signature));
}

}  // namespace
}  // namespace vorblen::net
