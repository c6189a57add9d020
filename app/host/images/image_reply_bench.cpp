// Re-encoding a reply's images: each JPEG quality pass over three PNGs of 20 MiB base64 in all,
// against ImageMagick's convert writing the same images at the same quality in the same run, and
// the longest stall of the main loop while fitImagesForReply runs against an idle loop's. Prints
// figures only.
#include <QBuffer>
#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "app/host/images/image_reply.h"
#include "tests/support/loop_stall_probe.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

QByteArray noisePng(int width, int height, quint32 seed) {
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) random.fillRange(reinterpret_cast<quint32*>(image.scanLine(y)), width);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// The longest stall of the main loop while the task runs, in milliseconds.
template <typename T>
double longestStall(QCoro::Task<T> task) {
    return test::LoopStallProbe::during([&] { test::runTask(std::move(task), std::chrono::minutes(5)); });
}

QCoro::Task<> idleFor(std::chrono::milliseconds duration) {
    co_await QCoro::sleepFor(duration);
}

TEST(ImageReplyBench, QualityPassesAgainstConvertAndLoopStalls) {
    const QString convert = QStandardPaths::findExecutable(QStringLiteral("convert"));
    if (convert.isEmpty()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    QTemporaryDir dir;
    QStringList images;
    QStringList files;
    for (quint32 seed = 1; images.size() < 3; ++seed) {
        const QByteArray png = noisePng(1400, 1250, seed);
        images << QString::fromLatin1(png.toBase64());
        const QString path = dir.filePath(QStringLiteral("%1.png").arg(seed));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(png);
        files << path;
    }
    qsizetype total = 0;
    for (const QString& image : images) total += image.size();
    std::printf("input: 3 PNGs, %.1f MiB of base64\n", total / 1048576.0);

    for (const int quality : kReplyJpegQualities) {
        QElapsedTimer ours;
        ours.start();
        const QStringList pass = reencodeImagesAsJpeg(images, quality);
        const double oursMs = ours.nsecsElapsed() / 1e6;
        qsizetype out = 0;
        for (const QString& image : pass) out += image.size();

        QElapsedTimer theirs;
        theirs.start();
        for (const QString& file : files) {
            const int code = QProcess::execute(
                convert, {file, QStringLiteral("-quality"), QString::number(quality), file + QStringLiteral(".jpg")});
            ASSERT_EQ(code, 0);
        }
        const double theirsMs = theirs.nsecsElapsed() / 1e6;
        std::printf("quality %d: ours %.0f ms (%.1f MiB base64), convert %.0f ms, ratio %.2f\n", quality, oursMs,
                    out / 1048576.0, theirsMs, oursMs / theirsMs);
    }

    const double idle = longestStall(idleFor(std::chrono::milliseconds(2000)));
    const double fitting = longestStall(fitImagesForReply(images));
    std::printf("longest main-loop stall: idle %.1f ms, while fitting %.1f ms, ratio %.2f\n", idle, fitting,
                fitting / idle);
}

}  // namespace
}  // namespace vorblen
