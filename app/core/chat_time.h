// A point in time of the stored chat records, kept to the microsecond. QDateTime holds
// milliseconds only, so the microseconds beyond them ride beside it: a stored time read and
// written again gives the same text. Compared as instants, whatever the zone of `at`.
// Immutable value; any thread.
#pragma once

#include <QDateTime>
#include <QString>
#include <optional>
#include <utility>

namespace vorblen {

struct ChatTime {
    QDateTime at;
    int micros = 0;  // 0..999: the microseconds beyond at's milliseconds

    ChatTime() = default;
    ChatTime(QDateTime time, int extraMicros = 0) : at(std::move(time)), micros(extraMicros) {}

    bool isValid() const { return at.isValid(); }
    // "2024-05-01T17:41:00.000Z", or "2024-05-01T17:41:00.000250Z" when micros is not 0.
    QString text() const;
    // A lenient ISO-8601 reading: a date, optionally a time ("T" or a space; minutes, seconds and a
    // fraction optional) and a zone ("Z" or an offset; local time without one). The result is UTC.
    static std::optional<ChatTime> parse(const QString& text);
    // The same reading of the text exactly as given: blanks around it make it unreadable.
    static std::optional<ChatTime> parseExact(const QString& text);

    friend bool operator==(const ChatTime& a, const ChatTime& b) { return a.at == b.at && a.micros == b.micros; }
    friend bool operator<(const ChatTime& a, const ChatTime& b) {
        return a.at < b.at || (a.at == b.at && a.micros < b.micros);
    }
    friend bool operator>(const ChatTime& a, const ChatTime& b) { return b < a; }
};

}  // namespace vorblen
