#include "app/chat/tools/image_prep.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QSize>
#include <algorithm>

namespace vorblen {

namespace {

// Whether the JPEG's entropy-coded data ends in an end-of-image marker. libjpeg only warns about
// a file cut short and fills the rest with grey; such a picture is refused instead. Within the
// scan, 0xFF is always followed by a zero byte or a restart marker, so 0xFF 0xD9 after the first
// start-of-scan can only be the end.
bool jpegComplete(const QByteArray& bytes) {
    const auto byte = [&bytes](qsizetype at) { return uchar(bytes.at(at)); };
    qsizetype at = 2;
    while (at + 4 <= bytes.size()) {
        if (byte(at) != 0xFF) return false;
        const uchar marker = byte(at + 1);
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        if (marker == 0xDA) return bytes.indexOf(QByteArray("\xFF\xD9", 2), at + 2) >= 0;
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
            at += 2;
            continue;
        }
        at += 2 + ((qsizetype(byte(at + 2)) << 8) | byte(at + 3));
    }
    return false;
}

// The upright size within the limit, the longer side (the width for a square) at most 1500.
QSize preparedSize(QSize upright) {
    const int longer = std::max(upright.width(), upright.height());
    if (longer <= kPreparedImageSide) return upright;
    const auto scaled = [](int side, int along) {
        return std::max(1, int((qint64(side) * kPreparedImageSide + along / 2) / along));
    };
    if (upright.height() > upright.width()) return {scaled(upright.width(), upright.height()), kPreparedImageSide};
    return {kPreparedImageSide, scaled(upright.height(), upright.width())};
}

// A fresh image that holds the pixels and nothing else; transparency goes onto white, as a page
// shows it (Qt's JPEG writer would drop the alpha and leave the colour of transparent pixels).
QImage pixelsOnly(const QImage& picture) {
    const QImage pixels =
        picture.convertToFormat(picture.hasAlphaChannel() ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    if (!picture.hasAlphaChannel()) {
        // Wrapped around the pixels alone and copied, so no text key or other metadata comes along.
        return QImage(pixels.constBits(), pixels.width(), pixels.height(), pixels.bytesPerLine(), pixels.format())
            .copy();
    }
    QImage fresh(pixels.size(), QImage::Format_RGB32);
    if (fresh.isNull()) return fresh;
    for (int y = 0; y < fresh.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(fresh.scanLine(y));
        const auto* source = reinterpret_cast<const QRgb*>(pixels.constScanLine(y));
        for (int x = 0; x < fresh.width(); ++x) {
            const int under = 255 - qAlpha(source[x]);
            line[x] = qRgb(qRed(source[x]) + under, qGreen(source[x]) + under, qBlue(source[x]) + under);
        }
    }
    return fresh;
}

}  // namespace

std::optional<QString> prepareImage(const QByteArray& bytes) {
    QBuffer input;
    input.setData(bytes);
    if (!input.open(QIODevice::ReadOnly)) return std::nullopt;
    QImageReader reader(&input);
    reader.setDecideFormatFromContent(true);
    reader.setAutoTransform(true);
    reader.setQuality(100);  // the JPEG reader's smooth scaling
    const QByteArray format = reader.format();
    if (format.isEmpty()) return std::nullopt;
    if ((format == "jpeg" || format == "jpg") && !jpegComplete(bytes)) return std::nullopt;

    // Decoding straight at the target size spares the full-size pixels of a large photo. The
    // reader scales before it turns the picture, so the size asked for is the stored one.
    const QSize stored = reader.size();
    if (stored.isValid() && !stored.isEmpty()) {
        const bool turned = reader.transformation().testFlag(QImageIOHandler::TransformationRotate90);
        const QSize upright = turned ? stored.transposed() : stored;
        const QSize target = preparedSize(upright);
        if (target != upright) reader.setScaledSize(turned ? target.transposed() : target);
    }
    const QImage decoded = reader.read();
    if (decoded.isNull()) return std::nullopt;
    QImage picture = decoded;
    const QSize target = preparedSize(picture.size());
    if (target != picture.size()) {
        picture = picture.scaled(target, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }

    const QImage clean = pixelsOnly(picture);
    if (clean.isNull()) return std::nullopt;
    QBuffer output;
    output.open(QIODevice::WriteOnly);
    QImageWriter writer(&output, "jpeg");
    writer.setQuality(kPreparedImageQuality);
    if (!writer.write(clean)) return std::nullopt;
    return QString::fromLatin1(output.data().toBase64());
}

}  // namespace vorblen
