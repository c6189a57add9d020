// The remote ticket and its derived keys: a table of fixed inputs and outputs that our code must
// give and that an independent implementation on node:crypto (tests/peers/seal_peer.mjs) recomputes.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/hex.h"
#include "tests/support/peers.h"
#include "vorblen_net/remote/ticket/remote_ticket.h"
#include "vorblen_net/remote/ticket/ticket_keys.h"

namespace vorblen::net {
namespace {

using nlohmann::json;
using test::hex;
using test::unhex;

// One ticket and the keys derived from it, as hex text. The members are filled by position and are
// all strings, so the compiler would not notice two of them swapped; the order here must match the
// table and both tests.
struct Derived {
    std::string ticket, session_psk, record_seal, veil_device_host, veil_host_device, lookup_today, lookup_yesterday;
};

// One row of the table: the three 32-byte inputs as hex, the time that picks the two lookup days,
// and the results expected from them.
struct Case {
    const char* name;
    const char* master;
    const char* host;
    const char* device;
    int64_t now;
    Derived expected;
};

// The ends of the clock's range. Their days, 106751991167300 and -106751991167301, still leave
// room to subtract one for yesterday.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Both tests compare against these same literals, so a change to a label, the salt or the info
// layout breaks them until our code, the peer and the table agree again. The times sit on the
// edges of the day rule: -1 uses days -1 and -2, 86399 uses 0 and -1, 86400 uses 1 and 0, and
// 1718236805 is five seconds into day 19887. The row with swapped keys exchanges the host and
// device of the row before it, but it also has another master.
const Case kCases[] = {
    {"ones, twos, threes, before the epoch",
     "0101010101010101010101010101010101010101010101010101010101010101",
     "0202020202020202020202020202020202020202020202020202020202020202",
     "0303030303030303030303030303030303030303030303030303030303030303",
     -1,
     {"a8d145c26a34ad173cdc486fecc3c50d006271d0595d863130fb8e3c762b2f7e",
      "79038a2326c0ae23c3c5a66fda317df33f9c49b2faabc0f46ae3c05c6afc5214",
      "1b055f2e4b4e77b492769e315d7ffb8c1e83411f1c72da79dc4bdfddc86a4c2f",
      "1766f6ad331c3920ed4f359839601cebce8c4593013f74401bc9c4bc06a98195",
      "c8cea8f8c1d5b62ae7e3594da8c19ff5e133c42380dde2eda57341bd5bca09c0",
      "25a728798b289ce17e06f6ef622fdb9c8341b7d4f95318b3c7db4dca762f86e8",
      "3b61d202bffdfd8d5335510affa41a8af979bc7743165466069e2c05a44513bf"}},
    {"counting bytes, last second of day 0",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
     "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f",
     86399,
     {"a1c73f06bc967b34eecacd163f897025e25363a3677bc106407a7549cfd0e27f",
      "7a7858cce80b4bc230b1606448b1fcb594130c5d42d682d1cf70a3b689e80f70",
      "48f8292b2147f4899641bdd2b88aac0bfc249df4d091f054f69001c4a6316a3b",
      "b92ba56a1d0fcb461b1d6017ca189ec9d0613c1559a55a3531e03a21250c8e2a",
      "e3658c364a0b6c85fb5d9216663b2bf285e482d5c4f3f8270438f74938d9d1ec",
      "4f3342409fb1cf2ba23d9e9642837de8e9888f9c0f930bded825de71abed2b5e",
      "a4849f38d0d7b7fe7106d2ee1c6e76c5cc739534dabb43d99a8b310d636a650c"}},
    {"keys swapped, first second of day 1",
     "ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff",
     "404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f",
     "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f",
     86400,
     {"de4fb8f183cc02db7d6925edbe980940e5c1cab0e15a61faef8f6b61f16f9026",
      "bb05bb68b0b9b63c3ce998723c792ea0a30288505270c6ab450255de50e00e87",
      "b61894fde8d1b4bb037d9a473174ba6b134519a12b0ba0169d2ed2ba18bcb1b3",
      "f5466a5725f955f31275a407976db8181869acf5eecec3af1f0992c866fe8941",
      "22466f05ad8bb1b1bd2a429223a50ec2d5ea02aca96762b44a1cdc139269dfe9",
      "29e04bbebd287f5393dfd5de1c792e9b9b9ca8e8da1fe0ef3711440b0df46f55",
      "3d765d8627bb37b3010a07f4cf0edcfcb0ce5b9a096762417f4d0dfa6139a5f1"}},
    {"a day in 2024",
     "0714212e3b4855626f7c8996a3b0bdcad7e4f1fe0b1825323f4c596673808d9a",
     "c8cbced1d4d7dadde0e3e6e9eceff2f5f8fbfe0104070a0d101316191c1f2225",
     "635e59544f4a45403b36312c27221d18130e0904fffaf5f0ebe6e1dcd7d2cdc8",
     1718236805,
     {"cecd6307d11703e0e163801ded4097cbbdee7baff3570f015ae980a6f763c2a8",
      "15a1e26f2cbc9b62188dafce143fdf6ce08d2e2ae937c46b8a3836a14ae4751e",
      "f76915e8f066020adc6029b021062b11502dcfe9cdebc860837c81e256eb63a0",
      "688a4bbd4e240daa5d9bc3df2b934b980d1d700bef3c7b940bc3750932c42cee",
      "0a1f5536d98af0a6d20318c2973e233d1a5544c94676429f6474668f091de4d7",
      "8097763992098a52cc746d7d5438e41893008caba45a5da5822507bb2426c305",
      "2beb62c0e44270b8512ac621caf37cf4cf233cef5dcebf5a03f5adb73c5f1914"}},
    {"largest time",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "8080808080808080808080808080808080808080808080808080808080808080",
     "7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f7f",
     kMax,
     {"a1c1b5a6de2b95932b2d2ff9b3dd5455af4fd56c5cc3913c9f9fd78734df2071",
      "5544a1cb718e02536a07b12f17e8c7e770c8c82d1b8bae9d75d55b7198a20bd2",
      "32420e0bebc7dbab2e597cd811f646f11f71e1e1813c5181410c3c55f7145dc8",
      "dbe777383979cdf2c070c88945d24b9ee42c71dc4a24c7820e07755bdbe3759a",
      "8c122b27185cd25e340f0b8cbafaa67efd86ad7f0ba6b87e72924fa4ed83f0e2",
      "26b48cb2b706fbc18552037191b2d3aa8d9ac3d8cf596bf2372e412d7bbd24d8",
      "e43bba4b46bb00ec6084db11a27b7854c78620c0b11a2bb0c402caa9a8a72d56"}},
    {"smallest time",
     "01030507090b0d0f11131517191b1d1f21232527292b2d2f31333537393b3d3f",
     "020406080a0c0e10121416181a1c1e20222426282a2c2e30323436383a3c3e40",
     "030507090b0d0f11131517191b1d1f21232527292b2d2f31333537393b3d3f41",
     kMin,
     {"27892a71f220c147e7b61c45d8b2346b45405e34d08c4d5bda8c7c748e052e64",
      "2f13122ff1d4860f0ae58be3c68ced78a952d6e2ea906725d6e0ab42155e996b",
      "feaad504a4a86c9ad4ac3ba15581a064614a1460e1d69edcacdde4dac0b0f00a",
      "0411c869ebe0625cb375e877045cc1e80972958649839f161f4c8633a409a574",
      "9f1919852d3c09b853a838d8e6cbf1189c292d3acde5cf81844165ccb1d01fe1",
      "be078b7991ee9da2d842f919da517c950803b5aee5bc139c5205fbe18720ea34",
      "7ec1edc73d2645bbeaf6c2c629b4e8b9f7a0e2b0fd67727d798a4f1b99008ce7"}},
};

// Compares field by field without stopping, so one run shows whether a single key is off or all of
// them. A wrong ticket spoils the six other values as well, while one wrong label spoils only the
// keys made with it. The comparison is of text, so the case of the hex digits counts.
void expect_matches(const Derived& got, const Derived& want) {
    EXPECT_EQ(got.ticket, want.ticket);
    EXPECT_EQ(got.session_psk, want.session_psk);
    EXPECT_EQ(got.record_seal, want.record_seal);
    EXPECT_EQ(got.veil_device_host, want.veil_device_host);
    EXPECT_EQ(got.veil_host_device, want.veil_host_device);
    EXPECT_EQ(got.lookup_today, want.lookup_today);
    EXPECT_EQ(got.lookup_yesterday, want.lookup_yesterday);
}

TEST(TicketKeysPeer, OurDerivationsGiveTheTable) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // The ticket comes from the same entry point the application uses, and everything below is
        // derived from it rather than from the table's ticket.
        const RemoteKey ticket = remote_ticket(unhex(c.master), unhex(c.host), unhex(c.device));
        const auto lookup = remote_lookup_keys(ticket, c.now);
        // Positional, in the order of `Derived`: lookup[0] is today's key and lookup[1]
        // yesterday's.
        expect_matches({hex(ticket), hex(derive_session_psk(ticket)), hex(record_seal_key(ticket)),
                        hex(veil_direction_key(ticket, VeilDirection::DeviceToHost)),
                        hex(veil_direction_key(ticket, VeilDirection::HostToDevice)), hex(lookup[0]), hex(lookup[1])},
                       c.expected);
    }
}

