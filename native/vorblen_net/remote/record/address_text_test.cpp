/*
 * Checks trimming, strict socket address parsing and the scope of bare IP texts with tables of
 * cases. Each loop names its case through SCOPED_TRACE, so a failure shows which row broke. The
 * parsing test also writes every accepted endpoint and reads it back, which ties the parser and
 * the writer together: a change to one has to keep the other in step.
 */
#include "vorblen_net/remote/record/address_text.h"

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

using namespace std::string_view_literals;

TEST(AddressText, TrimsUnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        const char* name;
        std::string_view text, trimmed;
    };
    // The space table holds whole UTF-8 sequences, so a lone 0xC2 matches neither C2 85 nor C2 A0
    // and stays. A space between other characters stays as well, as in "a b".
    const Case cases[] = {
        {"ascii", " \t\r\n\v\fa b\t "sv, "a b"sv},
        {"no-break and ideographic spaces", "\xC2\xA0\xE3\x80\x80x\xE2\x80\xAF"sv, "x"sv},
        {"next line, ogham, line and paragraph separators", "\xC2\x85\xE1\x9A\x80x\xE2\x80\xA8\xE2\x80\xA9"sv, "x"sv},
        {"en quad to hair space, medium math space", "\xE2\x80\x80\xE2\x80\x8Ax\xE2\x81\x9F"sv, "x"sv},
        {"zero width space is not white space", "\xE2\x80\x8Bx"sv, "\xE2\x80\x8Bx"sv},
        {"a lone lead byte stays", "\xC2x\xC2"sv, "\xC2x\xC2"sv},
        {"only white space", " \xE3\x80\x80 "sv, ""sv},
        {"empty", ""sv, ""sv},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim_unicode_space(c.text), c.trimmed);
    }
}

