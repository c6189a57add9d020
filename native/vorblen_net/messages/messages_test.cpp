/*
 * Pins the JSON text of device and host messages in both directions: the writers must produce
 * exact bytes, and the readers must return an equal message or nothing. Two tables of messages
 * with their texts feed three kinds of test, namely write and read back, a trip through node, and
 * truncation, so a row added there is covered by all three. The reader rules have payload tables
 * of their own, because many of those payloads are texts that no writer produces. Further tests
 * tie the refuse reasons to their names and fix the nesting limit. The tests share just constant
 * texts and helper functions, so their order does not matter.
 */
#include "vorblen_net/messages/messages.h"

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/hex.h"
#include "tests/support/peers.h"

namespace vorblen::net {
namespace {

using DM = DeviceMessage;
using HM = HostMessage;

// Copies into a string that owns its characters, so a writer's temporary result can be passed in
// and the text kept, as the node test does.
std::string text_of(const Bytes& bytes) {
    return std::string(as_text(bytes));
}

// The text travels with its length rather than up to a NUL, so a payload with a NUL in it or a
// prefix cut at any byte reaches the reader as it stands.
std::optional<DeviceMessage> read_device(std::string_view text) {
    return device_message_read(as_bytes(text));
}
std::optional<HostMessage> read_host(std::string_view text) {
    return host_message_read(as_bytes(text));
}

// Every byte below 0x20, the two characters that must be escaped, and the ones that must not.
const std::string kAwkwardText = std::string("\0\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16) +
                                 "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f" +
                                 "say \"hi\" \\ a/b \x7f \xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80";
const std::string kAwkwardJson =
    R"(\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
    R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f)"
    R"(say \"hi\" \\ a/b )"
    "\x7f \xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80";

// One message and the only text the writer may give for it.
struct DeviceWriteCase {
    const char* name;
    DeviceMessage message;
    // Compared byte for byte, so the order of members and the lack of white space are part of what
    // is expected. The truncation test also cuts its prefixes from this text.
    std::string text;
};

// The rows show which members may be left out. The chat flags are written even when false, while a
// kem without a ticket has no "ticket" member. An empty ticket is still a ticket: it is written as
// "" and must read back as an empty text, not as an absent one. The body of a call is itself JSON
// but travels as a string, so {"a":1} is written as {\"a\":1}.
std::vector<DeviceWriteCase> device_write_cases() {
    return {
        {"pair", {DM::Pair{"02ab", "Kitchen PC"}}, R"({"t":"pair","spake":"02ab","name":"Kitchen PC"})"},
        {"pair_confirm", {DM::PairConfirm{"00ff"}}, R"({"t":"pair_confirm","mac":"00ff"})"},
        {"chat asking for nothing",
         {DM::Chat{"hi", false, false}},
         R"({"t":"chat","body":"hi","stream":false,"queue":false})"},
        {"chat asking for both",
         {DM::Chat{"hi", true, true}},
         R"({"t":"chat","body":"hi","stream":true,"queue":true})"},
        {"chat of awkward text",
         {DM::Chat{kAwkwardText, true, false}},
         R"({"t":"chat","body":")" + kAwkwardJson + R"(","stream":true,"queue":false})"},
        {"ping", {DM::Ping{}}, R"({"t":"ping"})"},
        {"kem without ticket", {DM::Kem{"abcd", std::nullopt}}, R"({"t":"kem","ek":"abcd"})"},
        {"kem with ticket", {DM::Kem{"abcd", "ef01"}}, R"({"t":"kem","ek":"abcd","ticket":"ef01"})"},
        {"kem with an empty ticket", {DM::Kem{"abcd", ""}}, R"({"t":"kem","ek":"abcd","ticket":""})"},
        {"call", {DM::Call{"models.list", R"({"a":1})"}}, R"({"t":"call","method":"models.list","body":"{\"a\":1}"})"},
    };
}

// The same shape for the other direction, kept apart because the two message types have their own
// writers and readers.
struct HostWriteCase {
    const char* name;
    HostMessage message;
    std::string text;
};

// Unlike the chat flags of the device, a false ticket in kem_reply is left out, and true is the
// one value that gets written. Zero and empty values are written all the same, as in the chat of
// status 0. The rows with 65535 and 4294967295 sit at the top of the 16-bit and 32-bit ranges,
// where a narrower or signed conversion in the writer would show. A single refused row is enough
// here, since another test takes the remaining reasons through the writer.
std::vector<HostWriteCase> host_write_cases() {
    return {
        {"pair_reply", {HM::PairReply{"03cd", "7f00"}}, R"({"t":"pair_reply","spake":"03cd","mac":"7f00"})"},
        {"pair_done", {HM::PairDone{}}, R"({"t":"pair_done"})"},
        {"chat", {HM::Chat{200, "done"}}, R"({"t":"chat","status":200,"body":"done"})"},
        {"chat of status 0", {HM::Chat{0, ""}}, R"({"t":"chat","status":0,"body":""})"},
        {"pong", {HM::Pong{}}, R"({"t":"pong"})"},
        {"kem_reply without ticket", {HM::KemReply{"aa", false}}, R"({"t":"kem_reply","ct":"aa"})"},
        {"kem_reply with ticket", {HM::KemReply{"aa", true}}, R"({"t":"kem_reply","ct":"aa","ticket":true})"},
        {"partial", {HM::Partial{"Hel", ""}}, R"({"t":"partial","content":"Hel","reasoning":""})"},
        {"partial of awkward text",
         {HM::Partial{"", kAwkwardText}},
         R"({"t":"partial","content":"","reasoning":")" + kAwkwardJson + R"("})"},
        {"queued", {HM::Queued{3}}, R"({"t":"queued","position":3})"},
        {"queued at the top of the range", {HM::Queued{4294967295u}}, R"({"t":"queued","position":4294967295})"},
        {"call_reply", {HM::CallReply{65535, "x"}}, R"({"t":"call_reply","status":65535,"body":"x"})"},
        {"refused", {HM::Refused{RefuseReason::BadRequest}}, R"({"t":"refused","reason":"bad_request"})"},
    };
}

// The reader is given the bytes just written, not the expected text, so this is a true round trip.
// EXPECT lets it run even when the text differs, which tells a fault in the writer from one in the
// reader.
TEST(Messages, DeviceMessagesAreWrittenExactlyAndReadBack) {
    for (const auto& c : device_write_cases()) {
        // The rows share the lines below, so a failure can be told apart only by the name traced
        // here.
        SCOPED_TRACE(c.name);
        const Bytes written = device_message_write(c.message);
        EXPECT_EQ(text_of(written), c.text);
        // An empty optional never equals a message, so a failed read fails this comparison too and
        // needs no check of its own.
        EXPECT_EQ(device_message_read(written), c.message);
    }
    // {"t":"ping"} is 1 + 3 + 1 + 6 + 1 = 12 bytes: nothing is appended, neither a NUL nor a line
    // feed.
    EXPECT_EQ(device_message_write({DM::Ping{}}).size(), 12u);
}

// Both directions have a "chat", but with different members: body and two flags from the device,
// status and body from the host. Passing the device test therefore says nothing about this one.
TEST(Messages, HostMessagesAreWrittenExactlyAndReadBack) {
    for (const auto& c : host_write_cases()) {
        SCOPED_TRACE(c.name);
        const Bytes written = host_message_write(c.message);
        EXPECT_EQ(text_of(written), c.text);
        EXPECT_EQ(host_message_read(written), c.message);
    }
}

// node's JSON.stringify escapes exactly the characters the link escapes, in the same way, so
// reading our text there and writing it again must give it back unchanged.
TEST(Messages, WrittenTextsSurviveAnIndependentJsonImplementation) {
    // Device texts come first, then host texts. The answers are matched to this list by position
    // alone.
    std::vector<std::string> texts;
    for (const auto& c : device_write_cases()) texts.push_back(text_of(device_message_write(c.message)));
    for (const auto& c : host_write_cases()) texts.push_back(text_of(host_message_write(c.message)));
    std::string input;
    // Hex, one text to a line, keeps the framing independent of the content: even a line feed that
    // a writer failed to escape could not split a text in two.
    for (const auto& text : texts) input += test::hex(as_bytes(text)) + "\n";

    // One run of the peer serves the whole list, so its output must hold one line for each text,
    // in the same order.
    const auto result = test::run_peer("json_text_peer.mjs", {}, input);
    std::istringstream answers(result.out);
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        std::string answer;
        // These two are ASSERTs because nothing useful can follow: a missing line leaves nothing
        // to compare, and "error" is not hex that could be decoded.
        ASSERT_TRUE(std::getline(answers, answer));
        ASSERT_NE(answer, "error");
        EXPECT_EQ(as_text(test::unhex(answer)), text);
    }
}

// Tries every proper prefix of every written text, from the empty one up to the text without its
// closing brace. A reader that stopped as soon as it had the members it needs would accept the
// longest of them. For ping these are the lengths 0 to 11, the last being {"t":"ping" without the
// brace. In the awkward texts the cuts also fall inside escapes and multi-byte characters.
TEST(Messages, TruncatedMessagesDoNotRead) {
    for (const auto& c : device_write_cases()) {
        SCOPED_TRACE(c.name);
        for (size_t n = 0; n < c.text.size(); ++n)
            EXPECT_FALSE(read_device(std::string_view(c.text).substr(0, n))) << n;
    }
    // A cut inside a number leaves a shorter number that is valid in itself, as 65535 becomes
    // 6553. Such a prefix must fail because the object does not end, not because the value looks
    // wrong.
    for (const auto& c : host_write_cases()) {
        SCOPED_TRACE(c.name);
        for (size_t n = 0; n < c.text.size(); ++n) EXPECT_FALSE(read_host(std::string_view(c.text).substr(0, n))) << n;
    }
}

// Covers what the write tables cannot: texts that are valid but not in the writer's form, and
// texts that must be refused.
TEST(Messages, DeviceReaderRules) {
    struct Case {
        const char* name;
        // A std::string, not a const char*, so that a payload can hold a NUL. Those rows give the
        // length themselves: 13 is the 12 bytes of the ping text plus the NUL, and without the
        // count the string would end before it and read as a good ping.
        std::string payload;
        std::optional<DeviceMessage> want;  // nothing: a read error
    };
    // Which members matter depends on the tag, wherever it stands in the object. A member of the
    // tagged message may occur once, even if the repeated value is equal or null. Names that this
    // message does not have are skipped and may repeat, including names known from other messages,
    // so "body" twice in a ping is fine. Null means absent for the ticket of a kem but is an error
    // for a body or a flag. Skipped values must still be valid JSON and valid UTF-8: one bad
    // escape in "x" refuses the whole message.
    const Case cases[] = {
        // Order, ignored members, defaults.
        {"tag last", R"({"spake":"aa","name":"n","t":"pair"})", DM{DM::Pair{"aa", "n"}}},
        {"tag between members", R"({"body":"b","t":"call","method":"m"})", DM{DM::Call{"m", "b"}}},
        {"chat without bools", R"({"t":"chat","body":"hi"})", DM{DM::Chat{"hi", false, false}}},
        {"chat with queue only", R"({"t":"chat","queue":true,"body":"hi"})", DM{DM::Chat{"hi", false, true}}},
        {"kem ticket absent", R"({"t":"kem","ek":"ab"})", DM{DM::Kem{"ab", std::nullopt}}},
        {"kem ticket null", R"({"t":"kem","ek":"ab","ticket":null})", DM{DM::Kem{"ab", std::nullopt}}},
        {"kem ticket", R"({"ticket":"cd","t":"kem","ek":"ab"})", DM{DM::Kem{"ab", "cd"}}},
        {"bytes are not decoded", R"({"t":"pair_confirm","mac":"not hex"})", DM{DM::PairConfirm{"not hex"}}},
        {"texts are not checked", R"({"t":"call","method":" Bad Name ","body":""})", DM{DM::Call{" Bad Name ", ""}}},
        {"unknown member of nested values", R"({"t":"ping","x":[1,{"y":[null,true,{}]}],"z":{}})", DM{DM::Ping{}}},
        {"unknown member twice", R"({"t":"ping","x":1,"x":[2]})", DM{DM::Ping{}}},
        {"other variant's member twice", R"({"t":"ping","body":1,"body":"b"})", DM{DM::Ping{}}},
        {"nested t and nested known names", R"({"x":{"t":"pair","t":1,"body":2},"t":"chat","body":"b"})",
         DM{DM::Chat{"b", false, false}}},
        {"escaped names and tag", R"({"\u0074":"c\u0068at","\u0062ody":"\u00e9\ud83d\ude00"})",
         DM{DM::Chat{"\xc3\xa9\xf0\x9f\x98\x80", false, false}}},
        {"whitespace around and inside", " \t\r\n{ \"t\" :\n\"ping\" } \t\r\n", DM{DM::Ping{}}},
        // Not a message object.
        {"empty payload", "", std::nullopt},
        {"whitespace only", " \n", std::nullopt},
        {"null", "null", std::nullopt},
        {"string", R"("ping")", std::nullopt},
        {"array", R"(["ping"])", std::nullopt},
        {"array of the object", R"([{"t":"ping"}])", std::nullopt},
        {"empty object", "{}", std::nullopt},
        // The tag.
        {"capitalised tag", R"({"t":"Ping"})", std::nullopt},
        {"upper-case tag", R"({"t":"PING"})", std::nullopt},
        {"tag with a space", R"({"t":"ping "})", std::nullopt},
        {"tag with a NUL", R"({"t":"ping\u0000"})", std::nullopt},
        {"empty tag", R"({"t":""})", std::nullopt},
        {"host tag", R"({"t":"pong"})", std::nullopt},
        {"host tag with its members", R"({"t":"pair_reply","spake":"a","mac":"b"})", std::nullopt},
        {"capitalised key T", R"({"T":"ping"})", std::nullopt},
        {"no tag", R"({"body":"x"})", std::nullopt},
        {"tag twice", R"({"t":"ping","t":"ping"})", std::nullopt},
        {"tag twice, apart", R"({"t":"chat","body":"b","t":"ping"})", std::nullopt},
        {"number tag", R"({"t":3})", std::nullopt},
        {"null tag", R"({"t":null})", std::nullopt},
        {"array tag", R"({"t":["ping"]})", std::nullopt},
        {"object tag", R"({"t":{"t":"ping"}})", std::nullopt},
        // Members.
        {"pair without name", R"({"t":"pair","spake":"a"})", std::nullopt},
        {"pair_confirm without mac", R"({"t":"pair_confirm"})", std::nullopt},
        {"chat without body", R"({"t":"chat","stream":true})", std::nullopt},
        {"kem without ek", R"({"t":"kem","ticket":"ab"})", std::nullopt},
        {"call without method", R"({"t":"call","body":"b"})", std::nullopt},
        {"call without body", R"({"t":"call","method":"m"})", std::nullopt},
        {"number body", R"({"t":"chat","body":1})", std::nullopt},
        {"null body", R"({"t":"chat","body":null})", std::nullopt},
        {"array name", R"({"t":"pair","spake":"a","name":["n"]})", std::nullopt},
        {"object mac", R"({"t":"pair_confirm","mac":{}})", std::nullopt},
        {"stream as text", R"({"t":"chat","body":"b","stream":"true"})", std::nullopt},
        {"stream as number", R"({"t":"chat","body":"b","stream":1})", std::nullopt},
        {"stream null", R"({"t":"chat","body":"b","stream":null})", std::nullopt},
        {"ticket as number", R"({"t":"kem","ek":"a","ticket":5})", std::nullopt},
        {"ticket as bool", R"({"t":"kem","ek":"a","ticket":true})", std::nullopt},
        {"name twice", R"({"t":"pair","spake":"a","name":"x","name":"x"})", std::nullopt},
        {"stream twice", R"({"t":"chat","body":"b","stream":true,"stream":true})", std::nullopt},
        {"null ticket twice", R"({"t":"kem","ek":"a","ticket":null,"ticket":null})", std::nullopt},
        {"body twice, once nested in value", R"({"t":"chat","body":"b","body":{"body":"b"}})", std::nullopt},
        // After the object.
        {"trailing letter", R"({"t":"ping"}x)", std::nullopt},
        {"trailing object", R"({"t":"ping"}{})", std::nullopt},
        {"trailing comma", R"({"t":"ping"},)", std::nullopt},
        {"trailing form feed", "{\"t\":\"ping\"}\f", std::nullopt},
        {"trailing vertical tab", "{\"t\":\"ping\"}\v", std::nullopt},
        {"trailing no-break space", "{\"t\":\"ping\"}\xc2\xa0", std::nullopt},
        {"trailing NUL", std::string("{\"t\":\"ping\"}\0", 13), std::nullopt},
        {"trailing NUL and more", std::string("{\"t\":\"ping\"}\0{}", 15), std::nullopt},
        {"leading byte order mark", "\xef\xbb\xbf{\"t\":\"ping\"}", std::nullopt},
        // General JSON rules, inside an ignored member.
        {"truncated", R"({"t":"ping")", std::nullopt},
        {"comma before the brace", R"({"t":"ping",})", std::nullopt},
        {"comment", R"({"t":"ping"/**/})", std::nullopt},
        {"single quotes", R"({'t':'ping'})", std::nullopt},
        {"NaN", R"({"t":"ping","x":NaN})", std::nullopt},
        {"bad escape", R"({"t":"ping","x":"\x"})", std::nullopt},
        {"lone high surrogate", R"({"t":"ping","x":"\ud800"})", std::nullopt},
        {"lone low surrogate", R"({"t":"ping","x":"\udc00"})", std::nullopt},
        {"invalid UTF-8 byte", "{\"t\":\"ping\",\"x\":\"\xff\"}", std::nullopt},
        {"cut UTF-8 sequence", "{\"t\":\"ping\",\"x\":\"\xc3\"}", std::nullopt},
        {"overlong UTF-8", "{\"t\":\"ping\",\"x\":\"\xc0\xaf\"}", std::nullopt},
        {"UTF-8 of a surrogate", "{\"t\":\"ping\",\"x\":\"\xed\xa0\x80\"}", std::nullopt},
        {"raw line feed in a string", "{\"t\":\"ping\",\"x\":\"a\nb\"}", std::nullopt},
        {"raw tab in a string", "{\"t\":\"ping\",\"x\":\"a\tb\"}", std::nullopt},
        {"raw NUL in a string", std::string("{\"t\":\"ping\",\"x\":\"\0\"}", 20), std::nullopt},
        {"invalid UTF-8 in a key", "{\"t\":\"ping\",\"\xff\":1}", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Compares whole optionals, so one line checks both outcomes: an empty want demands that
        // nothing is read, and a message must match in all its members, defaults included.
        EXPECT_EQ(read_device(c.payload), c.want);
    }
}

// Concentrates on what device messages do not have: numbers with a range, a ticket that is a flag,
// and the reason of a refusal.
TEST(Messages, HostReaderRules) {
    struct Case {
        const char* name;
        std::string payload;
        std::optional<HostMessage> want;  // nothing: a read error
    };
    // Numbers must be plain digits within range. 200.0 and 2e2 equal 200 but are refused for their
    // form. The first value past each range must fail rather than wrap: 65536 would become 0 in 16
    // bits, 4294967296 in 32 and 18446744073709551616 in 64. A null ticket is an error here,
    // although the ticket of a device kem may be null. The device-shaped chat fails because it
    // lacks a status; the unknown "stream" alone would be skipped.
    const Case cases[] = {
        {"status 65535", R"({"t":"call_reply","status":65535,"body":""})", HM{HM::CallReply{65535, ""}}},
        {"status 0", R"({"t":"chat","body":"b","status":0})", HM{HM::Chat{0, "b"}}},
        {"status 65536", R"({"t":"call_reply","status":65536,"body":""})", std::nullopt},
        {"status -1", R"({"t":"call_reply","status":-1,"body":""})", std::nullopt},
        {"status 200.0", R"({"t":"call_reply","status":200.0,"body":""})", std::nullopt},
        {"status 2e2", R"({"t":"chat","status":2e2,"body":""})", std::nullopt},
        {"status 2E+2", R"({"t":"chat","status":2E+2,"body":""})", std::nullopt},
        {"status 1.5", R"({"t":"chat","status":1.5,"body":""})", std::nullopt},
        {"status with leading zero", R"({"t":"chat","status":0200,"body":""})", std::nullopt},
        {"status with plus", R"({"t":"chat","status":+200,"body":""})", std::nullopt},
        {"status as text", R"({"t":"chat","status":"200","body":""})", std::nullopt},
        {"status true", R"({"t":"chat","status":true,"body":""})", std::nullopt},
        {"status null", R"({"t":"chat","status":null,"body":""})", std::nullopt},
        {"status past 64 bits", R"({"t":"chat","status":18446744073709551616,"body":""})", std::nullopt},
        {"status twice", R"({"t":"chat","status":1,"status":1,"body":""})", std::nullopt},
        {"chat without status", R"({"t":"chat","body":"b"})", std::nullopt},
        {"position 4294967295", R"({"t":"queued","position":4294967295})", HM{HM::Queued{4294967295u}}},
        {"position 0", R"({"t":"queued","position":0})", HM{HM::Queued{0}}},
        {"position 4294967296", R"({"t":"queued","position":4294967296})", std::nullopt},
        {"position -1", R"({"t":"queued","position":-1})", std::nullopt},
        {"position 1e3", R"({"t":"queued","position":1e3})", std::nullopt},
        {"queued without position", R"({"t":"queued"})", std::nullopt},
        {"kem_reply ticket absent", R"({"t":"kem_reply","ct":"c"})", HM{HM::KemReply{"c", false}}},
        {"kem_reply ticket false", R"({"t":"kem_reply","ct":"c","ticket":false})", HM{HM::KemReply{"c", false}}},
        {"kem_reply ticket true", R"({"ticket":true,"t":"kem_reply","ct":"c"})", HM{HM::KemReply{"c", true}}},
        {"kem_reply ticket null", R"({"t":"kem_reply","ct":"c","ticket":null})", std::nullopt},
        {"kem_reply ticket as text", R"({"t":"kem_reply","ct":"c","ticket":"true"})", std::nullopt},
        {"kem_reply without ct", R"({"t":"kem_reply","ticket":true})", std::nullopt},
        {"pair_reply without mac", R"({"t":"pair_reply","spake":"s"})", std::nullopt},
        {"partial without reasoning", R"({"t":"partial","content":"c"})", std::nullopt},
        {"pong with an array member", R"({"t":"pong","x":[[1],[2]]})", HM{HM::Pong{}}},
        {"pair_done with known names of others", R"({"t":"pair_done","mac":1,"mac":2})", HM{HM::PairDone{}}},
        {"device tag", R"({"t":"ping"})", std::nullopt},
        {"device kem", R"({"t":"kem","ek":"a"})", std::nullopt},
        {"device-shaped chat", R"({"t":"chat","body":"b","stream":true})", std::nullopt},
        {"capitalised tag", R"({"t":"Pong"})", std::nullopt},
        {"reason in other case", R"({"t":"refused","reason":"Full"})", std::nullopt},
        {"reason unknown", R"({"t":"refused","reason":"busy"})", std::nullopt},
        {"reason empty", R"({"t":"refused","reason":""})", std::nullopt},
        {"reason as number", R"({"t":"refused","reason":3})", std::nullopt},
        {"reason as object", R"({"t":"refused","reason":{"full":null}})", std::nullopt},
        {"reason missing", R"({"t":"refused"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_host(c.payload), c.want);
    }
}

// Follows each reason through the enum number, the list, both name functions and a complete
// message.
TEST(Messages, EveryRefuseReasonTravelsByItsName) {
    struct Case {
        RefuseReason reason;
        const char* name;
    };
    // The rows must stay in declaration order, since the index is compared with the enum value
    // below. A new reason needs a row here as well as an entry in kAllRefuseReasons and a case in
    // refuse_reason_name.
    const Case cases[] = {
        {RefuseReason::NotPaired, "not_paired"},    {RefuseReason::PairingClosed, "pairing_closed"},
        {RefuseReason::WrongCode, "wrong_code"},    {RefuseReason::Full, "full"},
        {RefuseReason::Unavailable, "unavailable"}, {RefuseReason::BadRequest, "bad_request"},
        {RefuseReason::Ticket, "ticket"},
    };
    // Must stop the test on failure: the loop uses one index for both arrays, and would run past
    // the end of kAllRefuseReasons if that were the shorter one.
    ASSERT_EQ(std::size(cases), std::size(kAllRefuseReasons));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<size_t>(c.reason), i);  // declaration order is the internal number
        EXPECT_EQ(kAllRefuseReasons[i], c.reason);
        EXPECT_EQ(refuse_reason_name(c.reason), c.name);
        EXPECT_EQ(refuse_reason_from_name(c.name), c.reason);
        // The write table holds bad_request alone, so this is where the other reasons go through
        // the writer and the reader.
        const HostMessage message{HM::Refused{c.reason}};
        const Bytes written = host_message_write(message);
        EXPECT_EQ(text_of(written), std::string(R"({"t":"refused","reason":")") + c.name + "\"}");
        EXPECT_EQ(host_message_read(written), message);
    }
    // The lookup compares whole names exactly: a capital, an empty text or a trailing space finds
    // nothing.
    EXPECT_EQ(refuse_reason_from_name("Not_paired"), std::nullopt);
    EXPECT_EQ(refuse_reason_from_name(""), std::nullopt);
    EXPECT_EQ(refuse_reason_from_name("full "), std::nullopt);
}

// A message whose ignored member "deep" reaches `levels`, the message object being level 1.
std::string nested_in_ignored_member(std::string_view tag, size_t levels, bool arrays) {
    // With the tag "ping", 3 levels and arrays, the result is {"t":"ping","deep":[[0]]}.
    std::string text = R"({"t":")" + std::string(tag) + R"(","deep":)";
    // Starts at 1 because the message object already is the first level, so levels - 1 values are
    // opened inside it.
    for (size_t i = 1; i < levels; ++i) text += arrays ? "[" : R"({"k":)";
    text += "0";
    // Closes exactly as many as were opened. The text is then well-formed at any depth, and depth
    // is the one reason left for a reader to refuse it.
    for (size_t i = 1; i < levels; ++i) text += arrays ? "]" : "}";
    return text + "}";
}

// The limit holds although "deep" is a member that both readers ignore: skipping a value counts
// its levels too.
TEST(Messages, NestingStopsAfterLevel127) {
    struct Case {
        const char* name;
        size_t levels;
        bool reads;
    };
    // 127 and 128 fix the limit from both sides, so moving it by one level either way fails a row.
    // At 127 levels there are 126 brackets inside the message object.
    const Case cases[] = {
        {"127 levels", 127, true},
        {"128 levels", 128, false},
        {"100000 levels", 100000, false},  // and no stack exhaustion on the way
    };
    for (const auto& c : cases) {
        // Arrays and objects must count alike; a reader that counted one kind alone would fail the
        // other half.
        for (bool arrays : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (arrays ? " of arrays" : " of objects"));
            // ping and pong have no members of their own, so nothing but the depth of the ignored
            // one decides whether they read.
            EXPECT_EQ(read_device(nested_in_ignored_member("ping", c.levels, arrays)).has_value(), c.reads);
            EXPECT_EQ(read_host(nested_in_ignored_member("pong", c.levels, arrays)).has_value(), c.reads);
        }
    }
}

}  // namespace
}  // namespace vorblen::net
