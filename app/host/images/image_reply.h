// Shrinks the images of a reply to a paired device: when their base64 texts add up to more than
// 15 MiB of characters, every image is re-encoded as JPEG, at quality 90 first and lower (80, 65,
// 50) until the texts fit; after the pass at 50 its texts are used whatever their size. An image
// that does not decode passes unchanged. The decoding and encoding run on a worker thread, so the
// main loop keeps turning; the result has as many texts as the input, in its order.
#pragma once

#include <QCoroTask>
#include <QStringList>
#include <array>

namespace vorblen {

inline constexpr qsizetype kMaxReplyImageChars = 15'728'640;
inline constexpr std::array<int, 4> kReplyJpegQualities{90, 80, 65, 50};

QCoro::Task<QStringList> fitImagesForReply(QStringList images);

// One pass: every image that decodes (its format read from its bytes), as JPEG at this quality in
// base64. Blocking; any thread.
QStringList reencodeImagesAsJpeg(const QStringList& images, int quality);

}  // namespace vorblen
