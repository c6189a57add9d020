// Benchmarks of the chat tools' readers, each against a baseline measured in the same run:
// htmlToText of a 3 MiB page against one regular-expression pass of "<[^>]+>" over it, the same
// conversion of a page of unclosed tags against the plain page (near 1 when the scan is linear),
// extractPdfText against Debian's pdftotext on the same files, and prepareImage of a 24-megapixel
// JPEG against a plain decode and JPEG encode of it at full size (time, and the peak resident memory
// each adds over the idle process). Prints "figure NAME VALUE" lines; asserts only that the work
// was done.
#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QRegularExpression>
#include <QString>
#include <cstdio>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/tools/html_text.h"
#include "app/chat/tools/image_prep.h"
#include "app/chat/tools/pdf_text.h"
#include "app/chat/tools/testing/pdf_documents.h"
#include "tests/support/child_process.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

constexpr qsizetype kPageSize = 3 << 20;
constexpr int kRounds = 5;

QString benchPage() {
    QString page = QStringLiteral("<html><head><title>Bench</title><style>p{}</style></head><body>");
    int n = 0;
    while (page.size() < kPageSize) {
        page += QStringLiteral(
                    "<div class=\"row\"><h2>Heading %1</h2><p>Some <b>bold</b> and <a href=\"/x\">linked</a> "
                    "words &amp; an entity.</p><ul><li>one</li><li>two</li></ul><br/></div>\n")
                    .arg(n++);
    }
    return page;
}

QString unclosedPage() {
    QString page;
    page.reserve(kPageSize + 16);
    const QStringList units = {QStringLiteral("<li"), QStringLiteral("<p"), QStringLiteral("<b"), QStringLiteral("x ")};
    for (int i = 0; page.size() < kPageSize; ++i) page += units[i % units.size()];
    return page;
}

// The fastest of a few rounds, in seconds.
template <typename Work>
double fastest(Work work) {
    double best = 1e9;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        work();
        best = std::min(best, double(timer.nsecsElapsed()) / 1e9);
    }
    return best;
}

TEST(ToolsBench, HtmlToText) {
    const QString page = benchPage();
    const QString unclosed = unclosedPage();
    qsizetype kept = 0;
    const double ours = fastest([&] { kept += htmlToText(page).size(); });
    const QRegularExpression tags(QStringLiteral("<[^>]+>"));
    const double expression = fastest([&] {
        QString copy = page;
        kept += copy.replace(tags, QStringLiteral(" ")).size();
    });
    const double hostile = fastest([&] { kept += htmlToText(unclosed).size(); });
    EXPECT_GT(kept, 0);
    const double megabytes = double(page.toUtf8().size()) / 1e6;
    std::printf("html to text: %.1f MB page, ours %.3f s, one expression pass %.3f s, unclosed page %.3f s\n",
                megabytes, ours, expression, hostile);
    std::printf(
        "figure html_to_text_mbps %.1f\nfigure html_to_text_ratio %.3f\nfigure html_to_text_hostile_ratio %.3f\n",
        megabytes / ours, ours / expression, hostile / ours);
}

TEST(ToolsBench, PdfTextAgainstPdftotext) {
    test::PdfDocuments documents;
    ASSERT_EQ(documents.problem, "");
    const std::vector<std::filesystem::path> pdfs = {documents.manyPages, documents.text, documents.shifted};
    std::vector<QByteArray> bytes;
    for (const auto& pdf : pdfs) bytes.push_back(test::pdfBytes(pdf));
    // poppler's fonts and tables are set up once, for both sides alike.
    (void)test::runTask(extractPdfText(bytes[0]));
    (void)test::pdftotextOf(pdfs[0], {"-l", "300"});
    int read = 0;
    const double ours = fastest([&] {
        for (const QByteArray& pdf : bytes) read += test::runTask(extractPdfText(pdf)).has_value();
    });
    const double theirs = fastest([&] {
        for (const auto& pdf : pdfs) {
            read +=
                test::run_process({"pdftotext", "-q", "-l", "300", "-enc", "UTF-8", pdf.string(), "-"}).exit_code == 0;
        }
    });
    EXPECT_EQ(read, 2 * kRounds * int(pdfs.size()));
    std::printf("pdf text: 500 pages (300 read), two columns, shifted offsets: ours %.3f s, pdftotext %.3f s\n", ours,
                theirs);
    std::printf("figure pdf_text_ratio %.3f\n", ours / theirs);
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
qint64 statusKib(const char* field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix)) return line.mid(prefix.size()).trimmed().split(' ').front().toLongLong();
    }
    return -1;
}

// Starts a new peak of the resident set (the kernel's "5" of clear_refs).
void resetPeak() {
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    if (refs.open(QIODevice::WriteOnly)) refs.write("5");
}

TEST(ToolsBench, ImagePrepAgainstAPlainDecodeAndEncode) {
    QImage photo(6000, 4000, QImage::Format_RGB32);
    for (int y = 0; y < photo.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(photo.scanLine(y));
        for (int x = 0; x < photo.width(); ++x) line[x] = qRgb(x * 255 / 6000, y * 255 / 4000, (x ^ y) & 0xFF);
    }
    QByteArray jpeg;
    {
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        QImageWriter writer(&buffer, "jpeg");
        writer.setQuality(90);
        ASSERT_TRUE(writer.write(photo));
    }
    photo = QImage();
    ASSERT_TRUE(prepareImage(jpeg).has_value());  // plugins loaded for both sides

    qsizetype written = 0;
    const qint64 idle = statusKib("VmRSS");
    resetPeak();
    const double ours = fastest([&] { written += prepareImage(jpeg)->size(); });
    const qint64 oursPeak = statusKib("VmHWM") - idle;
    resetPeak();
    const double plain = fastest([&] {
        QBuffer input(&jpeg);
        input.open(QIODevice::ReadOnly);
        QImageReader reader(&input, "jpeg");
        reader.setAllocationLimit(0);
        const QImage decoded = reader.read();
        QByteArray out;
        QBuffer output(&out);
        output.open(QIODevice::WriteOnly);
        QImageWriter writer(&output, "jpeg");
        writer.setQuality(85);
        writer.write(decoded);
        written += out.size();
    });
    const qint64 plainPeak = statusKib("VmHWM") - idle;
    EXPECT_GT(written, 0);
    std::printf("image prep: 6000x4000 JPEG, ours %.3f s (+%lld KiB peak), full decode and encode %.3f s (+%lld KiB)\n",
                ours, static_cast<long long>(oursPeak), plain, static_cast<long long>(plainPeak));
    std::printf("figure image_prep_ratio %.3f\nfigure image_prep_memory_ratio %.3f\n", ours / plain,
                plainPeak > 0 ? double(oursPeak) / double(plainPeak) : 0.0);
}

}  // namespace
}  // namespace vorblen
