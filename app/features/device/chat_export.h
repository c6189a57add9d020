// The repeat, the sampling settings and the Markdown export behind "/loop", "/tune" and "/export":
// the loop text's reading, the document and its file name, and the save through the pickers seam.
// Main thread.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QWidget>
#include <chrono>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/conversation_record.h"

namespace vorblen {

struct LoopRequest {
    std::chrono::seconds interval;  // 60 to 86400
    QString message;                // never empty
    bool operator==(const LoopRequest&) const = default;
};

// The interval and message of a "/loop" argument; none when no message is left.
std::optional<LoopRequest> parseLoop(const QString& text);

// A chat's own sampling settings; absent means the model's and the host's defaults.
struct TuneSettings {
    std::optional<double> temperature;
    std::optional<int> maxTokens;
    std::optional<bool> thinking;
    bool operator==(const TuneSettings&) const = default;
    static TuneSettings of(const Conversation* conversation);
};

struct ExportLabels {
    QString assistant;
    QString image;
    QString system;
    QString title;
    QString user;
};

// The conversation as Markdown with "\n" line ends: heading, system prompt, messages and their
// image placeholders. Reasoning, tool steps, sources and attached files are left out.
QString conversationMarkdown(const Conversation& conversation, const ExportLabels& labels);

// A file name from a title: separators and control characters become spaces, runs of white space
// one, at most 60 characters, "chat" when nothing is left; ".md" appended.
QString exportFileName(const QString& title);

// Asks where to save and writes the document there whole (a temporary file renamed over the
// target); true when saved, false when cancelled or the write failed (the old file is then as it
// was).
QCoro::Task<bool> saveConversationMarkdown(QWidget* context, AppScope& scope, Conversation conversation);

}  // namespace vorblen
