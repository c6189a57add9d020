// A picture the user attaches, made ready for a vision model: decoded (the format read from the
// data, not the name), turned upright by its EXIF orientation, scaled so that its longer side is
// at most 1500 pixels, and written as a JPEG of quality 85 that carries no metadata at all (no
// EXIF, no GPS, no comment): the pixels are copied into a fresh image first, because Qt writes an
// image's text keys (a PNG's tEXt chunks among them) into the JPEG as comments.
//
// Qt's allocation limit stays in force, so a picture that declares huge dimensions is refused
// before its pixels are allocated. Data that is no picture, or a JPEG cut off before its end,
// gives none. Pure and blocking: callers run it on a worker (onWorker).
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace vorblen {

inline constexpr int kPreparedImageSide = 1500;
inline constexpr int kPreparedImageQuality = 85;

// The prepared JPEG in standard base64, or none.
std::optional<QString> prepareImage(const QByteArray& bytes);

}  // namespace vorblen
