/*
 * Turns chunks of bytes into text lines. Bytes collect in m_partial until a break arrives and are
 * decoded only then, so a character cut by a chunk border is whole again; finish decodes what is
 * left.
 */
#include "app/engine/stream_line_reader.h"

#include <QStringDecoder>

#include "app/core/errors.h"

namespace vorblen {

QString decodeStrictUtf8(QByteArrayView bytes) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) throw FormatError(QStringLiteral("Invalid UTF-8"));
    return text;
}

QStringList StreamLineReader::push(QByteArrayView chunk) {
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < chunk.size(); ++i) {
        const char c = chunk[i];
        // All three conditions are needed: for "a\r", "\nb" the feed is dropped, but in "a\n\n"
        // the second feed still yields an empty line, because no carriage return came before it.
        if (c == '\n' && m_afterCarriageReturn && i == start && m_partial.isEmpty()) {
            // The second half of a CR LF whose CR ended the previous line.
            m_afterCarriageReturn = false;
            start = i + 1;
            continue;
        }
        m_afterCarriageReturn = false;
        if (c != '\n' && c != '\r') continue;
        m_partial.append(chunk.sliced(start, i - start));
        lines << decodeStrictUtf8(m_partial);
        m_partial.clear();
        m_afterCarriageReturn = c == '\r';
        start = i + 1;
    }
    m_partial.append(chunk.sliced(start));
    return lines;
}

QStringList StreamLineReader::finish() {
    QStringList lines;
    if (!m_partial.isEmpty()) lines << decodeStrictUtf8(m_partial);
    m_partial.clear();
    m_afterCarriageReturn = false;
    return lines;
}

}  // namespace vorblen
