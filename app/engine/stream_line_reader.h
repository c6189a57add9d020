// Splits a streamed response body (server-sent events, NDJSON) into lines as chunks arrive: a
// line ends at a line feed, a carriage return, or both together, also when the two, or a UTF-8
// character, fall into different chunks. Each line must be strict UTF-8 (FormatError otherwise).
// Holds only the unfinished line. Not thread-safe; one reader per body.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>

namespace vorblen {

class StreamLineReader {
public:
    // The lines this chunk completed, without their breaks.
    QStringList push(QByteArrayView chunk);
    // At the body's end: the last line when it had no break, else nothing. The reader is then empty.
    QStringList finish();

private:
    QByteArray m_partial;
    bool m_afterCarriageReturn = false;  // a line feed that follows now belongs to that break
};

// Strict UTF-8 to text: FormatError on any malformed, overlong or surrogate sequence.
QString decodeStrictUtf8(QByteArrayView bytes);

}  // namespace vorblen
