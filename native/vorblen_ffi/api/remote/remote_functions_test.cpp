// The remote-route functions through the built libvorblen_ffi.so, as the application calls them:
// each function's edge cases and check order, with day keys and records cross-checked against
// an independent implementation (tests/peers/record_peer.mjs).
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/built_library.h"
#include "tests/support/ffi_caller.h"
#include "tests/support/function_ids.h"
#include "tests/support/hex.h"
#include "tests/support/peers.h"

namespace vorblen::test {
namespace {

using nlohmann::json;

// Scope indexes as they travel in an answer. They are written out here rather than taken from the
// enum, so renumbering the library's scopes makes the cases fail.
constexpr int32_t kScopeLoopback = 0, kScopeLinkLocal = 1, kScopePrivate = 2, kScopeCarrierNat = 3,
                  kScopeUniqueLocal = 4, kScopeGlobal = 5, kScopeOther = 6;

// 32 bytes, the length a ticket must have. It is fixed so that keys and records can be compared
// with the peer's for the same ticket.
const net::Bytes kTicket = unhex("9f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0");

// Ids not listed here go through call_sync, so an asynchronous function newly used in these tests
// has to be added.
bool is_async(int32_t id) {
    return id == fn::dht_lookup || id == fn::dht_publish || id == fn::portmap_map || id == fn::portmap_unmap;
}

// Gives the same Answer for both kinds of call, which lets one table of cases mix them.
Answer call(int32_t id, net::ByteView args) {
    return is_async(id) ? built_library().call_async(id, args) : built_library().call_sync(id, args);
}

// Holds a record as raw fields, both as decoded from an answer and as sent back, so a test can
// damage one field and leave the others intact.
struct Sealed {
    net::Bytes public_key;
    int64_t seq = 0;
    net::Bytes value;
    net::Bytes signature;
};

// Writes the fields in the order sealed_result reads them. The result refers to the caller's
// encoder, so that encoder must outlive the chain.
ArgEncoder& sealed_arg(ArgEncoder& args, const Sealed& sealed) {
    return args.bytes(sealed.public_key).i64(sealed.seq).bytes(sealed.value).bytes(sealed.signature);
}

// The kind is a bare integer so that tests can also send values the wire refuses, such as 3 or -1.
struct Candidate {
    int32_t kind;
    std::string address;
};

// A list is its count followed by a kind and a text per candidate; one candidate gives count 1,
// its kind, then its address.
ArgEncoder candidates_arg(std::vector<Candidate> list) {
    ArgEncoder args;
    args.i32(static_cast<int32_t>(list.size()));
    for (const auto& c : list) args.i32(c.kind).text(c.address);
    return args;
}

// Follows the parameter order of remote_seal; the list goes in between the ticket and the expiry.
ArgEncoder seal_args(const net::Bytes& ticket, const std::vector<Candidate>& list, int64_t expiry, int64_t seq) {
    ArgEncoder args;
    args.bytes(ticket).raw(candidates_arg(list)).i64(expiry).i64(seq);
    return args;
}

ArgEncoder open_args(const net::Bytes& ticket, const Sealed& sealed, int64_t now, std::optional<int64_t> last) {
    ArgEncoder args;
    args.bytes(ticket);
    sealed_arg(args, sealed).i64(now);
    // An optional is a flag, followed by the value only when the flag is true. A missing last-seen
    // sequence therefore ends the message at the flag.
    if (last) {
        args.boolean(true).i64(*last);
    } else {
        args.boolean(false);
    }
    return args;
}

Sealed sealed_result(const Answer& answer) {
    EXPECT_EQ(answer.action, 0) << answer.text();
    // An error answer holds a text, not a record, so decoding stops here. The failure is already
    // recorded and the caller gets an empty record.
    if (answer.action != 0) return {};
    ResultDecoder decoder(answer.payload);
    Sealed sealed;
    sealed.public_key = decoder.bytes();
    sealed.seq = decoder.i64();
    sealed.value = decoder.bytes();
    sealed.signature = decoder.bytes();
    // Bytes left over would mean the library writes more fields than are read here.
    EXPECT_TRUE(decoder.at_end());
    return sealed;
}

// "kind address" per candidate, or the error text.
std::vector<std::string> candidates_result(const Answer& answer) {
    // Returning the error as the sole element lets a test compare a list or an expected error with
    // the same EXPECT_EQ.
    if (answer.action != 0) return {answer.text()};
    ResultDecoder decoder(answer.payload);
    std::vector<std::string> out;
    for (int32_t n = decoder.i32(); n > 0; --n) {
        // Read in a statement of its own because the operands of + have no fixed evaluation order,
        // while the kind must be read before the text.
        const int32_t kind = decoder.i32();
        out.push_back(std::to_string(kind) + " " + decoder.text());
    }
    EXPECT_TRUE(decoder.at_end());
    return out;
}

// Returns an empty list when the call fails, so check the size before indexing the result.
std::vector<net::Bytes> lookup_keys(int64_t now) {
    const Answer answer = call(fn::remote_lookup_keys, ArgEncoder().bytes(kTicket).i64(now));
    EXPECT_EQ(answer.action, 0) << answer.text();
    if (answer.action != 0) return {};
    ResultDecoder decoder(answer.payload);
    std::vector<net::Bytes> keys;
    for (int32_t n = decoder.i32(); n > 0; --n) keys.push_back(decoder.bytes());
    EXPECT_TRUE(decoder.at_end());
    return keys;
}

// Puts the action byte in front of the payload and compares all of it as hex. A successful false
// is "0000": action 0, then the boolean 0.
std::string answer_hex(const Answer& answer) {
    return hex(ArgEncoder().u8(static_cast<uint8_t>(answer.action)).raw(answer.payload).message());
}

// Builds the whole expected answer for a refusal: action 1, then the error text.
ArgEncoder error(const std::string& text) {
    return ArgEncoder(ArgEncoder().u8(1).text(text));
}
// Builds the whole expected answer for a success: action 0, then the scope as a 32-bit index.
ArgEncoder scope(int32_t index) {
    return ArgEncoder(ArgEncoder().u8(0).i32(index));
}

Sealed peer_sealed(const json& answer) {
    EXPECT_FALSE(answer.contains("error")) << answer.dump();
    // The sequence is decimal text in the peer's JSON, so values beyond the 2^53 a JavaScript
    // number holds exactly would survive. Absent fields fall back to empty or 0 and then show up
    // as mismatches.
    return Sealed{unhex(answer.value("public_key", "")), std::stoll(answer.value("seq", "0")),
                  unhex(answer.value("value", "")), unhex(answer.value("signature", ""))};
}

json peer_entry(int kind, int family, const char* ip, int port) {
    return {{"kind", kind}, {"family", family}, {"ip", ip}, {"port", port}};
}

// A signed record of the wrong shape for the DHT, from a record we sealed.
Sealed reshaped(Sealed sealed, size_t value_size, size_t signature_size) {
    // resize cuts the end off or pads with 0x42, so a signature size of 63 drops the last byte and
    // a value size of 1001 appends filler.
    sealed.value.resize(value_size, 0x42);
    sealed.signature.resize(signature_size, 0x42);
    return sealed;
}

// Compares each answer byte for byte with the expected one. Cases about check order send several
// faults at once and expect the error of the check that runs first.
TEST(RemoteFunctions, EdgeCasesAndCheckOrder) {
    // Shared by the open and DHT cases below: sequence 100, expiry 10800. Opening it at time 200
    // is within its life, so a refusal there comes from what the case changes.
    const Sealed good = sealed_result(call(fn::remote_seal, seal_args(kTicket, {{1, "8.8.8.8:18251"}}, 10800, 100)));
    struct Case {
        const char* name;
        int32_t id;
        ArgEncoder args;
        ArgEncoder answer;
    };
    std::vector<Case> cases;
    const auto add = [&](const char* name, int32_t id, const ArgEncoder& args, const ArgEncoder& answer) {
        cases.push_back({name, id, args, answer});
    };
    // Each of the nine is publishable by itself, which leaves the count as the reason for refusal.
    const std::vector<Candidate> nine(9, Candidate{0, "[2400:cb00::1]:443"});

    add("scope of a global IPv4", fn::address_scope, ArgEncoder().text("8.8.8.8"), scope(kScopeGlobal));
    add("scope of a bracketed documentation address with spaces", fn::address_scope,
        ArgEncoder().text(" [2001:db8::1] "), scope(kScopeOther));
    add("scope of an IPv4-mapped private address", fn::address_scope, ArgEncoder().text("::ffff:10.0.0.1"),
        scope(kScopePrivate));
    add("scope of loopback", fn::address_scope, ArgEncoder().text("::1"), scope(kScopeLoopback));
    add("scope of link-local", fn::address_scope, ArgEncoder().text("169.254.1.1"), scope(kScopeLinkLocal));
    add("scope of carrier NAT", fn::address_scope, ArgEncoder().text("100.64.0.1"), scope(kScopeCarrierNat));
    add("scope of unique local", fn::address_scope, ArgEncoder().text("fd00::1"), scope(kScopeUniqueLocal));
    add("scope of an address with a port", fn::address_scope, ArgEncoder().text("8.8.8.8:80"), error("remote:address"));
    add("scope of a host name", fn::address_scope, ArgEncoder().text("example"), error("remote:address"));

    add("lookup keys of a 31-byte ticket", fn::remote_lookup_keys, ArgEncoder().bytes(net::Bytes(31, 1)).i64(0),
        error("remote:ticket"));
    add("ticket from a 31-byte master", fn::remote_ticket,
        ArgEncoder().bytes(net::Bytes(31, 1)).bytes(net::Bytes(32, 2)).bytes(net::Bytes(32, 3)),
        error("remote:ticket"));
    add("ticket for a 33-byte host key", fn::remote_ticket,
        ArgEncoder().bytes(net::Bytes(32, 1)).bytes(net::Bytes(33, 2)).bytes(net::Bytes(32, 3)),
        error("remote:ticket"));
    add("ticket for an empty device key", fn::remote_ticket,
        ArgEncoder().bytes(net::Bytes(32, 1)).bytes(net::Bytes(32, 2)).bytes({}), error("remote:ticket"));

    add("seal a private candidate", fn::remote_seal, seal_args(kTicket, {{1, "10.0.0.1:18251"}}, 10800, 100),
        error("remote:unpublishable"));
    add("seal port 0", fn::remote_seal, seal_args(kTicket, {{1, "8.8.8.8:0"}}, 10800, 100),
        error("remote:unpublishable"));
    // Text that is no address gives remote:address, whereas the two cases above parse but may not
    // be published.
    add("seal a name", fn::remote_seal, seal_args(kTicket, {{2, "x"}}, 10800, 100), error("remote:address"));
    add("seal with a negative expiry", fn::remote_seal, seal_args(kTicket, {{1, "8.8.8.8:1"}}, -1, 100),
        error("remote:format"));
    add("seal nine candidates", fn::remote_seal, seal_args(kTicket, nine, 10800, 100), error("remote:format"));
    // Ticket, address and expiry are all wrong here, and the ticket error wins. With a good
    // ticket, the next case shows the address error coming before the expiry's.
    add("seal under a 16-byte ticket, bad candidate too", fn::remote_seal,
        seal_args(net::Bytes(16, 1), {{1, "x"}}, -1, 100), error("remote:ticket"));
    add("address checked before the expiry", fn::remote_seal, seal_args(kTicket, {{1, "x"}}, -1, 100),
        error("remote:address"));

    // Last seen 100 equals the record's sequence and is accepted, so the same record can be opened
    // again; 101 makes it stale.
    add("open with last seen equal", fn::remote_open, open_args(kTicket, good, 200, 100),
        ArgEncoder().u8(0).raw(candidates_arg({{1, "8.8.8.8:18251"}})));
    add("open with last seen newer", fn::remote_open, open_args(kTicket, good, 200, 101), error("remote:stale"));
    // The expiry is exclusive: at 10800 the record has already expired.
    add("open at the expiry time", fn::remote_open, open_args(kTicket, good, 10800, std::nullopt),
        error("remote:expired"));
    // A ticket of the right length but other content is not reported as a ticket error; it fails
    // as a signature mismatch.
    add("open under another ticket", fn::remote_open, open_args(net::Bytes(32, 7), good, 200, std::nullopt),
        error("remote:signature"));
    // Last seen 101 would make the record stale as well, so this shows the ticket length being
    // checked first.
    add("open under a 31-byte ticket", fn::remote_open, open_args(net::Bytes(31, 7), good, 200, 101),
        error("remote:ticket"));
    // Staleness would apply here too; the signature error has to come before it.
    add("open a 63-byte signature, stale too", fn::remote_open, open_args(kTicket, reshaped(good, 248, 63), 200, 101),
        error("remote:signature"));
    add("open a forged value", fn::remote_open,
        open_args(
            kTicket,
            [&] {
                // Changes one bit in a copy, so every length stays right and good remains usable
                // by the later cases.
                Sealed s = good;
                s.value[20] ^= 1;
                return s;
            }(),
            200, std::nullopt),
        error("remote:signature"));

    // The refused DHT requests must fail on their arguments alone, without starting a node; the
    // last check of this test relies on that.
    add("DHT lookup with a 31-byte key", fn::dht_lookup, ArgEncoder().bytes(net::Bytes(31, 1)), error("dht:record"));
    add(
        "DHT publish of an empty value", fn::dht_publish,
        [&] {
            // sealed_arg needs a named encoder to write into, and the explicit copy lets the
            // result outlive the lambda.
            ArgEncoder args;
            return ArgEncoder(sealed_arg(args, reshaped(good, 0, 64)));
        }(),
        error("dht:record"));
    add(
        "DHT publish of a 1001-byte value", fn::dht_publish,
        [&] {
            ArgEncoder args;
            return ArgEncoder(sealed_arg(args, reshaped(good, 1001, 64)));
        }(),
        error("dht:record"));
    add(
        "DHT publish of a 63-byte signature", fn::dht_publish,
        [&] {
            ArgEncoder args;
            return ArgEncoder(sealed_arg(args, reshaped(good, 248, 63)));
        }(),
        error("dht:record"));
    add(
        "DHT publish of a record with a negative sequence", fn::dht_publish,
        [&] {
            Sealed s = good;
            s.seq = -1;
            ArgEncoder args;
            return ArgEncoder(sealed_arg(args, s));
        }(),
        error("dht:record"));
    // Stopping with nothing running is a success with an empty payload, not an error.
    add("DHT stop with no node", fn::dht_stop, ArgEncoder(), ArgEncoder().u8(0));
    add("DHT not running", fn::dht_running, ArgEncoder(), ArgEncoder().u8(0).boolean(false));

    add("map port 0", fn::portmap_map, ArgEncoder().u16(0).u32(7200), error("portmap:port"));
    // Relies on no earlier call in this process having mapped port 4000. Unlike map, unmap accepts
    // port 0 and succeeds.
    add("unmap a port never mapped", fn::portmap_unmap, ArgEncoder().u16(4000), ArgEncoder().u8(0));
    add("unmap port 0", fn::portmap_unmap, ArgEncoder().u16(0), ArgEncoder().u8(0));

    for (const auto& c : cases) {
        // A mismatch prints nothing but hex, so the trace has to name the case.
        SCOPED_TRACE(std::string(c.name) + " (function " + std::to_string(c.id) + ")");
        EXPECT_EQ(answer_hex(call(c.id, c.args)), hex(c.answer.message()));
    }
    // None of the refused DHT calls started a node.
    EXPECT_EQ(answer_hex(call(fn::dht_running, {})), "0000");
}

// A request that cannot be decoded answers with action 3, apart from the action 1 and error text
// of a well-formed request that is refused.
TEST(RemoteFunctions, MalformedRequestsPanic) {
    struct Case {
        const char* name;
        int32_t id;
        ArgEncoder args;
    };
    // The truncated key announces 32 bytes and supplies one; the truncated lease supplies two of
    // its four bytes. Ports, tickets and addresses are otherwise valid, so the malformed part is
    // what decides.
    const Case cases[] = {
        {"an extra byte for a function without arguments", fn::remote_new_master, ArgEncoder().u8(0)},
        {"an extra byte after DHT stop", fn::dht_stop, ArgEncoder().u8(0)},
        {"candidate kind 3", fn::remote_seal, seal_args(kTicket, {{3, "8.8.8.8:1"}}, 1, 1)},
        {"candidate kind -1", fn::remote_seal, seal_args(kTicket, {{-1, "8.8.8.8:1"}}, 1, 1)},
        {"a truncated lookup key", fn::dht_lookup, ArgEncoder().i32(32).u8(1)},
        {"a truncated lease", fn::portmap_map, ArgEncoder().u16(4000).u16(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Answer answer = call(c.id, c.args);
        EXPECT_EQ(answer.action, 3) << answer.text();
    }
}

TEST(RemoteFunctions, MastersAndTicketsAreThirtyTwoBytes) {
    const auto bytes_of = [](const Answer& answer) {
        EXPECT_EQ(answer.action, 0) << answer.text();
        ResultDecoder decoder(answer.payload);
        net::Bytes bytes = answer.action == 0 ? decoder.bytes() : net::Bytes();
        EXPECT_TRUE(decoder.at_end());
        return bytes;
    };
    const net::Bytes master = bytes_of(call(fn::remote_new_master, {}));
    EXPECT_EQ(master.size(), 32u);
    // Two masters in a row must differ, which a constant or a repeated seed would fail.
    EXPECT_NE(bytes_of(call(fn::remote_new_master, {})), master);

    const net::Bytes host(32, 0xA0), device(32, 0xB0), other(32, 0xB1);
    // Master and host stay fixed, so a difference between tickets can come only from the device
    // key.
    const auto ticket = [&](const net::Bytes& device_key) {
        return bytes_of(call(fn::remote_ticket, ArgEncoder().bytes(master).bytes(host).bytes(device_key)));
    };
    EXPECT_EQ(ticket(device).size(), 32u);
    EXPECT_EQ(ticket(device), ticket(device)) << "the same inputs give the same ticket";
    EXPECT_NE(ticket(device), ticket(other));
}

// Days are 86400 seconds long and counted by floor, not by rounding towards zero: 86399 is in day
// 0, -1 in day -1 and -86401 in day -2. The peer supplies the expected key for each day.
TEST(RemoteFunctions, LookupKeysAreTodaysAndYesterdaysDayKeys) {
    struct Case {
        const char* name;
        int64_t now;
        int64_t day_seq, previous_day_seq;  // a time inside each expected day
    };
    const Case cases[] = {
        {"last second of day 0", 86399, 0, -1},
        {"first second of day 1", 86400, 86400, 0},
        {"before the epoch", -1, -1, -86401},
        {"three hours into a day", 1'700'010'800, 1'700'006'400, 1'699'920'000},
    };
    json requests = json::array();
    for (const auto& c : cases) {
        // Two requests per case, the current day first, so the answers for case i sit at 2 * i and
        // 2 * i + 1.
        for (const int64_t seq : {c.day_seq, c.previous_day_seq}) {
            // The peer derives the day key of a record's sequence; its value does not matter here.
            requests.push_back({{"op", "seal"},
                                {"ticket", hex(kTicket)},
                                {"seq", std::to_string(seq)},
                                {"expiry", 0},
                                {"entries", json::array()}});
        }
    }
    const json answers = ask_peer("record_peer.mjs", requests);
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto keys = lookup_keys(cases[i].now);
        // ASSERT rather than EXPECT, because the lines below index both keys.
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(hex(keys[0]), answers[2 * i].value("public_key", "?"));
        EXPECT_EQ(hex(keys[1]), answers[2 * i + 1].value("public_key", "?"));
    }
}

// Seals once, then has the record checked twice: by the peer's separate code, which would expose a
// mistake that sealing and opening here share, and by remote_open.
TEST(RemoteFunctions, SealedRecordsOpenHereAndAtThePeer) {
    // The sequence doubles as the current time, and the expiry lies three hours after it.
    const int64_t seq = 1'700'000'000, expiry = seq + 10800;
    const Sealed sealed = sealed_result(
        call(fn::remote_seal,
             seal_args(kTicket, {{0, " [2400:cb00::1]:443 "}, {1, "8.8.8.8:18251"}, {2, "1.1.1.1:1"}}, expiry, seq)));
    EXPECT_EQ(sealed.seq, seq);
    EXPECT_EQ(sealed.value.size(), 248u);
    EXPECT_EQ(sealed.signature.size(), 64u);
    // Index 0 is the key for the day of the time given, here the sequence itself, so a lookup made
    // that day finds the record.
    EXPECT_EQ(sealed.public_key, lookup_keys(seq)[0]) << "found under the key of the sequence's day";

    const json checked = ask_peer("record_peer.mjs", json::array({{{"op", "check"},
                                                                   {"ticket", hex(kTicket)},
                                                                   {"public_key", hex(sealed.public_key)},
                                                                   {"seq", std::to_string(sealed.seq)},
                                                                   {"value", hex(sealed.value)},
                                                                   {"signature", hex(sealed.signature)}}}))[0];
    EXPECT_EQ(checked.value("verified", false), true) << checked.dump();
    EXPECT_EQ(checked.value("day_key", ""), hex(sealed.public_key));
    EXPECT_EQ(checked.value("expiry", ""), std::to_string(expiry));
    // Wire kinds 0, 1 and 2 appear at the peer as 1, 2 and 3, in the order they were sealed.
    EXPECT_EQ(checked["entries"], json::array({peer_entry(1, 6, "2400cb00000000000000000000000001", 443),
                                               peer_entry(2, 4, "08080808", 18251), peer_entry(3, 4, "01010101", 1)}));

    // The first address went in with spaces around it and comes back without them; order and kinds
    // are unchanged.
    EXPECT_EQ(candidates_result(call(fn::remote_open, open_args(kTicket, sealed, seq, std::nullopt))),
              (std::vector<std::string>{"0 [2400:cb00::1]:443", "1 8.8.8.8:18251", "2 1.1.1.1:1"}));
}

// Our own seal refuses private addresses and port 0, so such a record has to come from the peer to
// test the filter on opening.
TEST(RemoteFunctions, OpeningKeepsOnlyGlobalCandidatesWithAPort) {
    // Sealed by the peer, which writes whatever it is given.
    const json request = {
        {"op", "seal"},
        {"ticket", hex(kTicket)},
        {"seq", "1000"},
        {"expiry", 5000},
        {"entries",
         json::array({peer_entry(2, 4, "0a000001", 18251), peer_entry(1, 4, "08080808", 18251),
                      peer_entry(1, 6, "fe800000000000000000000000000001", 18251), peer_entry(3, 4, "01010101", 0),
                      peer_entry(1, 6, "2400cb00000000000000000000000001", 7)})}};
    const Sealed sealed = peer_sealed(ask_peer("record_peer.mjs", json::array({request}))[0]);
    EXPECT_EQ(candidates_result(call(fn::remote_open, open_args(kTicket, sealed, 1000, 1000))),
              (std::vector<std::string>{"0 8.8.8.8:18251", "0 [2400:cb00::1]:7"}));
    // The record's sequence is 1000, so this also shows that a clock behind the sequence does not
    // prevent opening.
    EXPECT_EQ(candidates_result(call(fn::remote_open, open_args(kTicket, sealed, -5, std::nullopt))).size(), 2u)
        << "a negative time counts as 0";
    // Time 5000 equals the expiry, which already counts as expired for a record sealed by the peer
    // too.
    EXPECT_EQ(candidates_result(call(fn::remote_open, open_args(kTicket, sealed, 5000, std::nullopt))),
              std::vector<std::string>{"remote:expired"});
}

}  // namespace
}  // namespace vorblen::test
