/*
 * Turns stored time texts into UTC instants and back. Reading runs one pattern whose captures
 * become a date, a time with milliseconds, the leftover microseconds and a zone; a date or time
 * out of range gives nullopt. Writing converts to UTC first, so the zone a value was built with
 * never shows in its text.
 */
#include "app/core/chat_time.h"

#include <QRegularExpression>
#include <QTimeZone>

namespace vorblen {

QString ChatTime::text() const {
    QString text = at.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
    if (micros != 0) text += QStringLiteral("%1").arg(micros, 3, 10, QLatin1Char('0'));
    return text + QLatin1Char('Z');
}

std::optional<ChatTime> ChatTime::parse(const QString& text) {
    return parseExact(text.trimmed());
}

std::optional<ChatTime> ChatTime::parseExact(const QString& text) {
    static const QRegularExpression form(QStringLiteral(
        R"(^(\d{4})-?(\d\d)-?(\d\d)(?:[ T](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?\s*([zZ]|[+-]\d\d(?::?\d\d)?)?)?$)"));
    const auto match = form.match(text);
    if (!match.hasMatch()) return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    // Beyond microseconds the digits are dropped.
    const QString fraction = match.captured(7).left(6).leftJustified(6, u'0');
    // A fraction of .12345 is padded to 123450: 123 milliseconds and 450 microseconds.
    const int milliseconds = fraction.left(3).toInt();
    const int micros = fraction.mid(3).toInt();
    // Groups that did not match are empty and read as 0, so a date alone means midnight.
    const QTime time(match.captured(4).toInt(), match.captured(5).toInt(), match.captured(6).toInt(), milliseconds);
    if (!date.isValid() || !time.isValid()) return std::nullopt;
    const QString zone = match.captured(8);
    QDateTime result;
    if (zone.isEmpty()) {
        result = QDateTime(date, time, Qt::LocalTime);
    } else if (zone.compare(QLatin1String("z"), Qt::CaseInsensitive) == 0) {
        result = QDateTime(date, time, Qt::UTC);
    } else {
        const QString digits = zone.mid(1).remove(u':');
        // +05:30 leaves the digits 0530: 5 * 60 + 30 = 330 minutes, or 19800 seconds.
        const int minutes = digits.left(2).toInt() * 60 + (digits.size() > 2 ? digits.mid(2).toInt() : 0);
        result = QDateTime(date, time, QTimeZone((zone.front() == u'-' ? -60 : 60) * minutes));
    }
    if (!result.isValid()) return std::nullopt;
    return ChatTime(result.toUTC(), micros);
}

}  // namespace vorblen
