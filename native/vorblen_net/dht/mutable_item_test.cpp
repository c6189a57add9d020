/*
 * Checks signing input, target, validity and ranking of mutable items. The published BEP 44
 * example ties the first three to known values, while further items are signed on the spot with
 * keys from fixed seeds, so that each run sees the same data. The ranking test leaves keys and
 * signatures empty, since outranks reads only sequence and value.
 */
#include "vorblen_net/dht/mutable_item.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"
#include "vorblen_net/crypto/ed25519.h"

namespace vorblen::net {
namespace {

using test::hex;
using test::unhex;

// The mutable-item example of BEP 44 (no salt).
MutableItem bep44_example() {
    MutableItem item;
    // The hex strings must keep 64 and 128 digits: the copies below write all decoded bytes into
    // arrays of 32 and 64 bytes.
    const Bytes key = unhex("77ff84905a91936367c01360803104f92432fcd904a43511876df5cdf3e7e548");
    const Bytes signature = unhex(
        "305ac8aeb6c9c151fa120f120ea2cfb923564e11552d06a5d856091e5e853cff"
        "1260d3f39e4999684aa92eb73ffd136e6f4f3ecbfda0ce53a1608ecd7ae21f01");
    std::copy(key.begin(), key.end(), item.public_key.begin());
    std::copy(signature.begin(), signature.end(), item.signature.begin());
    item.sequence = 1;
    const std::string value = "Hello World!";
    item.value.assign(value.begin(), value.end());
    return item;
}

TEST(MutableItem, MatchesTheBep44Example) {
    const MutableItem item = bep44_example();
    EXPECT_EQ(as_text(mutable_item_signing_input(item.sequence, item.value)), "3:seqi1e1:v12:Hello World!");
    EXPECT_EQ(hex(mutable_item_target(item.public_key)), "4a533d47ec9c7d95b1ad75f576cffc641853b750");
    EXPECT_TRUE(is_valid_mutable_item(item));
    // The signing input is plain formatting and accepts what is_valid_mutable_item refuses, here a
    // negative sequence and an empty value.
    EXPECT_EQ(as_text(mutable_item_signing_input(-7, Bytes{})), "3:seqi-7e1:v0:");
}

TEST(MutableItem, OnlyASignedItemOfAllowedSizeIsValid) {
    const auto keys = crypto::ed25519_from_seed(Bytes(32, 9));
    // Signs whatever input it is given, which need not match the sequence and value stored in the
    // item; the salt case depends on that.
    const auto signed_over = [&](int64_t sequence, Bytes value, ByteView input) {
        MutableItem item;
        item.public_key = keys.public_key;
        item.sequence = sequence;
        item.value = std::move(value);
        item.signature = crypto::ed25519_sign(keys, input);
        return item;
    };
    // Signs the matching input. The value is copied rather than moved, because the same call also
    // reads it to build the input.
    const auto properly = [&](int64_t sequence, Bytes value) {
        return signed_over(sequence, value, mutable_item_signing_input(sequence, value));
    };
    // Starts from a valid item and flips one bit of its signature; the next three likewise change
    // one field after signing.
    MutableItem flipped = properly(3, Bytes(10, 'a'));
    flipped.signature[5] ^= 0x01;
    MutableItem other_key = properly(3, Bytes(10, 'a'));
    other_key.public_key = crypto::ed25519_from_seed(Bytes(32, 10)).public_key;
    MutableItem value_changed = properly(3, Bytes(10, 'a'));
    value_changed.value[0] = 'b';
    MutableItem sequence_changed = properly(3, Bytes(10, 'a'));
    sequence_changed.sequence = 4;
    // BEP 44 puts the salt in front of seq in the signed bytes. MutableItem has no salt, so the
    // rebuilt input lacks that prefix and the signature must fail.
    const Bytes salted_input = concat({as_bytes("4:salt1:x"), mutable_item_signing_input(3, Bytes(10, 'a'))});

    struct Case {
        const char* name;
        MutableItem item;
        bool valid;
    };
    // The items with a value of 0 or 1001 bytes or with sequence -1 carry a correct signature, so
    // only the limits can refuse them. On the accepted side stand 1 and 1000 bytes and sequence 0.
    const Case cases[] = {
        {"one byte", properly(0, Bytes(1, 'a')), true},
        {"largest value", properly(5, Bytes(kMaxItemValue, 'a')), true},
        {"value too long", properly(5, Bytes(kMaxItemValue + 1, 'a')), false},
        {"empty value", properly(5, Bytes{}), false},
        {"negative sequence", properly(-1, Bytes(10, 'a')), false},
        {"signature altered", flipped, false},
        {"another key", other_key, false},
        {"value altered", value_changed, false},
        {"sequence altered", sequence_changed, false},
        {"signed with a salt", signed_over(3, Bytes(10, 'a'), salted_input), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_valid_mutable_item(c.item), c.valid);
    }
}

TEST(MutableItem, RanksBySequenceThenValueBytesThenLength) {
    const auto item = [](int64_t sequence, const std::string& value) {
        MutableItem out;
        out.sequence = sequence;
        out.value.assign(value.begin(), value.end());
        return out;
    };
    struct Case {
        const char* name;
        MutableItem candidate, best;
        bool outranks;
    };
    // Sequence decides first, so 7 with "a" beats 6 with "z". In the unsigned case 0x80 counts as
    // 128 and beats 0x7f, 127; as signed chars it would be -128 and lose.
    const Case cases[] = {
        {"higher sequence, smaller value", item(7, "a"), item(6, "z"), true},
        {"lower sequence", item(5, "z"), item(6, "a"), false},
        {"same sequence, greater byte", item(4, "abd"), item(4, "abc"), true},
        {"same sequence, smaller byte", item(4, "abc"), item(4, "abd"), false},
        {"bytes compare unsigned", item(4, "\x80"), item(4, "\x7f"), true},
        {"same sequence, longer with equal prefix", item(4, "abc"), item(4, "ab"), true},
        {"same sequence, shorter with equal prefix", item(4, "ab"), item(4, "abc"), false},
        {"identical", item(4, "abc"), item(4, "abc"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outranks(c.candidate, c.best), c.outranks);
    }
}

}  // namespace
}  // namespace vorblen::net
