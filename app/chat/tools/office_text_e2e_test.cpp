// officeText on documents that real producers write (python-docx, openpyxl, odfpy, ebooklib, as
// Debian packages them) and on the readers' rule cases as Python's zipfile packs them.
#include <QByteArray>
#include <QFile>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat/tools/file_text.h"
#include "app/chat/tools/office_text.h"
#include "app/chat/tools/testing/office_cases.h"
#include "tests/support/child_process.h"
#include "tests/support/qt_print.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

// Debian's interpreter, which has the producers, whatever else is first on the PATH.
constexpr const char* kPython = "/usr/bin/python3";

// Run with -c, so the output folder arrives as sys.argv[1]. The raw string passes the Unicode
// escapes on undecoded, and Python turns them into letters. In the Sales sheet C2, B3 and D3 get a
// font but no value: B3 is an empty cell between two filled ones, while C2 and D3 are empty cells
// at the end of their rows.
const char* const kProducers = R"PY(import sys
out = sys.argv[1]
from docx import Document
d = Document()
d.add_paragraph('First paragraph')
d.add_paragraph('Second paragraph with \u00fcn\u00efcode & <signs>')
t = d.add_table(rows=1, cols=2)
t.cell(0, 0).text = 'cell a'
t.cell(0, 1).text = 'cell b'
d.add_paragraph('After the table')
d.save(out + '/document.docx')

import openpyxl
from openpyxl.styles import Font
wb = openpyxl.Workbook()
ws = wb.active
ws.title = 'Sales'
ws.append(['name', 'count'])
ws.append(['apples', 3])
ws['C2'].font = Font(bold=True)
ws['A3'] = 'a'
ws['B3'].font = Font(bold=True)
ws['C3'] = 'b'
ws['D3'].font = Font(bold=True)
ws2 = wb.create_sheet('Costs & more')
ws2.append(['rent', 1200.5])
wb.save(out + '/workbook.xlsx')

from odf.opendocument import OpenDocumentText, OpenDocumentSpreadsheet, OpenDocumentPresentation
from odf.text import P, H
from odf.table import Table, TableRow, TableCell
from odf.style import MasterPage, PageLayout
from odf.draw import Page, Frame, TextBox
odt = OpenDocumentText()
odt.text.addElement(H(outlinelevel=1, text='Heading'))
odt.text.addElement(P(text='Body paragraph'))
odt.text.addElement(P(text='Second body paragraph'))
odt.save(out + '/text.odt')
ods = OpenDocumentSpreadsheet()
table = Table(name='Sheet1')
for row in [['a', 'b'], ['c', 'd']]:
    tr = TableRow()
    for value in row:
        tc = TableCell()
        tc.addElement(P(text=value))
        tr.addElement(tc)
    table.addElement(tr)
ods.spreadsheet.addElement(table)
ods.save(out + '/sheet.ods')
odp = OpenDocumentPresentation()
layout = PageLayout(name='layout')
odp.automaticstyles.addElement(layout)
master = MasterPage(name='Default', pagelayoutname=layout)
odp.masterstyles.addElement(master)
for words in ['Slide one', 'Slide two']:
    page = Page(masterpagename=master)
    frame = Frame(width='20cm', height='3cm', x='1cm', y='1cm')
    box = TextBox()
    box.addElement(P(text=words))
    frame.addElement(box)
    page.addElement(frame)
    odp.presentation.addElement(page)
odp.save(out + '/slides.odp')

from ebooklib import epub
book = epub.EpubBook()
book.set_identifier('vorblen-test')
book.set_title('Book')
book.set_language('en')
chapters = []
for i, (title, body) in enumerate([('One', 'First chapter text.'), ('Two', 'Second chapter text.')]):
    c = epub.EpubHtml(title=title, file_name='chapter_%d.xhtml' % (i + 1), lang='en')
    c.content = '<h1>Chapter %s</h1><p>%s</p>' % (title, body)
    book.add_item(c)
    chapters.append(c)
book.toc = chapters
book.add_item(epub.EpubNcx())
book.add_item(epub.EpubNav())
book.spine = chapters
epub.write_epub(out + '/book.epub', book)
)PY";

// Writes each case's members into <folder>/<case>.zip, in order, deflated or stored.
const char* const kZipWriter = R"PY(import json, sys, zipfile
folder = sys.argv[1]
for name, members in json.load(sys.stdin).items():
    with zipfile.ZipFile(folder + '/' + name + '.zip', 'w') as archive:
        for member, data, deflate in members:
            archive.writestr(member, data.encode('utf-8'), zipfile.ZIP_DEFLATED if deflate else zipfile.ZIP_STORED)
)PY";

