/*
 * Derives fingerprints from the SHA-256 digest of a key and builds pairing codes from a supplied
 * draw function. Both fingerprint forms read the same first four digest bytes, so they are two
 * views of one value. The word lists have 256 entries, so a digest byte is an index as it stands.
 */
#include "app/pairing/pairing_code.h"

#include <QStringList>
#include <array>
#include <stdexcept>

#include <sodium.h>

#include "app/pairing/pairing_words.h"

namespace vorblen {

namespace {

std::array<unsigned char, crypto_hash_sha256_BYTES> sha256(std::string_view bytes) {
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return digest;
}

const std::array<const char*, 256>& wordsFor(bool simplifiedChinese) {
    return simplifiedChinese ? kChinesePairingWords : kEnglishPairingWords;
}

QString twoDigits(const UniformDraw& draw) {
    // Draws of 0 to 89 become 10 to 99, so the number has two digits and no leading zero.
    return QString::number(draw(90) + 10);
}

QString wordAt(const std::array<const char*, 256>& words, uint32_t index) {
    // at() throws std::out_of_range if a supplied draw ignores its bound.
    return QString::fromUtf8(words.at(index));
}

}  // namespace

QString fingerprintHex(std::string_view key) {
    const auto digest = sha256(key);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    QString text;
    for (size_t i = 0; i < 4; ++i) {
        // High half first: byte 0x7A gives "7", then "A".
        text.append(QLatin1Char(kDigits[digest[i] >> 4]));
        text.append(QLatin1Char(kDigits[digest[i] & 0x0f]));
    }
    return text;
}

QString fingerprintWords(std::string_view key, bool simplifiedChinese) {
    const auto digest = sha256(key);
    const auto& words = wordsFor(simplifiedChinese);
    QStringList parts;
    for (size_t i = 0; i < 4; ++i) parts.append(wordAt(words, digest[i]));
    return parts.join(QLatin1Char('-'));
}

uint32_t secureUniform(uint32_t bound) {
    // Repeated calls are fine: sodium_init returns 1 once the library is initialised, and a
    // negative value alone means failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
    return randombytes_uniform(bound);
}

QString newPairingCode(bool simplifiedChinese, const UniformDraw& draw) {
    const auto& first = wordsFor(simplifiedChinese);
    // The order of the draws is fixed: number, word, word, number, English word.
    QStringList parts;
    parts.append(twoDigits(draw));
    parts.append(wordAt(first, draw(static_cast<uint32_t>(first.size()))));
    parts.append(wordAt(first, draw(static_cast<uint32_t>(first.size()))));
    parts.append(twoDigits(draw));
    parts.append(wordAt(kEnglishPairingWords, draw(static_cast<uint32_t>(kEnglishPairingWords.size()))));
    return parts.join(QLatin1Char('-'));
}

}  // namespace vorblen
