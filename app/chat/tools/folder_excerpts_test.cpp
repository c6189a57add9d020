// The excerpts: terms, chunks and scores as tables, and the selection over a real folder.
#include "app/chat/tools/folder_excerpts.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/tools/pdf_text.h"
#include "app/chat/tools/testing/folder_trees.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

using test::runTask;
using test::writeTextFile;

// The table pins the rules for what becomes a term. Matching ignores case and repeats, so "Budget
// budget" gives one term, and a lone letter such as "a" is dropped.
TEST(FolderExcerptTerms, LatinWordsThenChinesePairs) {
    struct Case {
        const char* question;
        QStringList terms;
    };
    // The Chinese question has six overlapping pairs, of which 里面 and 什么 are stop words, leaving
    // four. A dot stays part of a Latin word even at its end, hence "budgets.", while a question
    // mark does not. Accented letters belong to no term and split the word around them, so "naïve"
    // gives "na" and "ve". A single Chinese character has no partner and gives nothing.
    const Case cases[] = {
        {"What is this?", {}},
        {"Where is report.pdf in release-2.4?", {"where", "report.pdf", "release-2.4"}},
        {"Tell me about budgets.", {"tell", "budgets."}},
        {"报告里面有什么", {"报告", "告里", "面有", "有什"}},
        {"café", {"caf"}},
        {"报告 Budget budget x_1 a", {"budget", "x_1", "报告"}},
        {"书 and 我们", {}},
        {"ÜBER naïve", {"ber", "na", "ve"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        EXPECT_EQ(queryTerms(QString::fromUtf8(c.question)), c.terms);
    }
}

TEST(FolderExcerptChunks, ParagraphsUpToNineHundredUnits) {
    const QString a400(400, u'a');
    const QString b500(500, u'b');
    const QString long2000(2000, u'c');
    struct Case {
        const char* name;
        QString text;
        std::vector<qsizetype> sizes;
    };
    // Paragraphs are joined with two line feeds that count towards the limit: 400 + 2 + 400 = 802
    // fits in 900, but 500 + 2 + 500 = 1002 does not. A paragraph over the limit closes the chunk
    // before it and is cut by itself, so the short one of 400 is not topped up from it.
    const Case cases[] = {
        {"one long paragraph", long2000, {900, 900, 200}},
        {"two of 400", a400 + QStringLiteral("\n\n") + a400, {802}},
        {"three of 500", b500 + QStringLiteral("\n\n") + b500 + QStringLiteral("\n \t\n") + b500, {500, 500, 500}},
        {"empty", QStringLiteral("\n\n  \n"), {}},
        {"a long one after a short one", a400 + QStringLiteral("\n\n") + long2000, {400, 900, 900, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<qsizetype> sizes;
        for (const QString& chunk : splitChunks(c.text)) sizes.push_back(chunk.size());
        EXPECT_EQ(sizes, c.sizes);
    }
    // Each paragraph is trimmed at its outer ends, while the spaces and the single line feed
    // inside it stay as written.
    EXPECT_EQ(splitChunks(QStringLiteral("  one\n\n\ttwo  \nstill two")),
              QStringList({QStringLiteral("one\n\ntwo  \nstill two")}));
    // A blank line may hold any white space; one line feed alone is no paragraph's end.
    const QString b200(200, u'b');
    EXPECT_EQ(splitChunks(a400 + QStringLiteral("\n\u3000\r\n") + b200 + QStringLiteral(" \n ") + b200),
              QStringList({a400 + QStringLiteral("\n\n") + b200 + QStringLiteral(" \n ") + b200}));
    // A pair across the 900th unit stays whole in the next piece.
    const QStringList pieces = splitChunks(QString(899, u'd') + QStringLiteral("😀") + QString(10, u'e'));
    // The text has 899 + 2 + 10 = 911 units. A cut at 900 would separate the halves of the emoji,
    // so the first piece ends at 899. The count is asserted because the next lines index both
    // pieces.
    ASSERT_EQ(pieces.size(), 2);
    EXPECT_EQ(pieces[0], QString(899, u'd'));
    EXPECT_EQ(pieces[1], QStringLiteral("😀") + QString(10, u'e'));
}

TEST(FolderExcerptScores, TermFrequencyTimesInverseDocumentFrequency) {
    QStringList ten;
    for (int i = 0; i < 10; ++i) ten.append(QStringLiteral("common words"));
    ten[3] = QStringLiteral("common rare and rare again");
    const std::vector<double> scores = scoreChunks({QStringLiteral("common"), QStringLiteral("rare")}, ten);
    ASSERT_EQ(scores.size(), 10u);
    // "common" occurs once here and in all ten chunks: (1 + ln 1) × ln(1 + 10 / 10) = ln 2. A term
    // found everywhere still adds a little.
    EXPECT_DOUBLE_EQ(scores[0], std::log(2.0));
    // "rare" occurs twice, in one chunk of ten, and adds (1 + ln 2) × ln(1 + 10 / 1) to the share
    // of "common".
    EXPECT_DOUBLE_EQ(scores[3], std::log(2.0) + (1.0 + std::log(2.0)) * std::log(11.0));
    // Overlapping occurrences count: "aaa" holds "aa" twice.
    const std::vector<double> overlapping =
        scoreChunks({QStringLiteral("aa")}, {QStringLiteral("aaa"), QStringLiteral("b")});
    EXPECT_DOUBLE_EQ(overlapping[0], (1.0 + std::log(2.0)) * std::log(3.0));
    // An exact comparison works because a chunk without any of the terms has nothing added to its
    // zero.
    EXPECT_EQ(overlapping[1], 0.0);
}

// The folder tree is built once for the suite and shared through a static pointer. The tests must
// leave it as they find it, since the expected ranks depend on the whole set of files.
class FolderExcerptsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_dir = new test::TempDir;
        const auto notes = s_dir->path() / "Notes";
        // Eight files, one chunk each; file n holds "budget" n times.
        for (int n = 1; n <= 8; ++n) {
            std::string text = "Chapter " + std::to_string(n) + ":";
            for (int i = 0; i < n; ++i) text += " Budget";
            writeTextFile(notes / ("part" + std::to_string(n) + ".md"), text);
        }
        writeTextFile(notes / "other.txt", std::string("Nothing of interest.\n\nA second paragraph."));
        writeTextFile(notes / "paper.pdf", test::minimalPdf("Budget in a PDF"));
        // The name has a readable extension, so a scan that judged by names alone would take the
        // FIFO for a text file.
        test::makeFifo(notes / "pipe.md");
    }
    static void TearDownTestSuite() {
        delete s_dir;
        s_dir = nullptr;
    }
    static QStringList folders() { return {test::qtPathOf(s_dir->path() / "Notes")}; }

    static test::TempDir* s_dir;
};

test::TempDir* FolderExcerptsTest::s_dir = nullptr;

// Every matching chunk shares the same document frequency, so the order rests on the term
// frequency alone and part8 with eight hits leads. That leaves out part2, part1 and the PDF, which
// holds the word once.
TEST_F(FolderExcerptsTest, TheSixBestChunksBestFirst) {
    const std::vector<Excerpt> excerpts = runTask(folderExcerpts(folders(), QStringLiteral("What about the budget?")));
    ASSERT_EQ(excerpts.size(), 6u);
    QStringList paths;
    for (const Excerpt& excerpt : excerpts) paths.append(excerpt.path);
    EXPECT_EQ(paths, QStringList({"Notes/part8.md", "Notes/part7.md", "Notes/part6.md", "Notes/part5.md",
                                  "Notes/part4.md", "Notes/part3.md"}));
    // Matching is done on lower-cased text, but the excerpt keeps the file's own capitals.
    EXPECT_EQ(excerpts[5].text, QStringLiteral("Chapter 3: Budget Budget Budget"));
}

TEST_F(FolderExcerptsTest, OnlyChunksHoldingATermAppear) {
    const std::vector<Excerpt> excerpts = runTask(folderExcerpts(folders(), QStringLiteral("second paragraph")));
    ASSERT_EQ(excerpts.size(), 1u);
    // The two short paragraphs fit in one chunk, so the first comes along although it holds
    // neither term.
    EXPECT_EQ(excerpts[0], (Excerpt{QStringLiteral("Notes/other.txt"),
                                    QStringLiteral("Nothing of interest.\n\nA second paragraph.")}));
    EXPECT_TRUE(runTask(folderExcerpts(folders(), QStringLiteral("zebra"))).empty());
    // A folder that does not exist gives an empty result and no exception.
    EXPECT_TRUE(runTask(folderExcerpts({test::qtPathOf(s_dir->path() / "none")}, QStringLiteral("budget"))).empty());
}

TEST_F(FolderExcerptsTest, AQuestionWithoutTermsReadsNoFile) {
    std::atomic<int> pdfJobs = 0;
    // The observer holds a reference to the local counter, so it has to be taken off again before
    // the test ends.
    setPdfJobObserverForTesting([&pdfJobs](bool started) { pdfJobs += started ? 1 : 0; });
    EXPECT_TRUE(runTask(folderExcerpts(folders(), QStringLiteral("What is this?"))).empty());
    // The folder holds a PDF, so reading its files would have started a job.
    EXPECT_EQ(pdfJobs, 0);
    const std::vector<Excerpt> found = runTask(folderExcerpts(folders(), QStringLiteral("pdf")));
    setPdfJobObserverForTesting({});
    // The second question shows that the observer does count: one PDF in the folder, one job.
    EXPECT_EQ(pdfJobs, 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].text, QStringLiteral("Budget in a PDF"));
}

}  // namespace
}  // namespace vorblen
