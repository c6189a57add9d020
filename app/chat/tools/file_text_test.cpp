/*
 * Pins which text, if any, comes out of a path and its bytes. The extension picks the route and
 * the content decides the rest: byte order marks, NULs near the start, GBK as a fallback, the size
 * limit. Two tables hold the cases. The file table sends each case through three entry points that
 * must agree, and the notebook table checks the renderer both directly and by way of the .ipynb
 * extension. In both tables nullopt means "no text", which is a different answer from an empty
 * string.
 */
#include "app/chat/tools/file_text.h"

#include <QByteArray>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/zip_writer.h"

namespace vorblen {
namespace {

using test::runTask;

// Takes ints because a braced list of signed char would reject 0xFF as a narrowing conversion.
// Zeros are appended like other bytes, so the UTF-16 cases keep their full length.
QByteArray bytesFrom(std::initializer_list<int> values) {
    QByteArray bytes;
    for (const int value : values) bytes.append(char(value));
    return bytes;
}

// kChinese and its first character as Python's gbk codec encodes them.
const QString kChinese = QStringLiteral("中文文本：汉字编码测试。");
// Twelve characters at two bytes each. The bytes are not valid UTF-8: D6 opens a two-byte
// sequence, but D0 is no continuation byte.
const QByteArray kChineseGbk = QByteArray::fromHex("d6d0cec4cec4b1bea3bababad7d6b1e0c2ebb2e2cad4a1a3");
const QByteArray kFirstGbk = QByteArray::fromHex("d6d0");

// The result is lower-cased and comes from the last path component, so the dot in "dir.d/" does
// not count. A name without a dot is its own extension, which is how README and Makefile can be
// looked up like other kinds. A trailing dot leaves an empty extension.
TEST(FileTextExtension, ByTheLastDotOfTheName) {
    EXPECT_EQ(extensionOf(u"C:\\Docs\\Report.DOCX"), QStringLiteral("docx"));
    EXPECT_EQ(extensionOf(u"archive.tar.gz"), QStringLiteral("gz"));
    EXPECT_EQ(extensionOf(u"/src/README"), QStringLiteral("readme"));
    EXPECT_EQ(extensionOf(u"Makefile"), QStringLiteral("makefile"));
    EXPECT_EQ(extensionOf(u"dir.d/.gitignore"), QStringLiteral("gitignore"));
    EXPECT_EQ(extensionOf(u"name."), QString());
    // The exact sizes make a change to either table show up here, so adding or removing an
    // extension means changing these numbers too.
    EXPECT_EQ(kTextExtensions.size(), 239u);
    EXPECT_EQ(kBinaryExtensions.size(), 47u);
}

// Only the name is passed in, never the bytes. "notes.txt" yields binary, so that value is also
// the answer for names outside the special groups and does not say that the extension itself is a
// binary one.
TEST(FileTextExtension, UnreadableKindsByExtensionAlone) {
    EXPECT_EQ(unreadableKind(u"old.DOC"), UnreadableKind::legacyOffice);
    EXPECT_EQ(unreadableKind(u"a.rtf"), UnreadableKind::legacyOffice);
    EXPECT_EQ(unreadableKind(u"song.opus"), UnreadableKind::audio);
    EXPECT_EQ(unreadableKind(u"clip.3gp"), UnreadableKind::video);
    EXPECT_EQ(unreadableKind(u"photo.HEIC"), UnreadableKind::heic);
    EXPECT_EQ(unreadableKind(u"photo.heif"), UnreadableKind::heic);
    EXPECT_EQ(unreadableKind(u"tool.exe"), UnreadableKind::binary);
    EXPECT_EQ(unreadableKind(u"notes.txt"), UnreadableKind::binary);
    EXPECT_EQ(unreadableKindName(UnreadableKind::legacyOffice), QStringLiteral("legacyOffice"));
    EXPECT_EQ(unreadableKindName(UnreadableKind::tooLarge), QStringLiteral("tooLarge"));
}

// One row of the file table. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct FileCase {
    const char* name;
    QString path;
    std::function<QByteArray()> bytes;  // made in the test that runs, not at registration
    std::optional<QString> text;
};

class FileText : public ::testing::TestWithParam<FileCase> {};

// The bytes are made once and given to all three calls, so a difference can only come from the
// entry point. The middle one returns a task, which runTask drives to its result.
TEST_P(FileText, FromBothEntryPoints) {
    const FileCase& c = GetParam();
    const QByteArray bytes = c.bytes();
    EXPECT_EQ(extractFileText(c.path, bytes), c.text);
    EXPECT_EQ(runTask(readFileText(c.path, bytes)), c.text);
    EXPECT_EQ(readFileTextOnWorker(c.path, bytes), c.text);
}

// The position counts from 0 and must be below size: withByteAt(8'192, 8'191, ...) changes the
// last byte.
QByteArray withByteAt(qsizetype size, qsizetype at, char byte) {
    QByteArray bytes(size, 'a');
    bytes[at] = byte;
    return bytes;
}

// Wraps short inputs that cost little to hold from registration on. Large ones are written as
// lambdas in the table instead.
std::function<QByteArray()> fixedBytes(QByteArray bytes) {
    return [bytes] { return bytes; };
}

// Runs while gtest registers the tests, so the expected texts are built up front, even the one of
// kFileTextMaxBytes characters. Only the inputs can be put off.
std::vector<FileCase> fileCases() {
    // A zip with this single member is enough for the .docx route; no other part of the package is
    // needed.
    const auto docx = [] {
        return QByteArray::fromStdString(test::buildZip(
            {{.name = "word/document.xml", .data = "<w:p><w:t>in a document</w:t></w:p>", .deflate = true}}));
    };
    // Puts the NUL at index 8,192, the first byte past the probe. Its counterpart below has it at
    // 8,191, the last byte inside, and is refused.
    const auto lateNul = [] { return QByteArray(8'192, 'a') + QByteArray(1, '\0'); };
    // In the first row 3D D8 00 DE reads as the pair D83D DE00, which is U+1F600, and the odd last
    // byte 'x' is dropped. Only one mark is removed; a second stays as U+FEFF. A UTF-8 mark also
    // rules out GBK, so D6 D0 after it becomes two replacement characters. Unknown extensions are
    // held to stricter rules than .txt: GBK bytes, an empty file or an early vertical tab give
    // nullopt.
    return {
        {"Utf16LittleWithMark", QStringLiteral("a.txt"),
         fixedBytes(bytesFrom({0xFF, 0xFE, 'h', 0, 'i', 0, 0x3D, 0xD8, 0x00, 0xDE, 'x'})),
         QStringLiteral("hi") + QString::fromUcs4(U"\U0001F600")},
        {"Utf16BigWithMark", QStringLiteral("a.md"), fixedBytes(bytesFrom({0xFE, 0xFF, 0, 'h', 0, 'i'})),
         QStringLiteral("hi")},
        {"Utf16WithoutMarkHasNuls", QStringLiteral("a.txt"), fixedBytes(bytesFrom({'h', 0, 'i', 0})), std::nullopt},
        {"Utf8MarkSkipped", QStringLiteral("a.txt"), fixedBytes(bytesFrom({0xEF, 0xBB, 0xBF, 'o', 'k'})),
         QStringLiteral("ok")},
        {"SecondMarkKept", QStringLiteral("a.txt"), fixedBytes(bytesFrom({0xEF, 0xBB, 0xBF, 0xEF, 0xBB, 0xBF, 'o'})),
         QStringLiteral("\ufeffo")},
        {"NulAfterTheProbeIsText", QStringLiteral("a.log"), lateNul, QString::fromLatin1(lateNul())},
        {"NulInTheProbeIsBinary", QStringLiteral("a.log"), [] { return withByteAt(8'192, 8'191, '\0'); }, std::nullopt},
        {"Gbk", QStringLiteral("chinese.txt"), fixedBytes(kChineseGbk), kChinese},
        {"MarkBeforeGbkIsLenientUtf8", QStringLiteral("chinese.txt"),
         fixedBytes(QByteArray("\xEF\xBB\xBF") + kFirstGbk), QStringLiteral("\ufffd\ufffd")},
        {"NeitherUtf8NorGbkIsLenient", QStringLiteral("a.txt"), fixedBytes(bytesFrom({'a', 0xFF, 'b'})),
         QStringLiteral("a\ufffdb")},
        {"EmptyTextFileIsEmptyText", QStringLiteral("empty.txt"), fixedBytes({}), QString()},
        {"EmptyUnknownIsNone", QStringLiteral("empty.zzz"), fixedBytes({}), std::nullopt},
        {"ReadmeWithoutDotIsText", QStringLiteral("README"), fixedBytes("read me"), QStringLiteral("read me")},
        {"VerticalTabInTheProbe", QStringLiteral("data.zzz"), [] { return withByteAt(9'000, 8'191, 0x0B); },
         std::nullopt},
        {"VerticalTabAfterTheProbe", QStringLiteral("data.zzz"), [] { return withByteAt(9'000, 8'999, 0x0B); },
         QString(8'999, u'a') + QChar(0x0B)},
        {"UnknownKindIsNoGbk", QStringLiteral("data.zzz"), fixedBytes(kChineseGbk), std::nullopt},
        {"XhtmlIsSniffedAsItIs", QStringLiteral("page.xhtml"), fixedBytes("<p>x</p>"), QStringLiteral("<p>x</p>")},
        {"HtmlIsConverted", QStringLiteral("page.HTM"), fixedBytes("<title>t</title><p>a &amp; b</p>"),
         QStringLiteral("a & b")},
        {"MarkupOfOtherKindsStays", QStringLiteral("icon.svg"), fixedBytes("<svg>x</svg>"),
         QStringLiteral("<svg>x</svg>")},
        {"HeicIsSniffedAndRefused", QStringLiteral("photo.HEIC"),
         fixedBytes(bytesFrom({0, 0, 0, 0x18, 'f', 't', 'y', 'p'})), std::nullopt},
        {"ImageIsNoText", QStringLiteral("a.png"), fixedBytes("text"), std::nullopt},
        {"LegacyOfficeIsNoText", QStringLiteral("a.doc"), fixedBytes("text"), std::nullopt},
        {"BinaryKindIsNoText", QStringLiteral("a.gguf"), fixedBytes("text"), std::nullopt},
        {"OfficeByItsMembers", QStringLiteral("report.docx"), docx, QStringLiteral("in a document")},
        {"LargestInputIsRead", QStringLiteral("big.txt"), [] { return QByteArray(kFileTextMaxBytes, 'a'); },
         QString(kFileTextMaxBytes, u'a')},
        {"OneByteMoreIsNone", QStringLiteral("big.txt"), [] { return QByteArray(kFileTextMaxBytes + 1, 'a'); },
         std::nullopt},
        {"OneByteMoreOfAPdfIsNone", QStringLiteral("big.pdf"), [] { return QByteArray(kFileTextMaxBytes + 1, 'a'); },
         std::nullopt},
    };
}

INSTANTIATE_TEST_SUITE_P(Cases, FileText, ::testing::ValuesIn(fileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The input has a PDF header and nothing usable behind it. Both entries must answer nullopt, not
// hand the printable bytes back as plain text.
TEST(FileTextPdf, OnlyTheAsynchronousEntryReadsPdfs) {
    EXPECT_EQ(extractFileText(u"a.pdf", QByteArray("%PDF-1.4 not really")), std::nullopt);
    EXPECT_EQ(runTask(readFileText(QStringLiteral("a.pdf"), QByteArray("%PDF-1.4 not really"))), std::nullopt);
}

struct NotebookCase {
    const char* name;
    std::string json;
    std::optional<QString> text;
};

class NotebookText : public ::testing::TestWithParam<NotebookCase> {};

// The second check covers the choice by extension as well. Where the renderer gives nullopt,
// extractFileText must too, so a notebook that cannot be rendered does not come back as its raw
// JSON.
TEST_P(NotebookText, RendersTheCells) {
    const QByteArray bytes = QByteArray::fromStdString(GetParam().json);
    EXPECT_EQ(notebookText(bytes), GetParam().text);
    EXPECT_EQ(extractFileText(u"analysis.ipynb", bytes), GetParam().text);
}

// Numbers count object cells: the 5 takes none, while the unknown "widget" cell uses up 1, so the
// next is [2]. Source lists are joined with nothing between ("b","c" gives "bc"), traceback
// entries with a line feed. Blank text and image-only outputs add nothing. A stray 5 or 7 inside a
// list is skipped, but a wrong type for metadata, outputs or data fails the whole notebook. One
// literal needs the J delimiter because its f()" would end a plain raw string.
INSTANTIATE_TEST_SUITE_P(
    Cases, NotebookText,
    ::testing::Values(
        NotebookCase{"CodeWithStreamOutput",
                     R"({"metadata":{"kernelspec":{"language":"python"}},"cells":[{"cell_type":"code",)"
                     R"("source":["print(1)\n"],"outputs":[{"output_type":"stream","text":["1\n"]}]},)"
                     R"({"cell_type":"markdown","source":"# Done  "}]})",
                     QStringLiteral("[1] code\n```python\nprint(1)\n```\noutput:\n1\n\n[2] markdown\n# Done")},
        NotebookCase{"OnlyObjectCellsAreNumbered",
                     R"({"cells":[{"cell_type":"raw","source":"a"},5,{"cell_type":"markdown","source":["b","c"]}]})",
                     QStringLiteral("[1] raw\na\n\n[2] markdown\nbc")},
        NotebookCase{"LanguageFromLanguageInfo",
                     R"({"metadata":{"language_info":{"name":"julia"}},"cells":[{"cell_type":"code","source":"x"}]})",
                     QStringLiteral("[1] code\n```julia\nx\n```")},
        NotebookCase{"OutputsByTheirForms",
                     R"J({"cells":[{"cell_type":"code","source":"f()","outputs":[{"data":{"text/plain":["42"]}},)J"
                     R"({"traceback":["Error","  at f"]},{"text":"  \n"},7,{"data":{"image/png":"..."}}]}]})",
                     QStringLiteral("[1] code\n```\nf()\n```\noutput:\n42\noutput:\nError\n  at f")},
        NotebookCase{"OtherCellTypesAddOnlyTheirEmptyLine",
                     R"({"cells":[{"cell_type":"widget","source":"no"},{"cell_type":"raw","source":"yes"}]})",
                     QStringLiteral("[2] raw\nyes")},
        NotebookCase{"NoCellsArray", R"({"cells":{}})", std::nullopt}, NotebookCase{"NotJson", "{", std::nullopt},
        NotebookCase{"MetadataOfTheWrongType", R"({"metadata":[],"cells":[{"cell_type":"raw","source":"a"}]})",
                     std::nullopt},
        NotebookCase{"OutputsOfTheWrongType", R"({"cells":[{"cell_type":"code","source":"a","outputs":{}}]})",
                     std::nullopt},
        NotebookCase{"DataOfTheWrongType", R"({"cells":[{"cell_type":"code","source":"a","outputs":[{"data":"x"}]}]})",
                     std::nullopt},
        NotebookCase{"EmptyCellsGiveNone", R"({"cells":[]})", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorblen
