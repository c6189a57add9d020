// The slash-command vocabulary of a chat: the table built for the open chat, the palette query of
// a typed text, the matcher and the parser of a command line, and the palette that lists matches.
// Pure functions apart from the palette (main thread).
#pragma once

#include <QFrame>
#include <QString>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "app/chat/skill.h"
#include "app/core/shared_prompt.h"
#include "app/ui/app_icons.h"

class QVBoxLayout;

namespace vorblen {

class AppLocalizations;

// In dispatch order.
enum class SlashAction {
    newChat,
    model,
    system,
    tune,
    plan,
    retry,
    fork,
    exportChat,
    temporary,
    prompts,
    file,
    folder,
    project,
    skills,
    mcp,
    memory,
    remember,
    loop,
    compact,
    skill,
    web,
    search,
    research,
    prompt,
};

struct SlashCommand {
    SlashAction action = SlashAction::newChat;
    QString name;  // without the slash
    QString title;
    QString description;
    AppIcon icon = AppIcon::none;
    std::optional<SharedPrompt> prompt = {};
    std::optional<Skill> skill = {};

    bool builtIn() const { return !prompt && !skill; }
};

struct SlashContext {
    bool allowFolders = false;
    bool canRetry = false;
    bool connected = false;
    bool hasMessages = false;
    bool inProject = false;
    bool offersMcp = false;
    QList<SharedPrompt> prompts = {};
    std::vector<Skill> skills = {};
};

std::vector<SlashCommand> slashCommands(const AppLocalizations& l10n, const SlashContext& context);
// The text after a leading "/" while it holds no white space; none for any other text.
std::optional<QString> slashQuery(const QString& text);
// Rows whose name or title begins with the query, then rows containing it anywhere.
std::vector<SlashCommand> matchSlash(const std::vector<SlashCommand>& table, const QString& query);
// The first row named by the command word (any case) and the trimmed argument.
std::optional<std::pair<SlashCommand, QString>> parseSlash(const QString& text, const std::vector<SlashCommand>& table);

// The panel of matches above the composer: rows "slash-<name>", the selected one tinted.
class SlashPalette : public QFrame {
    Q_OBJECT
public:
    static constexpr int kMaxHeight = 300;

    explicit SlashPalette(QWidget* parent);

    void setMatches(const std::vector<SlashCommand>& matches, int selected);
    int selected() const { return m_selected; }
    std::function<void(const SlashCommand&)> onChoose;
    std::function<void(int)> onHover;

private:
    std::vector<SlashCommand> m_matches;
    int m_selected = 0;
    QWidget* m_rows = nullptr;
    QVBoxLayout* m_column = nullptr;
};

}  // namespace vorblen
