/*
 * Exercises sealing and opening of address records end to end, from candidate texts to a signed
 * item and back. Items come from two sources: seal() goes through remote_seal, while forge()
 * builds an item by hand from crypto primitives, so that records remote_seal would refuse can
 * still reach remote_open. Tests then alter an item and, where a later check is the target, call
 * resign or sign_as so that the signature check passes first. sign_as writes the signing format
 * out again, so a change to that format has to be repeated here. Errors are compared as text.
 */
#include "vorblen_net/remote/record/remote_seal.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/support/hex.h"
#include "vorblen_net/crypto/aead.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/remote/ticket/remote_ticket.h"
#include "vorblen_net/remote/ticket/utc_day.h"

namespace vorblen::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using test::hex;
using Kind = RemoteCandidateKind;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

using test::error_text;

RemoteKey make_ticket(uint8_t fill) {
    RemoteKey ticket;
    ticket.fill(fill);
    return ticket;
}

const RemoteKey kTicket = make_ticket(0x21);
const RemoteKey kOtherTicket = make_ticket(0x22);

// The signed day number is cast to unsigned, so a second before the epoch, day -1, becomes
// 0xFFFFFFFFFFFFFFFF.
uint64_t day_of(int64_t seq) {
    return static_cast<uint64_t>(utc_day_number(seq));
}

// The test's own reading of the item format, independent of sealed_record.cpp.
void sign_as(const RemoteKey& ticket, uint64_t day, RemoteSealed& item) {
    // The day is a parameter of its own so that an item can be signed with a key its sequence does
    // not call for. item.public_key stays as it is; a test that wants another key must set it too.
    const auto keys = lookup_signing_key(ticket, day);
    // For sequence 1000 and a 248-byte value this is "3:seqi1000e1:v248:", followed by the raw
    // value bytes.
    const std::string head = "3:seqi" + std::to_string(item.seq) + "e1:v" + std::to_string(item.value.size()) + ":";
    const auto signature = crypto::ed25519_sign(keys, concat({as_bytes(head), item.value}));
    item.signature.assign(signature.begin(), signature.end());
}

// Needed after a change to seq or value that is meant to get past the signature check. The signing
// key follows the current sequence, so a sequence moved to another day also needs a new
// public_key.
void resign(const RemoteKey& ticket, RemoteSealed& item) {
    sign_as(ticket, day_of(item.seq), item);
}

// Any 220 bytes, sealed and signed as the host would: how records we cannot write get built.
RemoteSealed forge(ByteView plaintext, int64_t seq, const RemoteKey& ticket = kTicket,
                   const RemoteKey& seal_ticket = kTicket) {
    // ticket picks the key that names and signs the item, seal_ticket the key that encrypts it.
    // With two different tickets the signature passes and decryption fails.
    RemoteSealed item;
    const auto public_key = lookup_public_key(ticket, day_of(seq));
    item.public_key.assign(public_key.begin(), public_key.end());
    item.seq = seq;
    std::array<uint8_t, 8> seq_be;
    // Big-endian: i = 0 shifts by 56 and takes the top byte, so sequence 7 becomes seven zeros and
    // a 7.
    for (size_t i = 0; i < 8; ++i) seq_be[i] = static_cast<uint8_t>(static_cast<uint64_t>(seq) >> (56 - 8 * i));
    const Bytes nonce = crypto::random_bytes(12);
    // Must match record_aad byte for byte: label, public key, sequence. The key is therefore
    // filled in before this line.
    const Bytes aad = concat({as_bytes("vorblen/remote/record/v1"), item.public_key, seq_be});
    const Bytes body =
        crypto::aead_seal(crypto::Aead::ChaCha20Poly1305, record_seal_key(seal_ticket), nonce, aad, plaintext);
    // 12 nonce bytes, 220 ciphertext bytes and a 16-byte tag make the 248 bytes that opening
    // insists on.
    item.value = concat({nonce, body});
    resign(ticket, item);
    return item;
}

// Address scope is not checked on this path, so private addresses and expiries above the signed
// range can be written.
std::array<uint8_t, kRecordSize> plaintext_of(const RemoteRecord& record) {
    std::array<uint8_t, kRecordSize> out{};
    remote_record_write(record, out);
    return out;
}

