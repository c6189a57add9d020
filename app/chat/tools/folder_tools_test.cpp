// The folder tools on real trees made once per suite: kinds and skipped folders, discovery
// order, the limits, read parts, escapes by "..", by links and into a sibling with a longer
// name, special files, and the worker threads.
#include "app/chat/tools/folder_tools.h"

#include <QThread>
#include <QThreadPool>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/tools/testing/folder_trees.h"
#include "app/chat/tools/testing/office_cases.h"
#include "app/core/errors.h"
#include "app/core/json_value.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_writer.h"

namespace vorblen {
namespace {

namespace fs = std::filesystem;
using test::makeFifo;
using test::makeLink;
using test::qtPathOf;
using test::runTask;
using test::writeSparseFile;
using test::writeTextFile;

// What a run gives the model: its text, "ToolFailure: " and the refusal, or "Error: " and the
// error of the run.
QString outcomeOf(const ChatTool& tool, Json arguments) {
    // Both kinds of failure become text, so a table of cases can hold refusals and results side by
    // side. The ToolFailure handler stands first, so a refusal keeps its own prefix whatever its
    // base class is.
    try {
        return runTask(tool.run(std::move(arguments)));
    } catch (const ToolFailure& failure) {
        return QStringLiteral("ToolFailure: ") + failure.text();
    } catch (const std::exception& error) {
        return QStringLiteral("Error: ") + QString::fromUtf8(error.what());
    }
}

// Appends whole units until the length is reached and cuts the overshoot: "0123456789" for length
// 25 grows to 30 and is cut to 25. The length counts UTF-16 units, as the offsets of read_file do.
// The unit must not be empty, or the loop would not end.
QString repeated(const QString& unit, qsizetype length) {
    QString text;
    while (text.size() < length) text += unit;
    text.truncate(length);
    return text;
}

// The tests share one tree and only read it, so they can run in any order. Their expected lists,
// counts and positions are tied to the files written here: one more readable file in Kinds changes
// the scan order test, the limit test and the count of seven in the list test.
class FolderToolsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Owned by the suite, not by a test object, and deleted in TearDownTestSuite.
        s_dir = new test::TempDir;
        const fs::path a = s_dir->path() / "a";
        // Kinds, skipped folders and discovery order.
        const fs::path kinds = a / "Kinds";
        // A name that starts with a dot does not hide a file: this one is expected in the scan,
        // while the folder .cache below is skipped.
        writeTextFile(kinds / ".gitignore", std::string("*.o\n"));
        writeTextFile(kinds / "Makefile", std::string("all:\n"));
        writeTextFile(kinds / "b.md", std::string("# b\n"));
        // The picture and the program must be missing from the scan because of their names; their
        // contents are plain bytes that could be read as text.
        writeTextFile(kinds / "photo.png", std::string("not really"));
        writeTextFile(kinds / "setup.exe", std::string("MZ"));
        // The files in these three folders have an ending that is listed elsewhere, so their
        // absence shows that the folder was skipped and not the kind of file.
        writeTextFile(kinds / "node_modules" / "x.md", std::string("x"));
        writeTextFile(kinds / ".cache" / "y.md", std::string("y"));
        writeTextFile(kinds / "build" / "z.md", std::string("z"));
        // Two nested levels and a second folder beside them, so the scan test can tell the order
        // among sibling folders from the order between a folder and its parent.
        writeTextFile(kinds / "sub" / "deep.txt", std::string("deep"));
        writeTextFile(kinds / "sub" / "inner" / "leaf.txt", std::string("leaf"));
        writeTextFile(kinds / "zeta" / "last.txt", std::string("last"));
        // One file exactly at the limit, which is listed, and one a single byte past it, which is
        // not.
        writeSparseFile(kinds / "limit.log", std::uintmax_t(kFolderFileMaxBytes));
        writeSparseFile(kinds / "huge.log", std::uintmax_t(kFolderFileMaxBytes) + 1);
        // Both carry readable endings, so only the file type can keep them out of the list. The
        // link points at a file that is itself listed, and would show up as an eighth entry if
        // links were followed.
        makeFifo(kinds / "pipe.txt");
        makeLink(kinds / "b.md", kinds / "alias.md");
        // 3001 readable files.
        for (int i = 0; i < 3001; ++i) {
            char name[32];
            // Four digits with leading zeros make the order by name the order by number, so
            // f0199.txt is the 200th file.
            std::snprintf(name, sizeof name, "f%04d.txt", i);
            writeTextFile(a / "Many" / name, std::string("x"));
        }
        // Reading, searching and escaping.
        const fs::path docs = a / "Docs";
        // Docs2 starts with the letters of Docs: a check that only compared the start of the full
        // path would take its file for one inside Docs.
        writeTextFile(a / "Other" / "x.txt", std::string("outside"));
        writeTextFile(a / "Docs2" / "y.txt", std::string("beside"));
        writeTextFile(docs / "sub" / "s.md", std::string("inside the folder"));
        // With parts of 12,000 characters this file gives two full parts and a last one of 6,000.
        writeTextFile(docs / "long.txt", repeated(QStringLiteral("0123456789"), 30'000));
        // The emoji takes two UTF-16 units, at 11,999 and 12,000, so a cut at 12,000 would split
        // it. The whole text has 11,999 + 2 + 100 = 12,101 units.
        writeTextFile(docs / "pair.txt",
                      repeated(QStringLiteral("a"), 11'999) + QStringLiteral("😀") + repeated(QStringLiteral("b"), 100));
        writeTextFile(docs / "todo.md", std::string("first line\n  a Todo here  \nnothing\n  TODO: ") +
                                            std::string(295, 'x') + "\ntodolist\n");
        std::string hits;
        // Ten more matching lines than a search returns, all in one file, so the search has to
        // stop before the file ends.
        for (int i = 1; i <= 50; ++i) hits += "needle " + std::to_string(i) + "\n";
        writeTextFile(docs / "zz-hits.txt", hits);
        // Lower-casing "İ" may change the text's length: the lines are still told apart.
        writeTextFile(docs / "turkish.txt", std::string("İstanbul\nthe todo after it\n"));
        // "wide " and 194 letters make 199 units, so the emoji lies across the cut at 200 units
        // and must be left out whole.
        writeTextFile(docs / "wide.txt", "wide " + std::string(194, 'w') + "😀tail\n");
        makeFifo(docs / "pipe.txt");
        // Two links that lead out of Docs, one of them into the sibling with the longer name, and
        // one that stays inside. The first two must be refused and the last one read.
        makeLink(a / "Other" / "x.txt", docs / "out.txt");
        makeLink(a / "Docs2" / "y.txt", docs / "twin.txt");
        makeLink(docs / "sub" / "s.md", docs / "alias.md");
        const std::string docx = test::buildZip({{.name = "word/document.xml",
                                                  .data = test::documentXml(test::paragraph("Quarterly numbers")),
                                                  .deflate = true}});
        writeTextFile(docs / "report.docx", docx);
        writeTextFile(docs / "paper.pdf", test::minimalPdf("Hello PDF world"));
        // Large files.
        writeSparseFile(a / "Large" / "big.log", std::uintmax_t(kFolderFileMaxBytes) + 1);
        // Real letters instead of a sparse file, because this one is read and its first part
        // compared.
        writeTextFile(a / "Large" / "full.txt", std::string(std::size_t(kFolderFileMaxBytes), 'a'));
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }

    // Does not check that the folder exists; the limit test passes a missing one on purpose.
    static QString folder(const char* name) { return qtPathOf(s_dir->path() / "a" / name); }
    // Builds the tools anew for each call and returns a copy of the one with this name. With an
    // unknown name the test is marked as failed but goes on with an empty tool.
    static ChatTool tool(const QStringList& folders, const char* name) {
        for (ChatTool& candidate : folderTools(folders)) {
            if (candidate.name == QLatin1String(name)) return candidate;
        }
        ADD_FAILURE() << "no tool " << name;
        return {};
    }
    static QStringList paths(const std::vector<FolderFile>& files) {
        QStringList out;
        for (const FolderFile& file : files) out.append(file.path);
        return out;
    }

    // Static because the suite's set-up runs before there is any test object.
    static test::TempDir* s_dir;
};

test::TempDir* FolderToolsTest::s_dir = nullptr;

// The first folder keeps its plain name and later ones count up from 2 in the order given. A slash
// at the end does not count for the name but stays in the stored path, and the root, which has no
// last part, is named "/".
TEST(FolderNames, TakenNamesGetANumber) {
    const FolderNames names = folderNames(
        {QStringLiteral("/home/you/Docs"), QStringLiteral("/d/Docs/"), QStringLiteral("/e/Docs"), QStringLiteral("/")});
    ASSERT_EQ(names.size(), 4u);
    EXPECT_EQ(names[0], std::pair(QStringLiteral("Docs"), QStringLiteral("/home/you/Docs")));
    EXPECT_EQ(names[1], std::pair(QStringLiteral("Docs (2)"), QStringLiteral("/d/Docs/")));
    EXPECT_EQ(names[2].first, QStringLiteral("Docs (3)"));
    EXPECT_EQ(names[3].first, QStringLiteral("/"));
}

// The unit is chosen before rounding: 1,048,575 bytes are still below one MB, so they are divided
// by 1,024 and 1023.999 is shown as "1024.0 KB". 12,800 / 1,024 gives 12.5.
TEST(FolderSize, UnitsAndOneDecimal) {
    struct Case {
        qint64 bytes;
        const char* text;
    };
    for (const Case& c : {Case{0, "0 B"}, Case{1023, "1023 B"}, Case{1024, "1.0 KB"}, Case{12800, "12.5 KB"},
                          Case{1'048'575, "1024.0 KB"}, Case{1'048'576, "1.0 MB"}, Case{20'971'520, "20.0 MB"}}) {
        EXPECT_EQ(fileSizeText(c.bytes), QLatin1String(c.text)) << c.bytes;
    }
}

TEST_F(FolderToolsTest, ScanListsReadableRegularFilesInDiscoveryOrder) {
    const std::vector<FolderFile> files = scanFolders({folder("Kinds")});
    // The files of a folder come first, sorted with capitals before small letters, then its
    // subfolders from the last name to the first: zeta before sub. The folder inner follows the
    // file of its parent sub.
    EXPECT_EQ(paths(files), QStringList({"Kinds/.gitignore", "Kinds/Makefile", "Kinds/b.md", "Kinds/limit.log",
                                         "Kinds/zeta/last.txt", "Kinds/sub/deep.txt", "Kinds/sub/inner/leaf.txt"}));
    ASSERT_FALSE(files.empty());
    // Index 3 is limit.log, the file exactly at the limit.
    EXPECT_EQ(files[3].size, kFolderFileMaxBytes);
    EXPECT_EQ(files[3].fullPath, folder("Kinds") + QStringLiteral("/limit.log"));
}

TEST_F(FolderToolsTest, ScanStopsAtTheLimitWhicheverFolderItIsIn) {
    // 3,001 files are there, so the default limit leaves out one.
    EXPECT_EQ(scanFolders({folder("Many")}).size(), 3000u);
    // The limit counts over all folders together: Kinds gives 7 files, so index 7 is the first of
    // Many, and 3 of Many fill the 10.
    const std::vector<FolderFile> two = scanFolders({folder("Kinds"), folder("Many")}, 10);
    ASSERT_EQ(two.size(), 10u);
    EXPECT_EQ(two[7].path, QStringLiteral("Many/f0000.txt"));
    // A folder that does not exist adds nothing and does not end the scan.
    EXPECT_TRUE(scanFolders({folder("missing"), folder("Kinds")}, 1).front().path.startsWith(QLatin1String("Kinds/")));
}

TEST_F(FolderToolsTest, ListFilesShowsTwoHundredLinesAndTheRest) {
    const QString listed = outcomeOf(tool({folder("Many")}, "list_files"), Json::object());
    const QStringList lines = listed.split(u'\n');
    // Stops the test here on a wrong count, since the lines are read by index below. 200 files and
    // one closing line are expected.
    ASSERT_EQ(lines.size(), 201);
    EXPECT_EQ(lines[0], QStringLiteral("Many/f0000.txt  (1 B)"));
    EXPECT_EQ(lines[199], QStringLiteral("Many/f0199.txt  (1 B)"));
    // Counted from the 3,000 files the scan returned, not from the 3,001 on disk: 3,000 - 200 =
    // 2,800.
    EXPECT_EQ(lines[200], QStringLiteral("… 2800 more files"));
}

// The prefix is trimmed, its backslashes are taken as slashes, and its case must match. A value
// that is not a text counts as no prefix.
TEST_F(FolderToolsTest, ListFilesUnderAPrefix) {
    const ChatTool list = tool({folder("Kinds")}, "list_files");
    struct Case {
        const char* name;
        Json arguments;
        QString text;
    };
    const Case cases[] = {
        {"prefix",
         {{"under", "Kinds/sub"}},
         QStringLiteral("Kinds/sub/deep.txt  (4 B)\nKinds/sub/inner/leaf.txt  (4 B)")},
        {"trimmed, backslashes", {{"under", " Kinds\\zeta "}}, QStringLiteral("Kinds/zeta/last.txt  (4 B)")},
        {"other case", {{"under", "kinds/sub"}}, QStringLiteral("No readable files found.")},
        {"not a text: all", {{"under", 5}}, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString listed = outcomeOf(list, c.arguments);
        // An empty text in the table stands for the whole list, one line for each of the seven
        // files of Kinds.
        if (c.text.isEmpty()) {
            EXPECT_EQ(listed.split(u'\n').size(), 7);
        } else {
            EXPECT_EQ(listed, c.text);
        }
    }
    // Without a prefix the detail falls back to the names of the folders.
    EXPECT_EQ(list.detail(Json::object()), QStringLiteral("Kinds"));
    EXPECT_EQ(list.detail(Json{{"under", "Kinds/sub"}}), QStringLiteral("Kinds/sub"));
}

TEST_F(FolderToolsTest, ReadFileInParts) {
    const ChatTool read = tool({folder("Docs")}, "read_file");
    const QString text = repeated(QStringLiteral("0123456789"), 30'000);
    const QString pair =
        repeated(QStringLiteral("a"), 11'999) + QStringLiteral("😀") + repeated(QStringLiteral("b"), 100);
    // The part read without an offset. The cases with a negative offset or one that is a string
    // must give exactly this, so a bad offset means the start and not a refusal.
    const QString first = outcomeOf(read, {{"path", "Docs/long.txt"}});
    struct Case {
        const char* name;
        Json arguments;
        QString result;
    };
    // The closing note counts what is left after the part: 30,000 - 24,000 = 6,000 for the second
    // one. A part that reaches the end has no note, and an offset past the end gives an empty
    // text. For the pair the first part ends at 11,999 and leaves 12,101 - 11,999 = 102; offset
    // 12,000 is the second half of the emoji, so reading steps back to 11,999 and nothing is lost
    // or split.
    const Case cases[] = {
        {"first part",
         {{"path", "Docs/long.txt"}},
         text.left(12'000) + QStringLiteral("\n[18000 more characters; call read_file again with offset 12000]")},
        {"second part",
         {{"path", "Docs/long.txt"}, {"offset", 12'000}},
         text.mid(12'000, 12'000) + QStringLiteral("\n[6000 more characters; call read_file again with offset 24000]")},
        {"last part", {{"path", "Docs/long.txt"}, {"offset", 24'000}}, text.mid(24'000)},
        {"past the end", {{"path", "Docs/long.txt"}, {"offset", 99'999}}, QString()},
        {"negative", {{"path", "Docs/long.txt"}, {"offset", -5}}, first},
        {"offset not an integer", {{"path", "Docs/long.txt"}, {"offset", "12000"}}, first},
        {"a pair at the cut ends a unit earlier",
         {{"path", "Docs/pair.txt"}},
         pair.left(11'999) + QStringLiteral("\n[102 more characters; call read_file again with offset 11999]")},
        {"an offset inside a pair starts at it", {{"path", "Docs/pair.txt"}, {"offset", 12'000}}, pair.mid(11'999)},
        {"through a link inside the folder", {{"path", "Docs/alias.md"}}, QStringLiteral("inside the folder")},
        {"trimmed, backslashes", {{"path", "  Docs\\sub\\s.md "}}, QStringLiteral("inside the folder")},
        {"no path", {{"offset", 3}}, QStringLiteral("ToolFailure: Missing path")},
        {"path not a text", {{"path", 7}}, QStringLiteral("ToolFailure: Missing path")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf(read, c.arguments), c.result);
    }
    EXPECT_EQ(read.detail(Json{{"path", "Docs/long.txt"}}), QStringLiteral("Docs/long.txt"));
    EXPECT_EQ(read.detail(Json::object()), QString());
}

// Two refusals are told apart. A path that leads to something existing outside the folder, or to
// the folder itself, is "Not a file in the added folders"; one that leads to nothing is "File not
// found", even when it points outside. The refusal quotes the path as it was given, with its
// leading space.
TEST_F(FolderToolsTest, ReadFileRefusesWhatLiesOutsideOrIsMissing) {
    const QStringList folders = {folder("Docs")};
    const ChatTool read = tool(folders, "read_file");
    struct Case {
        const char* path;
        const char* refusal;
    };
    const Case cases[] = {
        {"Docs/../Other/x.txt", "Not a file in the added folders: Docs/../Other/x.txt"},
        {"Docs/out.txt", "Not a file in the added folders: Docs/out.txt"},
        {"Docs/twin.txt", "Not a file in the added folders: Docs/twin.txt"},
        {"Docs/../Docs2/y.txt", "Not a file in the added folders: Docs/../Docs2/y.txt"},
        {"Docs", "Not a file in the added folders: Docs"},
        {"Docs/", "Not a file in the added folders: Docs/"},
        {"Docs/.", "Not a file in the added folders: Docs/."},
        {" Nope/x.txt", "Not a file in the added folders:  Nope/x.txt"},
        {"Docs/missing.txt", "File not found: Docs/missing.txt"},
        {"Docs/../Other/missing.txt", "File not found: Docs/../Other/missing.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(outcomeOf(read, {{"path", c.path}}), QStringLiteral("ToolFailure: ") + QString::fromUtf8(c.refusal));
        // The same path is resolved directly, which shows that the refusal comes from
        // resolveFolderPath and reaches the model unchanged.
        try {
            resolveFolderPath(folders, QString::fromUtf8(c.path));
            // Reached only when nothing was thrown.
            ADD_FAILURE() << "resolved";
        } catch (const ToolFailure& failure) {
            EXPECT_EQ(failure.text(), QString::fromUtf8(c.refusal));
        }
    }
    // The result is the place the link leads to, not the path of the link.
    EXPECT_EQ(resolveFolderPath(folders, QStringLiteral("Docs/alias.md")),
              folder("Docs") + QStringLiteral("/sub/s.md"));
}

TEST_F(FolderToolsTest, ReadFileAtTheSizeLimitAndOnePast) {
    const ChatTool read = tool({folder("Large")}, "read_file");
    // The size is one byte past the limit, which one decimal cannot show, so both numbers in the
    // message read 20.0 MB.
    EXPECT_EQ(outcomeOf(read, {{"path", "Large/big.log"}}),
              QStringLiteral("ToolFailure: File is too large to read (20.0 MB; limit 20.0 MB): Large/big.log"));
    // A file of exactly the limit is still read: 20,971,520 - 12,000 = 20,959,520 characters
    // remain.
    EXPECT_EQ(
        outcomeOf(read, {{"path", "Large/full.txt"}}),
        QString(12'000, u'a') + QStringLiteral("\n[20959520 more characters; call read_file again with offset 12000]"));
}

TEST_F(FolderToolsTest, SpecialFilesAreNeitherListedNorRead) {
    // The FIFO has no writer: opening it blocking would hang this test for good.
    EXPECT_FALSE(paths(scanFolders({folder("Docs")})).contains(QStringLiteral("Docs/pipe.txt")));
    const ChatTool read = tool({folder("Docs")}, "read_file");
    // The path lies inside the folder and exists, so it is not refused as outside; the error comes
    // from reading it and so has the prefix "Error: " instead of "ToolFailure: ".
    const QString fifo = outcomeOf(read, {{"path", "Docs/pipe.txt"}});
    EXPECT_TRUE(fifo.startsWith(QLatin1String("Error: FileSystemException: Not a regular file"))) << fifo.toStdString();
    // A subfolder passes the path check in the same way and fails when read. Only the start of the
    // message is compared.
    const QString folderItself = outcomeOf(read, {{"path", "Docs/sub"}});
    EXPECT_TRUE(folderItself.startsWith(QLatin1String("Error: FileSystemException: "))) << folderItself.toStdString();
    EXPECT_THROW(readRegularFile(folder("Docs") + QStringLiteral("/pipe.txt")), FileSystemError);
}

TEST_F(FolderToolsTest, SearchFindsLinesInAnyCase) {
    const ChatTool search = tool({folder("Docs")}, "search_files");
    EXPECT_EQ(outcomeOf(search, {{"query", "  TODO "}}),
              QStringLiteral("Docs/todo.md:2: a Todo here\nDocs/todo.md:4: TODO: ") + QString(194, u'x') +
                  QStringLiteral("…\nDocs/todo.md:5: todolist\nDocs/turkish.txt:2: the todo after it"));
    // The cut falls at 199 here, one unit before the emoji.
    EXPECT_EQ(outcomeOf(search, {{"query", "wide"}}),
              QStringLiteral("Docs/wide.txt:1: wide ") + QString(194, u'w') + QStringLiteral("…"));
    // Documents are searched in their converted text, so the line number counts lines of that
    // text.
    EXPECT_EQ(outcomeOf(search, {{"query", "Quarterly"}}), QStringLiteral("Docs/report.docx:1: Quarterly numbers"));
    EXPECT_EQ(outcomeOf(search, {{"query", "no such words"}}), QStringLiteral("No matches."));
    // A query of spaces only is refused as empty, while a number is refused as missing and not
    // turned into text.
    EXPECT_EQ(outcomeOf(search, {{"query", "   "}}), QStringLiteral("ToolFailure: Empty query"));
    EXPECT_EQ(outcomeOf(search, {{"query", 12}}), QStringLiteral("ToolFailure: Missing query"));
    // The detail shows the query as given, before trimming.
    EXPECT_EQ(search.detail(Json{{"query", "  TODO "}}), QStringLiteral("  TODO "));
}

TEST_F(FolderToolsTest, SearchStopsAtFortyHitsInTheMiddleOfAFile) {
    const QStringList hits = outcomeOf(tool({folder("Docs")}, "search_files"), {{"query", "needle"}}).split(u'\n');
    ASSERT_EQ(hits.size(), 40);
    EXPECT_EQ(hits.front(), QStringLiteral("Docs/zz-hits.txt:1: needle 1"));
    EXPECT_EQ(hits.back(), QStringLiteral("Docs/zz-hits.txt:40: needle 40"));
}

TEST_F(FolderToolsTest, DocumentsAreReadOnWorkersAndPdfsByThePdfThread) {
    // The observer runs on a thread other than the test's, so the list it fills is guarded by the
    // lock.
    std::mutex lock;
    std::vector<std::thread::id> pdfThreads;
    setPdfJobObserverForTesting([&](bool started) {
        std::lock_guard guard(lock);
        // Only starts are recorded, so each job counts once.
        if (started) pdfThreads.push_back(std::this_thread::get_id());
    });
    const ChatTool read = tool({folder("Docs")}, "read_file");
    EXPECT_EQ(outcomeOf(read, {{"path", "Docs/report.docx"}}), QStringLiteral("Quarterly numbers"));
    EXPECT_EQ(outcomeOf(read, {{"path", "Docs/paper.pdf"}}), QStringLiteral("Hello PDF world"));
    // Must be reset before the test returns, because the observer holds references to the lock and
    // the list. The checks above are EXPECT and not ASSERT so that a failure still gets here.
    setPdfJobObserverForTesting({});
    // Two documents were read but only the PDF went through the PDF service, and it did not run on
    // the test's thread.
    ASSERT_EQ(pdfThreads.size(), 1u);
    EXPECT_NE(pdfThreads[0], std::this_thread::get_id());
}

TEST(FolderWorker, EachCallHasAThreadOfItsOwnWithThePdfPortForReaders) {
    // Taken on the test's thread, to be compared with what a worker sees.
    const PdfServicePort port = pdfServicePort();
    const auto main = std::this_thread::get_id();
    struct Seen {
        std::thread::id thread;
        bool hasTarget;
        bool sameService;
    };
    // Holds the port by value, as it runs on another thread.
    const auto look = [port] {
        return Seen{std::this_thread::get_id(), bool(pdfServiceTarget()), pdfServiceTarget() == port};
    };
    const Seen reader = runTask(onFolderWorker(look));
    EXPECT_NE(reader.thread, main);
    EXPECT_TRUE(reader.hasTarget);
    EXPECT_TRUE(reader.sameService);
    // With false the worker gets no PDF port; the call above leaves the argument out and gets one.
    const Seen lister = runTask(onFolderWorker(look, false));
    EXPECT_FALSE(lister.hasTarget);
    // An exception thrown on the worker reaches the caller with its type. The return type is
    // written out because a body that only throws would be deduced as void.
    EXPECT_THROW(runTask(onFolderWorker([]() -> int { throw ToolFailure(QStringLiteral("no")); })), ToolFailure);

    // With Qt's pool held by a blocked job, a folder call still runs; so does a second one while
    // the first waits for it.
    QThreadPool* pool = QThreadPool::globalInstance();
    // The pool is shared by the whole process, so its size is kept and put back at the end.
    const int threads = pool->maxThreadCount();
    pool->setMaxThreadCount(1);
    std::mutex lock;
    std::condition_variable wake;
    bool released = false;
    pool->start([&] {
        std::unique_lock held(lock);
        // The condition is checked before sleeping and after each wake-up, so neither an early
        // notice nor a wake-up without cause goes wrong.
        wake.wait(held, [&] { return released; });
    });
    // Shared ownership keeps the flag alive for whichever job ends last.
    auto second = std::make_shared<std::atomic<bool>>(false);
    // This job can end only after the second one has stored true, so the two need threads that do
    // not wait for each other.
    auto first = onFolderWorker([second] {
        while (!second->load()) std::this_thread::yield();
        return 1;
    });
    EXPECT_EQ(runTask(onFolderWorker([second] {
                  second->store(true);
                  return 2;
              })),
              2);
    EXPECT_EQ(runTask(std::move(first)), 1);
    {
        // Set under the lock, so the change cannot slip in between the job's check and its sleep
        // and be missed.
        std::lock_guard guard(lock);
        released = true;
    }
    wake.notify_all();
    // The blocked job uses the lock, the condition and the flag by reference, so it has to be over
    // before they go out of scope.
    pool->waitForDone();
    pool->setMaxThreadCount(threads);
}

// The definitions are compared as whole JSON texts, so any change in wording or key order has to
// be made here too. The two folders share their last part, which brings the numbered name into the
// first description. list_files has no "required" key, as its only parameter is optional.
TEST(FolderToolDefinitions, AsSentToTheModel) {
    const std::vector<ChatTool> tools = folderTools({QStringLiteral("/x/Docs"), QStringLiteral("/y/Docs")});
    ASSERT_EQ(tools.size(), 3u);
    EXPECT_EQ(
        tools[0].toJson().dump(),
        R"({"type":"function","function":{"name":"list_files","description":"List readable files in the folders the user added (Docs, Docs (2)). Paths look like \"FolderName/sub/file.md\".","parameters":{"type":"object","properties":{"under":{"type":"string","description":"Optional path prefix, e.g. \"FolderName/docs\"."}}}}})");
    EXPECT_EQ(
        tools[1].toJson().dump(),
        R"({"type":"function","function":{"name":"read_file","description":"Read the text of one file from the added folders (Word, PowerPoint and PDF are converted to text). Long files are returned in parts; pass offset to continue.","parameters":{"type":"object","properties":{"path":{"type":"string","description":"Path from list_files."},"offset":{"type":"integer","description":"Character offset to start from (default 0)."}},"required":["path"]}}})");
    EXPECT_EQ(
        tools[2].toJson().dump(),
        R"({"type":"function","function":{"name":"search_files","description":"Find lines containing a word or phrase in the added folders; returns \"path:line: text\".","parameters":{"type":"object","properties":{"query":{"type":"string","description":"Text to look for."}},"required":["query"]}}})");
    EXPECT_EQ(tools[0].detail(Json::object()), QStringLiteral("Docs, Docs (2)"));
    for (const ChatTool& tool : tools) EXPECT_FALSE(tool.label);
}

}  // namespace
}  // namespace vorblen
