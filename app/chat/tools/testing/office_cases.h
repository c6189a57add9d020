// The office readers' rules as small archives: the members (written by the test's own ZIP writer
// in the unit tests and by Python's zipfile in the end-to-end ones) and the text they give.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

namespace vorblen::test {

// Gives tiny Word, PowerPoint, Excel, OpenDocument and EPUB archives, each with the text a reader
// must get from it. officeRuleCases builds the table afresh at each call; member makes one archive
// entry, and paragraph and documentXml wrap the Word markup. Several cases list their members out
// of reading order, so the expected text also proves how a reader sorts them. Nothing here writes
// or reads an archive: the user of the table packs the members, runs a reader and compares.
struct OfficeMember {
    std::string name;
    std::string data;
    // False in the table just for the "mimetype" members, which OpenDocument and EPUB want stored
    // without compression.
    bool deflate = true;
};

struct OfficeCase {
    const char* name;
    // The kind of document follows from these members, not from a file extension: where
    // word/document.xml and xl/workbook.xml are both present, the workbook is read and the Word
    // text ignored.
    std::vector<OfficeMember> members;
    // No value means the reader must give no text at all, either because there is none or because
    // one bad part fails the whole document: "&#1F;" in the second paragraph also loses the "ok"
    // of the first. No case expects an empty string.
    std::optional<QString> text;
};

inline OfficeMember member(std::string name, std::string data, bool deflate = true) {
    return OfficeMember{std::move(name), std::move(data), deflate};
}

// The text goes in unescaped, so a case can pass a reference such as "&#x110000;" through to the
// reader. A plain "&" or "<" must be escaped by the caller.
inline std::string paragraph(const std::string& text) {
    return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>";
}

// The namespace is just "w", and other parts declare none, so the cases suit only a reader that
// goes by the tag names as written, prefix included.
inline std::string documentXml(const std::string& body) {
    return "<?xml version=\"1.0\"?><w:document xmlns:w=\"w\"><w:body>" + body + "</w:body></w:document>";
}

// Sheets are taken in number order and named by position: sheet1, sheet2 and sheet10 with two
// names give "Sales", "Costs & more" and "Sheet 3", not "Sheet 10". Empty cells keep their tab
// inside a row but are dropped at its end, and a row of nothing else disappears: a, empty, b,
// empty gives "a\t\tb". With five shared strings, the indexes 7, 1, -1, x and 0 give empty, "one",
// empty, empty and "zero".
inline std::vector<OfficeCase> officeRuleCases() {
    // Slides also go by number, 1, 2, 10, each followed by its notes. References are decoded once,
    // so "&amp;lt;" gives "&lt;", and five empty paragraphs leave a single empty line. EPUB
    // chapters follow the spine, not the manifest: c2 comes before c1 and the unknown "missing" is
    // skipped. Their paths start from the package's folder, with "%20" decoded; a.html is then
    // also found by its bare name. The malformed "a%2.html" fails its book although the spine
    // never refers to it.
    return {
        {"RunsAroundATabStayOnOneLine",
         {member("word/document.xml",
                 documentXml("<w:p><w:r><w:t>left</w:t></w:r><w:r><w:tab/></w:r><w:r><w:t xml:space=\"preserve\">"
                             "right</w:t></w:r></w:p>"))},
         QStringLiteral("left\tright")},
        {"EmptyParagraphsLeaveOneEmptyLine",
         {member("word/document.xml",
                 documentXml(paragraph("a") + "<w:p/><w:p></w:p><w:p></w:p><w:p></w:p><w:p></w:p>" + paragraph("b")))},
         QStringLiteral("a\n\nb")},
        {"BreaksAndEscapes",
         {member("word/document.xml",
                 documentXml("<w:p><w:r><w:t>x&amp;lt;</w:t><w:br/><w:t>&#x41;&#66;&quot;</w:t></w:r></w:p>"))},
         QStringLiteral("x&lt;\nAB\"")},
        {"SelfClosingTextRunIsNoText", {member("word/document.xml", documentXml("<w:p><w:t/>x</w:p>"))}, std::nullopt},
        {"HeadersAndNotesAfterTheDocument",
         {member("word/header1.xml", "<w:hdr><w:p><w:t>head</w:t></w:p></w:hdr>"),
          member("word/footnotes.xml", "<w:footnotes><w:p><w:t>note</w:t></w:p></w:footnotes>"),
          member("word/document.xml", documentXml(paragraph("body"))),
          member("word/comments.xml", "<w:comments><w:p><w:t>comment</w:t></w:p></w:comments>")},
         QStringLiteral("body\n\ncomment\n\nnote\n\nhead")},
        {"SlidesInNumberOrderEachWithItsNotes",
         {member("ppt/slides/slide10.xml", "<p:sld><a:p><a:r><a:t>ten</a:t></a:r></a:p></p:sld>"),
          member("ppt/notesSlides/notesSlide2.xml", "<p:notes><a:p><a:t>notes two</a:t></a:p></p:notes>"),
          member("ppt/slides/slide2.xml", "<p:sld><a:p><a:t>two</a:t></a:p></p:sld>"),
          member("ppt/slides/slide1.xml", "<p:sld><a:p><a:t>one</a:t><a:br/><a:t>more</a:t></a:p></p:sld>"),
          member("ppt/slideLayouts/slideLayout1.xml", "<a:p><a:t>layout</a:t></a:p>")},
         QStringLiteral("one\nmore\n\ntwo\n\nnotes two\n\nten")},
        {"NoMemberOfAnyKind", {member("readme.txt", "hello")}, std::nullopt},
        {"ADocxThatIsAWorkbook",
         {member("word/document.xml", documentXml(paragraph("not this"))),
          member("xl/workbook.xml", "<workbook><sheets><sheet name=\"Only\" sheetId=\"1\"/></sheets></workbook>"),
          member("xl/worksheets/sheet1.xml",
                 "<sheetData><row r=\"1\"><c t=\"inlineStr\"><is><t>cell</t></is></c></row>"
                 "</sheetData>")},
         QStringLiteral("## Only\ncell")},
        {"SheetsBeyondTheNamedOnesAreNumbered",
         {member("xl/workbook.xml",
                 "<workbook><sheets><sheet name=\"Sales\" sheetId=\"1\" r:id=\"rId1\"/>"
                 "<sheet sheetId=\"2\" name=\"Costs &amp; more\"/></sheets></workbook>"),
          member("xl/worksheets/sheet10.xml", "<row><c><v>30</v></c></row>"),
          member("xl/worksheets/sheet2.xml", "<row><c><v>20</v></c></row>"),
          member("xl/worksheets/sheet1.xml", "<row><c><v>10</v></c></row>")},
         QStringLiteral("## Sales\n10\n\n## Costs & more\n20\n\n## Sheet 3\n30")},
        {"SharedStringIndexOutsideTheTableIsEmpty",
         {member("xl/workbook.xml", "<workbook><sheets><sheet name=\"S\"/></sheets></workbook>"),
          member("xl/sharedStrings.xml",
                 "<sst><si><t>zero</t></si><si><r><t>o</t></r><r><t xml:space=\"preserve\">ne</t></r></si>"
                 "<si><t>2</t></si><si><t>3</t></si><si><t>4</t></si></sst>"),
          member("xl/worksheets/sheet1.xml",
                 "<row><c t=\"s\"><v>7</v></c><c t=\"s\"><v>1</v></c><c t=\"s\"><v>-1</v></c><c t=\"s\"><v>x</v></c>"
                 "<c t=\"s\"><v>0</v></c></row>")},
         QStringLiteral("## S\n\tone\t\t\tzero")},
        {"FormattedEmptyCellsKeepTheirPlace",
         {member("xl/workbook.xml", "<workbook><sheets><sheet name=\"S\"/></sheets></workbook>"),
          member("xl/worksheets/sheet1.xml",
                 "<sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>a</t></is></c><c r=\"B1\" s=\"1\"/>"
                 "<c r=\"C1\" t=\"inlineStr\"><is><t>b</t></is></c><c r=\"D1\" s=\"1\"/></row>"
                 "<row r=\"2\"><c r=\"A2\" s=\"1\"/></row></sheetData>")},
         QStringLiteral("## S\na\t\tb")},
        {"CellValuesAsStored",
         {member("xl/workbook.xml", "<workbook><sheets><sheet name=\"S\"/></sheets></workbook>"),
          member("xl/worksheets/sheet1.xml",
                 "<row><c t=\"b\"><v>1</v></c><c><f>A1+1</f><v>2.5</v></c><c t=\"e\"><v>#DIV/0!</v></c>"
                 "<c t=\"str\"><v>a&lt;b</v></c><c t=\"inlineStr\"><is><t>line\nbreak\ttab</t></is></c></row>")},
         QStringLiteral("## S\n1\t2.5\t#DIV/0!\ta<b\tline break tab")},
        {"OdfTableCellWithTwoParagraphs",
         {member("mimetype", "application/vnd.oasis.opendocument.spreadsheet", false),
          member("content.xml",
                 "<office:body><table:table><table:table-row><table:table-cell><text:p>first</text:p>"
                 "<text:p>second</text:p> </table:table-cell><table:table-cell><text:p>x</text:p>"
                 "</table:table-cell></table:table-row></table:table></office:body>")},
         QStringLiteral("first\nsecond\tx")},
        {"OdfSpacesTabsAndBreaks",
         {member("mimetype", "application/vnd.oasis.opendocument.text", false),
          member("content.xml",
                 "<text:h>Title</text:h><text:p>a<text:s/>b<text:s text:c=\"3\"/>c<text:tab/>d<text:line-break/>e"
                 "<text:span text:style-name=\"T\">f</text:span>&amp;amp;</text:p>")},
         QStringLiteral("Title\na b c\td\nef&amp;")},
        {"OdfPresentationPagesApart",
         {member("mimetype", "application/vnd.oasis.opendocument.presentation", false),
          member("content.xml",
                 "<draw:page><text:p>one</text:p></draw:page><draw:page><text:p>two</text:p></draw:page>")},
         QStringLiteral("one\n\ntwo")},
        {"EpubChaptersFromThePackagesFolder",
         {member("mimetype", "application/epub+zip", false),
          member("META-INF/container.xml",
                 "<container><rootfiles><rootfile full-path=\"\"/><rootfile full-path=\"OEBPS/content.opf\"/>"
                 "</rootfiles></container>"),
          member("OEBPS/content.opf",
                 "<package><manifest><item id=\"c1\" href=\"Text/ch1.xhtml\"/><item href=\"Text/Chapter%20Two.xhtml\" "
                 "id=\"c2\"/><item id=\"style\" href=\"s.css\"/></manifest><spine><itemref idref=\"c2\"/>"
                 "<itemref idref=\"missing\"/><itemref idref=\"c1\"/></spine></package>"),
          member("OEBPS/Text/ch1.xhtml",
                 "<html><head><title>no</title></head><body><h1>One</h1><p>first   &amp;\tsecond</p>"
                 "<script>no()</script></body></html>"),
          member("OEBPS/Text/Chapter Two.xhtml", "<body><p>Two<br/>lines&nbsp;here</p></body>")},
         QStringLiteral("Two\nlines here\nOne\nfirst & second")},
        {"EpubHrefOfThePackageAlone",
         {member("META-INF/container.xml", "<rootfile full-path=\"book/pkg.opf\"/>"),
          member("book/pkg.opf", "<item id=\"a\" href=\"a.html\"/><itemref idref=\"a\"/>"),
          member("a.html", "<p>found by its own name</p>")},
         QStringLiteral("found by its own name")},
        {"EpubWithoutPackage", {member("META-INF/container.xml", "<rootfile/>")}, std::nullopt},
        {"EpubMalformedEscapeFailsTheBook",
         {member("META-INF/container.xml", "<rootfile full-path=\"p.opf\"/>"),
          member("p.opf", "<item id=\"a\" href=\"a%2.html\"/><item id=\"b\" href=\"b.html\"/><itemref idref=\"b\"/>"),
          member("b.html", "<p>b</p>")},
         std::nullopt},
        {"BadNumericReferenceFailsTheDocument",
         {member("word/document.xml", documentXml(paragraph("ok") + paragraph("&#1F;")))},
         std::nullopt},
        {"ReferenceBeyondUnicodeFailsTheDocument",
         {member("word/document.xml", documentXml(paragraph("&#x110000;")))},
         std::nullopt},
    };
}

}  // namespace vorblen::test
