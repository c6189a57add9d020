/*
 * Pins the document layout byte by byte, then shows that parsing accepts a generated document and
 * refuses ones that differ from it in length, header, seed or public key. The refusal cases are
 * made from one good document, mostly by a single change, so that each points at one check.
 */
#include "vorblen_net/identity/identity_key.h"

#include <functional>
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

// A plain resizable copy that the tests can cut and alter.
Bytes document_of(const IdentityKeys& keys) {
    return Bytes(keys.secret_key.begin(), keys.secret_key.end());
}

TEST(IdentityKey, GeneratedDocumentHasTheFixedLayoutAndParses) {
    const IdentityKeys keys = generate_identity();
    const Bytes document = document_of(keys);
    ASSERT_EQ(document.size(), 83u);
    // Written out as literals, not taken from the code's constants, so that a change to the layout
    // fails here.
    EXPECT_EQ(hex(ByteView(document).subspan(0, 16)), "3051020101300506032b657004220420");
    EXPECT_EQ(hex(ByteView(document).subspan(48, 3)), "812100");
    EXPECT_EQ(hex(ByteView(document).subspan(51)), hex(keys.public_key));

    const IdentityKey parsed = identity_from_pkcs8(document);
    EXPECT_EQ(hex(parsed.document()), hex(document));
    EXPECT_EQ(hex(parsed.public_key()), hex(keys.public_key));
    EXPECT_EQ(hex(parsed.seed()), hex(ByteView(document).subspan(16, 32)));
    EXPECT_EQ(hex(identity_public_key(document)), hex(keys.public_key));

    // The seed really derives the key, and each identity is new.
    EXPECT_EQ(hex(crypto::ed25519_from_seed(parsed.seed()).public_key), hex(keys.public_key));
    EXPECT_NE(hex(generate_identity().public_key), hex(keys.public_key));
}

TEST(IdentityKey, RefusesOtherLengthsLayoutsAndKeys) {
    const Bytes good = document_of(generate_identity());
    const Bytes other = document_of(generate_identity());
    // For header bytes, whose value is known: setting byte 11 from 0x70 to 0x6E is sure to be a
    // change.
    auto changed = [&](size_t at, uint8_t value) {
        Bytes out = good;
        out[at] = value;
        return out;
    };
    // For random bytes, where a fixed value might by chance equal the old one. Flipping a bit
    // always changes it.
    auto flipped = [&](size_t at) {
        Bytes out = good;
        out[at] ^= 0x01;
        return out;
    };
    // Both halves are well formed here, so only deriving the key from the seed can tell that they
    // do not belong together.
    auto with_public_key_of_other = [&] {
        Bytes out = good;
        std::copy(other.begin() + 51, other.end(), out.begin() + 51);
        return out;
    };

    struct Case {
        const char* name;
        Bytes document;
    };
    const Case cases[] = {
        {"empty", {}},
        {"82 bytes", Bytes(good.begin(), good.end() - 1)},
        {"84 bytes", concat({good, Bytes{0}})},
        {"version 1 document without the public key", Bytes(good.begin(), good.begin() + 48)},
        {"version 0 tag with a public key", changed(4, 0x00)},
        {"outer length", changed(1, 0x52)},
        {"algorithm X25519", changed(11, 0x6E)},
        {"algorithm Ed448", changed(11, 0x71)},
        {"inner octet string length", changed(15, 0x21)},
        {"public key under another tag", changed(48, 0xA1)},
        {"bit string with unused bits", changed(50, 0x01)},
        {"public key of another seed", with_public_key_of_other()},
        {"public key one bit off", flipped(82)},
        {"seed one bit off", flipped(16)},
    };
    // Both entry points must refuse alike, including the one that returns only the public key.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text([&] { identity_from_pkcs8(c.document); }), "key:");
        EXPECT_EQ(error_text([&] { identity_public_key(c.document); }), "key:");
    }
}

TEST(IdentityKey, BrokenRandomSourceIsAKeyError) {
    // The failure lasts for this object's scope, so other tests get working random bytes.
    crypto::ScopedRandomFailureForTesting failing;
    EXPECT_EQ(error_text([] { generate_identity(); }), "key:");
}

}  // namespace
}  // namespace vorblen::net
