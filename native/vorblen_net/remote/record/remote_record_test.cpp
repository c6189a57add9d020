/*
 * Pins the byte layout of the address record and the ways a parser must refuse a damaged one.
 * Records are built with entry(), turned into 220 bytes by written() and fed back through
 * remote_record_parse, so a writer and parser that drift apart show up as a failed round trip. One
 * literal hex string fixes the wire format itself, which a round trip alone would not catch if
 * both sides changed together. Refusals are compared as text, here "remote:format".
 */
#include "vorblen_net/remote/record/remote_record.h"

#include <array>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/support/hex.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

using asio::ip::make_address;
using asio::ip::udp;
using test::hex;
using test::unhex;

using Plaintext = std::array<uint8_t, kRecordSize>;

using test::error_text;

Plaintext written(const RemoteRecord& record) {
    Plaintext out;
    out.fill(0xAA);  // the writer must overwrite every byte
    remote_record_write(record, out);
    return out;
}

RecordEntry entry(uint8_t kind, const char* ip, uint16_t port) {
    return {kind, udp::endpoint(make_address(ip), port)};
}

TEST(RemoteRecord, WritesTheFixedLayout) {
    // Version, expiry and count take 1 + 8 + 1 = 10 bytes. The IPv4 entry adds 1 + 1 + 4 + 2 = 8
    // and the IPv6 entry 20, so 38 bytes are used and the rest must be zeros. Numbers are
    // big-endian.
    const RemoteRecord record{0x0102030405060708, {entry(2, "1.2.3.4", 0x1234), entry(1, "2001:db8::1", 443)}};
    // clang-format off
    const std::string expected = "01" "0102030405060708" "02"
                                 "02" "04" "01020304" "1234"
                                 "01" "06" "20010db8000000000000000000000001" "01bb" +
                                 std::string(2 * (kRecordSize - 38), '0');
    // clang-format on
    EXPECT_EQ(hex(written(record)), expected);

    const RemoteRecord parsed = remote_record_parse(unhex(expected));
    EXPECT_EQ(parsed.expiry, record.expiry);
    EXPECT_EQ(parsed.entries, record.entries);
}

TEST(RemoteRecord, RoundTripsUpToEightEntriesOfEitherFamily) {
    struct Case {
        const char* name;
        RemoteRecord record;
        size_t end;  // offset after the last entry
    };
    const RecordEntry v4 = entry(3, "203.0.113.9", 65535);
    const RecordEntry v6 = entry(1, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 1);
    // Ends follow from the 10-byte header: 10 + 8 * 8 = 74, 10 + 8 * 20 = 170 and 10 + 2 * (20 +
    // 8) = 66.
    const Case cases[] = {
        {"none", {0, {}}, 10},
        {"eight ipv4", {UINT64_MAX, std::vector<RecordEntry>(8, v4)}, 74},
        {"eight ipv6 end at 170", {1, std::vector<RecordEntry>(8, v6)}, 170},
        {"mixed", {1000, {v6, v4, v6, v4}}, 66},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Plaintext bytes = written(c.record);
        EXPECT_EQ(bytes[9], c.record.entries.size());
        EXPECT_EQ(hex(ByteView(bytes).subspan(c.end)), std::string(2 * (kRecordSize - c.end), '0'));
        const RemoteRecord parsed = remote_record_parse(bytes);
        EXPECT_EQ(parsed.expiry, c.record.expiry);
        EXPECT_EQ(parsed.entries, c.record.entries);
    }
}

TEST(RemoteRecord, StoresNeitherZoneNorFlowLabel) {
    auto zoned = asio::ip::make_address_v6("2400::1");
    zoned.scope_id(7);
    const RemoteRecord record{5, {{1, udp::endpoint(zoned, 443)}}};
    const RemoteRecord parsed = remote_record_parse(written(record));
    // Stops the test on a wrong count, because the next lines index entry 0.
    ASSERT_EQ(parsed.entries.size(), 1u);
    EXPECT_EQ(parsed.entries[0].address, udp::endpoint(make_address("2400::1"), 443));
    EXPECT_EQ(parsed.entries[0].address.address().to_v6().scope_id(), 0u);
}

TEST(RemoteRecord, RefusesToWriteMoreThanEightEntries) {
    // Nine IPv4 entries would take 10 + 9 * 8 = 82 bytes and fit, so it is the count limit itself
    // that must refuse them.
    const RemoteRecord record{1, std::vector<RecordEntry>(9, entry(2, "8.8.8.8", 1))};
    Plaintext out{};
    EXPECT_EQ(error_text([&] { remote_record_write(record, out); }), "remote:format");
}

TEST(RemoteRecord, RefusesMalformedPlaintext) {
    // Two entries: ipv4 at 10..17, ipv6 at 18..37, zeros from 38.
    const Plaintext good = written({1000, {entry(2, "8.8.8.8", 53), entry(1, "2400::1", 443)}});
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
    };
    // The last two cases change only the count. With 1, the IPv6 entry at 18 sits where zeros are
    // required; with 3, a third entry would start at 38, where the zero reads as kind 0.
    const Case cases[] = {
        {"219 bytes", [](Bytes& b) { b.pop_back(); }},
        {"221 bytes", [](Bytes& b) { b.push_back(0); }},
        {"empty", [](Bytes& b) { b.clear(); }},
        {"version 0", [](Bytes& b) { b[0] = 0; }},
        {"version 2", [](Bytes& b) { b[0] = 2; }},
        {"count 9", [](Bytes& b) { b[9] = 9; }},
        {"count 255", [](Bytes& b) { b[9] = 255; }},
        {"kind 0", [](Bytes& b) { b[10] = 0; }},
        {"kind 4", [](Bytes& b) { b[18] = 4; }},
        {"family 5", [](Bytes& b) { b[11] = 5; }},
        {"family 0", [](Bytes& b) { b[19] = 0; }},
        {"byte right after the last entry", [](Bytes& b) { b[38] = 1; }},
        {"last byte", [](Bytes& b) { b[219] = 0x80; }},
        {"count short of the entries", [](Bytes& b) { b[9] = 1; }},
        {"count beyond the entries", [](Bytes& b) { b[9] = 3; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A resizable copy per case, since some changes alter the length.
        Bytes bytes(good.begin(), good.end());
        c.change(bytes);
        EXPECT_EQ(error_text([&] { remote_record_parse(bytes); }), "remote:format");
    }
    // The untouched bytes parse, so the refusals above come from the changes alone.
    EXPECT_EQ(error_text([&] { remote_record_parse(good); }), "no error");
}

}  // namespace
}  // namespace vorblen::net
