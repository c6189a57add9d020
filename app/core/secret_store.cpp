/*
 * Holds the store's error type and the text form of its values. Encoding is plain padded base64.
 * Decoding is strict: it works in groups of four characters through a lookup table built at
 * compile time and refuses any text the encoder would not have produced.
 */
#include "app/core/secret_store.h"

#include <QByteArray>
#include <array>

namespace vorblen {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextet of each character, -1 for one outside the alphabet.
constexpr std::array<int8_t, 128> makeSextets() {
    std::array<int8_t, 128> sextets{};
    for (auto& s : sextets) s = -1;
    for (int i = 0; i < 64; ++i) sextets[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return sextets;
}
constexpr auto kSextets = makeSextets();

int sextetOf(QChar c) {
    const char16_t u = c.unicode();
    // The range check comes first because the table has 128 entries; any character beyond them is
    // outside the alphabet anyway.
    return u < 128 ? kSextets[u] : -1;
}

}  // namespace

SecretStoreError::SecretStoreError(Kind kind, QString detail)
    : AppError(QStringLiteral("SecretStoreError: "), kindName(kind)), m_kind(kind), m_detail(std::move(detail)) {}

QString SecretStoreError::kindName(Kind kind) {
    switch (kind) {
        case Kind::Unavailable:
            return QStringLiteral("unavailable");
        case Kind::Denied:
            return QStringLiteral("denied");
        case Kind::Failed:
            break;
    }
    return QStringLiteral("failed");
}

QString encodeSecretText(const std::string& value) {
    // fromRawData() does not copy, which is fine because value outlives this expression.
    return QString::fromLatin1(QByteArray::fromRawData(value.data(), static_cast<qsizetype>(value.size())).toBase64());
}

std::optional<std::string> decodeSecretText(const QString& text) {
    const qsizetype length = text.size();
    if (length % 4 != 0) return std::nullopt;
    qsizetype padding = 0;
    // Only the last two places may hold "="; anywhere else it is looked up as a digit and refused.
    // Empty text has no groups and decodes to an empty string, not to none.
    if (length > 0 && text[length - 1] == u'=') padding = (length > 1 && text[length - 2] == u'=') ? 2 : 1;
    std::string out;
    out.reserve(static_cast<size_t>(length / 4 * 3));
    for (qsizetype at = 0; at < length; at += 4) {
        const bool last = at + 4 == length;
        const qsizetype digits = last ? 4 - padding : 4;
        uint32_t group = 0;
        for (qsizetype i = 0; i < 4; ++i) {
            int sextet = 0;
            if (i < digits) {
                sextet = sextetOf(text[at + i]);
                if (sextet < 0) return std::nullopt;
            }
            // Padding adds zero bits, so the group is always 24 bits wide: "QQ==" gives 0x410000,
            // whose top byte is "A".
            group = (group << 6) | static_cast<uint32_t>(sextet);
        }
        const int bytes = static_cast<int>(digits) - 1;  // 4 digits give 3 bytes, 3 give 2, 2 give 1
        // Bits below the last byte must be zero: one value, one text.
        if ((group & ((1u << (8 * (3 - bytes))) - 1)) != 0) return std::nullopt;
        for (int b = 0; b < bytes; ++b) out.push_back(static_cast<char>((group >> (16 - 8 * b)) & 0xff));
    }
    return out;
}

}  // namespace vorblen
