/*
 * Pins the codec to exact bytes, written as hex strings. Requests are compared as whole datagrams,
 * while answers are built or spelled out in hex and fed to the decoders. The tables separate three
 * outcomes: a datagram that is dropped, one that decides the request as a refusal, and one that
 * succeeds. The PCP cases share one sample request, and an answer has to repeat its nonce and
 * internal port to be accepted.
 */
#include "vorblen_net/portmap/pcp_codec.h"

#include <gtest/gtest.h>

#include "tests/support/hex.h"

namespace vorblen::net {
namespace {

using vorblen::test::hex;
using vorblen::test::unhex;

// Internal port 4000 is 0fa0 in the hex strings below. The suggested port and address stay unset,
// as for a mapping that is new.
PcpMapRequest sample_request() {
    PcpMapRequest request;
    request.lifetime = 7200;
    request.client = asio::ip::make_address("192.168.77.2");
    request.nonce = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    request.internal_port = 4000;
    return request;
}

// The same twelve bytes as the nonce in sample_request(); change both together, or the success
// cases will be dropped.
constexpr const char* kNonce = "0102030405060708090a0b0c";

// A MAP answer laid out field by field, so each case shows the byte it changes.
std::string pcp_answer(const char* version_opcode, const char* result, const char* nonce, const char* internal_port,
                       const char* external_address) {
    // The fixed parts are lifetime 0xe10 = 3600, epoch 0x4d2 = 1234 and external port 0x9c40 =
    // 40000. With the reserved bytes the header comes to 24 bytes and the whole answer to 60.
    return std::string(version_opcode) + "00" + result + "00000e10" + "000004d2" + "000000000000000000000000" + nonce +
           "11000000" + internal_port + "9c40" + external_address;
}

TEST(PcpCodec, MapRequestHasTheLayoutOfTheRfc) {
    // Comparing the whole datagram also catches a reserved byte that is not zero.
    EXPECT_EQ(hex(make_pcp_map_request(sample_request())),
              "0201000000001c20"                    // version, MAP, reserved, lifetime 7200
              "00000000000000000000ffffc0a84d02"    // client 192.168.77.2, IPv4-mapped
              "0102030405060708090a0b0c"            // nonce
              "11000000"                            // UDP, reserved
              "0fa00000"                            // internal port 4000, no suggested port
              "00000000000000000000ffff00000000");  // no suggested address
}

TEST(PcpCodec, RenewalSuggestsTheHeldPortAndAddress) {
    PcpMapRequest request = sample_request();
    request.suggested_external_port = 40000;
    request.suggested_external_address = asio::ip::make_address("198.20.0.2");
    // Two hex digits make a byte, so 80 digits skip the first 40 bytes and the comparison starts
    // at the internal port.
    EXPECT_EQ(hex(make_pcp_map_request(request)).substr(80), "0fa09c4000000000000000000000ffffc6140002");
}

TEST(PcpCodec, MapAnswersDecideOnlyTheirOwnRequest) {
    const std::string mapped_external = "00000000000000000000ffffc6140002";
    struct Case {
        const char* name;
        std::string datagram;
        bool decides;
        bool succeeded = false;
        uint8_t version = kPcpVersion;
    };
    // The two header-only rows have the same 24-byte length and differ in outcome because of the
    // result code: 3 decides, 0 is dropped for want of a grant. The echoed request fails only for
    // its missing response bit, 01 instead of 81. The NAT-PMP row is 8 bytes long and still
    // decides, because its version byte differs and it is marked as a response.
    const Case cases[] = {
        {"success", pcp_answer("0281", "00", kNonce, "0fa0", mapped_external.c_str()), true, true},
        {"refusal with the MAP body", pcp_answer("0281", "02", kNonce, "0fa0", mapped_external.c_str()), true},
        {"refusal of the header alone", "0281000300000000000004d2000000000000000000000000", true},
        {"success without a MAP body", "0281000000000e10000004d2000000000000000000000000", false},
        {"another nonce", pcp_answer("0281", "00", "ffffffffffffffffffffffff", "0fa0", mapped_external.c_str()), false},
        {"another internal port", pcp_answer("0281", "00", kNonce, "0fa1", mapped_external.c_str()), false},
        {"our own request echoed", pcp_answer("0201", "00", kNonce, "0fa0", mapped_external.c_str()), false},
        {"another opcode", pcp_answer("0282", "00", kNonce, "0fa0", mapped_external.c_str()), false},
        {"NAT-PMP only router", "00810001000004d2", true, false, 0},
        {"length not a multiple of 4", pcp_answer("0281", "00", kNonce, "0fa0", mapped_external.c_str()) + "00", false},
        {"too short for anything", "0281", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The bytes from unhex are a temporary that ends with this statement; the answer can
        // outlive them because its fields are copies.
        const auto answer = consume_pcp_map_answer(unhex(c.datagram), sample_request());
        ASSERT_EQ(answer.has_value(), c.decides);
        if (!answer) continue;
        EXPECT_EQ(answer->succeeded(), c.succeeded);
        // Rows that name no version expect PCP's own, so this also shows that an ordinary refusal
        // is not reported as a version mismatch.
        EXPECT_EQ(answer->version, c.version);
    }
}

TEST(PcpCodec, SuccessCarriesTheGrantAndTheExternalAddress) {
    const auto v4 = consume_pcp_map_answer(
        unhex(pcp_answer("0281", "00", kNonce, "0fa0", "00000000000000000000ffffc6140002")), sample_request());
    ASSERT_TRUE(v4);
    EXPECT_EQ(v4->lifetime, 3600u);
    EXPECT_EQ(v4->epoch, 1234u);
    EXPECT_EQ(v4->external_port, 40000);
    EXPECT_EQ(v4->external_address, asio::ip::make_address("198.20.0.2"));
    EXPECT_TRUE(v4->external_address.is_v4()) << "an IPv4-mapped address is reported as IPv4";

    // An address that is not IPv4-mapped must come back unchanged as IPv6.
    const auto v6 = consume_pcp_map_answer(
        unhex(pcp_answer("0281", "00", kNonce, "0fa0", "20014860000000000000000000008888")), sample_request());
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->external_address, asio::ip::make_address("2001:4860::8888"));

    // Options after the body are skipped.
    const auto with_option = consume_pcp_map_answer(
        unhex(pcp_answer("0281", "00", kNonce, "0fa0", "00000000000000000000ffffc6140002") + "0c000004" + "00000000"),
        sample_request());
    // The option adds 8 bytes, giving 68, which is still a multiple of 4 and so passes the length
    // rule.
    ASSERT_TRUE(with_option);
    EXPECT_TRUE(with_option->succeeded());
}

TEST(PcpCodec, OversizeDatagramIsNoAnswer) {
    std::string datagram = pcp_answer("0281", "00", kNonce, "0fa0", "00000000000000000000ffffc6140002");
    // Adds 1044 zero bytes to the 60, two digits for each, which makes 1104. That is the size of
    // the client's receive buffer and a multiple of 4, so only the upper limit can reject this
    // otherwise valid answer.
    datagram += std::string(2 * (kPcpMaxDatagram + 4 - kPcpMapSize), '0');
    EXPECT_FALSE(consume_pcp_map_answer(unhex(datagram), sample_request()));
}

TEST(NatPmpCodec, RequestsHaveTheLayoutOfTheRfc) {
    EXPECT_EQ(hex(make_natpmp_external_address_request()), "0000");
    EXPECT_EQ(hex(make_natpmp_map_request(4000, 0, 7200)), "000100000fa0000000001c20");
    // A deletion differs from the request above only in its last four bytes, the lifetime.
    EXPECT_EQ(hex(make_natpmp_map_request(4000, 0, 0)), "000100000fa0000000000000") << "delete";
}

TEST(NatPmpCodec, ExternalAddressAnswers) {
    struct Case {
        const char* name;
        const char* datagram;
        bool decides;
        bool succeeded = false;
        uint8_t version = kNatPmpVersion;
    };
    // The refusal and the success cut short are both 8 bytes long; only the nonzero result code
    // lets the first one decide. The request row starts with NAT-PMP's own version 0, so it is not
    // taken for a foreign reply and is dropped as too short. The empty row checks that the size is
    // tested before any byte is read.
    const Case cases[] = {
        {"success", "00800000000004d2c6140002", true, true},
        {"refusal", "00800003000004d2", true},
        {"success cut short", "00800000000004d2", false},
        {"answer to a map request", "00810000000004d20fa09c4000000e10", false},
        {"PCP only router", "028000010000000000000000000000000000000000000000", true, false, 2},
        {"a request, not an answer", "0000", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = consume_natpmp_external_address_answer(unhex(c.datagram));
        ASSERT_EQ(answer.has_value(), c.decides);
        if (!answer) continue;
        EXPECT_EQ(answer->succeeded(), c.succeeded);
        EXPECT_EQ(answer->version, c.version);
        // The address is compared only on success, as a refusal returns before it is read.
        if (c.succeeded) {
            EXPECT_EQ(answer->external_address, asio::ip::make_address_v4("198.20.0.2"));
        }
    }
}

TEST(NatPmpCodec, MapAnswers) {
    struct Case {
        const char* name;
        const char* datagram;
        bool decides;
        bool succeeded = false;
    };
    // The success cut short has 12 bytes: its port matches, but the lifetime is absent, so it must
    // be dropped. The TCP row has opcode 0x82 where a UDP answer has 0x81, and would otherwise
    // pass with the same port.
    const Case cases[] = {
        {"success", "00810000000004d20fa09c4000000e10", true, true},
        {"refusal", "00810002000004d20fa0000000000000", true},
        {"another internal port", "00810000000004d20fa19c4000000e10", false},
        {"success cut short", "00810000000004d20fa09c40", false},
        {"TCP mapping answer", "00820000000004d20fa09c4000000e10", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = consume_natpmp_map_answer(unhex(c.datagram), 4000);
        ASSERT_EQ(answer.has_value(), c.decides);
        if (!answer) continue;
        EXPECT_EQ(answer->succeeded(), c.succeeded);
        // A refusal grants nothing, so its port and lifetime are left unchecked.
        if (!c.succeeded) continue;
        EXPECT_EQ(answer->external_port, 40000);
        EXPECT_EQ(answer->lifetime, 3600u);
    }
}

}  // namespace
}  // namespace vorblen::net
