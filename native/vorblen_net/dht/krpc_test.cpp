/*
 * Pins the KRPC messages byte by byte: queries are compared with complete bencoded strings, and
 * answers are written by hand as such strings and then read. The small helpers build ids, compact
 * contacts and datagrams from repeated letters, so each field can be recognized in the text.
 * Reading is covered in three grades: complete answers, replies that lose only their item, and
 * datagrams refused as a whole.
 */
#include "vorblen_net/dht/krpc.h"

#include <string>

#include <gtest/gtest.h>

#include "vorblen_net/dht/bencode.h"

namespace vorblen::net {
namespace {

NodeId id_of(char c) {
    NodeId id;
    id.fill(static_cast<uint8_t>(c));
    return id;
}

std::string text(const Bytes& bytes) {
    return std::string(as_text(bytes));
}

std::optional<KrpcResponse> read_response(const std::string& datagram) {
    return krpc_response_read(as_bytes(datagram));
}

// One 26-byte contact: 20 id bytes, then address_and_port, which must be exactly 6 bytes for the
// contacts that follow to stay aligned.
std::string compact(char id, const std::string& address_and_port) {
    return std::string(20, id) + address_and_port;
}

TEST(Krpc, QueriesHaveTheirWireForm) {
    const NodeId own = id_of('o');
    const NodeId target = id_of('T');
    const std::string ids = "2:id20:" + std::string(20, 'o');
    // Whole strings are compared, so a changed key order or a missing ro member fails here too.
    EXPECT_EQ(text(krpc_find_node_write("tx01", own, target)),
              "d1:ad" + ids + "6:target20:" + std::string(20, 'T') + "e1:q9:find_node2:roi1e1:t4:tx011:y1:qe");
    EXPECT_EQ(text(krpc_get_write("tx02", own, target)),
              "d1:ad" + ids + "6:target20:" + std::string(20, 'T') + "e1:q3:get2:roi1e1:t4:tx021:y1:qe");

    // The key and signature are mere filler of the right sizes, 32 and 64 bytes, which works
    // because the writer does not verify the item.
    MutableItem item;
    item.public_key.fill('k');
    item.signature.fill('s');
    item.sequence = 42;
    item.value = {'h', 'i'};
    EXPECT_EQ(text(krpc_put_write("tx03", own, "tok", item)),
              "d1:ad" + ids + "1:k32:" + std::string(32, 'k') + "3:seqi42e3:sig64:" + std::string(64, 's') +
                  "5:token3:tok1:v2:hie1:q3:put2:roi1e1:t4:tx031:y1:qe");
}

TEST(Krpc, ReadsRepliesWithContactsTokenAndItem) {
    // The explicit length 6 is needed because the literals contain zero bytes, at which a
    // std::string built from the bare literal would end. Four contacts of 26 bytes make the 104 in
    // the reply below.
    const std::string nodes = compact('a', std::string("\x7f\x00\x00\x01\x1a\xe1", 6)) +
                              compact('b', std::string("\x7f\x00\x00\x02\x00\x00", 6)) +  // port 0
                              compact('c', std::string("\x00\x00\x00\x00\x1a\xe1", 6)) +  // 0.0.0.0
                              compact('d', std::string("\x0a\x01\x02\x03\xff\xff", 6));
    const std::string reply = "d1:rd2:id20:" + std::string(20, 'r') + "1:k32:" + std::string(32, 'k') +
                              "5:nodes104:" + nodes + "3:seqi-3e3:sig64:" + std::string(64, 's') +
                              "5:token2:tk1:v3:abce1:t2:xy1:y1:re";
    const auto response = read_response(reply);
    ASSERT_TRUE(response.has_value());
    const auto* r = std::get_if<KrpcReply>(&*response);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->transaction, "xy");
    EXPECT_EQ(r->id, id_of('r'));
    // Contacts b and c cannot be sent to and are skipped, so a and d move up to positions 0 and 1.
    ASSERT_EQ(r->nodes.size(), 2u);
    EXPECT_EQ(r->nodes[0].id, id_of('a'));
    // Port bytes 0x1a 0xe1 are 26 * 256 + 225 = 6881.
    EXPECT_EQ(r->nodes[0].endpoint, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 6881));
    EXPECT_EQ(r->nodes[1].endpoint, asio::ip::udp::endpoint(asio::ip::make_address_v4("10.1.2.3"), 65535));
    EXPECT_EQ(r->token, "tk");
    ASSERT_TRUE(r->item.has_value());
    EXPECT_EQ(r->item->sequence, -3) << "shaped, not judged";
    EXPECT_EQ(as_text(r->item->value), "abc");
}

