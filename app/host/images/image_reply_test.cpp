#include "app/host/images/image_reply.h"

#include <QBuffer>
#include <QImage>
#include <QRandomGenerator>
#include <QTimer>
#include <cstdio>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

qsizetype totalChars(const QStringList& images) {
    qsizetype total = 0;
    for (const QString& image : images) total += image.size();
    return total;
}

// A PNG of random pixels: as large as a PNG of its size gets, and its JPEG size falls with the
// quality.
QString noisePng(int width, int height, quint32 seed) {
    QImage image(width, height, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < height; ++y) {
        random.fillRange(reinterpret_cast<quint32*>(image.scanLine(y)), width);
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG", 100);  // stored, not deflated: noise does not shrink anyway
    return QString::fromLatin1(png.toBase64());
}

TEST(FitImagesForReply, SmallRepliesPassUnchanged) {
    const QStringList images{noisePng(64, 64, 1), QStringLiteral("not an image")};
    EXPECT_EQ(test::runTask(fitImagesForReply(images)), images);
}

TEST(FitImagesForReply, TwentyMebibytesOfPngFitAtQuality90WhileTheLoopTurns) {
    QStringList images;
    for (quint32 seed = 1; images.size() < 3; ++seed) images << noisePng(1400, 1250, seed);
    const QString notAnImage = QString::fromLatin1(QByteArray(4096, 'z').toBase64());
    images << notAnImage << QStringLiteral("%% not base64 %%");
    ASSERT_GT(totalChars(images), 20 << 20);

    int turns = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
    ticker.start(1);
    const QStringList fitted = test::runTask(fitImagesForReply(images), std::chrono::minutes(2));
    ticker.stop();

    ASSERT_EQ(fitted.size(), images.size());
    EXPECT_EQ(fitted, reencodeImagesAsJpeg(images, 90));
    EXPECT_LE(totalChars(fitted), kMaxReplyImageChars);
    for (int i = 0; i < 3; ++i) {
        const QImage jpeg = QImage::fromData(QByteArray::fromBase64(fitted[i].toLatin1()), "JPEG");
        EXPECT_EQ(jpeg.size(), QSize(1400, 1250));
    }
    EXPECT_EQ(fitted[3], notAnImage);
    EXPECT_EQ(fitted[4], images[4]);
    EXPECT_GT(turns, 1);  // the re-encoding did not hold the main loop
}

TEST(FitImagesForReply, GoesDownTheQualitiesUntilTheTextsFit) {
    QStringList images;
    for (quint32 seed = 7; images.size() < 3; ++seed) images << noisePng(2400, 2400, seed);
    // The fixture needs more than one pass: quality 90 alone does not fit, a lower one does.
    QStringList expected;
    size_t pass = 0;
    for (; pass < kReplyJpegQualities.size(); ++pass) {
        expected = reencodeImagesAsJpeg(images, kReplyJpegQualities[pass]);
        if (totalChars(expected) <= kMaxReplyImageChars) break;
        std::printf("quality %d: %lld characters\n", kReplyJpegQualities[pass],
                    static_cast<long long>(totalChars(expected)));
    }
    ASSERT_GT(pass, 0u);
    ASSERT_LT(pass, kReplyJpegQualities.size());
    const QStringList fitted = test::runTask(fitImagesForReply(images), std::chrono::minutes(2));
    EXPECT_EQ(fitted, expected);
}

TEST(FitImagesForReply, AfterTheLastPassItsTextsStandWhateverTheirSize) {
    // Nothing here decodes, so every pass gives the texts back as they came.
    const QStringList images{QString::fromLatin1(QByteArray(12 << 20, 'q').toBase64()), QStringLiteral("%%")};
    ASSERT_GT(totalChars(images), kMaxReplyImageChars);
    EXPECT_EQ(test::runTask(fitImagesForReply(images)), images);
}

}  // namespace
}  // namespace vorblen
