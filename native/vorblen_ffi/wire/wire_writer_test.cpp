/*
 * Pins the exact bytes a WireWriter produces. hex_of runs a write function on a fresh writer,
 * takes the message and turns it into hex, which is compared with a literal string or with the
 * same fields encoded by ArgEncoder. Integers are expected in little-endian order, texts and byte
 * strings behind a four-byte length. A message with an action starts with that one byte; the
 * record cases leave it out.
 */
#include "vorblen_ffi/wire/wire_writer.h"

#include <functional>

#include <gtest/gtest.h>

#include "tests/support/ffi_caller.h"
#include "tests/support/hex.h"

namespace vorblen::ffi {
namespace {

using test::ArgEncoder;
using test::hex;

// With std::nullopt the writer is default-constructed and no action byte leads the message; with
// the default argument the hex starts with 00.
std::string hex_of(const std::function<void(WireWriter&)>& write, std::optional<Action> action = Action::success) {
    auto writer = action ? std::make_unique<WireWriter>(*action) : std::make_unique<WireWriter>();
    write(*writer);
    const Message message = writer->take();
    return hex(message.view());
}

TEST(WireWriter, WritesTheEdgeCasesOfTheFormat) {
    struct Case {
        const char* name;
        std::function<void(WireWriter&)> write;
        const char* expected;
    };
    // Lengths and counts take four bytes, so three empty values give twelve zero bytes after the
    // action. An absent optional is a lone 00 flag; a present one is 01 and the value: 18251 is
    // 0x474b, written 4b47. The handle is eight bytes for 1, then four for 104 (0x68).
    const Case cases[] = {
        {"U+00E9", [](WireWriter& w) { w.write_text("\xC3\xA9"); }, "0002000000c3a9"},
        {"empty text, bytes and list",
         [](WireWriter& w) {
             w.write_text("");
             w.write_bytes({});
             w.write_bytes_list({});
         },
         "00000000000000000000000000"},
        {"absent optional", [](WireWriter& w) { w.write_optional_u32(std::nullopt); }, "0000"},
        {"address scope global", [](WireWriter& w) { w.write_address_scope(net::AddressScope::global); }, "0005000000"},
        {"present u16", [](WireWriter& w) { w.write_optional_u16(18251); }, "00014b47"},
        {"new handle", [](WireWriter& w) { w.write_handle(1, 104); }, "00010000000000000068000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex_of(c.write), c.expected);
    }
}

// The first 00 is the action, the second is done. An unset queued writes one 00 flag; a value of 3
// writes 01 and 03000000, so status and the texts move back by four bytes.
TEST(WireWriter, WritesTheQueuedPositionOfAChunkBetweenReasoningAndStatus) {
    ChatChunk chunk;
    chunk.content = "a";
    chunk.reasoning = "b";
    // done, content "a", reasoning "b", then the flag, then status and two empty texts
    EXPECT_EQ(hex_of([&](WireWriter& w) { w.write_chat_chunk(chunk); }),
              "00"
              "00"
              "0100000061"
              "0100000062"
              "00"
              "0000"
              "00000000"
              "00000000");
    chunk.queued = 3;
    EXPECT_EQ(hex_of([&](WireWriter& w) { w.write_chat_chunk(chunk); }),
              "00"
              "00"
              "0100000061"
              "0100000062"
              "0103000000"
              "0000"
              "00000000"
              "00000000");
}

TEST(WireWriter, WritesRecordsInFieldOrder) {
    // Different fill bytes and lengths make two swapped fields show up in the hex.
    const net::Bytes key(32, 0x01), value(248, 0x02), signature(64, 0x03);
    struct Case {
        const char* name;
        std::function<void(WireWriter&)> write;
        ArgEncoder expected;
    };
    std::vector<Case> cases;
    cases.push_back({"remote sealed, 364 bytes, value before signature",
                     [&](WireWriter& w) {
                         w.write_remote_sealed({key, 1, value, signature});
                     },
                     std::move(ArgEncoder().bytes(key).i64(1).bytes(value).bytes(signature))});
    cases.push_back({"present remote sealed",
                     [&](WireWriter& w) {
                         w.write_optional_remote_sealed(RemoteSealed{key, -2, {}, {}});
                     },
                     std::move(ArgEncoder().u8(1).bytes(key).i64(-2).bytes({}).bytes({}))});
    cases.push_back({"chat answer",
                     [](WireWriter& w) {
                         w.write_chat_answer({404, "{}"});
                     },
                     std::move(ArgEncoder().u16(404).text("{}"))});
    cases.push_back(
        {"host notice",
         [&](WireWriter& w) {
             w.write_host_notice({HostNoticeKind::call, 9, key, "phone", "detail", "host.info", "{}", true});
         },
         std::move(ArgEncoder()
                       .i32(3)
                       .i64(9)
                       .bytes(key)
                       .text("phone")
                       .text("detail")
                       .text("host.info")
                       .text("{}")
                       .boolean(true))});
    cases.push_back({"online devices",
                     [&](WireWriter& w) {
                         w.write_online_devices({{key, 12}, {value, 4294967295u}});
                     },
                     std::move(ArgEncoder().i32(2).bytes(key).u32(12).bytes(value).u32(4294967295u))});
    cases.push_back({"identity keys",
                     [&](WireWriter& w) {
                         w.write_identity_keys({value, key});
                     },
                     std::move(ArgEncoder().bytes(value).bytes(key))});
    // After the count come the enumerators' own values, not list positions: manual is 2 although
    // it stands first, ipv6_direct is 0.
    cases.push_back({"candidates",
                     [](WireWriter& w) {
                         w.write_candidates({{RemoteCandidateKind::manual, "10.0.0.2:1"},
                                             {RemoteCandidateKind::ipv6_direct, "[::1]:2"}});
                     },
                     std::move(ArgEncoder().i32(2).i32(2).text("10.0.0.2:1").i32(0).text("[::1]:2"))});
    cases.push_back({"router mapping",
                     [](WireWriter& w) {
                         w.write_router_mapping({"198.51.100.7:40000", PortMapMethod::nat_pmp, 7200});
                     },
                     std::move(ArgEncoder().text("198.51.100.7:40000").i32(2).u32(7200))});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex_of(c.write, std::nullopt), hex(c.expected.message()));
    }
    // Relies on the remote sealed case staying first in the vector. The size is 4 + 32 for the
    // key, 8 for the integer, 4 + 248 for the value and 4 + 64 for the signature.
    EXPECT_EQ(cases[0].expected.message().size(), 364u);
}

// An error is 01 and its text: "format:" has 7 characters, hence 07000000. A panic with an empty
// text keeps its four length bytes, while the end of a stream is the byte 02 alone.
TEST(WireWriter, WholeResultsOfTextOrNothing) {
    EXPECT_EQ(hex(error_result("format:").view()), "0107000000666f726d61743a");
    EXPECT_EQ(hex(panic_result("").view()), "0300000000");
    EXPECT_EQ(hex(end_of_stream_result().view()), "02");
}

}  // namespace
}  // namespace vorblen::ffi
