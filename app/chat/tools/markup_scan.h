// Small pieces the hand-written markup scanners of the HTML and office readers share: the white
// space and word classes their rules are written in, ASCII case-insensitive comparison, and a
// forward search that answers "the next X at or after p" for growing p in linear total time, which
// is what keeps a scanner linear on unclosed tags. Pure; any thread.
#pragma once

#include <QString>
#include <QStringView>

#include "app/core/errors.h"

namespace vorblen::markup {

// The white space of ECMAScript's \s (which the rules these scanners replace were written in).
inline bool isSpace(QChar c) {
    switch (c.unicode()) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
        case 0xFEFF:
            return true;
        default:
            return c.unicode() >= 0x2000 && c.unicode() <= 0x200A;
    }
}

// ECMAScript's \w: ASCII letters, digits and the underscore.
inline bool isWordChar(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_';
}

inline bool isHexDigit(QChar c) {
    const char16_t u = c.unicode();
    return (u >= '0' && u <= '9') || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
}

inline char16_t asciiLower(char16_t u) {
    return u >= 'A' && u <= 'Z' ? char16_t(u + 32) : u;
}

// Whether text at `at` begins with `word` (lower-case ASCII), ignoring ASCII letter case.
inline bool startsWithAt(QStringView text, qsizetype at, QLatin1StringView word, bool ignoreCase) {
    if (at < 0 || at + word.size() > text.size()) return false;
    for (qsizetype i = 0; i < word.size(); ++i) {
        const char16_t have = text[at + i].unicode();
        const char16_t want = char16_t(uchar(word.data()[i]));
        if (ignoreCase ? asciiLower(have) != want : have != want) return false;
    }
    return true;
}

// "\b" after a word character: the end of the text or a non-word character.
inline bool wordEndsAt(QStringView text, qsizetype at) {
    return at >= text.size() || !isWordChar(text[at]);
}

// The next occurrence of a needle at or after a position, for positions that never decrease
// between calls (else it only answers more slowly). -1: none at or after the position.
class ForwardFind {
public:
    ForwardFind(QStringView text, QLatin1StringView needle, bool ignoreCase = false)
        : m_text(text), m_needle(needle), m_ignoreCase(ignoreCase) {}

    qsizetype from(qsizetype position) {
        if (m_none && position >= m_noneFrom) return -1;
        if (m_found >= position && m_searchedFrom <= position) return m_found;
        m_searchedFrom = position;
        m_found = search(position);
        if (m_found < 0) {
            m_none = true;
            m_noneFrom = position;
        }
        return m_found;
    }

private:
    qsizetype search(qsizetype position) const {
        if (!m_ignoreCase) {
            return m_text.indexOf(QLatin1StringView(m_needle), position, Qt::CaseSensitive);
        }
        const char16_t first = char16_t(uchar(m_needle.data()[0]));
        for (qsizetype i = position; i + m_needle.size() <= m_text.size(); ++i) {
            if (asciiLower(m_text[i].unicode()) == first && startsWithAt(m_text, i, m_needle, true)) return i;
        }
        return -1;
    }

    QStringView m_text;
    QLatin1StringView m_needle;
    bool m_ignoreCase;
    qsizetype m_found = -1;
    qsizetype m_searchedFrom = -1;
    bool m_none = false;
    qsizetype m_noneFrom = 0;
};

// Replaces what `match` finds at a "<": it answers the end of the match (exclusive), -1 for none
// there, or -2 when no match can begin at or after that "<".
template <typename Match>
QString replaceAtAngles(QStringView text, QStringView replacement, Match match) {
    QString out;
    out.reserve(text.size());
    qsizetype i = 0;
    qsizetype copied = 0;
    while (true) {
        const qsizetype open = text.indexOf(u'<', i);
        if (open < 0) break;
        const qsizetype end = match(open);
        if (end == -2) break;
        if (end < 0) {
            i = open + 1;
            continue;
        }
        out.append(text.mid(copied, open - copied));
        out.append(replacement);
        i = copied = end;
    }
    out.append(text.mid(copied));
    return out;
}

