/*
 * Checks the line reader through one helper that feeds a body piece by piece and then finishes it,
 * so each table row describes a whole body and the way it was cut.
 */
#include "app/engine/stream_line_reader.h"

#include <vector>

#include <gtest/gtest.h>

#include "app/core/errors.h"

namespace vorblen {
namespace {

// Feeds the body in the given pieces and collects every line, the last one included.
QStringList readLines(const std::vector<QByteArray>& pieces) {
    StreamLineReader reader;
    QStringList lines;
    // The reader keeps its state between pieces; one reader per body is what makes the split cases
    // meaningful.
    for (const QByteArray& piece : pieces) lines << reader.push(piece);
    lines << reader.finish();
    return lines;
}

TEST(StreamLineReader, SplitsAtEachKindOfBreakAcrossChunks) {
    struct Case {
        const char* name;
        std::vector<QByteArray> pieces;
        QStringList lines;
    };
    // The hardest rows cut a CR LF pair or a multi-byte character between pieces, even with an
    // empty piece inside the pair. "\n\r" counts as two breaks, so "a\n\rb" has an empty line in
    // the middle. A final break adds no empty line.
    const Case cases[] = {
        {"line feeds", {"data: a\n\ndata: b\n"}, {"data: a", "", "data: b"}},
        {"carriage returns", {"a\rb\r\rc"}, {"a", "b", "", "c"}},
        {"CR LF is one break", {"a\r\nb\r\n\r\nc"}, {"a", "b", "", "c"}},
        {"CR LF split between chunks", {"a\r", "\nb"}, {"a", "b"}},
        {"CR LF split around an empty chunk", {"a\r", "", "\nb"}, {"a", "b"}},
        {"CR then a new line in the next chunk", {"a\r", "b\n"}, {"a", "b"}},
        {"LF CR is two breaks", {"a\n\rb"}, {"a", "", "b"}},
        {"a line over three chunks", {"da", "ta: x", "yz\n"}, {"data: xyz"}},
        {"a character split between chunks", {"\xc3", "\xa9t\xe2\x82", "\xac\n"}, {"\u00e9t\u20ac"}},
        {"four-byte character byte by byte", {"\xf0", "\x9f", "\x98", "\x80", "\n"}, {"\U0001F600"}},
        {"no break at the end", {"data: [DONE]"}, {"data: [DONE]"}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readLines(c.pieces), c.lines);
    }
}

TEST(StreamLineReader, RefusesMalformedUtf8) {
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"stray continuation",
         "a\x80"
         "b\n"},
        {"truncated at the break", "\xe2\x82\n"},
        {"overlong slash", "\xc0\xaf\n"},
        {"surrogate", "\xed\xa0\x80\n"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80\n"},
        {"truncated at the end of the body", "ok\n\xe2\x82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The exception may come from push, when a break completes the bad line, or from finish,
        // as in the last row, whose bad bytes have no break after them.
        EXPECT_THROW(readLines({c.bytes}), FormatError);
    }
}

}  // namespace
}  // namespace vorblen