TEST(Krpc, AnItemOfTheWrongShapeLeavesTheRestOfTheReply) {
    const std::string id = "2:id20:" + std::string(20, 'r');
    const std::string k = "1:k32:" + std::string(32, 'k');
    const std::string sig = "3:sig64:" + std::string(64, 's');
    struct Case {
        const char* name;
        std::string members;  // inside r between id and token, in key order
        // Kept apart from members because v sorts after token, which the test puts between them.
        std::string v;
    };
    // Each case spoils one of k, sig, v or seq and keeps the rest well shaped, so the missing item
    // can be traced to that one field.
    const Case cases[] = {
        {"short key", "1:k31:" + std::string(31, 'k') + "3:seqi1e" + sig, "1:x"},
        {"short signature", k + "3:seqi1e3:sig63:" + std::string(63, 's'), "1:x"},
        {"value not a string", k + "3:seqi1e" + sig, "li1ee"},
        {"sequence not an integer", k + "3:seq1:1" + sig, "1:x"},
        {"no sequence", k + sig, "1:x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto response = read_response("d1:rd" + id + c.members + "5:token2:tk1:v" + c.v + "e1:t2:xy1:y1:re");
        ASSERT_TRUE(response.has_value());
        const auto& r = std::get<KrpcReply>(*response);
        EXPECT_FALSE(r.item.has_value());
        // The token must survive, which shows that only the item was dropped and not the reply
        // around it.
        EXPECT_EQ(r.token, "tk");
    }
}

TEST(Krpc, ReadsErrors) {
    // An error is a list of exactly two elements, here the integer 302 and a string of 18 bytes.
    const auto response = read_response("d1:eli302e18:sequence less thane1:t2:xy1:y1:ee");
    ASSERT_TRUE(response.has_value());
    const auto* e = std::get_if<KrpcError>(&*response);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->transaction, "xy");
    EXPECT_EQ(e->code, 302);
    EXPECT_EQ(e->message, "sequence less than");
}

TEST(Krpc, RefusesMalformedAnswersAndEveryQuery) {
    const std::string id = "2:id20:" + std::string(20, 'r');
    struct Case {
        const char* name;
        std::string datagram;
    };
    // Apart from the first, these datagrams are well-formed bencode, so it is the checks on the
    // message that must refuse them. Several sit right beside an accepted form: ids of 19 and 21
    // bytes around 20, nodes one byte longer than a single contact, and an error code of
    // 4294967296, which would become 0 if it were cut to 32 bits.
    const Case cases[] = {
        {"not bencode", "hello"},
        {"not a dictionary", "li1ee"},
        {"no transaction", "d1:rd" + id + "e1:y1:re"},
        {"transaction not a string", "d1:rd" + id + "e1:ti1e1:y1:re"},
        {"no kind", "d1:rd" + id + "e1:t2:xye"},
        {"a query", "d1:ad" + id + "e1:q4:ping1:t2:xy1:y1:qe"},
        {"unknown kind", "d1:t2:xy1:y1:ze"},
        {"reply without r", "d1:t2:xy1:y1:re"},
        {"r not a dictionary", "d1:rli1ee1:t2:xy1:y1:re"},
        {"no id", "d1:rde1:t2:xy1:y1:re"},
        {"short id", "d1:rd2:id19:" + std::string(19, 'r') + "e1:t2:xy1:y1:re"},
        {"long id", "d1:rd2:id21:" + std::string(21, 'r') + "e1:t2:xy1:y1:re"},
        {"nodes not whole", "d1:rd" + id + "5:nodes27:" + std::string(27, 'n') + "e1:t2:xy1:y1:re"},
        {"token not a string", "d1:rd" + id + "5:tokeni1ee1:t2:xy1:y1:re"},
        {"error without message", "d1:eli201ee1:t2:xy1:y1:ee"},
        {"error code not an integer", "d1:el3:2014:oopse1:t2:xy1:y1:ee"},
        {"error code beyond 32 bits", "d1:eli4294967296e4:oopse1:t2:xy1:y1:ee"},
        {"error not a list", "d1:e4:oops1:t2:xy1:y1:ee"},
    };
    // A control for the cases below: an id alone is enough inside r, so their refusal comes from
    // the defect and not from the shared frame.
    ASSERT_TRUE(read_response("d1:rd" + id + "e1:t2:xy1:y1:re").has_value()) << "the smallest reply reads";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(read_response(c.datagram).has_value());
    }
}

}  // namespace
}  // namespace vorblen::net
