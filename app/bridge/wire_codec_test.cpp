/*
 * Tests the wire codec from both sides. Each example is encoded by WireWriter and compared with
 * hex written out by hand, then that same hex is decoded by WireReader, so a matching mistake in
 * both halves still shows. Malformed inputs are tied to the exception type they must raise, and
 * pseudo-random bytes are run through a set of decoders to catch any other outcome. The remaining
 * tests pin error texts, enumeration names and the refusal of an oversized count. Bytes are
 * compared as hex strings in most places, which keeps failures readable.
 */
#include <QDebug>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "app/bridge/native_types.h"
#include "app/bridge/wire_reader.h"
#include "app/bridge/wire_writer.h"
#include "app/core/errors.h"

namespace vorblen {
namespace {

// No record may gain a text form: an IdentityKeys would carry its secret into a log.
template <typename T>
concept Streamable = requires(std::ostream& out, const T& value) {
    // Only asks whether the expression compiles; nothing is streamed at run time. An implicit
    // conversion to a streamable type would satisfy it as well.
    out << value;
};
// The same question for QDebug, which needs its own check because it is not a std::ostream and has
// its own set of operators.
template <typename T>
concept Debuggable = requires(QDebug out, const T& value) {
    out << value;
};
// Fails the build, not a test run, as soon as either operator becomes usable for IdentityKeys with
// the headers included here.
static_assert(!Streamable<IdentityKeys> && !Debuggable<IdentityKeys>);

// Two lower-case digits per byte, high half first and without separators, so expected strings must
// be in lower case to compare equal.
std::string hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative, and
    // c >> 4 would index before the digits. Here it gives 12 and 3, "c3".
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Hex digits, with spaces between fields for the reader.
std::string unhex(std::string_view text) {
    // Spaces are removed before pairing, so the grouping in a test string has no effect on the
    // bytes.
    std::string digits;
    for (const char c : text) {
        if (c != ' ') digits += c;
    }
    std::string out;
    // Writing the bound as i + 1 < size keeps an empty string out of the loop; size() - 1 would
    // wrap around to a huge number.
    for (size_t i = 0; i + 1 < digits.size(); i += 2) {
        // "c3" parses to 195 in base 16, and the cast keeps that bit pattern in a char. Characters
        // that are no hex digits make std::stoi throw.
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    }
    return out;
}

// Works on hex text, not on bytes: repeatHex("11", 32) gives 64 digits, which unhex turns into 32
// bytes.
std::string repeatHex(const char* byte, size_t count) {
    std::string out;
    for (size_t i = 0; i < count; ++i) out += byte;
    return out;
}

// Collects what a writer appends, as the library's argument buffer does.
class StringSink : public WireSink {
public:
    void append(std::string_view bytes) override { written.append(bytes); }
    std::string written;
};

// Each field has its own fill byte and length, so fields written or read in the wrong order show
// up in the comparison.
RemoteSealed sealedRecord() {
    return RemoteSealed{std::string(32, '\x11'), 1, std::string(248, '\x22'), std::string(64, '\x33')};
}

TEST(WireCodec, EncodesAndDecodesTheFormatsExamples) {
    // One example in both directions. std::function gives the lambdas one signature, whatever type
    // of value they encode or decode.
    struct Case {
        const char* name;
        std::string expectedHex;
        // Called twice per case, on two writers, so it must write the same values each time.
        std::function<void(WireWriter&)> encode;
        // Decodes the whole payload and checks it against the value that was encoded.
        std::function<void(std::string_view)> decodeAndCheck;
    };
    const Case cases[] = {
        {"RemoteSealed: key, seq, value, then the signature (364 bytes)",
         "20000000" + repeatHex("11", 32) + "0100000000000000" + "f8000000" + repeatHex("22", 248) + "40000000" +
             repeatHex("33", 64),
         [](WireWriter& w) { w.remoteSealed(sealedRecord()); },
         [](std::string_view bytes) {
             // The key takes 4 + 32 bytes, seq 8, the value 4 + 248 and the signature 4 + 64: 36 +
             // 8 + 252 + 68 = 364.
             EXPECT_EQ(bytes.size(), 364u);
             EXPECT_EQ(decodePayload<&WireReader::remoteSealed>(bytes), sealedRecord());
         }},
        {"ChatChunk without a queue position: one 0 byte between reasoning and status",
         "01 02000000 6869 00000000 00 c800 02000000 7b7d 00000000",
         [](WireWriter& w) {
             // The absent position costs one byte, and status 200 is 0xC8, so the u16 follows as
             // c8 00.
             w.chatChunk(ChatChunk{true, "hi", "", std::nullopt, 200, "{}", ""});
         },
         [](std::string_view bytes) {
             EXPECT_EQ(decodePayload<&WireReader::chatChunk>(bytes),
                       (ChatChunk{true, "hi", "", std::nullopt, 200, "{}", ""}));
         }},
        {"ChatChunk at queue position 3: 01 03 00 00 00", "00 00000000 00000000 0103000000 0000 00000000 00000000",
         [](WireWriter& w) {
             w.chatChunk(ChatChunk{false, "", "", 3u, 0, "", ""});
         },
         [](std::string_view bytes) {
             const auto chunk = decodePayload<&WireReader::chatChunk>(bytes);
             EXPECT_EQ(chunk, (ChatChunk{false, "", "", 3u, 0, "", ""}));
         }},
        {"ChatChunk at queue position 0 is a queue item, not a delta",
         "00 00000000 00000000 0100000000 0000 00000000 00000000",
         [](WireWriter& w) {
             w.chatChunk(ChatChunk{false, "", "", 0u, 0, "", ""});
         },
         [](std::string_view bytes) {
             // The flag, not the number, tells presence: 01 00000000 must come back as an optional
             // holding 0. A reader taking zero for absent would fail here.
             EXPECT_EQ(decodePayload<&WireReader::chatChunk>(bytes).queued, std::optional<uint32_t>(0));
         }},
        {"text U+00E9: a count of bytes, not characters", "02000000c3a9", [](WireWriter& w) { w.text("\xC3\xA9"); },
         [](std::string_view bytes) { EXPECT_EQ(decodePayload<&WireReader::text>(bytes), "\xC3\xA9"); }},
        {"AddressScope global as a result: action 0, then i32 5", "0005000000",
         [](WireWriter& w) { w.u8(0).addressScope(AddressScope::global); },
         [](std::string_view bytes) {
             // The leading byte is the action and the other four are the payload. The result's
             // payload is a view into bytes, so it is decoded while the caller's string is still
             // alive.
             const auto result = readResultMessage(bytes);
             EXPECT_EQ(result.action, ResultAction::success);
             EXPECT_EQ(decodePayload<&WireReader::addressScope>(result.payload), AddressScope::global);
         }},
        {"empty text, empty bytes, empty list, absent optional", "00000000 00000000 00000000 00",
         [](WireWriter& w) {
             w.text("").bytes("").list<&WireWriter::bytes>(std::vector<std::string>{});
             w.optional<&WireWriter::bytes>(std::optional<std::string>{});
         },
         [](std::string_view bytes) {
             // Several values are read in a row from one reader, so finish() is called by hand;
             // decodePayload does this for a single value.
             WireReader r(bytes);
             EXPECT_EQ(r.text(), "");
             EXPECT_EQ(r.bytes(), "");
             EXPECT_TRUE(r.list<&WireReader::bytes>().empty());
             EXPECT_EQ(r.optional<&WireReader::bytes>(), std::nullopt);
             r.finish();
         }},
        {"HostNotice of kind call (index 3), fields in wire order",
         "03000000 0700000000000000 02000000 abcd 00000000 00000000 09000000 686f73742e696e666f 02000000 7b7d 00",
         [](WireWriter& w) {
             // The key bytes AB CD are not valid UTF-8. They pass because deviceKey is read with
             // bytes(), which checks only the length, while the fields after it go through text().
             w.hostNotice(HostNotice{HostNoticeKind::call, 7, "\xAB\xCD", "", "", "host.info", "{}", false});
         },
         [](std::string_view bytes) {
             EXPECT_EQ(decodePayload<&WireReader::hostNotice>(bytes),
                       (HostNotice{HostNoticeKind::call, 7, "\xAB\xCD", "", "", "host.info", "{}", false}));
         }},
        {"list of RemoteCandidate: count, then kind and address each",
         "02000000 02000000 03000000 612d31 01000000 03000000 622d32",
         [](WireWriter& w) {
             // Manual comes first although its index is 2 and that of mappedIpv4 is 1: the list
             // keeps the order given and does not sort.
             w.list<&WireWriter::remoteCandidate>(std::vector<RemoteCandidate>{
                 {RemoteCandidateKind::manual, "a-1"}, {RemoteCandidateKind::mappedIpv4, "b-2"}});
         },
         [](std::string_view bytes) {
             EXPECT_EQ(decodePayload(bytes, [](WireReader& r) { return r.list<&WireReader::remoteCandidate>(); }),
                       (std::vector<RemoteCandidate>{{RemoteCandidateKind::manual, "a-1"},
                                                     {RemoteCandidateKind::mappedIpv4, "b-2"}}));
         }},
        {"RouterMapping and a returned handle", "03000000 782d79 02000000 100e0000 0500000000000000 60000000",
         [](WireWriter& w) {
             // The handle is written as a u64 and an i32 because WireWriter::handle writes the id
             // alone, as for an argument, while WireReader::handle expects the size hint too. 3600
             // is 0x0E10, hence 10 0e 00 00.
             w.routerMapping(RouterMapping{"x-y", PortMapMethod::natPmp, 3600}).u64(5).i32(96);
         },
         [](std::string_view bytes) {
             WireReader r(bytes);
             EXPECT_EQ(r.routerMapping(), (RouterMapping{"x-y", PortMapMethod::natPmp, 3600}));
             EXPECT_EQ(r.handle(), (WireHandle{5, 96}));
             r.finish();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WireWriter own;
        c.encode(own);
        // Passing the expectation through unhex and hex drops its spaces, so both sides have the
        // same form.
        EXPECT_EQ(hex(own.message()), hex(unhex(c.expectedHex)));
        StringSink sink;
        // A writer given a sink must produce the same bytes as one filling its own string; this
        // covers both branches of WireWriter::append.
        WireWriter intoSink(sink);
        c.encode(intoSink);
        EXPECT_EQ(sink.written, own.message());
        // Decodes the hand-written bytes, not the writer's output, so the reader is judged on its
        // own. The temporary string lives until the call returns, which keeps the views into it
        // valid.
        c.decodeAndCheck(unhex(c.expectedHex));
    }
}

TEST(WireCodec, RefusesMalformedInputWithoutAPartialValue) {
    // EXPECT_THROW needs its exception type at compile time, so a case stores this tag and the
    // switch below picks the type.
    enum Kind { kFormat, kRange, kUnsupported };
    struct Case {
        const char* name;
        std::string bytesHex;
        std::function<void(std::string_view)> decode;
        Kind kind;
    };
    const auto text = [](std::string_view b) { decodePayload<&WireReader::text>(b); };
    // Used for a count of 2147483647 with nothing after it, which list() must refuse before it
    // reserves memory, and for a bad second element.
    const auto notices = [](std::string_view b) {
        decodePayload(b, [](WireReader& r) { return r.list<&WireReader::hostNotice>(); });
    };
    // Built with the writer so that the notice is well formed; the test then damages exactly one
    // field of it.
    WireWriter good;
    good.hostNotice(HostNotice{HostNoticeKind::chat, 1, std::string(32, '\x01'), "", "", "", "{}", true});
    const std::string notice = hex(good.message());
    // The kind is the first i32, so it fills the first 8 hex digits. Replacing them with 04000000
    // gives index 4, one past the last kind, and leaves the rest intact.
    const std::string badKind = "04000000" + notice.substr(8);
    const Case cases[] = {
        {"a text length past the payload", "05000000414243", text, kFormat},
        {"a byte-string count past the payload", "ffffff7f00",
         [](std::string_view b) { decodePayload<&WireReader::bytes>(b); }, kFormat},
        {"a negative count", "ffffffff", [](std::string_view b) { decodePayload<&WireReader::bytes>(b); }, kFormat},
        {"a list count no payload could hold", "ffffff7f", notices, kFormat},
        {"a fixed-width value cut short", "010203", [](std::string_view b) { decodePayload<&WireReader::u32>(b); },
         kFormat},
        {"a record cut before its last field", "0102000000686900000000000000c800",
         [](std::string_view b) { decodePayload<&WireReader::chatChunk>(b); }, kFormat},
        {"invalid UTF-8: a lone continuation byte", "0200000041bf", text, kFormat},
        {"invalid UTF-8: an overlong form", "02000000c0af", text, kFormat},
        {"invalid UTF-8: an encoded surrogate", "03000000eda080", text, kFormat},
        {"invalid UTF-8: a sequence cut short", "02000000e282", text, kFormat},
        {"bytes left after the value", "0000000000", text, kFormat},
        {"HostNoticeKind 4, after a good notice", "02000000" + notice + badKind, notices, kRange},
        {"RemoteCandidateKind -1", "ffffffff00000000",
         [](std::string_view b) { decodePayload<&WireReader::remoteCandidate>(b); }, kRange},
        {"PortMapMethod 4", "00000000 04000000 00000000",
         [](std::string_view b) { decodePayload<&WireReader::routerMapping>(b); }, kRange},
        {"an empty result message", "", [](std::string_view b) { readResultMessage(b); }, kFormat},
        {"action 7", "07", [](std::string_view b) { readResultMessage(b); }, kUnsupported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = unhex(c.bytesHex);
        // An exception of an unrelated type fails the expectation too, so a case that merely
        // throws something does not pass.
        switch (c.kind) {
            case kFormat:
                EXPECT_THROW(c.decode(bytes), FormatError);
                break;
            case kRange:
                EXPECT_THROW(c.decode(bytes), RangeError);
                break;
            case kUnsupported:
                EXPECT_THROW(c.decode(bytes), UnsupportedError);
                break;
        }
    }
}

TEST(WireCodec, ArbitraryBytesDecodeOrFailCleanly) {
    // Under the sanitizers: every decoder either yields a value or throws one of the codec's errors.
    const std::function<void(std::string_view)> decoders[] = {
        [](std::string_view b) { decodePayload<&WireReader::chatAnswer>(b); },
        [](std::string_view b) { decodePayload<&WireReader::chatChunk>(b); },
        [](std::string_view b) { decodePayload<&WireReader::remoteSealed>(b); },
        [](std::string_view b) { decodePayload<&WireReader::routerMapping>(b); },
        [](std::string_view b) { decodePayload(b, [](WireReader& r) { return r.list<&WireReader::hostNotice>(); }); },
        [](std::string_view b) { decodePayload(b, [](WireReader& r) { return r.list<&WireReader::onlineDevice>(); }); },
        [](std::string_view b) {
            decodePayload(b, [](WireReader& r) { return r.optional<&WireReader::identityKeys>(); });
        },
        [](std::string_view b) {
            decodePayload(b, [](WireReader& r) { return r.list<&WireReader::remoteCandidate>(); });
        },
        [](std::string_view b) { readResultMessage(b); },
    };
    // The seed must not be zero: shifts and exclusive-ors of zero give zero, and the sequence
    // would never leave it.
    uint32_t state = 0x9E3779B9u;  // a fixed sequence, so a failure repeats
    const auto next = [&state] {
        // One xorshift step. The arithmetic is on uint32_t, so bits shifted out at the top are
        // dropped without undefined behaviour.
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (int round = 0; round < 3000; ++round) {
        // Lengths run from 0 to 47, so the empty payload is tried as well.
        std::string bytes(next() % 48, '\0');
        for (auto& byte : bytes) {
            // Mostly small values, so that counts and indexes often look plausible.
            const uint32_t r = next();
            // About a quarter of the bytes take bits 8 to 15 of r and can have any value; the
            // others are 0, 1 or 2. Four wholly random bytes would nearly always form a count too
            // large to get past the first check.
            byte = static_cast<char>(r % 4 == 0 ? r >> 8 : r % 3);
        }
        // Each decoder sees the same bytes. The decoded value is dropped, since only the way the
        // call ends matters; an exception outside the three types leaves the loop and fails the
        // test.
        for (const auto& decode : decoders) {
            try {
                decode(bytes);
            } catch (const FormatError&) {
            } catch (const RangeError&) {
            } catch (const UnsupportedError&) {
            }
        }
    }
}

TEST(WireCodec, ErrorTextsNameTheFault) {
    // Turns the outcome into a string, so that a decode which succeeds can be compared in the same
    // way, as "no error".
    const auto textOf = [](const std::function<void()>& decode) -> std::string {
        try {
            decode();
        } catch (const AppError& error) {
            return error.text().toStdString();
        }
        return "no error";
    };
    EXPECT_EQ(textOf([] { readResultMessage(unhex("07")); }), "Unsupported operation: Unsupported message (action=7)");
    EXPECT_EQ(textOf([] { decodePayload<&WireReader::enumeration<HostNoticeKind>>(unhex("04000000")); }),
              "RangeError: HostNoticeKind index 4 is not in 0..3");
    // Index 3 is the last valid one. Together with the refusal of 4 above, it pins the upper bound
    // from both sides.
    EXPECT_EQ(textOf([] { decodePayload<&WireReader::enumeration<HostNoticeKind>>(unhex("03000000")); }), "no error");
}

TEST(WireCodec, EnumerationsHaveTheirTextForms) {
    EXPECT_EQ(toString(PortMapMethod::natPmp), QStringLiteral("PortMapMethod.natPmp"));
    EXPECT_EQ(toString(HostNoticeKind::pairingFailed), QStringLiteral("HostNoticeKind.pairingFailed"));
    EXPECT_EQ(toString(RemoteCandidateKind::ipv6Direct), QStringLiteral("RemoteCandidateKind.ipv6Direct"));
    // The enumerator ends in an underscore because private is a C++ keyword; the text form leaves
    // the underscore out.
    EXPECT_EQ(toString(AddressScope::private_), QStringLiteral("AddressScope.private"));
    EXPECT_EQ(toString(AddressScope::other), QStringLiteral("AddressScope.other"));
}

TEST(WireCodec, AnOversizedValueIsRefusedBeforeAnyByteIsWritten) {
    // A view that claims more than an i32 count can carry; its bytes are never read.
    const char one = 'x';
    // The size is 2147483648, one more than the largest int32_t, so this is the smallest count
    // that must be refused.
    const std::string_view huge(&one, size_t{1} << 31);
    WireWriter writer;
    // One byte is written first, so the last check shows that the failed call neither added to the
    // message nor cleared it.
    writer.u8(9);
    EXPECT_THROW(writer.bytes(huge), RangeError);
    EXPECT_EQ(hex(writer.message()), "09");
}

}  // namespace
}  // namespace vorblen
