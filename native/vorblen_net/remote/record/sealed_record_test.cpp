/*
 * Checks sealing against the wire layout, byte for byte, and the refusal when no randomness is
 * available. The expected signing texts, associated data and plaintext are put together by hand or
 * with the lower-level key and cipher functions, not read back through `remote_record_open`, so a
 * mistake shared by sealing and opening would still show. The tests share one fixed ticket, which
 * leaves the nonce as the part that changes between runs.
 */
#include "vorblen_net/remote/record/sealed_record.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/support/hex.h"
#include "vorblen_net/crypto/aead.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using test::hex;

using test::error_text;

RemoteKey test_ticket() {
    RemoteKey ticket;
    for (size_t i = 0; i < ticket.size(); ++i) ticket[i] = static_cast<uint8_t>(0x40 + i);
    return ticket;
}

TEST(SealedRecord, SigningInputIsTheBencodedSeqAndValue) {
    struct Case {
        const char* name;
        int64_t seq;
        std::string value, expected;
    };
    // The lowest sequence has no positive counterpart in int64_t, so a formatter that negated it
    // first would overflow. The number after "v" counts the value's bytes: "ab" gives 2, a full
    // sealed value 248.
    const Case cases[] = {
        {"zero, empty value", 0, "", "3:seqi0e1:v0:"},
        {"negative", -1, "ab", "3:seqi-1e1:v2:ab"},
        {"lowest", std::numeric_limits<int64_t>::min(), "x", "3:seqi-9223372036854775808e1:v1:x"},
        {"highest", std::numeric_limits<int64_t>::max(), "x", "3:seqi9223372036854775807e1:v1:x"},
        {"a record", 1700000000, std::string(248, 'v'), "3:seqi1700000000e1:v248:" + std::string(248, 'v')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(as_text(bep44_signing_input(c.seq, as_bytes(c.value))), c.expected);
    }
}

TEST(SealedRecord, ValueIsNonceThenTheRecordSealedUnderKeyAndSequence) {
    const RemoteKey ticket = test_ticket();
    const RemoteRecord record{1000, {{2, udp::endpoint(make_address("8.8.8.8"), 53)}}};
    // Day -2, because -86401 / 86400 is -1 with remainder -1 and rounds down. As a u64 it is 2^64
    // - 86401 = 0xFFFFFFFFFFFEAE7F, the eight bytes spelled out below.
    const int64_t seq = -86401;
    const RemoteSealed sealed = remote_record_seal(ticket, record, seq);
    // Fatal on purpose: the slices at byte 12 below need a value at least that long.
    ASSERT_EQ(sealed.value.size(), kSealedValueSize);

    // Rebuilt from the layout: label || public key || sequence as u64 big-endian.
    const Bytes aad = concat({as_bytes("vorblen/remote/record/v1"), sealed.public_key,
                              std::array<uint8_t, 8>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xAE, 0x7F}});
    const ByteView value(sealed.value);
    const auto plaintext = crypto::aead_open(crypto::Aead::ChaCha20Poly1305, record_seal_key(ticket), value.first(12),
                                             aad, value.subspan(12));
    ASSERT_TRUE(plaintext.has_value());
    std::array<uint8_t, kRecordSize> expected{};
    remote_record_write(record, expected);
    EXPECT_EQ(hex(*plaintext), hex(expected));
    EXPECT_EQ(hex(sealed.public_key), hex(lookup_public_key(ticket, static_cast<uint64_t>(-2))));
}

TEST(SealedRecord, EachSealDrawsAFreshNonce) {
    const RemoteKey ticket = test_ticket();
    const RemoteRecord record{1000, {}};
    const RemoteSealed a = remote_record_seal(ticket, record, 5);
    // Same ticket, record and sequence, so only the nonce can make the two values differ.
    // ChaCha20-Poly1305 must not reuse a nonce under one key.
    const RemoteSealed b = remote_record_seal(ticket, record, 5);
    EXPECT_NE(hex(ByteView(a.value).first(12)), hex(ByteView(b.value).first(12)));
    EXPECT_NE(hex(a.value), hex(b.value));
}

TEST(SealedRecord, FailingRandomSourceRefusesBeforeTheLayoutIsChecked) {
    const RemoteKey ticket = test_ticket();
    const crypto::ScopedRandomFailureForTesting failing;
    const RecordEntry entry{1, udp::endpoint(make_address("2400::1"), 1)};
    EXPECT_EQ(error_text([&] { remote_record_seal(ticket, {1, {entry}}, 1); }), "remote:sealed");
    // Nine entries are one over the limit and would be refused for their format, so this error
    // shows that the nonce is drawn first.
    EXPECT_EQ(error_text([&] {
                  remote_record_seal(ticket, {1, std::vector<RecordEntry>(9, entry)}, 1);
              }),
              "remote:sealed");
}

}  // namespace
}  // namespace vorblen::net
