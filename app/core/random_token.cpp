/*
 * Draws random bytes into a buffer, turns them into URL-safe text and wipes the raw bytes before
 * returning; a negative count throws before libsodium is touched.
 */
#include "app/core/random_token.h"

#include <QByteArray>
#include <stdexcept>

#include <sodium.h>

#include "app/core/errors.h"

namespace vorblen {

QString randomToken(int bytes) {
    if (bytes < 0) throw ArgumentError(QStringLiteral("bytes"));
    // sodium_init() gives 1 when it has already run, so only a negative result is a failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    QByteArray raw(bytes, Qt::Uninitialized);
    randombytes_buf(raw.data(), static_cast<size_t>(raw.size()));
    const QByteArray text = raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
    sodium_memzero(raw.data(), static_cast<size_t>(raw.size()));
    return QString::fromLatin1(text);
}

}  // namespace vorblen
