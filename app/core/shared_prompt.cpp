#include "app/core/shared_prompt.h"

#include <QRegularExpression>
#include <QTimeZone>
#include <string>

namespace vorblen {

namespace {

using Json = nlohmann::ordered_json;

std::optional<QString> textOf(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return QString::fromStdString(found->get<std::string>());
}

}  // namespace

QString sharedPromptTimeText(const QDateTime& time) {
    return time.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz")) + u'Z';
}

std::optional<QDateTime> parseSharedPromptTime(const QString& text) {
    static const QRegularExpression form(QStringLiteral(
        R"(^(\d{4})-?(\d\d)-?(\d\d)(?:[ T](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?\s*([zZ]|[+-]\d\d(?::?\d\d)?)?)?$)"));
    const auto match = form.match(text);
    if (!match.hasMatch()) return std::nullopt;
    const QDate date(match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt());
    // Finer than milliseconds is dropped: QDateTime keeps no more.
    const int milliseconds = match.captured(7).isEmpty() ? 0 : match.captured(7).left(3).leftJustified(3, u'0').toInt();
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
        const int minutes = digits.left(2).toInt() * 60 + (digits.size() > 2 ? digits.mid(2).toInt() : 0);
        result = QDateTime(date, time, QTimeZone((zone.front() == u'-' ? -60 : 60) * minutes));
    }
    if (!result.isValid()) return std::nullopt;
    return result.toUTC();
}

Json SharedPrompt::toJson(SharedPromptToJson options) const {
    Json json{{"id", id.toStdString()},
              {"name", name.toStdString()},
              {"description", description.toStdString()},
              {"system", system.toStdString()},
              {"updated_by", updatedBy.toStdString()},
              {"updated_at", sharedPromptTimeText(updatedAt).toStdString()}};
    if (options.withPrevious && previous) json["previous"] = previous->toJson({.withPrevious = false});
    return json;
}

std::optional<SharedPrompt> SharedPrompt::fromJson(const Json& value, SharedPromptFromJson options) {
    if (!value.is_object()) return std::nullopt;
    const auto id = textOf(value, "id");
    const auto name = textOf(value, "name");
    const auto description = textOf(value, "description");
    const auto system = textOf(value, "system");
    const auto updatedBy = textOf(value, "updated_by");
    const auto updatedAtText = textOf(value, "updated_at");
    if (!id || !name || !description || !system || !updatedBy || !updatedAtText) return std::nullopt;
    const auto updatedAt = parseSharedPromptTime(*updatedAtText);
    if (!updatedAt) return std::nullopt;
    SharedPrompt prompt{*id, *name, *description, *system, *updatedBy, *updatedAt, nullptr};
    if (options.allowPrevious) {
        if (const auto found = value.find("previous"); found != value.end()) {
            if (auto previous = fromJson(*found, {.allowPrevious = false})) {
                prompt.previous = std::make_shared<const SharedPrompt>(std::move(*previous));
            }
        }
    }
    return prompt;
}

SharedPrompt SharedPrompt::withoutPrevious() const {
    SharedPrompt copy = *this;
    copy.previous = nullptr;
    return copy;
}

bool SharedPrompt::operator==(const SharedPrompt& other) const {
    if (id != other.id || name != other.name || description != other.description || system != other.system ||
        updatedBy != other.updatedBy || updatedAt != other.updatedAt) {
        return false;
    }
    if (!previous || !other.previous) return !previous && !other.previous;
    return *previous == *other.previous;
}

}  // namespace vorblen
