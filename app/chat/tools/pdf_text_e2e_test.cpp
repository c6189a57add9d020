// extractPdfText on PDFs that Debian's tools make, against Debian's pdftotext on the same files,
// and the one PDF thread serving the main thread and workers at once.
#include <QStringList>
#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/tools/file_text.h"
#include "app/chat/tools/pdf_text.h"
#include "app/chat/tools/testing/pdf_documents.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

using test::pdfBytes;
using test::pdftotextOf;
using test::runTask;
using test::squeezed;

// Reads PDFs generated once for the whole suite. A problem while making them fails SetUp, so the
// test bodies do not run on missing files.
class PdfText : public ::testing::Test {
protected:
    static void SetUpTestSuite() { documents = new test::PdfDocuments; }
    static void TearDownTestSuite() {
        delete documents;
        documents = nullptr;
    }
    void SetUp() override { ASSERT_EQ(documents->problem, ""); }

    static std::optional<QString> ours(const std::filesystem::path& pdf, int maxPages = kPdfMaxPages) {
        return runTask(extractPdfText(pdfBytes(pdf), maxPages));
    }

    static test::PdfDocuments* documents;
};

test::PdfDocuments* PdfText::documents = nullptr;

TEST_F(PdfText, GivesWhatPdftotextReadsFromEachForm) {
    for (const auto& pdf : {documents->text, documents->linearized, documents->objectStreams}) {
        const std::optional<QString> expected = pdftotextOf(pdf);
        // Without this check, two empty results would compare equal and the test would pass on
        // nothing.
        ASSERT_TRUE(expected.has_value()) << pdf;
        const std::optional<QString> text = ours(pdf);
        EXPECT_EQ(squeezed(text), squeezed(expected)) << pdf;
    }
    const QString text = ours(documents->text).value_or(QString());
    EXPECT_TRUE(text.contains(QStringLiteral("Café crème brûlée, naïve résumé"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("fixed width: 0123456789 über"))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QLatin1String("The last page ends here."))) << text.toStdString();
}

TEST_F(PdfText, ReadsThreeHundredPagesOfFiveHundred) {
    const std::optional<QString> text = ours(documents->manyPages);
    ASSERT_TRUE(text.has_value());
    // -l is pdftotext's last page, set to the 300 that ours() takes by default.
    EXPECT_EQ(squeezed(text), squeezed(pdftotextOf(documents->manyPages, {"-l", "300"})));
    EXPECT_TRUE(text->contains(QLatin1String("Page number 300\n")));
    EXPECT_FALSE(text->contains(QLatin1String("Page number 301")));
    // Checked without squeezing, so it pins the exact layout: an empty line between pages and
    // nothing after the last.
    EXPECT_EQ(ours(documents->manyPages, 2), QStringLiteral("Page number 1\nSome words on this page\n\n"
                                                            "Page number 2\nSome words on this page"));
}

TEST_F(PdfText, AnImageAloneAndALockedCopyGiveNone) {
    // Shows that the image has no text to find, so the none below is an answer and not a loss.
    EXPECT_EQ(pdftotextOf(documents->image), std::nullopt);
    EXPECT_EQ(ours(documents->image), std::nullopt);
    EXPECT_EQ(ours(documents->encrypted), std::nullopt);
}

TEST_F(PdfText, BrokenCopiesGiveWhatPdftotextRecovers) {
    for (const auto& pdf : {documents->shifted, documents->truncated}) {
        EXPECT_EQ(squeezed(ours(pdf)), squeezed(pdftotextOf(pdf))) << pdf;
    }
    // The comparison above would also hold if both sides gave none; this shows that text really
    // came back.
    EXPECT_TRUE(ours(documents->shifted).value_or(QString()).contains(QLatin1String("The last page ends here.")));
}

TEST_F(PdfText, AfterBytesThatAreNoPdfTheNextRequestStillAnswers) {
    EXPECT_EQ(ours(documents->notPdf), std::nullopt);
    EXPECT_EQ(runTask(extractPdfText(QByteArray())), std::nullopt);
    // Unlike the empty array, which is turned away by its size, these bytes get as far as poppler.
    EXPECT_EQ(runTask(extractPdfText(QByteArray(5000, '\xff'))), std::nullopt);
    // The service thread has to outlive the bad documents, since this request needs it.
    EXPECT_EQ(squeezed(ours(documents->text)), squeezed(pdftotextOf(documents->text)));
}

TEST_F(PdfText, FileTextSendsPdfsToTheService) {
    const QByteArray bytes = pdfBytes(documents->text);
    EXPECT_EQ(runTask(readFileText(QStringLiteral("Report.PDF"), bytes)), ours(documents->text));
    EXPECT_EQ(readFileTextOnWorker(QStringLiteral("Report.PDF"), bytes), ours(documents->text));
    // The plain function gives none for a PDF; the text comes through the two calls above.
    EXPECT_EQ(extractFileText(u"Report.PDF", bytes), std::nullopt);
}

TEST_F(PdfText, TwoWorkersAndTheMainThreadAreServedOneAtATime) {
    const std::vector<std::filesystem::path> pdfs = {documents->manyPages, documents->objectStreams, documents->text};
    std::vector<std::optional<QString>> expected;
    // Read before the observer is set, so these jobs stay out of the count of 3 below.
    for (const auto& pdf : pdfs) expected.push_back(ours(pdf));

    std::atomic<int> running = 0;
    std::atomic<int> overlaps = 0;
    std::atomic<int> jobs = 0;
    setPdfJobObserverForTesting([&](bool started) {
        if (started) {
            ++jobs;
            // Two starts without an end between them bring running to 2, which counts as one
            // overlap.
            if (++running > 1) ++overlaps;
        } else {
            --running;
        }
    });
    const PdfServicePort port = pdfServicePort();
    std::vector<std::optional<QString>> texts(pdfs.size());
    std::thread first([&] {
        setPdfServiceTarget(port);
        texts[0] = waitForPdfText(pdfBytes(pdfs[0]));
    });
    // Sets no target, so it falls back to the program's service, the same one the first worker was
    // handed.
    std::thread second([&] { texts[1] = waitForPdfText(pdfBytes(pdfs[1])); });
    texts[2] = runTask(extractPdfText(pdfBytes(pdfs[2])));
    first.join();
    second.join();
    // The observer refers to the counters on this stack, so it must be gone before they are.
    setPdfJobObserverForTesting({});

    EXPECT_EQ(jobs.load(), 3);
    EXPECT_EQ(overlaps.load(), 0);
    for (size_t i = 0; i < pdfs.size(); ++i) EXPECT_EQ(texts[i], expected[i]) << pdfs[i];
    // The target is kept per thread: what the first worker set does not show here.
    EXPECT_EQ(pdfServiceTarget(), nullptr);
}

}  // namespace
}  // namespace vorblen
