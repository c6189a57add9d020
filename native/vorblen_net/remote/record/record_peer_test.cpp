// Address records against an independent implementation (tests/peers/record_peer.mjs): the
// signature checked as a BEP 44 mutable item by @noble/curves, the keys derived by
// @noble/hashes, the value decrypted by node:crypto and the layout read by the script itself;
// and records that script seals, opened by us.
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/hex.h"
#include "tests/support/peers.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/remote/record/remote_seal.h"

namespace vorblen::net {
namespace {

using nlohmann::json;
using test::hex;
using test::unhex;
using Kind = RemoteCandidateKind;

// The top of the signed range, used below for seq, expiry and now to catch rounding or overflow on
// either side.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Both tests send this 32-byte ticket with every request, so that the script derives its keys from
// the same input as we do.
const Bytes kTicket = unhex("9f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0");

// Sends a whole batch in one call. The tests pair answers with requests by index, so the order
// must be kept.
json ask_node(const json& requests) {
    return test::ask_peer("record_peer.mjs", requests);
}

// The seq travels as text because a JavaScript number holds integers exactly only up to 2^53, and
// kMax is far above that.
json check_request(const RemoteSealed& sealed) {
    return {{"op", "check"},
            {"ticket", hex(kTicket)},
            {"public_key", hex(sealed.public_key)},
            {"seq", std::to_string(sealed.seq)},
            {"value", hex(sealed.value)},
            {"signature", hex(sealed.signature)}};
}

json stored(int kind, int family, const char* ip, int port) {
    return {{"kind", kind}, {"family", family}, {"ip", ip}, {"port", port}};
}

// Our sealing is judged by the script's own reading, so a mistake made alike in our sealing and
// opening code would still show.
TEST(RecordPeer, NodeVerifiesAndReadsWhatWeSeal) {
    struct Case {
        const char* name;
        std::vector<RemoteCandidate> candidates;
        int64_t expiry, seq;
        json entries;  // as the record stores them
    };
    // The seq values 86399 and 86400 lie on either side of a UTC day change, where the signing key
    // changes, and -1 falls in the day before the epoch. The manual row shows that white space is
    // trimmed and a mapped address stays family 6; zone 9 is not stored. Eight IPv6 entries are
    // the largest content a record takes.
    const Case cases[] = {
        {"none", {}, 0, 0, json::array()},
        {"each kind, three hours",
         {{Kind::ipv6_direct, "[2400:cb00::1]:443"}, {Kind::mapped_ipv4, "8.8.8.8:18251"}, {Kind::manual, "1.1.1.1:1"}},
         1'700'010'800,
         1'700'000'000,
         {stored(1, 6, "2400cb00000000000000000000000001", 443), stored(2, 4, "08080808", 18251),
          stored(3, 4, "01010101", 1)}},
        {"before the epoch",
         {{Kind::manual, " [::ffff:8.8.4.4]:65535 "}},
         5,
         -1,
         {stored(3, 6, "00000000000000000000ffff08080404", 65535)}},
        {"last second of day 0",
         {{Kind::ipv6_direct, "[2400::1%9]:2"}},
         86400,
         86399,
         {stored(1, 6, "24000000000000000000000000000001", 2)}},
        {"first second of day 1", {}, 86401, 86400, json::array()},
        {"highest", {}, kMax, kMax, json::array()},
        {"eight ipv6", std::vector<RemoteCandidate>(8, {Kind::ipv6_direct, "[2a00::ffff]:7"}), 9, 8,
         json(std::vector<json>(8, stored(1, 6, "2a00000000000000000000000000ffff", 7)))},
    };
    json requests = json::array();
    std::vector<RemoteSealed> items;
    for (const auto& c : cases) {
        items.push_back(remote_seal(kTicket, c.candidates, c.expiry, c.seq));
        requests.push_back(check_request(items.back()));
    }
    // A broken signature, so that "verified" is known to mean something.
    RemoteSealed broken = items[1];
    broken.signature[0] ^= 1;
    requests.push_back(check_request(broken));

    const json answers = ask_node(requests);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const json& answer = answers[i];
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(answer.contains("error")) << answer.dump();
        // A missing field reads as false, so an incomplete answer fails.
        EXPECT_TRUE(answer.value("verified", false));
        // The script derives the day key itself from ticket and seq; it must be the key we signed
        // with.
        EXPECT_EQ(answer.value("day_key", ""), hex(items[i].public_key));
        EXPECT_EQ(answer.value("expiry", ""), std::to_string(c.expiry));
        EXPECT_EQ(answer["entries"], c.entries);
    }
    // The broken item was added after all the cases, so its answer is the last one. The default is
    // true here, so that a missing field fails this check too.
    EXPECT_FALSE(answers.back().value("verified", true));
}

// The opposite direction: the script seals and remote_open must give the expected candidates or
// the expected refusal.
TEST(RecordPeer, WeOpenWhatNodeSeals) {
    struct Case {
        const char* name;
        int64_t seq;
        const char* expiry;  // u64
        json entries;
        int64_t now;
        std::optional<int64_t> last;
        std::vector<RemoteCandidate> candidates;
        const char* error = nullptr;
    };
    const Case cases[] = {
        {"globals kept, others dropped",
         1'700'000'000,
         "1700010800",
         {stored(1, 6, "24000000000000000000000000000001", 443), stored(2, 4, "c0a80102", 80),
          stored(2, 4, "08080808", 0), stored(1, 6, "fe800000000000000000000000000001", 443),
          stored(2, 4, "08080808", 18251), stored(3, 6, "00000000000000000000ffff01010101", 9)},
         1'700'000'001,
         1'700'000'000,
         {{Kind::ipv6_direct, "[2400::1]:443"},
          {Kind::mapped_ipv4, "8.8.8.8:18251"},
          {Kind::manual, "[::ffff:1.1.1.1]:9"}}},
        {"before the epoch, negative now",
         -86401,
         "1",
         {stored(3, 4, "01010101", 1)},
         -5,
         std::nullopt,
         {{Kind::manual, "1.1.1.1:1"}}},
        {"highest unsigned expiry",
         kMax,
         "18446744073709551615",
         {stored(1, 6, "2a00145040018000000000000000200e", 443)},
         kMax,
         kMax,
         {{Kind::ipv6_direct, "[2a00:1450:4001:8000::200e]:443"}}},
        {"expired", 10, "1000", json::array(), 1000, std::nullopt, {}, "remote:expired"},
        {"stale", 499, "1000", json::array(), 0, 500, {}, "remote:stale"},
    };
    json requests = json::array();
    for (const auto& c : cases) {
        requests.push_back({{"op", "seal"},
                            {"ticket", hex(kTicket)},
                            {"seq", std::to_string(c.seq)},
                            {"expiry", c.expiry},
                            {"entries", c.entries}});
    }
    const json answers = ask_node(requests);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        const json& answer = answers[i];
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(answer.contains("error")) << answer.dump();
        const RemoteSealed sealed{unhex(answer.value("public_key", "")), std::stoll(answer.value("seq", "0")),
                                  unhex(answer.value("value", "")), unhex(answer.value("signature", ""))};
        // Shows that the seq came through the script unchanged, kMax and negative values included.
        EXPECT_EQ(sealed.seq, c.seq);
        try {
            EXPECT_EQ(remote_open(kTicket, sealed, c.now, c.last), c.candidates);
            // Catches a refusal row that was accepted: its expected list is empty, so the line
            // above could pass.
            EXPECT_EQ(c.error, nullptr);
        } catch (const NetError& error) {
            EXPECT_STREQ(error.text().c_str(), c.error ? c.error : "no error");
        }
    }
}

}  // namespace
}  // namespace vorblen::net
