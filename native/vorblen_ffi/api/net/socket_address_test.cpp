/*
 * Sends texts through the parser and, where that succeeds, on through the formatter, so one table
 * checks accepted forms, their standard text and exact errors. A second test reads the parsed
 * endpoint directly, as a round trip alone shows only that the two functions agree.
 */
#include "vorblen_ffi/api/net/socket_address.h"

#include <string>

#include <gtest/gtest.h>

#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

// The parsed text written back, or the error text.
std::string round_trip(const std::string& text) {
    // Either outcome comes back as a string; a rejected text is recognised by its "address:"
    // prefix.
    try {
        return format_socket_address(parse_socket_address_argument(text));
    } catch (const NetError& error) {
        return error.text();
    }
}

TEST(SocketAddress, ParsesLiteralsAndWritesTheStandardText) {
    struct Case {
        const char* name;
        std::string text;
        std::string result;
    };
    // The NUL row gives explicit lengths, 9 + 1 + 3 = 13 and 8 more for "address:", because a
    // std::string made from the bare literal would stop at the zero byte. In the white space row
    // the literal is split after \xA0, or the hex escape would take in the digits "10" that
    // follow.
    const Case cases[] = {
        {"IPv4", "127.0.0.1:18251", "127.0.0.1:18251"},
        {"spaces around", " 127.0.0.1:0 ", "127.0.0.1:0"},
        {"tab, line feed, no-break and ideographic space",
         "\t\n\xC2\xA0"
         "10.0.0.1:1\xE3\x80\x80",
         "10.0.0.1:1"},
        {"IPv6 compressed", "[2001:db8:0:0:0:0:0:1]:18251", "[2001:db8::1]:18251"},
        {"IPv6 upper case", "[2001:DB8::A]:1", "[2001:db8::a]:1"},
        {"IPv6 with a scope", "[fe80::1%3]:18251", "[fe80::1%3]:18251"},
        {"scope 0 is left out", "[fe80::1%0]:18251", "[fe80::1]:18251"},
        {"IPv6 any", "[::]:0", "[::]:0"},
        {"IPv4-mapped", "[::ffff:192.0.2.1]:5", "[::ffff:192.0.2.1]:5"},
        {"highest port", "0.0.0.0:65535", "0.0.0.0:65535"},
        // Errors carry the text as given, spaces kept.
        {"no port", "127.0.0.1", "address:127.0.0.1"},
        {"host name", "localhost:18251", "address:localhost:18251"},
        {"host name with spaces", " myhost:18251 ", "address: myhost:18251 "},
        {"port too large", "127.0.0.1:65536", "address:127.0.0.1:65536"},
        {"empty port", "127.0.0.1:", "address:127.0.0.1:"},
        {"IPv6 without brackets", "::1:18251", "address:::1:18251"},
        {"named scope", "[fe80::1%eth0]:18251", "address:[fe80::1%eth0]:18251"},
        {"scope on IPv4", "127.0.0.1%1:80", "address:127.0.0.1%1:80"},
        {"space inside", "127.0.0.1: 80", "address:127.0.0.1: 80"},
        {"empty", "", "address:"},
        {"only spaces", "  ", "address:  "},
        {"NUL inside", std::string("127.0.0.1\0:80", 13), std::string("address:127.0.0.1\0:80", 21)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(round_trip(c.text), c.result);
    }
}

TEST(SocketAddress, KeepsTheScopeIdAndPort) {
    const auto endpoint = parse_socket_address_argument("[fe80::2%7]:18251");
    // Stops the test here on a wrong family, since to_v6() throws for an IPv4 address.
    ASSERT_TRUE(endpoint.address().is_v6());
    EXPECT_EQ(endpoint.address().to_v6().scope_id(), 7u);
    EXPECT_EQ(endpoint.port(), 18251);
}

}  // namespace
}  // namespace vorblen::net
