/*
 * Checks the reader against bytes written out in hex and against messages built with ArgEncoder.
 * The accepting tests read a message, compare the values and call finish(), so they also prove
 * that nothing was left unread. The refusing test runs a table of broken messages through
 * failure_of() and looks for a fragment of the error text. The last test covers the constructor
 * that takes a raw pointer, a capacity and a length.
 */
#include "vorblen_ffi/wire/wire_reader.h"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "tests/support/ffi_caller.h"
#include "tests/support/hex.h"

namespace vorblen::ffi {
namespace {

using test::ArgEncoder;
using test::unhex;

// The panic text a read fails with, or "" when it succeeds.
std::string failure_of(net::ByteView message, const std::function<void(WireReader&)>& read) {
    try {
        WireReader reader(message);
        read(reader);
        // Runs after the read, so surplus bytes count as a failure as well; the last two rows of
        // the refusal table depend on it.
        reader.finish();
        return "";
    } catch (const WireError& e) {
        // Only WireError is turned into text. Another exception type leaves this function and
        // fails the test by itself.
        return e.what();
    }
}

TEST(WireReader, ReadsTheEdgeCasesOfTheFormat) {
    {
        // The count 2 is in bytes, not characters: C3 A9 is the single character U+00E9.
        const net::Bytes message = unhex("02000000c3a9");
        WireReader reader(message);
        EXPECT_EQ(reader.read_text(), "\xC3\xA9");
        reader.finish();
    }
    {
        // Three zero counts for text, bytes and list, then a zero flag: 13 bytes in which each
        // value is empty or absent.
        const net::Bytes message = unhex(
            "00000000"
            "00000000"
            "00000000"
            "00");
        WireReader reader(message);
        EXPECT_EQ(reader.read_text(), "");
        EXPECT_EQ(reader.read_bytes(), net::Bytes{});
        EXPECT_TRUE(reader.read_text_list().empty());
        EXPECT_EQ(reader.read_optional_i64(), std::nullopt);
        reader.finish();
    }
    {
        // Any non-zero byte is true, for flags as for bools.
        const net::Bytes message = unhex(
            "02"
            "ff"
            "80"
            "0700000000000000");
        // The third byte, 80, is the presence flag of the optional, and the eight bytes after it
        // hold 7.
        WireReader reader(message);
        EXPECT_TRUE(reader.read_bool());
        EXPECT_TRUE(reader.read_bool());
        EXPECT_EQ(reader.read_optional_i64(), 7);
        reader.finish();
    }
    {
        // The falling byte values make a wrong byte order visible: ff fe must read as 0xFEFF.
        // Eight ff bytes are -1 in two's complement.
        const net::Bytes message = unhex(
            "fffe"
            "fdfcfbfa"
            "f9f8f7f6f5f4f3f2"
            "ffffffffffffffff");
        WireReader reader(message);
        EXPECT_EQ(reader.read_u16(), 0xFEFF);
        EXPECT_EQ(reader.read_u32(), 0xFAFBFCFDu);
        EXPECT_EQ(reader.read_u64(), 0xF2F3F4F5F6F7F8F9u);
        EXPECT_EQ(reader.read_i64(), -1);
        reader.finish();
    }
}

TEST(WireReader, ReadsARemoteSealedValueBeforeSignature) {
    const net::Bytes key(32, 0x01), value(248, 0x02), signature(64, 0x03);
    ArgEncoder message;
    message.bytes(key).i64(1).bytes(value).bytes(signature);
    // 4 + 32 for the key, 8 for the sequence number, 4 + 248 for the value and 4 + 64 for the
    // signature make 364.
    ASSERT_EQ(message.message().size(), 364u);
    WireReader reader(message);
    const RemoteSealed sealed = reader.read_remote_sealed();
    reader.finish();
    // Each byte string has its own length and fill byte, so two fields read in the wrong order
    // would not compare equal.
    EXPECT_EQ(sealed.public_key, key);
    EXPECT_EQ(sealed.seq, 1);
    EXPECT_EQ(sealed.value, value);
    EXPECT_EQ(sealed.signature, signature);
}

TEST(WireReader, ReadsCandidatesKindThenAddress) {
    ArgEncoder message;
    // The leading 3 is the list count, followed by a kind and an address for each element. The
    // last element, with its empty address, is as small as a candidate can be: 8 bytes.
    message.i32(3).i32(0).text("[2001:db8::1]:18251").i32(1).text("203.0.113.9:18251").i32(2).text("");
    WireReader reader(message);
    const auto candidates = reader.read_candidate_list();
    reader.finish();
    const std::vector<RemoteCandidate> expected = {
        {RemoteCandidateKind::ipv6_direct, "[2001:db8::1]:18251"},
        {RemoteCandidateKind::mapped_ipv4, "203.0.113.9:18251"},
        {RemoteCandidateKind::manual, ""},
    };
    EXPECT_EQ(candidates, expected);
}

TEST(WireReader, AcceptsEveryWellFormedUtf8Length) {
    // U+007F, U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFF, U+10000, U+10FFFF
    const std::string text =
        "\x7F"
        "\xC2\x80"
        "\xDF\xBF"
        "\xE0\xA0\x80"
        "\xED\x9F\xBF"
        "\xEE\x80\x80"
        "\xEF\xBF\xBF"
        "\xF0\x90\x80\x80"
        "\xF4\x8F\xBF\xBF";
    // The code points sit at both ends of each encoded length and on either side of the surrogate
    // gap, so a range that is off by one in invalid_utf8_at() refuses the text.
    ArgEncoder message;
    message.text(text);
    WireReader reader(message);
    EXPECT_EQ(reader.read_text(), text);
}

TEST(WireReader, RefusesMalformedMessages) {
    struct Case {
        const char* name;
        net::Bytes message;
        std::function<void(WireReader&)> read;
        const char* failure;  // contained in the panic text
    };
    const auto text = [](WireReader& r) { r.read_text(); };
    const auto bytes = [](WireReader& r) { r.read_bytes(); };
    // Puts a correct count in front of the raw bytes, so that the length checks pass and the
    // refusal comes from the UTF-8 check.
    const auto utf8 = [](std::string_view raw) {
        ArgEncoder e;
        e.text(raw);
        return e.message();
    };
    // Two rows differ from a valid message only in the count. Two texts need at least 8 bytes and
    // 4 are left; one candidate needs 8 and 5 are left. Both are refused before a list is made.
    // The bytes 00000080 are 0x80000000 in little-endian order, which is -2147483648 as an i32. In
    // the row with one byte too many, the first four zeros are an empty byte string and the fifth
    // is the surplus.
    const Case cases[] = {
        {"u16 from one byte", unhex("01"), [](WireReader& r) { r.read_u16(); }, "failed to fill whole buffer"},
        {"i64 from seven bytes", unhex("01020304050607"), [](WireReader& r) { r.read_i64(); },
         "failed to fill whole buffer"},
        {"bytes longer than the rest", unhex("05000000aabb"), bytes, "failed to fill whole buffer"},
        {"count without its bytes", unhex("010000"), bytes, "failed to fill whole buffer"},
        {"count 2^31-1 with 4 bytes left",
         unhex("ffffff7f"
               "00000000"),
         bytes, "failed to fill whole buffer"},
        {"list count 2^31-1 with 4 bytes left",
         unhex("ffffff7f"
               "00000000"),
         [](WireReader& r) { r.read_bytes_list(); }, "failed to fill whole buffer"},
        {"text list count beyond its smallest elements",
         unhex("02000000"
               "00000000"),
         [](WireReader& r) { r.read_text_list(); }, "failed to fill whole buffer"},
        {"candidate count beyond its smallest elements",
         unhex("01000000"
               "0000000000"),
         [](WireReader& r) { r.read_candidate_list(); }, "failed to fill whole buffer"},
        {"negative byte count", unhex("ffffffff"), bytes, "negative length -1"},
        {"negative list count", unhex("00000080"), [](WireReader& r) { r.read_text_list(); },
         "negative length -2147483648"},
        {"candidate kind 3",
         unhex("01000000"
               "03000000"
               "00000000"),
         [](WireReader& r) { r.read_candidate_list(); }, "Invalid variant for RemoteCandidateKind 3"},
        {"candidate kind -1", unhex("ffffffff"), [](WireReader& r) { r.read_candidate_kind(); },
         "Invalid variant for RemoteCandidateKind -1"},
        {"lone continuation byte", utf8("a\x80"), text, "invalid utf-8"},
        {"overlong slash", utf8("\xC0\xAF"), text, "invalid utf-8"},
        {"overlong three bytes", utf8("\xE0\x80\xAF"), text, "invalid utf-8"},
        {"surrogate", utf8("\xED\xA0\x80"), text, "invalid utf-8"},
        {"above U+10FFFF", utf8("\xF4\x90\x80\x80"), text, "invalid utf-8"},
        {"cut short", utf8("\xE2\x82"), text, "invalid utf-8"},
        {"byte FF", utf8("\xFF"), text, "invalid utf-8"},
        {"one byte after the last argument", unhex("0000000000"), bytes, "1 bytes left after the last argument"},
        {"arguments to a function without any", unhex("00"), [](WireReader&) {},
         "1 bytes left after the last argument"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A read that wrongly succeeds yields "", in which no expected fragment is found. The
        // second call runs only to print a mismatch, and may do so because failure_of() makes a
        // new reader each time.
        EXPECT_NE(failure_of(c.message, c.read).find(c.failure), std::string::npos) << failure_of(c.message, c.read);
    }
}

TEST(WireReader, RefusesALengthBeyondTheCapacity) {
    // Four real bytes, so the first two refusals are due to the numbers alone: a length above the
    // capacity, then a negative one.
    const uint8_t data[4] = {};
    EXPECT_THROW(WireReader(data, 3, 4), WireError);
    EXPECT_THROW(WireReader(data, 4, -1), WireError);
    EXPECT_THROW(WireReader(nullptr, 0, 1), WireError);
    // A null pointer with length 0 is a valid message without arguments, and finish() accepts it
    // at once.
    WireReader empty(nullptr, 0, 0);
    EXPECT_NO_THROW(empty.finish());
}

}  // namespace
}  // namespace vorblen::ffi
