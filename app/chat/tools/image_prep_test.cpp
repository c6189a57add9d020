// Image preparation on pictures made here (Qt's writers, a GIF written by hand) and photos tagged
// by Debian's exiftool, which also reads the results back; the JPEG's segments are walked to see
// that no EXIF (APP1) or comment (COM) segment is left.
#include "app/chat/tools/image_prep.h"

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageWriter>
#include <QProcess>
#include <QSize>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/qt_print.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

// A quality of -1 leaves the choice to the format's writer. A failed write is recorded with EXPECT
// rather than ASSERT, because ASSERT can't be used in a function that returns a value; the test
// then goes on with whatever reached the buffer.
QByteArray encoded(const QImage& image, const char* format, int quality = -1) {
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    EXPECT_TRUE(writer.write(image)) << format << " " << writer.errorString().toStdString();
    return buffer.data();
}

// Left half red, right half blue: which way it was turned shows.
QImage halves(int width, int height, QImage::Format format = QImage::Format_RGB32) {
    QImage image(width, height, format);
    image.fill(Qt::blue);
    for (int y = 0; y < height; ++y) {
        // Integer division gives an odd width its extra column in blue: 1501 columns are 750 red
        // and 751 blue.
        for (int x = 0; x < width / 2; ++x) image.setPixelColor(x, y, Qt::red);
    }
    return image;
}

QByteArray jpegOf(int width, int height) {
    return encoded(halves(width, height), "jpeg", 90);
}

