/*
 * Runs two tables of cases, one of address texts through normalizeHostAddress and one of stored
 * pairings through HostLink::fromJson. A pairing that is read is also written back and compared
 * with its source text, then given a new address to see that its key and time stay.
 */
#include "app/chat/host_link.h"

#include <gtest/gtest.h>

#include "app/core/json_value.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

TEST(NormalizeHostAddress, GivesTheCanonicalFormOrNone) {
    struct Case {
        const char* name;
        const char* given;
        std::optional<QString> address;
    };
    // The port goes through a number and the address parts do not, so "0080" comes out as 80
    // beside an unchanged "001". Ports 65535, 65536 and 0 lie at the limits of the range. The case
    // named empty holds blanks, which trimming removes.
    const Case cases[] = {
        {"blanks around, default port", "  192.168.1.20 \t", QStringLiteral("192.168.1.20:18251")},
        {"given port", "10.0.0.7:8080", QStringLiteral("10.0.0.7:8080")},
        {"bracketed v6", "[fe80::1]", QStringLiteral("[fe80::1]:18251")},
        {"bracketed v6 with a port", "[FE80::1]:443", QStringLiteral("[FE80::1]:443")},
        {"leading zeros stay in parts, not in the port", "192.168.001.020:0080", QStringLiteral("192.168.001.020:80")},
        {"highest port", "1.2.3.4:65535", QStringLiteral("1.2.3.4:65535")},
        {"part above 255", "256.1.1.1", std::nullopt},
        {"port 0", "1.2.3.4:0", std::nullopt},
        {"port above 65535", "1.2.3.4:65536", std::nullopt},
        {"v6 port 0", "[::1]:0", std::nullopt},
        {"host name", "host.local", std::nullopt},
        {"v6 without brackets", "fe80::1", std::nullopt},
        {"three parts", "1.2.3", std::nullopt},
        {"empty", "   ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the optionals covers both outcomes: none equals none, and a result never
        // equals none.
        EXPECT_EQ(normalizeHostAddress(QString::fromLatin1(c.given)), c.address);
    }
}

TEST(HostLink, ReadsOnlyACompletePairing) {
    // The parentheses matter: they give 64 times 'a', while braces would give a text of two
    // characters.
    const std::string key(64, 'a');
    struct Case {
        const char* name;
        Json stored;
        bool read;
    };
    // A braced list of pairs that each begin with a text becomes a JSON object in the order
    // written. The complete case therefore lists its members in the order toJson uses, which the
    // comparison of dumps depends on.
    const Case cases[] = {
        {"complete",
         {{"address", "10.0.0.7:18251"},
          {"host_key", key},
          {"device_name", "Laptop"},
          {"paired_at", "2024-05-01T17:05:30.250001Z"}},
         true},
        {"upper-case key",
         {{"address", "a"}, {"host_key", std::string(64, 'A')}, {"device_name", "d"}, {"paired_at", "2024-05-01"}},
         false},
        {"short key", {{"address", "a"}, {"host_key", "ab"}, {"device_name", "d"}, {"paired_at", "2024-05-01"}}, false},
        {"time unparsable", {{"address", "a"}, {"host_key", key}, {"device_name", "d"}, {"paired_at", "never"}}, false},
        {"name missing", {{"address", "a"}, {"host_key", key}, {"paired_at", "2024-05-01"}}, false},
        {"address a number",
         {{"address", 1}, {"host_key", key}, {"device_name", "d"}, {"paired_at", "2024-05-01"}},
         false},
        {"not an object", Json::array(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto link = HostLink::fromJson(c.stored);
        // A mismatch ends the whole test, so later cases are not run; SCOPED_TRACE names the case
        // that stopped it.
        ASSERT_EQ(link.has_value(), c.read);
        if (link) {
            // Comparing the text checks member order as well as values, and that the time keeps
            // its six fractional digits, .250001.
            EXPECT_EQ(link->toJson().dump(), c.stored.dump());
            const HostLink moved = link->withAddress(QStringLiteral("10.0.0.8:18251"));
            EXPECT_EQ(moved.address, QStringLiteral("10.0.0.8:18251"));
            EXPECT_EQ(moved.hostKey, link->hostKey);
            EXPECT_EQ(moved.pairedAt, link->pairedAt);
        }
    }
}

}  // namespace
}  // namespace vorblen
