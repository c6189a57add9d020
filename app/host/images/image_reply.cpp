/*
 * Brings a reply's base64 images under a character budget by re-encoding them as JPEG.
 * fitImagesForReply measures the texts first and hands a list that fits straight back; otherwise
 * fitOnWorker tries the qualities in turn through reencodeImagesAsJpeg. Each pass starts from the
 * original texts, not from the previous pass, so JPEG losses do not pile up.
 */
#include "app/host/images/image_reply.h"

#include <QBuffer>
#include <QImage>

#include "app/core/async/worker_task.h"

namespace vorblen {

namespace {

qsizetype totalChars(const QStringList& images) {
    qsizetype total = 0;
    for (const QString& image : images) total += image.size();
    return total;
}

QStringList fitOnWorker(const QStringList& images) {
    QStringList pass;
    for (const int quality : kReplyJpegQualities) {
        pass = reencodeImagesAsJpeg(images, quality);
        if (totalChars(pass) <= kMaxReplyImageChars) break;
    }
    return pass;
}

}  // namespace

QStringList reencodeImagesAsJpeg(const QStringList& images, int quality) {
    QStringList encoded;
    encoded.reserve(images.size());
    for (const QString& text : images) {
        // Decoding is strict, so a text with characters outside base64 gives no bytes at all and
        // is kept as it came.
        const auto decoded = QByteArray::fromBase64Encoding(text.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        QImage image;
        if (decoded) image.loadFromData(*decoded);  // the format comes from the bytes
        if (image.isNull()) {
            encoded.append(text);
            continue;
        }
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "JPEG", quality)) {
            encoded.append(text);
            continue;
        }
        encoded.append(QString::fromLatin1(jpeg.toBase64()));
    }
    return encoded;
}

QCoro::Task<QStringList> fitImagesForReply(QStringList images) {
    if (totalChars(images) <= kMaxReplyImageChars) co_return images;
    // The lambda owns a copy of the list, so the worker does not depend on this coroutine's frame.
    auto fitting = onWorker([images] { return fitOnWorker(images); });
    co_return co_await std::move(fitting);
}

}  // namespace vorblen
