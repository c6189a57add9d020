// Cutting a text to its first N characters, counted as UTF-16 code units like every length
// limit of the program, without ever splitting a surrogate pair: a cut that would keep only the
// high half of a pair leaves the whole pair out, so the result is one character shorter.
#pragma once

#include <QString>

namespace vorblen {

inline QString firstChars(const QString& text, qsizetype count) {
    if (count <= 0) return {};
    if (text.size() <= count) return text;
    if (text.at(count - 1).isHighSurrogate() && text.at(count).isLowSurrogate()) --count;
    return text.left(count);
}

}  // namespace vorblen
