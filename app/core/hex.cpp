/*
 * Turns bytes into digit pairs, high half first, and back, so bytesOfHex(hexOf(x)) yields x.
 */
#include "app/core/hex.h"

#include "app/core/errors.h"

namespace vorblen {

namespace {

// Accepts ASCII digits only and returns -1 otherwise, so signs, spaces and other scripts' digits
// are refused.
int digitValue(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

}  // namespace

QString hexOf(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    QString text;
    text.reserve(static_cast<qsizetype>(bytes.size() * 2));
    for (const char c : bytes) {
        // Where char is signed, 0xff would be negative and the shift would index before the table.
        const auto b = static_cast<unsigned char>(c);
        text.append(QLatin1Char(kDigits[b >> 4]));
        text.append(QLatin1Char(kDigits[b & 0x0f]));
    }
    return text;
}

std::string bytesOfHex(QStringView text) {
    std::string bytes;
    bytes.reserve(static_cast<size_t>(text.size() / 2));
    // The at + 1 test drops an unpaired last digit: "0aff1" gives two bytes.
    for (qsizetype at = 0; at + 1 < text.size(); at += 2) {
        const int high = digitValue(text[at]);
        const int low = digitValue(text[at + 1]);
        if (high < 0 || low < 0) {
            throw FormatError(QStringLiteral("Invalid hexadecimal digits: ") + text.mid(at, 2).toString());
        }
        bytes.push_back(static_cast<char>((high << 4) | low));
    }
    return bytes;
}

}  // namespace vorblen