// "<br>", "<hr/>", "<BR  />" (ASCII case ignored) as a line feed.
inline QString replaceBreaks(QStringView text) {
    return replaceAtAngles(text, u"\n", [&](qsizetype open) -> qsizetype {
        if (!startsWithAt(text, open + 1, QLatin1StringView("br"), true) &&
            !startsWithAt(text, open + 1, QLatin1StringView("hr"), true)) {
            return -1;
        }
        qsizetype p = open + 3;
        while (p < text.size() && isSpace(text[p])) ++p;
        if (p < text.size() && text[p] == u'/') ++p;
        return p < text.size() && text[p] == u'>' ? p + 1 : -1;
    });
}

// "</name>" for each of the (lower-case) names, ASCII case ignored, as a line feed.
template <typename Names>
QString replaceEndTags(QStringView text, const Names& names) {
    return replaceAtAngles(text, u"\n", [&](qsizetype open) -> qsizetype {
        if (open + 1 >= text.size() || text[open + 1] != u'/') return -1;
        for (const QLatin1StringView name : names) {
            const qsizetype close = open + 2 + name.size();
            if (close < text.size() && text[close] == u'>' && startsWithAt(text, open + 2, name, true)) {
                return close + 1;
            }
        }
        return -1;
    });
}

// Every run of three or more line feeds as two.
inline QString squeezeLineBreaks(QStringView text) {
    QString out;
    out.reserve(text.size());
    qsizetype run = 0;
    for (const QChar c : text) {
        if (c == u'\n') {
            if (++run <= 2) out.append(c);
        } else {
            run = 0;
            out.append(c);
        }
    }
    return out;
}

// "<[^>]+>" replaced by `replacement`: a "<" with no ">" after it, or directly before one, stays.
inline QString replaceTags(QStringView text, QStringView replacement) {
    QString out;
    out.reserve(text.size());
    ForwardFind close(text, QLatin1StringView(">"));
    qsizetype i = 0;
    while (i < text.size()) {
        const qsizetype open = text.indexOf(u'<', i);
        if (open < 0) break;
        const qsizetype end = close.from(open + 1);
        if (end < 0) break;  // no ">" after this "<", nor after any later one
        if (end == open + 1) {
            out.append(text.mid(i, open + 1 - i));
            i = open + 1;
            continue;
        }
        out.append(text.mid(i, open - i));
        out.append(replacement);
        i = end + 1;
    }
    out.append(text.mid(i));
    return out;
}

// Trims ECMAScript white space at both ends.
inline QStringView trimSpace(QStringView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpace(text[begin])) ++begin;
    while (end > begin && isSpace(text[end - 1])) --end;
    return text.mid(begin, end - begin);
}

// Every "&#(x?)([0-9a-fA-F]+);" as the character of that code, read in base 16 with the "x" and
// in base 10 without. A reference whose digits are no number in that base or whose value is
// beyond U+10FFFF is removed, or with `strict` a FormatError. A surrogate code stays a lone unit.
inline QString decodeNumericReferences(QStringView text, bool strict) {
    QString out;
    qsizetype i = 0;
    qsizetype copied = 0;
    while (true) {
        const qsizetype amp = text.indexOf(QLatin1StringView("&#"), i);
        if (amp < 0) break;
        qsizetype p = amp + 2;
        const bool hex = p < text.size() && text[p] == u'x';
        if (hex) ++p;
        const qsizetype digits = p;
        while (p < text.size() && isHexDigit(text[p])) ++p;
        if (p == digits || p >= text.size() || text[p] != u';') {
            i = amp + 1;
            continue;
        }
        char32_t value = 0;
        bool valid = true;
        for (qsizetype d = digits; d < p && valid; ++d) {
            const char16_t u = text[d].unicode();
            const int digit = u <= '9' ? u - '0' : (asciiLower(u) - 'a' + 10);
            if (!hex && digit > 9) valid = false;
            value = value * (hex ? 16 : 10) + char32_t(digit);
            if (value >= 0x110000) valid = false;
        }
        if (!valid && strict) throw FormatError(QStringLiteral("character reference"));
        if (out.isNull()) out.reserve(text.size());
        out.append(text.mid(copied, amp - copied));
        if (valid) {
            if (value >= 0x10000) {
                out.append(QChar::highSurrogate(value));
                out.append(QChar::lowSurrogate(value));
            } else {
                out.append(QChar(char16_t(value)));
            }
        }
        i = copied = p + 1;
    }
    if (out.isNull()) return text.toString();
    out.append(text.mid(copied));
    return out;
}

}  // namespace vorblen::markup