// Sends only the inputs to the peer, never the expected values, so a match means the peer reached
// the same bytes by its own derivation.
TEST(TicketKeysPeer, PeerRecomputesTheTable) {
    json request = {{"derive", json::array()}};
    for (const auto& c : kCases) {
        // The time travels as a decimal string because a JavaScript number is exact only up to
        // 2^53: the largest time, 9223372036854775807, would arrive as 9223372036854775808.
        request["derive"].push_back(
            {{"master", c.master}, {"host", c.host}, {"device", c.device}, {"now", std::to_string(c.now)}});
    }
    const auto result = test::run_peer("seal_peer.mjs", {}, request.dump());
    // Stops here when the peer fails, with its error output in the message, instead of going on to
    // parse output that may not be JSON.
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const json answer = json::parse(result.out);
    // The loop below pairs answers with rows by index, and reading a const JSON array past its end
    // is undefined. A short answer must therefore end the test here.
    ASSERT_EQ(answer["derived"].size(), std::size(kCases));
    for (size_t i = 0; i < std::size(kCases); ++i) {
        SCOPED_TRACE(kCases[i].name);
        // The peer has to answer in the order of the request, since nothing in an answer is
        // checked to say which row it belongs to.
        const json& d = answer["derived"][i];
        // Each value converts from JSON to std::string on the way into `Derived`. One that is not
        // a string throws, which fails the test; a key absent from the const object is not
        // reported that way, so the names must match the peer's exactly.
        expect_matches({d["ticket"], d["session_psk"], d["record_seal"], d["veil_device_host"], d["veil_host_device"],
                        d["lookup_today"], d["lookup_yesterday"]},
                       kCases[i].expected);
    }
}

}  // namespace
}  // namespace vorblen::net