RecordEntry candidate_entry(uint8_t kind, const char* ip, uint16_t port) {
    return {kind, udp::endpoint(make_address(ip), port)};
}

RemoteSealed seal(const std::vector<RemoteCandidate>& candidates, int64_t expiry, int64_t seq) {
    return remote_seal(kTicket, candidates, expiry, seq);
}

TEST(RemoteSeal, OpensToTheCandidatesInOrder) {
    struct Case {
        const char* name;
        std::vector<RemoteCandidate> in, out;
    };
    // Eight is the most a record holds. These fill 170 and 74 plaintext bytes, yet must seal to
    // the same 248 bytes as no candidates at all.
    const std::vector<RemoteCandidate> eight_v6(8, {Kind::ipv6_direct, "[2a00:1450:4001:81c::200e]:65535"});
    const std::vector<RemoteCandidate> eight_v4(8, {Kind::mapped_ipv4, "8.8.4.4:1"});
    const Case cases[] = {
        {"none", {}, {}},
        {"each kind",
         {{Kind::ipv6_direct, "[2400::1]:443"}, {Kind::mapped_ipv4, "8.8.8.8:18251"}, {Kind::manual, "1.1.1.1:80"}},
         {{Kind::ipv6_direct, "[2400::1]:443"}, {Kind::mapped_ipv4, "8.8.8.8:18251"}, {Kind::manual, "1.1.1.1:80"}}},
        {"spaces, a long form and a zone",
         {{Kind::ipv6_direct, " \t[2400::1]:443\xE3\x80\x80"},
          {Kind::manual, "[2400:0000:0:0:0:0:0:00AB]:1"},
          {Kind::ipv6_direct, "[2400::2%5]:2"}},
         {{Kind::ipv6_direct, "[2400::1]:443"}, {Kind::manual, "[2400::ab]:1"}, {Kind::ipv6_direct, "[2400::2]:2"}}},
        {"mapped global ipv4 stays ipv6",
         {{Kind::manual, "[::ffff:8.8.8.8]:9"}},
         {{Kind::manual, "[::ffff:8.8.8.8]:9"}}},
        {"eight ipv6", eight_v6, eight_v6},
        {"eight ipv4", eight_v4, eight_v4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RemoteSealed sealed = seal(c.in, 2000, 1000);
        EXPECT_EQ(sealed.public_key.size(), 32u);
        EXPECT_EQ(sealed.seq, 1000);
        EXPECT_EQ(sealed.value.size(), 248u);
        EXPECT_EQ(sealed.signature.size(), 64u);
        EXPECT_EQ(remote_open(kTicket, sealed, 1999, std::nullopt), c.out);
    }
}

TEST(RemoteSeal, RefusesInTheOrderOfItsChecks) {
    struct Case {
        const char* name;
        size_t ticket_size;
        std::vector<RemoteCandidate> candidates;
        int64_t expiry;
        const char* error;
    };
    // One candidate that passes, one that fails parsing and one that fails the scope check; their
    // order in a list shows which error wins.
    const RemoteCandidate good{Kind::mapped_ipv4, "8.8.8.8:1"};
    const RemoteCandidate bad_text{Kind::manual, "example.com:443"};
    const RemoteCandidate private_ip{Kind::manual, "192.168.1.2:80"};
    // Rows with two faults fix the order: ticket size, then candidates from first to last, then
    // expiry. Nine good candidates pass all of these and are refused by the record writer.
    const Case cases[] = {
        {"empty ticket", 0, {}, 1, "remote:ticket"},
        {"31-byte ticket", 31, {}, 1, "remote:ticket"},
        {"33-byte ticket", 33, {}, 1, "remote:ticket"},
        {"ticket before addresses", 31, {bad_text}, -1, "remote:ticket"},
        {"host name", 32, {bad_text}, 1, "remote:address"},
        {"no port", 32, {{Kind::manual, "8.8.8.8"}}, 1, "remote:address"},
        {"unbracketed ipv6", 32, {{Kind::manual, "2400::1:443"}}, 1, "remote:address"},
        {"link local", 32, {{Kind::ipv6_direct, "[fe80::1]:443"}}, 1, "remote:unpublishable"},
        {"link local with zone", 32, {{Kind::ipv6_direct, "[fe80::1%2]:443"}}, 1, "remote:unpublishable"},
        {"documentation ipv6", 32, {{Kind::ipv6_direct, "[2001:db8::1]:443"}}, 1, "remote:unpublishable"},
        {"unique local", 32, {{Kind::ipv6_direct, "[fd00::1]:443"}}, 1, "remote:unpublishable"},
        {"loopback", 32, {{Kind::manual, "127.0.0.1:443"}}, 1, "remote:unpublishable"},
        {"private", 32, {private_ip}, 1, "remote:unpublishable"},
        {"carrier nat", 32, {{Kind::mapped_ipv4, "100.64.0.1:443"}}, 1, "remote:unpublishable"},
        {"mapped private", 32, {{Kind::manual, "[::ffff:10.0.0.1]:443"}}, 1, "remote:unpublishable"},
        {"port 0", 32, {{Kind::mapped_ipv4, "8.8.8.8:0"}}, 1, "remote:unpublishable"},
        {"first bad candidate decides: text", 32, {good, bad_text, private_ip}, 1, "remote:address"},
        {"first bad candidate decides: scope", 32, {good, private_ip, bad_text}, 1, "remote:unpublishable"},
        {"candidates before expiry", 32, {private_ip}, -1, "remote:unpublishable"},
        {"negative expiry", 32, {good}, -1, "remote:format"},
        {"lowest expiry", 32, {}, kMin, "remote:format"},
        {"nine candidates", 32, std::vector<RemoteCandidate>(9, good), 1, "remote:format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes ticket(c.ticket_size, 0x21);
        EXPECT_EQ(error_text([&] { remote_seal(ticket, c.candidates, c.expiry, 1); }), c.error);
    }
}

TEST(RemoteSeal, FailingRandomSourceIsASealError) {
    // Held for the whole test. The nonce draw throws, and sealing reports that as its own refusal
    // instead of passing the random source's error on.
    const crypto::ScopedRandomFailureForTesting failing;
    EXPECT_EQ(error_text([&] { seal({{Kind::manual, "8.8.8.8:1"}}, 10, 1); }), "remote:sealed");
}

// Each fault breaks exactly one check of opening; combined, the earliest check wins.
TEST(RemoteOpen, ReportsTheFirstFailingCheck) {
    // One bit per check, so faults combine with |. Opening checks signature, sequence, decryption,
    // layout and expiry in that order, which is also the order of the bits.
    enum Fault : unsigned { kSignature = 1, kStale = 2, kTampered = 4, kFormat = 8, kExpired = 16 };
    struct Case {
        const char* name;
        unsigned faults;
        const char* error;
    };
    const Case cases[] = {
        {"none", 0, "no error"},
        {"bad signature", kSignature, "remote:signature"},
        {"stale sequence", kStale, "remote:stale"},
        {"tampered value", kTampered, "remote:sealed"},
        {"bad format", kFormat, "remote:format"},
        {"expired", kExpired, "remote:expired"},
        {"bad signature and stale", kSignature | kStale, "remote:signature"},
        {"bad signature and tampered", kSignature | kTampered, "remote:signature"},
        {"stale and tampered", kStale | kTampered, "remote:stale"},
        {"stale and expired", kStale | kExpired, "remote:stale"},
        {"tampered and expired", kTampered | kExpired, "remote:sealed"},
        {"bad format and expired", kFormat | kExpired, "remote:format"},
        {"every fault", kSignature | kStale | kTampered | kFormat | kExpired, "remote:signature"},
    };
    const int64_t seq = 1'700'000'000;
    const int64_t expiry = seq + 3 * 3600;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plaintext = plaintext_of({static_cast<uint64_t>(expiry), {candidate_entry(1, "2400::1", 443)}});
        // The damage goes in before forging, so it is encrypted and signed properly and shows up
        // only at parsing. Offset 10 is where the first entry starts, and 4 is one past the
        // highest kind.
        if (c.faults & kFormat) plaintext[10] = 4;  // kind byte
        RemoteSealed item = forge(plaintext, seq);
        if (c.faults & kTampered) {
            item.value[100] ^= 0x01;  // re-signed: only the decryption can notice
            resign(kTicket, item);
        }
        // Comes after the re-signing above, which would otherwise replace the damaged signature
        // with a good one.
        if (c.faults & kSignature) item.signature[10] ^= 0x01;
        const std::optional<int64_t> last = c.faults & kStale ? seq + 1 : seq;
        // A record is already expired when now equals its expiry, so one second separates the two
        // cases.
        const int64_t now = c.faults & kExpired ? expiry : expiry - 1;
        EXPECT_EQ(error_text([&] { remote_open(kTicket, item, now, last); }), c.error);
    }
}

TEST(RemoteOpen, RefusesAnyChangeToWhatIsSigned) {
    struct Case {
        const char* name;
        std::function<void(RemoteSealed&)> change;
        const char* error;
    };
    // Offsets in the value: nonce 0 to 11, ciphertext 12 to 231, tag 232 to 247. Flipping one of
    // these bytes would also fail decryption, but the signature is checked first and gives the
    // error. Wrong key and signature lengths are refused by remote_open before a key is derived.
    const Case cases[] = {
        {"nonce byte", [](RemoteSealed& s) { s.value[0] ^= 1; }, "remote:signature"},
        {"last nonce byte", [](RemoteSealed& s) { s.value[11] ^= 1; }, "remote:signature"},
        {"first ciphertext byte", [](RemoteSealed& s) { s.value[12] ^= 1; }, "remote:signature"},
        {"last ciphertext byte", [](RemoteSealed& s) { s.value[231] ^= 1; }, "remote:signature"},
        {"tag byte", [](RemoteSealed& s) { s.value[247] ^= 0x80; }, "remote:signature"},
        {"sequence one up, same day", [](RemoteSealed& s) { s.seq += 1; }, "remote:signature"},
        {"sequence one down, same day", [](RemoteSealed& s) { s.seq -= 1; }, "remote:signature"},
        {"signature byte", [](RemoteSealed& s) { s.signature[63] ^= 1; }, "remote:signature"},
        {"247-byte value", [](RemoteSealed& s) { s.value.pop_back(); }, "remote:signature"},
        {"249-byte value", [](RemoteSealed& s) { s.value.push_back(0); }, "remote:signature"},
        {"empty value", [](RemoteSealed& s) { s.value.clear(); }, "remote:signature"},
        {"31-byte key", [](RemoteSealed& s) { s.public_key.pop_back(); }, "remote:signature"},
        {"33-byte key", [](RemoteSealed& s) { s.public_key.push_back(0); }, "remote:signature"},
        {"63-byte signature", [](RemoteSealed& s) { s.signature.pop_back(); }, "remote:signature"},
        {"65-byte signature", [](RemoteSealed& s) { s.signature.push_back(0); }, "remote:signature"},
        {"empty signature", [](RemoteSealed& s) { s.signature.clear(); }, "remote:signature"},
        {"resized value, re-signed",
         [](RemoteSealed& s) {
             // The signature over all 249 bytes is valid here, so the refusal comes from the size
             // check.
             s.value.push_back(0);
             resign(kTicket, s);
         },
         "remote:signature"},
        {"another ticket's item",
         [](RemoteSealed& s) {
             // Key and signature agree with each other, yet the key is not the one kTicket gives
             // for that day.
             const auto key = lookup_public_key(kOtherTicket, day_of(s.seq));
             s.public_key.assign(key.begin(), key.end());
             sign_as(kOtherTicket, day_of(s.seq), s);
         },
         "remote:signature"},
        {"key of the next day, signed by it",
         [](RemoteSealed& s) {
             // Same ticket and a valid signature, but sequence 50,000 belongs to day 0 and this
             // key to day 1.
             const auto key = lookup_public_key(kTicket, day_of(s.seq) + 1);
             s.public_key.assign(key.begin(), key.end());
             sign_as(kTicket, day_of(s.seq) + 1, s);
         },
         "remote:signature"},
    };
    // Sequence 50,000 lies well inside day 0, which ends at 86,399. Moving it by one keeps the
    // same day key and leaves the signature as the check that fails.
    const RemoteSealed good = seal({{Kind::mapped_ipv4, "8.8.8.8:1"}}, 100'000, 50'000);
    ASSERT_EQ(error_text([&] { remote_open(kTicket, good, 0, std::nullopt); }), "no error");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RemoteSealed item = good;
        c.change(item);
        EXPECT_EQ(error_text([&] { remote_open(kTicket, item, 0, std::nullopt); }), c.error);
    }
}