// The prepared JPEG's bytes; empty for none.
QByteArray prepared(const QByteArray& input) {
    const std::optional<QString> text = prepareImage(input);
    // Folding none into empty bytes keeps the callers short, but hides the difference between the
    // two; a test that must see none itself calls prepareImage directly.
    if (!text) return {};
    // With this option a character outside the alphabet makes the decoding fail, where the default
    // would skip it without notice.
    const auto decoded = QByteArray::fromBase64Encoding(text->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
    EXPECT_TRUE(decoded) << "not base64";
    EXPECT_EQ(QByteArray::fromBase64(text->toLatin1()).toBase64(), text->toLatin1());  // standard, padded
    return *decoded;
}

QImage pictureOf(const QByteArray& jpeg) {
    QImage image;
    EXPECT_TRUE(image.loadFromData(jpeg, "JPEG"));
    return image;
}

// The markers of the segments before the scan, in order.
std::vector<uint8_t> segmentsOf(const QByteArray& jpeg) {
    std::vector<uint8_t> markers;
    const auto byte = [&jpeg](qsizetype at) { return uint8_t(jpeg.at(at)); };
    EXPECT_TRUE(jpeg.size() > 4 && byte(0) == 0xFF && byte(1) == 0xD8);
    qsizetype at = 2;
    // Four bytes must remain, the marker's two and the length's two, so that neither read below
    // runs past the end.
    while (at + 4 <= jpeg.size() && byte(at) == 0xFF) {
        const uint8_t marker = byte(at + 1);
        markers.push_back(marker);
        // Entropy-coded data without a length follows the scan header, so the walk can't step any
        // further.
        if (marker == 0xDA) break;
        // The stored length counts its own two bytes but not the marker's two. A segment at 2 with
        // the length bytes 0x00 0x10 therefore ends at 2 + 2 + 16 = 20, where the next marker is
        // expected.
        at += 2 + ((qsizetype(byte(at + 2)) << 8) | byte(at + 3));
    }
    EXPECT_FALSE(markers.empty() || markers.back() != 0xDA) << "no scan";
    return markers;
}

void expectNoMetadataSegments(const QByteArray& jpeg) {
    for (const uint8_t marker : segmentsOf(jpeg)) {
        EXPECT_NE(marker, 0xE1) << "an APP1 (EXIF or XMP) segment";
        EXPECT_NE(marker, 0xFE) << "a comment segment";
    }
}

// JPEG is lossy, so colours are compared with a tolerance. Red, blue and white differ from each
// other by 255 in at least one channel, so a margin below 40 can't take one for another.
bool near(QColor actual, QColor expected) {
    return std::abs(actual.red() - expected.red()) < 40 && std::abs(actual.green() - expected.green()) < 40 &&
           std::abs(actual.blue() - expected.blue()) < 40;
}

// The arguments go to the process as a list, without a shell, so a value with spaces such as
// "-Comment=taken at home" arrives whole. A tool that isn't installed fails at the wait, which
// returns false when the process never started.
QString exiftool(const QStringList& arguments) {
    QProcess tool;
    tool.start(QStringLiteral("exiftool"), arguments);
    EXPECT_TRUE(tool.waitForFinished(60000));
    EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    return QString::fromUtf8(tool.readAllStandardOutput());
}

QString pathOf(const test::TempDir& dir, const char* name) {
    return QString::fromStdString(dir.file(name).string());
}

// A failed ASSERT leaves this function alone and the calling test goes on. The file is closed on
// return, so exiftool finds its content complete.
void put(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QByteArray bytesOf(const QString& path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

// The EXIF and GPS tags exiftool finds, as its JSON.
nlohmann::json exifTagsOf(const QString& path) {
    // -G puts the group in front of each name, which is where keys such as "EXIF:Orientation" and
    // "File:Comment" come from. The output is an array with one object for each file, hence the
    // first element.
    const QString json = exiftool({QStringLiteral("-j"), QStringLiteral("-G"), QStringLiteral("-EXIF:all"),
                                   QStringLiteral("-GPS:all"), QStringLiteral("-Comment"), path});
    nlohmann::json tags = nlohmann::json::parse(json.toStdString()).at(0);
    // exiftool names the file even when it finds no tag; without this line a picture free of
    // metadata would not compare equal to an empty object.
    tags.erase("SourceFile");
    return tags;
}

TEST(PrepareImage, LongerSideAtMost1500) {
    struct Case {
        QSize input;
        QSize output;
    };
    // The shorter side is rounded to the nearest pixel: 1501 x 3 gives (3 * 1500 + 750) / 1501 =
    // 3, and 3000 x 1 gives (1500 + 1500) / 3000 = 1. At 1500 x 800 the longer side is just at the
    // limit, so the size stays.
    const Case cases[] = {
        {{4000, 3000}, {1500, 1125}}, {{3000, 4000}, {1125, 1500}}, {{2000, 2000}, {1500, 1500}},
        {{1500, 800}, {1500, 800}},   {{1501, 3}, {1500, 3}},       {{3000, 1}, {1500, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input.width() << "x" << c.input.height());
        const QImage out = pictureOf(prepared(jpegOf(c.input.width(), c.input.height())));
        EXPECT_EQ(out.size(), c.output);
        // Both samples lie near the outer edges, far from the blurred border between the halves.
        // Half of a height of 1 is row 0, so the flattest pictures can be sampled too.
        EXPECT_TRUE(near(out.pixelColor(1, c.output.height() / 2), Qt::red));
        EXPECT_TRUE(near(out.pixelColor(c.output.width() - 2, c.output.height() / 2), Qt::blue));
    }
    // Formats decoded at full size are scaled the same way.
    EXPECT_EQ(pictureOf(prepared(encoded(halves(3000, 4000), "png"))).size(), QSize(1125, 1500));
}

TEST(PrepareImage, APhotoComesOutUprightWithoutItsMetadata) {
    test::TempDir dir;
    struct Case {
        QSize input;
        QSize output;
    };
    // The first case is turned but not scaled. The second is both: stored as 4000 x 3000 it stands
    // upright as 3000 x 4000, whose target is 1125 x 1500, so the reader is asked for 1500 x 1125
    // and turns that.
    const Case cases[] = {{{400, 300}, {300, 400}}, {{4000, 3000}, {1125, 1500}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.width());
        const QString photo = pathOf(dir, "photo.jpg");
        put(photo, jpegOf(c.input.width(), c.input.height()));
        // -n takes values as numbers, so the orientation can be given as 6; exifTagsOf reads
        // without it and gets the words "Rotate 90 CW".
        exiftool({QStringLiteral("-q"), QStringLiteral("-overwrite_original"), QStringLiteral("-n"),
                  QStringLiteral("-Orientation=6"), QStringLiteral("-GPSLatitude=48.8584"),
                  QStringLiteral("-GPSLatitudeRef=N"), QStringLiteral("-GPSLongitude=2.2945"),
                  QStringLiteral("-GPSLongitudeRef=E"), QStringLiteral("-Make=Camera Maker"),
                  QStringLiteral("-Comment=taken at home"), photo});
        const nlohmann::json tagged = exifTagsOf(photo);
        ASSERT_EQ(tagged.value("EXIF:Orientation", ""), "Rotate 90 CW") << tagged.dump();
        ASSERT_EQ(tagged.value("File:Comment", ""), "taken at home") << tagged.dump();
        ASSERT_TRUE(tagged.contains("EXIF:GPSLatitude")) << tagged.dump();
        // Finding exactly one segment of each kind here gives the later check its worth: a walk
        // that missed them would also report a prepared picture without any.
        const std::vector<uint8_t> before = segmentsOf(bytesOf(photo));
        ASSERT_TRUE(std::count(before.begin(), before.end(), 0xE1) == 1 &&
                    std::count(before.begin(), before.end(), 0xFE) == 1)
            << "the walk finds the photo's EXIF and comment";

        const QByteArray out = prepared(bytesOf(photo));
        const QImage picture = pictureOf(out);
        EXPECT_EQ(picture.size(), c.output);
        // A quarter turn clockwise puts the left half on top.
        EXPECT_TRUE(near(picture.pixelColor(c.output.width() / 2, 1), Qt::red));
        EXPECT_TRUE(near(picture.pixelColor(c.output.width() / 2, c.output.height() - 2), Qt::blue));
        expectNoMetadataSegments(out);
        const QString result = pathOf(dir, "prepared.jpg");
        put(result, out);
        EXPECT_EQ(exifTagsOf(result), nlohmann::json::object());
    }
}

// An animated GIF of two frames of w x h, each of one colour: red, then blue. Each pixel code
// follows a clear code, so every code keeps three bits.
QByteArray twoFrameGif(int width, int height) {
    QByteArray gif("GIF89a");
    // GIF stores its numbers low byte first, so a width of 40 becomes 0x28 0x00.
    const auto word = [&gif](int value) {
        gif.append(char(value & 0xFF));
        gif.append(char(value >> 8));
    };
    word(width);
    word(height);
    gif.append(char(0xF1));  // a global table of 4 colours
    gif.append(char(0));
    gif.append(char(0));
    gif.append(QByteArray("\xFF\x00\x00\x00\x00\xFF\x00\x00\x00\xFF\xFF\xFF", 12));
    gif.append(QByteArray("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19));
    for (const int colour : {0, 1}) {
        gif.append(QByteArray("\x21\xF9\x04\x00\x0A\x00\x00\x00", 8));
        gif.append(char(0x2C));
        word(0);
        word(0);
        word(width);
        word(height);
        gif.append(char(0));
        gif.append(char(2));  // the smallest code size
        QByteArray data;
        uint32_t bits = 0;
        int count = 0;
        // With a code size of 2, codes 0 to 3 are colours, 4 clears the decoder's table and 5 ends
        // the data. Codes are packed from the lowest bit up: 4, 1, 4 make 4 + (1 << 3) + (4 << 6)
        // = 0x10C, so 0x0C is written and one bit waits for the next code.
        const auto code = [&](int value) {
            bits |= uint32_t(value) << count;
            count += 3;
            while (count >= 8) {
                data.append(char(bits & 0xFF));
                bits >>= 8;
                count -= 8;
            }
        };
        for (int i = 0; i < width * height; ++i) {
            code(4);
            code(colour);
        }
        code(5);
        // The last bits rarely fill a byte. For 40 x 20 there are 800 * 6 + 3 = 4803 bits, so 600
        // bytes are already out and the remaining 3 bits need one more, padded with zeros.
        if (count > 0) data.append(char(bits & 0xFF));
        // A block's length is a single byte, so the data is split at 255: 601 bytes become blocks
        // of 255, 255 and 91. The zero length after the loop ends the frame's data.
        for (qsizetype at = 0; at < data.size(); at += 255) {
            const QByteArray block = data.mid(at, 255);
            gif.append(char(block.size()));
            gif.append(block);
        }
        gif.append(char(0));
    }
    gif.append(char(0x3B));
    return gif;
}

TEST(PrepareImage, EveryFormatTheComposerTakes) {
    QImage transparent(40, 20, QImage::Format_ARGB32);
    // Transparent pixels here have black as their colour, so a right half that merely lost its
    // alpha would come out black, not the white expected below.
    transparent.fill(Qt::transparent);
    for (int y = 0; y < 20; ++y) {
        for (int x = 0; x < 20; ++x) transparent.setPixelColor(x, y, Qt::red);
    }
    transparent.setText(QStringLiteral("Author"), QStringLiteral("someone at home"));
    const QByteArray png = encoded(transparent, "png");
    ASSERT_TRUE(png.contains("tEXt")) << "the PNG carries a text chunk";
    // Why the pixels go into a fresh image: Qt writes a decoded image's text keys as comments.
    QImage decoded;
    ASSERT_TRUE(decoded.loadFromData(png, "PNG"));
    const std::vector<uint8_t> direct = segmentsOf(encoded(decoded, "jpeg", 85));
    EXPECT_EQ(std::count(direct.begin(), direct.end(), 0xFE), 1);

    struct Case {
        const char* name;
        QByteArray bytes;
        QColor left;
        QColor right;
    };
    // The GIF is red on both sides because one read gives the first frame; blue would mean that
    // the second was taken.
    const Case cases[] = {
        {"PNG with alpha and text", png, Qt::red, Qt::white},
        {"animated GIF", twoFrameGif(40, 20), Qt::red, Qt::red},
        {"BMP", encoded(halves(40, 20), "bmp"), Qt::red, Qt::blue},
        {"WebP", encoded(halves(40, 20), "webp", 90), Qt::red, Qt::blue},
        {"TIFF", encoded(halves(40, 20), "tiff"), Qt::red, Qt::blue},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray out = prepared(c.bytes);
        ASSERT_FALSE(out.isEmpty());
        const QImage picture = pictureOf(out);
        EXPECT_EQ(picture.size(), QSize(40, 20));
        EXPECT_TRUE(near(picture.pixelColor(5, 10), c.left)) << picture.pixelColor(5, 10).name().toStdString();
        EXPECT_TRUE(near(picture.pixelColor(35, 10), c.right)) << picture.pixelColor(35, 10).name().toStdString();
        expectNoMetadataSegments(out);
        // Searching the raw bytes finds the text in any segment, not just in the two kinds checked
        // above.
        EXPECT_FALSE(out.contains("someone at home"));
    }
}

// A chunk with its CRC (the PNG polynomial, bit by bit).
QByteArray pngChunk(const QByteArray& type, const QByteArray& data) {
    QByteArray chunk;
    const auto be32 = [&chunk](uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) chunk.append(char((value >> shift) & 0xFF));
    };
    // The length counts the data alone, while the CRC covers the type and the data but not the
    // length.
    be32(uint32_t(data.size()));
    const QByteArray body = type + data;
    uint32_t crc = 0xFFFFFFFF;
    for (const char c : body) {
        crc ^= uint8_t(c);
        // The mask is all ones when the lowest bit is set and zero otherwise, so the polynomial is
        // applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    chunk.append(body);
    be32(crc ^ 0xFFFFFFFF);
    return chunk;
}

TEST(PrepareImage, NoneForWhatIsNoPicture) {
    const QByteArray jpeg = jpegOf(64, 48);
    const QByteArray png = encoded(halves(64, 48), "png");
    // The uncut pictures must be accepted first, or the refusals below would prove nothing about
    // the cuts.
    ASSERT_FALSE(prepared(jpeg).isEmpty());
    ASSERT_FALSE(prepared(png).isEmpty());
    // A PNG whose header declares 60000 x 60000 pixels, its little data unchanged.
    QByteArray header;
    for (const uint32_t side : {60000u, 60000u}) {
        for (int shift = 24; shift >= 0; shift -= 8) header.append(char((side >> shift) & 0xFF));
    }
    header.append(QByteArray("\x08\x06\x00\x00\x00", 5));
    // The signature takes 8 bytes and the header chunk 25: length 4, type 4, data 13, CRC 4. The
    // replacement has a matching CRC, so it is the declared size that counts, 14.4 billion bytes
    // at four per pixel, and not a bad checksum.
    const QByteArray huge = png.left(8) + pngChunk("IHDR", header) + png.mid(8 + 25);
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"a text file named .jpg", QByteArray("just some notes\n")},
        {"empty", QByteArray()},
        {"JPEG cut in its scan", jpeg.left(jpeg.size() * 2 / 3)},
        {"JPEG cut in its header", jpeg.left(40)},
        {"JPEG start only", jpeg.left(2)},
        {"PNG cut in its data", png.left(png.size() / 2)},
        {"PNG signature only", png.left(8)},
        {"PNG of 60000 x 60000", huge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prepareImage(c.bytes), std::nullopt);
    }
}

TEST(PrepareImage, FuzzSeedsGiveAPictureOrNone) {
    const QDir seeds(QStringLiteral(VORBLEN_TOOLS_SOURCE_DIR "/fuzz_seeds/image_prep"));
    const QStringList files = seeds.entryList(QDir::Files, QDir::Name);
    // A missing folder also lists as empty, and the loop would then pass without trying a single
    // seed.
    ASSERT_FALSE(files.isEmpty());
    for (const QString& file : files) {
        SCOPED_TRACE(file.toStdString());
        const QByteArray bytes = bytesOf(seeds.filePath(file));
        // An exact-size copy, so that the sanitizer sees any read past the end.
        const std::vector<char> exact(bytes.begin(), bytes.end());
        (void)prepareImage(QByteArray(exact.data(), qsizetype(exact.size())));
    }
}

}  // namespace
}  // namespace vorblen
