/*
 * Exercises both sealed-file formats and the key derivations inside one process, mostly by feeding
 * what the seal functions return to the open functions. Version 2 binds a label and adds 64 bytes
 * to the content; version 1 has no label and adds 32. Refusals are compared as error text, whose
 * area before the colon tells which check stopped the call, such as "format:" for an unrecognised
 * buffer, "key:" for a key of the wrong length and "open:" for one that does not authenticate. The
 * tests share only a constant key, so they can run in any order.
 */
#include "vorblen_net/storage/sealed_file.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/storage/key_derivation.h"

namespace vorblen::net {
namespace {

// The error text a call throws, or "" when it succeeds.
using test::error_text;

// Builds a buffer that has a magic but no real sealed content, enough for the version check, which
// goes by magic and length. The copy stops at the shorter of 4 and length, so a tiny buffer is not
// overrun.
Bytes with_magic(const char* magic, size_t length) {
    Bytes buffer(length, 0x5a);
    std::copy(magic, magic + std::min<size_t>(4, length), buffer.begin());
    return buffer;
}

const Bytes kKey(32, 0x11);

TEST(SealedFile, VersionFromLengthAndMagic) {
    struct Case {
        const char* name;
        Bytes buffer;
        uint32_t version;
    };
    // The cases sit on both sides of each format's least length, 32 bytes for version 1 and 64 for
    // version 2. The same 40 bytes therefore count as sealed with VBN1 but not with VBN2.
    const Case cases[] = {
        {"empty", {}, 0},
        {"31 bytes of VBN1", with_magic("VBN1", 31), 0},
        {"32 bytes of VBN1", with_magic("VBN1", 32), 1},
        {"40 bytes of VBN1", with_magic("VBN1", 40), 1},
        {"40 bytes of VBN2", with_magic("VBN2", 40), 0},
        {"63 bytes of VBN2", with_magic("VBN2", 63), 0},
        {"64 bytes of VBN2", with_magic("VBN2", 64), 2},
        {"64 bytes of VBN1", with_magic("VBN1", 64), 1},
        {"64 bytes of vbn2", with_magic("vbn2", 64), 0},
        {"64 bytes of VBN3", with_magic("VBN3", 64), 0},
        {"1000 bytes of VBN0", with_magic("VBN0", 1000), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sealed_file_version(c.buffer), c.version);
        EXPECT_EQ(is_sealed_file(c.buffer), c.version != 0);
        if (c.version == 0) {
            // The key has a valid length here, so the format is the only thing left to refuse.
            EXPECT_EQ(error_text([&] { open_file(kKey, "l", c.buffer); }), "format:");
        }
    }
}

TEST(SealedFile, RoundTripsBothVersions) {
    struct Case {
        const char* name;
        Bytes content;
    };
    const Case cases[] = {{"empty", {}}, {"one byte", {0x00}}, {"text", Bytes(1000, 'x')}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes v2 = seal_file(kKey, "config", c.content);
        const Bytes v1 = seal_file_legacy(kKey, c.content);
        // The overhead is fixed: 1000 bytes of content become 1064 in version 2 and 1032 in
        // version 1, and empty content gives exactly the least length each version is recognised
        // at.
        EXPECT_EQ(v2.size(), c.content.size() + 64);
        EXPECT_EQ(v1.size(), c.content.size() + 32);
        EXPECT_EQ(sealed_file_version(v2), 2u);
        EXPECT_EQ(sealed_file_version(v1), 1u);
        EXPECT_EQ(open_file(kKey, "config", v2), c.content);
        EXPECT_EQ(open_file(kKey, "any label at all", v1), c.content) << "version 1 has no label";
        EXPECT_NE(seal_file(kKey, "config", c.content), v2) << "salt and nonce are new each time";
    }
}

TEST(SealedFile, RefusesWhatItCannotOpen) {
    const Bytes content(50, 'c');
    const Bytes v2 = seal_file(kKey, "config", content);
    const Bytes v1 = seal_file_legacy(kKey, content);
    Bytes other_key = kKey;
    // One bit of the last byte differs, 0x11 becoming 0x10, so a key that was only partly used
    // would be noticed.
    other_key[31] ^= 1;
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* error;
    };
    // The sealed v2 is 50 + 64 = 114 bytes. Cut to 63 it is no longer recognised and gives
    // "format:"; cut to 113 it still passes as version 2 and fails only on authentication,
    // "open:". A key of the wrong length is reported apart from a wrong key of the right length.
    const Case cases[] = {
        {"v2 other label", [&] { open_file(kKey, "content", v2); }, "open:"},
        {"v2 label differs only in case", [&] { open_file(kKey, "Config", v2); }, "open:"},
        {"v2 other key", [&] { open_file(other_key, "config", v2); }, "open:"},
        {"v1 other key", [&] { open_file(other_key, "config", v1); }, "open:"},
        {"v2 31-byte key", [&] { open_file(Bytes(31, 1), "config", v2); }, "key:"},
        {"v2 33-byte key", [&] { open_file(Bytes(33, 1), "config", v2); }, "key:"},
        {"v1 31-byte key", [&] { open_file(Bytes(31, 1), "config", v1); }, "key:"},
        {"v1 33-byte key", [&] { open_file(Bytes(33, 1), "config", v1); }, "key:"},
        {"v2 truncated below 64 bytes", [&] { open_file(kKey, "config", ByteView(v2).first(63)); }, "format:"},
        {"v2 truncated tag", [&] { open_file(kKey, "config", ByteView(v2).first(v2.size() - 1)); }, "open:"},
        {"seal with 31-byte key", [&] { seal_file(Bytes(31, 1), "config", content); }, "key:"},
        {"seal with empty key", [&] { seal_file({}, "config", content); }, "key:"},
        {"legacy seal with 33-byte key", [&] { seal_file_legacy(Bytes(33, 1), content); }, "key:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text(c.call), c.error);
    }
}

// The forms that write into a caller's buffer: only a buffer of the exact size is written, and
// one that fails to open holds zeros afterwards, not a part of the content.
TEST(SealedFile, IntoFormsWriteOnlyABufferOfTheirSize) {
    const Bytes content(50, 'c');
    // 0xEE marks bytes that no call has written. It is needed because open_file_into reports
    // "open:" both for a wrong buffer size and for a failed authentication; only the buffer's
    // state tells them apart.
    const auto untouched = [](const Bytes& buffer) {
        return std::all_of(buffer.begin(), buffer.end(), [](uint8_t b) { return b == 0xEE; });
    };
    const Bytes sealed = seal_file(kKey, "config", content);
    for (const bool longer : {false, true}) {
        SCOPED_TRACE(longer ? "one byte longer" : "one byte shorter");
        // Misses the right size by one either way: for 50 bytes of content the opened buffer has
        // 49 or 51. A longer buffer is refused too, not partly filled.
        const auto off = [longer](size_t size) { return longer ? size + 1 : size - 1; };
        Bytes file(off(sealed_file_size(content.size())), 0xEE);
        EXPECT_EQ(error_text([&] { seal_file_into(kKey, "config", content, file); }), "seal:");
        EXPECT_TRUE(untouched(file));
        Bytes legacy(off(sealed_file_legacy_size(content.size())), 0xEE);
        EXPECT_EQ(error_text([&] { seal_file_legacy_into(kKey, content, legacy); }), "seal:");
        EXPECT_TRUE(untouched(legacy));
        Bytes opened(off(content.size()), 0xEE);
        EXPECT_EQ(error_text([&] { open_file_into(kKey, "config", sealed, opened); }), "open:");
        EXPECT_TRUE(untouched(opened));
    }

    Bytes file(sealed_file_size(content.size()));
    seal_file_into(kKey, "config", content, file);
    EXPECT_EQ(opened_file_size(file), content.size());
    EXPECT_EQ(open_file(kKey, "config", file), content);
    // Filled with 0xEE first, because a fresh buffer is already zero and would pass the check
    // below even if the failed call wrote nothing.
    Bytes opened(content.size(), 0xEE);
    EXPECT_EQ(error_text([&] { open_file_into(kKey, "other", file, opened); }), "open:");
    EXPECT_TRUE(std::all_of(opened.begin(), opened.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(error_text([] { opened_file_size(Bytes(63, 0)); }), "format:");
}

TEST(SealedFile, AnyFlippedBitAfterTheMagicFailsToOpen) {
    const Bytes content(20, 'c');
    for (const Bytes& sealed : {seal_file(kKey, "config", content), seal_file_legacy(kKey, content)}) {
        // Starts after the 4 magic bytes, since a change there can make the buffer unrecognised,
        // which is "format:" and not "open:". For 20 bytes of content that leaves 80 bytes of
        // version 2 and 48 of version 1, each tried with bits 0, 3 and 6 flipped.
        for (size_t byte = 4; byte < sealed.size(); ++byte) {
            for (int bit = 0; bit < 8; bit += 3) {
                Bytes tampered = sealed;
                tampered[byte] ^= static_cast<uint8_t>(1 << bit);
                EXPECT_EQ(error_text([&] { open_file(kKey, "config", tampered); }), "open:") << byte << "/" << bit;
            }
        }
    }
}

TEST(SealedFile, BrokenRandomSourceSealsNothing) {
    // Has to be a named local: a temporary would be destroyed at the end of this line, before the
    // calls below.
    crypto::ScopedRandomFailureForTesting failing;
    EXPECT_EQ(error_text([] { seal_file(kKey, "config", Bytes(4)); }), "random:");
    EXPECT_EQ(error_text([] { seal_file(Bytes(5), "config", Bytes(4)); }), "random:")
        << "random bytes are drawn before the key is looked at";
    EXPECT_EQ(error_text([] { seal_file_legacy(kKey, Bytes(4)); }), "random:");
    EXPECT_EQ(error_text([] { new_storage_key(); }), "random:");
}

TEST(KeyDerivation, RulesOnInputs) {
    const Bytes salt16(16, 's');
    struct Case {
        const char* name;
        std::function<void()> call;
        const char* error;
    };
    // Lengths next to the limit are paired: a 15-byte secret or password salt is refused, 16 bytes
    // are accepted. An empty derivation salt and an empty password are both allowed.
    const Case cases[] = {
        {"derive with 15-byte secret", [] { derive_key(Bytes(15, 1), {}, "l"); }, "secret:"},
        {"derive with 16-byte secret and empty salt", [] { derive_key(Bytes(16, 1), {}, "l"); }, "no error"},
        {"password with 15-byte salt", [] { password_key("pw", Bytes(15, 1), 1); }, "salt:"},
        {"password empty", [&] { password_key("", salt16, 2); }, "no error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_text(c.call), c.error);
    }
    EXPECT_EQ(password_key("pw", salt16, 0), password_key("pw", salt16, 1)) << "0 iterations count as 1";
    EXPECT_NE(password_key("pw", salt16, 2), password_key("pw", salt16, 1));
    // Only the label differs, so one secret and salt can serve several purposes with a separate
    // key for each.
    EXPECT_NE(derive_key(Bytes(16, 1), salt16, "a"), derive_key(Bytes(16, 1), salt16, "b"));
    EXPECT_EQ(new_storage_key().size(), 32u);
    EXPECT_NE(new_storage_key(), new_storage_key());
}

}  // namespace
}  // namespace vorblen::net