// Covers what is accepted, how it is written back and what is refused.
TEST(AddressText, ParsesOnlyStandardSocketAddresses) {
    struct Case {
        const char* name;
        std::string_view text;
        // The expected text may differ from the input, because the writer uses lower case,
        // compresses the longest zero run and drops the zone.
        const char* written;  // nullptr: refused
        uint32_t zone = 0;
    };
    // The sv suffix matters for the rows with a NUL: it keeps the full length, where a plain C
    // string would end at the NUL and hide the rest from the parser. The limits are tested from
    // both sides for ports, 65535 against 65536. The zone 4294967296 is one above the largest
    // 32-bit value.
    const Case cases[] = {
        {"ipv4", "8.8.8.8:53"sv, "8.8.8.8:53"},
        {"ipv4 highest port", "1.2.3.4:65535"sv, "1.2.3.4:65535"},
        {"ipv4 port 0 parses", "1.2.3.4:0"sv, "1.2.3.4:0"},
        {"ipv6 compressed", "[2400::1]:443"sv, "[2400::1]:443"},
        {"ipv6 written out, upper case", "[2400:0:0:0:0:0:0:ABCD]:1"sv, "[2400::abcd]:1"},
        {"ipv6 longest zero run compressed", "[2001:db8:0:0:1:0:0:1]:1"sv, "[2001:db8::1:0:0:1]:1"},
        {"ipv4-mapped ipv6", "[::ffff:8.8.8.8]:80"sv, "[::ffff:8.8.8.8]:80"},
        {"numeric zone is read, not written", "[2400::1%3]:443"sv, "[2400::1]:443", 3},
        {"no port", "8.8.8.8"sv, nullptr},
        {"empty port", "8.8.8.8:"sv, nullptr},
        {"port too large", "8.8.8.8:65536"sv, nullptr},
        {"signed port", "8.8.8.8:+53"sv, nullptr},
        {"negative port", "8.8.8.8:-1"sv, nullptr},
        {"space before port", "8.8.8.8: 53"sv, nullptr},
        {"untrimmed", " 8.8.8.8:53"sv, nullptr},
        {"leading zero octet", "08.8.8.8:53"sv, nullptr},
        {"three octets", "8.8.8:53"sv, nullptr},
        {"five octets", "8.8.8.8.8:53"sv, nullptr},
        {"octet above 255", "256.1.1.1:1"sv, nullptr},
        {"hex octet", "0x7f.0.0.1:80"sv, nullptr},
        {"nul inside the ipv4 part", "8.8.8.8\0.9:53"sv, nullptr},
        {"nul inside the ipv6 part", "[2400::1\0]:53"sv, nullptr},
        {"ipv6 without brackets", "2400::1:443"sv, nullptr},
        {"ipv6 without port", "[2400::1]"sv, nullptr},
        {"ipv6 without colon before port", "[2400::1]443"sv, nullptr},
        {"unclosed bracket", "[2400::1:443"sv, nullptr},
        {"empty brackets", "[]:80"sv, nullptr},
        {"ipv4 in brackets", "[8.8.8.8]:53"sv, nullptr},
        {"named zone", "[fe80::1%eth0]:443"sv, nullptr},
        {"empty zone", "[fe80::1%]:443"sv, nullptr},
        {"zone above u32", "[fe80::1%4294967296]:443"sv, nullptr},
        {"host name", "example.com:443"sv, nullptr},
        {"localhost", "localhost:80"sv, nullptr},
        {"trailing junk", "[::1]:80x"sv, nullptr},
        {"empty", ""sv, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto endpoint = parse_socket_address(c.text);
        // Fatal on a mismatch, because the checks below read the endpoint and compare with a
        // written text that must not be null.
        ASSERT_EQ(endpoint.has_value(), c.written != nullptr);
        if (!endpoint) continue;
        EXPECT_EQ(socket_address_text(*endpoint), c.written);
        if (endpoint->address().is_v6()) {
            // Rows that give no zone expect 0, the value of an address parsed without one.
            EXPECT_EQ(endpoint->address().to_v6().scope_id(), c.zone);
        }
        // What we write is read back as the same endpoint, less the zone.
        const auto again = parse_socket_address(socket_address_text(*endpoint));
        ASSERT_TRUE(again.has_value());
        // Texts are compared, not endpoints: "[2400::1%3]:443" comes back with zone 0 and so would
        // not equal the first endpoint.
        EXPECT_EQ(socket_address_text(*again), c.written);
    }
}

// Unlike a socket address, a bare IP text may have white space and brackets around it, but neither
// a port nor a zone.
TEST(AddressText, ClassifiesBareIpTexts) {
    struct Case {
        const char* name;
        std::string_view text;
        std::optional<AddressScope> scope;  // nullopt: "remote:address"
    };
    // Brackets are stripped from each end on their own, so doubled and unbalanced ones are
    // accepted. "[::1]:80" loses only its first bracket; the one left in the middle is not an
    // address character, so the text is refused. The mapped row expects the scope of the IPv4
    // address inside.
    const Case cases[] = {
        {"bracketed loopback with spaces", " [::1] "sv, AddressScope::loopback},
        {"private ipv4 with spaces", "\t10.0.0.1\xE3\x80\x80"sv, AddressScope::private_},
        {"doubled brackets", "[[2400::1]]"sv, AddressScope::global},
        {"unbalanced brackets", "[2400::1"sv, AddressScope::global},
        {"link local", "fe80::1"sv, AddressScope::link_local},
        {"mapped private", "::ffff:10.0.0.1"sv, AddressScope::private_},
        {"carrier nat", "100.64.0.1"sv, AddressScope::carrier_nat},
        {"ipv4 with port", "10.0.0.1:80"sv, std::nullopt},
        {"ipv6 with port", "[::1]:80"sv, std::nullopt},
        {"zone", "fe80::1%2"sv, std::nullopt},
        {"host name", "example.com"sv, std::nullopt},
        {"empty", ""sv, std::nullopt},
        {"only brackets", "[]"sv, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.scope) {
            EXPECT_EQ(address_scope(c.text), *c.scope);
            continue;
        }
        try {
            address_scope(c.text);
            // Reached only when no error was thrown. It records a failure without leaving the
            // test, so the remaining rows still run.
            ADD_FAILURE() << "accepted";
        } catch (const NetError& error) {
            EXPECT_EQ(error.text(), "remote:address");
        }
    }
}

}  // namespace
}  // namespace vorblen::net