TEST(RemoteOpen, ChecksTheTicketFirst) {
    // No byte string here has a valid length, and a last accepted sequence of kMax would make the
    // item stale; the ticket still decides the error.
    const RemoteSealed garbage{Bytes(3), 0, Bytes(5), Bytes(7)};
    for (size_t size : {0, 31, 33}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(error_text([&] { remote_open(Bytes(size, 0x21), garbage, 0, kMax); }), "remote:ticket");
    }
}

TEST(RemoteOpen, ItemsOfOtherTicketsDoNotOpen) {
    const auto plaintext = plaintext_of({10, {}});
    // Signed by our day key, but sealed under another ticket's record key.
    EXPECT_EQ(error_text([&] { remote_open(kTicket, forge(plaintext, 5, kTicket, kOtherTicket), 0, std::nullopt); }),
              "remote:sealed");
    // Here the whole item is the first ticket's, so its public key is not the one kOtherTicket
    // derives, and opening stops before decryption.
    EXPECT_EQ(error_text([&] { remote_open(kOtherTicket, forge(plaintext, 5), 0, std::nullopt); }), "remote:signature");
}

TEST(RemoteOpen, ItemMovedToAnotherDayDoesNotOpen) {
    // Sealed on the last second of day 0, then relabelled as the first second of day 1 and
    // re-signed by the day-0 key.
    RemoteSealed item = seal({}, 200'000, 86399);
    // 86,400 / 86,400 = 1, so opening now expects the day-1 key while the item still carries the
    // day-0 key.
    item.seq = 86400;
    sign_as(kTicket, 0, item);
    EXPECT_EQ(error_text([&] { remote_open(kTicket, item, 0, std::nullopt); }), "remote:signature");
    // Under the day-1 key and signed by it, the associated data still gives it away.
    const auto key = lookup_public_key(kTicket, 1);
    // After this both the key and the sequence differ from what was sealed, while the ciphertext
    // stays bound to the day-0 key and 86,399.
    item.public_key.assign(key.begin(), key.end());
    resign(kTicket, item);
    EXPECT_EQ(error_text([&] { remote_open(kTicket, item, 0, std::nullopt); }), "remote:sealed");
}

TEST(RemoteOpen, ItemIsUnderTheKeyOfItsSequencesUtcDay) {
    struct Case {
        const char* name;
        int64_t seq;
        uint64_t day;
    };
    // Days are floored, not truncated: -1 belongs to day -1 and -86,401 to day -2. C++ division
    // truncates toward zero and 86,400 does not divide kMin, hence the extra minus one in that
    // row.
    const Case cases[] = {
        {"epoch", 0, 0},
        {"last second of day 0", 86399, 0},
        {"first second of day 1", 86400, 1},
        {"a second before the epoch", -1, 0xFFFFFFFFFFFFFFFF},
        {"first second of day -1", -86400, 0xFFFFFFFFFFFFFFFF},
        {"last second of day -2", -86401, 0xFFFFFFFFFFFFFFFE},
        {"lowest", kMin, static_cast<uint64_t>(kMin / 86400 - 1)},
        {"highest", kMax, static_cast<uint64_t>(kMax / 86400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RemoteSealed sealed = seal({{Kind::manual, "8.8.8.8:1"}}, kMax, c.seq);
        EXPECT_EQ(hex(sealed.public_key), hex(lookup_public_key(kTicket, c.day)));
        // The device finds it under the first lookup key of the sealing time.
        EXPECT_EQ(hex(sealed.public_key), hex(remote_lookup_keys(kTicket, c.seq)[0]));
        // The item's own sequence may be passed as last accepted, because only a lower one is
        // stale. The lowest now keeps expiry out of the result.
        EXPECT_EQ(remote_open(kTicket, sealed, kMin, c.seq).size(), 1u);
    }
    EXPECT_NE(hex(seal({}, 1, 86399).public_key), hex(seal({}, 1, 86400).public_key));
}

TEST(RemoteOpen, IsValidWhileNowIsBeforeTheExpiry) {
    struct Case {
        const char* name;
        uint64_t expiry;  // as stored in the record
        int64_t now;
        bool opens;
    };
    // Expiry is unsigned and now is signed. A negative now is raised to 0, so at -5 expiry 0 has
    // passed and expiry 1 has not. An expiry of 2^63 or more lies above kMax, so no value of now
    // reaches it.
    const Case cases[] = {
        {"a second before", 1000, 999, true},
        {"at the expiry", 1000, 1000, false},
        {"after", 1000, 1001, false},
        {"expiry 0, negative now counts as 0", 0, -5, false},
        {"expiry 1, negative now counts as 0", 1, -5, true},
        {"expiry 1, lowest now", 1, kMin, true},
        {"highest signed expiry, a second before", static_cast<uint64_t>(kMax), kMax - 1, true},
        {"highest signed expiry reached", static_cast<uint64_t>(kMax), kMax, false},
        {"expiry beyond the signed range", uint64_t{1} << 63, kMax, true},
        {"highest unsigned expiry", UINT64_MAX, kMax, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Forged, because remote_seal takes a signed expiry and cannot express the last two rows.
        const RemoteSealed item = forge(plaintext_of({c.expiry, {candidate_entry(2, "8.8.8.8", 1)}}), 7);
        EXPECT_EQ(error_text([&] { remote_open(kTicket, item, c.now, std::nullopt); }),
                  c.opens ? "no error" : "remote:expired");
    }
    // The same boundary through remote_seal.
    const RemoteSealed sealed = seal({{Kind::manual, "8.8.8.8:1"}}, 1000, 1);
    EXPECT_EQ(remote_open(kTicket, sealed, 999, std::nullopt).size(), 1u);
    EXPECT_EQ(error_text([&] { remote_open(kTicket, sealed, 1000, std::nullopt); }), "remote:expired");
}

TEST(RemoteOpen, RefusesSequencesBelowTheLastAccepted) {
    struct Case {
        const char* name;
        int64_t seq;
        std::optional<int64_t> last;
        bool opens;
    };
    // Sequences compare as signed numbers. As unsigned, -1 would rank above 0 and the two rows
    // that mix signs would swap results.
    const Case cases[] = {
        {"one below", 499, 500, false},          {"equal", 500, 500, true},
        {"one above", 501, 500, true},           {"nothing accepted yet", kMin, std::nullopt, true},
        {"lowest, equal", kMin, kMin, true},     {"signed: 0 is above -1", 0, -1, true},
        {"signed: -1 is below 0", -1, 0, false}, {"highest accepted", kMax - 1, kMax, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Now is 0, before expiry 10, and the record is empty, so the sequence alone decides.
        const RemoteSealed sealed = seal({}, 10, c.seq);
        EXPECT_EQ(error_text([&] { remote_open(kTicket, sealed, 0, c.last); }), c.opens ? "no error" : "remote:stale");
    }
}

TEST(RemoteOpen, KeepsOnlyGlobalEntriesWithAPort) {
    // Written directly as a record, because remote_seal would refuse the whole list at the first
    // private address.
    const RemoteRecord record{
        100,
        {
            candidate_entry(1, "2400::1", 443),         // kept
            candidate_entry(2, "192.168.1.2", 80),      // private
            candidate_entry(3, "8.8.8.8", 0),           // no port
            candidate_entry(1, "fe80::1", 443),         // link local
            candidate_entry(2, "8.8.8.8", 18251),       // kept
            candidate_entry(3, "::ffff:10.0.0.1", 80),  // mapped private
            candidate_entry(3, "2001:db8::5", 80),      // documentation
            candidate_entry(3, "::ffff:1.1.1.1", 80),   // kept
        },
    };
    const std::vector<RemoteCandidate> expected = {{Kind::ipv6_direct, "[2400::1]:443"},
                                                   {Kind::mapped_ipv4, "8.8.8.8:18251"},
                                                   {Kind::manual, "[::ffff:1.1.1.1]:80"}};
    EXPECT_EQ(remote_open(kTicket, forge(plaintext_of(record), 9), 0, std::nullopt), expected);
    EXPECT_EQ(record_to_candidates(record.entries), expected);
    // A record with nothing worth dialling opens to an empty list and is not an error.
    EXPECT_TRUE(remote_open(kTicket, forge(plaintext_of({100, {candidate_entry(1, "::1", 1)}}), 9), 0, 9).empty());
}

}  // namespace
}  // namespace vorblen::net