// A file that can't be opened gives the same empty array as an empty file, so a caller that
// depends on the bytes has to check isEmpty().
QByteArray bytesOfFile(const std::filesystem::path& path) {
    QFile file(QString::fromStdString(path.string()));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Python runs twice for the whole suite, not once per test: the files land in one shared folder,
// the tests just read them, and a failure waits in problem until a test starts.
class OfficeDocuments : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = new test::TempDir;
        const test::ProcessResult made = test::run_process({kPython, "-c", kProducers, folder->path().string()});
        if (made.exit_code != 0) problem = "the producers failed: " + made.err;
        nlohmann::json cases = nlohmann::json::object();
        for (const test::OfficeCase& c : test::officeRuleCases()) {
            nlohmann::json members = nlohmann::json::array();
            // Three plain values become a JSON array, in the order in which the loop of kZipWriter
            // unpacks them: name, data, deflate flag.
            for (const test::OfficeMember& m : c.members) members.push_back({m.name, m.data, m.deflate});
            // The case name is both the key and the archive's file name, so of two cases with the
            // same name just the later one would be packed.
            cases[c.name] = members;
        }
        // The cases travel over standard input. dump() throws on a string that isn't valid UTF-8,
        // so member data must be UTF-8; the script encodes it back to the same bytes.
        const test::ProcessResult zipped =
            test::run_process({kPython, "-c", kZipWriter, folder->path().string()}, cases.dump());
        // The producers' failure came first and is kept; zipfile's is recorded if nothing went
        // wrong before it.
        if (zipped.exit_code != 0 && problem.empty()) problem = "zipfile failed: " + zipped.err;
    }
    static void TearDownTestSuite() {
        delete folder;
        folder = nullptr;
    }
    // A fatal failure here keeps the test body from running on files that were not written, and
    // shows the Python error as the reason.
    void SetUp() override { ASSERT_EQ(problem, ""); }

    // Reads a file of the shared folder under its own name. The emptiness check is EXPECT because
    // ASSERT needs a function returning void; the file's name in the message tells which one is
    // missing.
    static std::optional<QString> textOfFile(const std::string& name) {
        const QByteArray bytes = bytesOfFile(folder->file(name));
        EXPECT_FALSE(bytes.isEmpty()) << name;
        return extractFileText(QString::fromStdString(name), bytes);
    }

    static test::TempDir* folder;
    static std::string problem;
};

test::TempDir* OfficeDocuments::folder = nullptr;
std::string OfficeDocuments::problem;

TEST_F(OfficeDocuments, FromTheirProducersInOrder) {
    EXPECT_EQ(textOfFile("document.docx"),
              QStringLiteral("First paragraph\nSecond paragraph with \u00fcn\u00efcode & <signs>\ncell a\ncell b\n"
                             "After the table"));
    // The styled but empty B3 keeps its place, hence two tabs between a and b; C2 and D3 at their
    // rows' ends leave no tab behind. A blank line parts the sheets, and the ampersand in the
    // title comes back unescaped.
    EXPECT_EQ(textOfFile("workbook.xlsx"),
              QStringLiteral("## Sales\nname\tcount\napples\t3\na\t\tb\n\n## Costs & more\nrent\t1200.5"));
    EXPECT_EQ(textOfFile("text.odt"), QStringLiteral("Heading\nBody paragraph\nSecond body paragraph"));
    // Unlike a workbook's sheets, the table gets no heading: its name Sheet1 is absent from the
    // text.
    EXPECT_EQ(textOfFile("sheet.ods"), QStringLiteral("a\tb\nc\td"));
    // Slides are parted by a blank line, paragraphs of a text document by a single line break.
    EXPECT_EQ(textOfFile("slides.odp"), QStringLiteral("Slide one\n\nSlide two"));
    // Each chapter keeps its own line breaks and the one space left of its indentation.
    EXPECT_EQ(textOfFile("book.epub"),
              QStringLiteral("Chapter One\n\n First chapter text.\nChapter Two\n\n Second chapter text."));
}

TEST_F(OfficeDocuments, TheMembersDecideTheReaderNotTheName) {
    const QByteArray workbook = bytesOfFile(folder->file("workbook.xlsx"));
    // Both sides come from the same bytes, so this proves just that the name changes nothing; the
    // text itself is pinned by the test above.
    EXPECT_EQ(extractFileText(u"misnamed.docx", workbook), textOfFile("workbook.xlsx"));
    EXPECT_EQ(extractFileText(u"misnamed.epub", bytesOfFile(folder->file("text.odt"))), textOfFile("text.odt"));
}

// Calls officeText directly, without a file name. The cases are those of the in-memory tests,
// packed here by a second, independent ZIP writer.
TEST_F(OfficeDocuments, TheRuleCasesAsZipfilePacksThem) {
    for (const test::OfficeCase& c : test::officeRuleCases()) {
        const QByteArray bytes = bytesOfFile(folder->file(std::string(c.name) + ".zip"));
        // Empty input makes officeText give none, so without this check a missing archive could
        // pass for a case that expects none.
        ASSERT_FALSE(bytes.isEmpty()) << c.name;
        EXPECT_EQ(officeText(bytes), c.text) << c.name;
    }
}

}  // namespace
}  // namespace vorblen
