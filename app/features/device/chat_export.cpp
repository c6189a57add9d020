/*
 * Turns the argument of a repeat command into an interval and a message, and a conversation into a
 * Markdown file. The loop reader stands apart from the rest. On an export, the save coroutine
 * works out the title once, uses it for both the document's heading and the proposed file name,
 * then waits for a path and writes. The other functions work from their arguments alone, so disk
 * and picker are touched in the coroutine.
 */
#include "app/features/device/chat_export.h"

#include <QRegularExpression>
#include <algorithm>

#include "app/core/durable_file.h"
#include "app/core/pickers.h"
#include "app/l10n/app_localizations.h"

namespace vorblen {

namespace {

constexpr qint64 kLoopMin = 60;
constexpr qint64 kLoopMax = 86400;
constexpr qsizetype kMaxFileName = 60;

}  // namespace

std::optional<LoopRequest> parseLoop(const QString& text) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) return std::nullopt;
    // The lookahead wants white space or the end after the unit, so "5 making tea" does not match
    // through its "m", while "10 mins go" backtracks from "m" to "mins".
    static const QRegularExpression pattern(
        QStringLiteral("^(\\d+)\\s*(s|sec|secs|seconds?|秒|m|min|mins|minutes?|分钟|分|h|hr|hrs|hours?|小时)(?=\\s|$)"
                       "\\s*([\\s\\S]*)$"),
        QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(trimmed);
    // Text without a leading count and unit is all message, at ten minutes.
    if (!match.hasMatch()) return LoopRequest{std::chrono::seconds(600), trimmed};
    const QString message = match.captured(3).trimmed();
    // An interval alone, such as "5m", is refused here, which keeps the message from ever being
    // empty.
    if (message.isEmpty()) return std::nullopt;
    // A count too long for any integer is far past the ceiling; so is one whose seconds overflow.
    bool ok = false;
    const qulonglong count = match.captured(1).toULongLong(&ok);
    const QString unit = match.captured(2).toLower();
    qint64 factor = 60;
    if (unit.startsWith(QLatin1Char('s')) || unit == QStringLiteral("秒")) {
        factor = 1;
    } else if (unit.startsWith(QLatin1Char('h')) || unit == QStringLiteral("小时")) {
        factor = 3600;
    }
    qint64 seconds = kLoopMax;
    // The count is checked before it is multiplied: at most 86400 * 3600, which fits easily. So
    // "2h" gives 7200, "30s" gives 30 and is raised to 60, and "48h" is cut to 86400.
    if (ok && count <= static_cast<qulonglong>(kLoopMax)) seconds = static_cast<qint64>(count) * factor;
    return LoopRequest{std::chrono::seconds(std::clamp(seconds, kLoopMin, kLoopMax)), message};
}

TuneSettings TuneSettings::of(const Conversation* conversation) {
    if (!conversation) return {};
    return {conversation->temperature, conversation->maxTokens, conversation->thinking};
}

QString conversationMarkdown(const Conversation& conversation, const ExportLabels& labels) {
    QString out = QStringLiteral("# ") + labels.title + QStringLiteral("\n\n");
    const QString system = conversation.system.value_or(QString()).trimmed();
    if (!system.isEmpty()) {
        out += QStringLiteral("> **") + labels.system + QStringLiteral("**\n");
        // Blank lines get the mark too, which keeps the whole prompt in one quote.
        for (const QString& line : system.split(QLatin1Char('\n'))) out += QStringLiteral("> ") + line + u'\n';
        out += u'\n';
    }
    for (const ChatMessage& message : conversation.messages) {
        out += QStringLiteral("## ") + (message.fromUser() ? labels.user : labels.assistant) + QStringLiteral("\n\n");
        const QString text = message.text.trimmed();
        if (!text.isEmpty()) out += text + QStringLiteral("\n\n");
        for (qsizetype i = 0; i < message.images.size(); ++i) {
            out += QStringLiteral("*[%1 %2]*\n\n").arg(labels.image).arg(i + 1);
        }
    }
    return out;
}

QString exportFileName(const QString& title) {
    QString name;
    name.reserve(title.size());
    for (const QChar c : title) {
        const bool bad = c.unicode() < 32 || QStringLiteral("\\/:*?\"<>|").contains(c);
        name += bad ? QChar(u' ') : c;
    }
    // "a/b: c" has become "a b  c" by now and ends as "a b c".
    name = name.simplified();
    // The cut can fall just after a space, hence the second trim. The suffix comes on top of the
    // limit.
    if (name.size() > kMaxFileName) name = name.left(kMaxFileName).trimmed();
    if (name.isEmpty()) name = QStringLiteral("chat");
    return name + QStringLiteral(".md");
}

// The conversation is taken by value so that the coroutine owns it. Document and name are built
// before the wait, and nothing after it reads the widget or the scope.
QCoro::Task<bool> saveConversationMarkdown(QWidget* context, AppScope& scope, Conversation conversation) {
    const AppLocalizations& l10n = L10nContext::l10n(context);
    const QString title = conversation.title(l10n.newChat());
    const QString document = conversationMarkdown(conversation, {.assistant = l10n.exportAssistant(),
                                                                 .image = l10n.exportImage(),
                                                                 .system = l10n.systemPromptLabel(),
                                                                 .title = title,
                                                                 .user = l10n.exportYou()});
    const auto saveFile = scope.read(pickersProvider).saveFile;
    // Named first: a braced temporary inside co_await is destroyed twice by this compiler.
    SaveFileRequest request{.title = l10n.cmdExport(), .proposedName = exportFileName(title)};
    const std::optional<QString> path = co_await saveFile(std::move(request));
    // A cancelled picker and a failed write both give false; the failure is also logged.
    if (!path) co_return false;
    try {
        writeFileReplacing(*path, document.toUtf8());
    } catch (const std::exception& error) {
        qWarning("chat: export failed: %s", error.what());
        co_return false;
    }
    co_return true;
}

}  // namespace vorblen
