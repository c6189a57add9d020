// officeText on archives built in memory: the readers' rules on small XML, and the hostile
// archives (zip bombs, corrupt streams, names and directories past the end, unclosed tags).
#include "app/chat/tools/office_text.h"

#include <QByteArray>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/tools/testing/office_cases.h"
#include "tests/support/qt_print.h"
#include "tests/support/zip_writer.h"

namespace vorblen {
namespace {

using test::buildZip;
using test::documentXml;
using test::paragraph;
using test::rawDeflate;
using test::ZipEntrySpec;

// The view borrows from the local zip, which outlives the call; the text returned is an own
// QString.
std::optional<QString> officeTextOf(const std::vector<ZipEntrySpec>& entries, const std::string& comment = {}) {
    const std::string zip = buildZip(entries, comment);
    return officeText(QByteArrayView(zip.data(), qsizetype(zip.size())));
}

ZipEntrySpec zipMember(std::string name, std::string data, bool deflate = true) {
    return ZipEntrySpec{.name = std::move(name), .data = std::move(data), .deflate = deflate};
}

// A member whose data is already deflated.
ZipEntrySpec deflated(std::string name, std::string data) {
    // Method 8 is deflate in a ZIP header. Because the data goes in as given, a test can supply a
    // damaged stream or use one large stream under several names.
    return ZipEntrySpec{.name = std::move(name), .data = std::move(data), .method = 8};
}

// 64 MiB and one byte of zeros, deflated once and shared: inflating it passes the member limit.
const std::string& bomb() {
    // 64 << 20 is 67,108,864, the largest size a member may inflate to, so the string is
    // 67,108,865 bytes long: the smallest that must be refused. The static keeps the costly
    // compression to one run per process.
    static const std::string data = rawDeflate(std::string((64 << 20) + 1, '\0'), 9);
    return data;
}

class OfficeRules : public ::testing::TestWithParam<test::OfficeCase> {};

TEST_P(OfficeRules, GiveTheText) {
    std::vector<ZipEntrySpec> entries;
    for (const test::OfficeMember& m : GetParam().members) entries.push_back(zipMember(m.name, m.data, m.deflate));
    EXPECT_EQ(officeTextOf(entries), GetParam().text);
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Cases, OfficeRules, ::testing::ValuesIn(test::officeRuleCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A comment's length is a 16-bit field, so 65,535 bytes is its maximum. With the 22 fixed bytes of
// the end record, the search has to reach 65,557 bytes back from the end.
TEST(OfficeZip, TheEndRecordIsFoundBehindTheLongestComment) {
    const std::vector<ZipEntrySpec> entries = {zipMember("word/document.xml", documentXml(paragraph("behind")))};
    EXPECT_EQ(officeTextOf(entries, std::string(65'535, 'c')), QStringLiteral("behind"));
    // A signature inside the comment is found first, and reads as nonsense.
    EXPECT_EQ(officeTextOf(entries, "PK\x05\x06" + std::string(65'531, 'c')), std::nullopt);
}

TEST(OfficeZip, StoredMembersAndOtherMethods) {
    EXPECT_EQ(officeTextOf({zipMember("word/document.xml", documentXml(paragraph("stored")), false)}),
              QStringLiteral("stored"));
    ZipEntrySpec odd = zipMember("word/document.xml", documentXml(paragraph("odd")), false);
    // The data is plain, yet the reader has to go by the method number and leave the member out.
    // The header's text still comes through: an unsupported method costs that member, not the
    // document.
    odd.method = 12;
    EXPECT_EQ(officeTextOf({odd, zipMember("word/header1.xml", paragraph("header"))}), QStringLiteral("header"));
}

TEST(OfficeZip, NotAZipGivesNone) {
    // No bytes, too few for an end record, enough but without a signature, and exactly the 22
    // bytes of an end record, all zero.
    for (const std::string& bytes : {std::string(), std::string("PK"), std::string(100, 'x'), std::string(22, '\0')}) {
        EXPECT_EQ(officeText(QByteArrayView(bytes.data(), qsizetype(bytes.size()))), std::nullopt);
    }
}

TEST(OfficeZip, CorruptDeflateGivesNone) {
    // Deflate reads bits from the lowest up: 0x07 is 1 for the final block, then 11 for type 3,
    // which is reserved. Inflating fails on the first byte, and unlike an unsupported method this
    // gives none for the whole document.
    std::string broken = rawDeflate(documentXml(paragraph("text")));
    broken[0] = char(0x07);  // a final block of the reserved type
    EXPECT_EQ(officeTextOf({deflated("word/document.xml", broken)}), std::nullopt);
}

TEST(OfficeZip, NamesAndDirectoriesPastTheEnd) {
    std::string zip = buildZip({zipMember("word/document.xml", documentXml(paragraph("x")))});
    // No comment was given, so the last signature is that of the real end record, and the offsets
    // below count from it.
    const std::string::size_type end = zip.rfind("PK\x05\x06");
    ASSERT_NE(end, std::string::npos);
    // The directory's offset past the end: no entries.
    std::string farDirectory = zip;
    // Bytes 16 to 19 hold the directory's offset, lowest byte first. Setting the first to FF and
    // the last to 7F makes it at least 0x7F0000FF, about 2.1 billion, far past this small archive
    // but still positive as a signed 32-bit number.
    farDirectory[end + 16] = char(0xFF);
    farDirectory[end + 19] = char(0x7F);
    EXPECT_EQ(officeText(QByteArrayView(farDirectory.data(), qsizetype(farDirectory.size()))), std::nullopt);
    // The first entry's name longer than what is left: the document fails.
    std::string longName = zip;
    const std::string::size_type central = zip.find("PK\x01\x02");
    // Bytes 28 and 29 of a directory entry are the name's length, now 65,535.
    longName[central + 28] = char(0xFF);
    longName[central + 29] = char(0xFF);
    EXPECT_EQ(officeText(QByteArrayView(longName.data(), qsizetype(longName.size()))), std::nullopt);
    // A local header out of place: that member is unreadable.
    std::string badLocal = zip;
    // The archive begins with the first member's local header, so this spoils its signature while
    // the directory stays intact. It is the sole member, which leaves nothing to read.
    badLocal[0] = 'X';
    EXPECT_EQ(officeText(QByteArrayView(badLocal.data(), qsizetype(badLocal.size()))), std::nullopt);
}

TEST(OfficeBombs, AMemberInflatingPast64MiBIsSkippedAndTheRestRead) {
    EXPECT_EQ(officeTextOf({zipMember("word/document.xml", documentXml(paragraph("kept"))),
                            deflated("word/header1.xml", bomb())}),
              QStringLiteral("kept"));
}

TEST(OfficeBombs, ADocumentOf31MiBGivesNone) {
    std::string body;
    while (body.size() < (31u << 20)) body += paragraph("padding text of a large document");
    // 31 MiB is below the 64 MiB limit of a member but above the 30 MiB for members used. As the
    // first member is already too much, there is no earlier text to return.
    EXPECT_EQ(officeTextOf({zipMember("word/document.xml", documentXml(body))}), std::nullopt);
}

TEST(OfficeBombs, ReadingStopsAtThirtyMebibytesWithTheTextSoFar) {
    std::string sheet = "<row><c><v>first</v></c></row>";
    while (sheet.size() < (20u << 20)) sheet += "<!-- filler of the first sheet -->";
    // Each sheet is about 20 MiB, so the second would bring the sum to 40. Its row stands at the
    // very start, which shows that a member over the limit is left out whole, and its heading with
    // it.
    const std::vector<ZipEntrySpec> entries = {
        zipMember("xl/workbook.xml", "<sheet name=\"A\"/><sheet name=\"B\"/>"),
        zipMember("xl/worksheets/sheet1.xml", sheet),
        zipMember("xl/worksheets/sheet2.xml", "<row><c><v>second</v></c></row>" + sheet)};
    EXPECT_EQ(officeTextOf(entries), QStringLiteral("## A\nfirst"));
}

// Without a memory of members found too large this book would inflate 64 MiB ten thousand times.
TEST(OfficeBombs, AMemberFoundTooLargeIsNotInflatedAgain) {
    std::string spine;
    for (int i = 0; i < 10'000; ++i) spine += "<itemref idref=\"bomb\"/>";
    spine += "<itemref idref=\"end\"/>";
    // The last chapter is reached only if repeated references cost nothing: inflated anew each
    // time, the bomb would use up the document's 256 MiB after four of them.
    EXPECT_EQ(
        officeTextOf(
            {zipMember("META-INF/container.xml", "<rootfile full-path=\"p.opf\"/>"),
             zipMember("p.opf", "<item id=\"bomb\" href=\"bomb.html\"/><item id=\"end\" href=\"end.html\"/>" + spine),
             deflated("bomb.html", bomb()), zipMember("end.html", "<p>the end</p>")}),
        QStringLiteral("the end"));
}

TEST(OfficeBombs, OneDocumentInflatesAtMost256MiB) {
    std::vector<ZipEntrySpec> entries = {zipMember("META-INF/container.xml", "<rootfile full-path=\"p.opf\"/>"),
                                         zipMember("first.html", "<p>first</p>"),
                                         zipMember("last.html", "<p>last</p>")};
    std::string manifest = "<item id=\"first\" href=\"first.html\"/><item id=\"last\" href=\"last.html\"/>";
    std::string spine = "<itemref idref=\"first\"/>";
    // Five separate members, so remembering one as too large doesn't spare the next. Four times 64
    // MiB already makes 256, so the allowance is gone before the spine gets to last.html.
    for (int i = 0; i < 5; ++i) {
        const std::string id = "bomb" + std::to_string(i);
        entries.push_back(deflated(id + ".html", bomb()));
        manifest += "<item id=\"" + id + "\" href=\"" + id + ".html\"/>";
        spine += "<itemref idref=\"" + id + "\"/>";
    }
    spine += "<itemref idref=\"last\"/>";
    // The package file comes last in the archive though it is needed early: members are found by
    // name, not by position.
    entries.push_back(zipMember("p.opf", manifest + spine));
    EXPECT_EQ(officeTextOf(entries), QStringLiteral("first"));
}

// Time is not asserted: a scan that went back to the end at every unclosed tag would take hours.
// The four tags of the readers' main loops fill the whole 30 MiB; the others 3 MiB, which is
// already hours for such a scan and keeps the test short.
TEST(OfficeHostile, UnclosedTagsOfThirtyMebibytesScanInOnePass) {
    // Stops more than 64 bytes short of size. That leaves room for what a case adds around the
    // filling, such as the 11 bytes of the row tags and the 17 of the workbook, so the sum stays
    // within 30 MiB and the member is really scanned.
    const auto filledTo = [](std::size_t size, const std::string& head, const std::string& unit) {
        std::string text = head;
        text.reserve(size);
        while (text.size() + unit.size() < size - 64) text += unit;
        return text;
    };
    const auto filled = [&](const std::string& head, const std::string& unit) {
        return filledTo(30u << 20, head, unit);
    };
    const auto shortFilled = [&](const std::string& head, const std::string& unit) {
        return filledTo(3u << 20, head, unit);
    };
    // One named sheet, without which the reader would have no reason to open sheet1.xml.
    const std::string workbook = "<sheet name=\"S\"/>";
    const std::vector<std::pair<const char*, std::vector<ZipEntrySpec>>> cases = {
        {"<row",
         {zipMember("xl/workbook.xml", workbook), zipMember("xl/worksheets/sheet1.xml", filled("", "<row"), false)}},
        {"<c",
         {zipMember("xl/workbook.xml", workbook),
          zipMember("xl/worksheets/sheet1.xml", "<row>" + filled("", "<c r=\"A1\"") + "</row>", false)}},
        {"<si>",
         {zipMember("xl/workbook.xml", workbook), zipMember("xl/sharedStrings.xml", filled("", "<si><t>x"), false)}},
        {"<sheet", {zipMember("xl/workbook.xml", shortFilled("", "<sheet a=\"b\" "), false)}},
        {"<w:t>", {zipMember("word/document.xml", filled("", "<w:t>a"), false)}},
        {"<w:t ", {zipMember("word/document.xml", shortFilled("<w:t>lead</w:t>", "<w:t x<w:t>"), false)}},
        {"<text:s", {zipMember("mimetype", "x"), zipMember("content.xml", shortFilled("", "<text:s x"), false)}},
        {"<item",
         {zipMember("META-INF/container.xml", "<rootfile full-path=\"p\"/>"),
          zipMember("p", shortFilled("", "<item id=\"x\" "), false)}},
        {"<script",
         {zipMember("META-INF/container.xml", "<rootfile full-path=\"p\"/>"),
          zipMember("p", "<item id=\"a\" href=\"a\"/><itemref idref=\"a\"/>"),
          zipMember("a", shortFilled("<p>chapter</p>", "<script>"), false)}},
    };
    for (const auto& [unit, entries] : cases) {
        // For most cases returning at all is the check. Two begin with a properly closed piece of
        // text, and that must survive the unclosed tags after it.
        const std::optional<QString> text = officeTextOf(entries);
        if (std::string(unit) == "<w:t ") {
            EXPECT_EQ(text, QStringLiteral("lead")) << unit;
        } else if (std::string(unit) == "<script") {
            EXPECT_EQ(text, QStringLiteral("chapter")) << unit;
        }
    }
}

}  // namespace
}  // namespace vorblen
