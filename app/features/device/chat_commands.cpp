/*
 * Builds the list of slash commands for the open chat, filters it while the user types, resolves a
 * finished command line, and shows the matches in a panel. The table from slashCommands is the
 * single source: a command left out of it can be neither offered by matchSlash nor run through
 * parseSlash, and its order decides which row wins when two share a name. While a line is still
 * one word, slashQuery yields the text to filter by; parseSlash splits a whole line into a row and
 * its argument. SlashPalette decides nothing itself: it redraws from setMatches and reports hover
 * and choice through callbacks.
 */
#include "app/features/device/chat_commands.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"

namespace vorblen {

namespace {

// Makes a free-form name typeable as one word: "  Code   Review " becomes "Code-Review". Both
// slashQuery and parseSlash end the command word at white space, so a name that kept its spaces
// could never be matched whole.
QString collapsedName(const QString& name) {
    static const QRegularExpression runs(QStringLiteral("\\s+"));
    return name.trimmed().replace(runs, QStringLiteral("-"));
}

}  // namespace

// Built-in commands go in first, then skills, then prompts. parseSlash takes the first row with a
// matching name, so a skill or prompt called "new" is still listed but cannot take over "/new".
std::vector<SlashCommand> slashCommands(const AppLocalizations& l10n, const SlashContext& context) {
    std::vector<SlashCommand> table;
    // A command whose condition fails is left out rather than shown disabled, so typing it by hand
    // finds no row either.
    auto add = [&](bool when, SlashAction action, const char* name, QString title, QString description, AppIcon icon) {
        if (when) table.push_back({action, QString::fromLatin1(name), std::move(title), std::move(description), icon});
    };
    const bool connected = context.connected;
    add(true, SlashAction::newChat, "new", l10n.newChat(), l10n.cmdNewDesc(), AppIcon::add);
    add(connected, SlashAction::model, "model", l10n.cmdModel(), l10n.cmdModelDesc(), AppIcon::computer);
    add(true, SlashAction::system, "system", l10n.systemPromptLabel(), l10n.cmdSystemDesc(), AppIcon::settings);
    add(true, SlashAction::tune, "tune", l10n.cmdTune(), l10n.cmdTuneDesc(), AppIcon::settings);
    add(true, SlashAction::file, "file", l10n.attachFiles(), l10n.cmdFileDesc(), AppIcon::link);
    add(context.allowFolders, SlashAction::folder, "folder", l10n.addFolder(), l10n.cmdFolderDesc(), AppIcon::folder);
    add(context.inProject, SlashAction::project, "project", l10n.projectSettings(), l10n.cmdProjectDesc(),
        AppIcon::folder);
    add(true, SlashAction::search, "search", l10n.cmdSearch(), l10n.cmdSearchDesc(), AppIcon::search);
    add(true, SlashAction::research, "research", l10n.cmdResearch(), l10n.cmdResearchDesc(), AppIcon::search);
    add(true, SlashAction::web, "web", l10n.cmdWeb(), l10n.cmdWebDesc(), AppIcon::globe);
    add(true, SlashAction::plan, "plan", l10n.cmdPlan(), l10n.cmdPlanDesc(), AppIcon::check);
    add(context.canRetry, SlashAction::retry, "retry", l10n.regenerate(), l10n.cmdRetryDesc(), AppIcon::refresh);
    add(context.hasMessages, SlashAction::fork, "fork", l10n.forkChat(), l10n.cmdForkDesc(), AppIcon::copy);
    add(context.hasMessages, SlashAction::exportChat, "export", l10n.cmdExport(), l10n.cmdExportDesc(),
        AppIcon::arrowDropUp);
    add(true, SlashAction::temporary, "temp", l10n.cmdTemporary(), l10n.cmdTemporaryDesc(), AppIcon::lock);
    add(connected, SlashAction::prompts, "prompts", l10n.sharedPrompts(), l10n.cmdPromptsDesc(), AppIcon::chat);
    add(true, SlashAction::skills, "skills", l10n.skillsTitle(), l10n.cmdSkillsDesc(), AppIcon::memory);
    add(true, SlashAction::memory, "memory", l10n.memoryTitle(), l10n.cmdMemoryDesc(), AppIcon::memory);
    add(true, SlashAction::remember, "remember", l10n.cmdRemember(), l10n.cmdRememberDesc(), AppIcon::add);
    // The one built-in with two conditions: it needs messages to work on and a live connection.
    add(context.hasMessages && connected, SlashAction::compact, "compact", l10n.cmdCompact(), l10n.cmdCompactDesc(),
        AppIcon::remove);
    add(true, SlashAction::loop, "loop", l10n.cmdLoop(), l10n.cmdLoopDesc(), AppIcon::refresh);
    add(context.offersMcp, SlashAction::mcp, "mcp", l10n.mcpTitle(), l10n.cmdMcpDesc(), AppIcon::devices);

    for (const Skill& skill : context.skills) {
        const QString name = collapsedName(skill.name).toLower();
        // A name of blanks alone collapses to nothing and would give a bare "/", so the row is
        // skipped.
        if (name.isEmpty()) continue;
        // The typed name is the collapsed lower-case form, while the title keeps the skill's own
        // spelling.
        SlashCommand row{SlashAction::skill, name, skill.name,
                         skill.description.isEmpty() ? l10n.cmdSkillDesc() : skill.description, AppIcon::memory};
        // Attaching the skill is what makes builtIn() false, and with it changes how the palette
        // draws the row.
        row.skill = skill;
        table.push_back(std::move(row));
    }
    for (const SharedPrompt& prompt : context.prompts) {
        // Prompt names keep their capitals here. The matcher and the parser lower-case both sides,
        // so "/code-review" still finds "Code-Review".
        const QString name = collapsedName(prompt.name);
        if (name.isEmpty()) continue;
        // Trimmed before the test, so a description of blanks alone also falls back to the general
        // text.
        const QString description = prompt.description.trimmed();
        SlashCommand row{SlashAction::prompt, name, prompt.name,
                         description.isEmpty() ? l10n.cmdPromptDesc() : description, AppIcon::chat};
        row.prompt = prompt;
        table.push_back(std::move(row));
    }
    return table;
}

// A lone "/" gives an empty query, not none, and so opens the full list. "/mo" gives "mo"; "/model
// x" gives none, because the space means an argument has begun. Leading blanks are not skipped
// here, unlike in parseSlash.
std::optional<QString> slashQuery(const QString& text) {
    if (!text.startsWith(u'/')) return std::nullopt;
    const QStringView rest = QStringView(text).mid(1);
    for (QChar c : rest) {
        if (c.isSpace()) return std::nullopt;
    }
    return rest.toString();
}

// Both groups keep the table's order. By name alone, "mo" puts "model" in the first group and
// "memory" in the second. Titles are compared too, so a translated word also finds its command,
// while a hit in the description can lead no further than the second group. Rows are copied, so
// the result does not depend on the table's lifetime.
std::vector<SlashCommand> matchSlash(const std::vector<SlashCommand>& table, const QString& query) {
    const QString q = query.toLower();
    if (q.isEmpty()) return table;
    std::vector<SlashCommand> first, second;
    for (const SlashCommand& row : table) {
        const QString name = row.name.toLower();
        const QString title = row.title.toLower();
        if (name.startsWith(q) || title.startsWith(q)) {
            first.push_back(row);
        } else if (name.contains(q) || title.contains(q) || row.description.toLower().contains(q)) {
            second.push_back(row);
        }
    }
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// Needs the whole word, unlike matchSlash: "/for" does not run "fork". "/Fork  my idea " gives the
// row "fork" and the argument "my idea", and "/fork" alone gives an empty argument. The argument
// may span several lines. "/ fork" and unknown words give none, which leaves the caller to treat
// the text as something else.
std::optional<std::pair<SlashCommand, QString>> parseSlash(const QString& text,
                                                           const std::vector<SlashCommand>& table) {
    // Anchored and without nested repetition, so a long line answers at once.
    static const QRegularExpression line(QStringLiteral("\\A/(\\S+)(?:\\s+([\\s\\S]*))?\\z"));
    const QRegularExpressionMatch match = line.match(text.trimmed());
    if (!match.hasMatch()) return std::nullopt;
    const QString word = match.captured(1).toLower();
    for (const SlashCommand& row : table) {
        if (row.name.toLower() == word) return std::pair{row, match.captured(2).trimmed()};
    }
    return std::nullopt;
}

namespace {

// One palette row: icon, "/name" in the monospace face, then the elided title and description.
class PaletteRow : public QWidget {
public:
    // The selection is fixed for the life of a row; moving it means a new setMatches call, which
    // builds new rows.
    PaletteRow(const SlashCommand& command, bool selected, QWidget* parent)
        : QWidget(parent), m_command(command), m_selected(selected) {
        setObjectName(QStringLiteral("slash-") + command.name);
        setAccessibleName(QStringLiteral("/") + command.name);
        setAccessibleDescription(command.description);
        setMouseTracking(true);
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(36);
    }

    bool selected() const { return m_selected; }
    std::function<void()> onEnter, onClick;

protected:
    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (m_selected) {
            // A faint wash of the text colour, so the mark shows on a light and on a dark surface
            // alike.
            QColor tint = theme.onSurface;
            tint.setAlphaF(0.07);
            painter.setPen(Qt::NoPen);
            painter.setBrush(tint);
            painter.drawRoundedRect(rect().adjusted(4, 2, -4, -2), 8, 8);
        }
        const int x0 = 14;
        const QPixmap icon = appIcon(m_command.icon, theme.onSurfaceVariant, 16, devicePixelRatioF());
        painter.drawPixmap(x0, (height() - 16) / 2, icon);
        QFont mono = theme.fontFor(theme.text.bodyMedium);
        mono.setFamilies({theme.monospaceFamily, QStringLiteral("monospace")});
        painter.setFont(mono);
        painter.setPen(theme.onSurface);
        const QString word = QStringLiteral("/") + m_command.name;
        const int wordX = x0 + 26;
        const int wordWidth = QFontMetrics(mono).horizontalAdvance(word);
        painter.drawText(QRect(wordX, 0, wordWidth + 2, height()), Qt::AlignVCenter | Qt::AlignLeft, word);
        const QFont body = theme.fontFor(theme.text.bodyMedium);
        painter.setFont(body);
        painter.setPen(theme.onSurfaceVariant);
        // A built-in shows its translated title beside the word. For a skill or prompt the title
        // is the same name with its spaces, so the description stands alone.
        const QString rest = m_command.builtIn() ? m_command.title + QStringLiteral(" · ") + m_command.description
                                                 : m_command.description;
        const int restX = wordX + wordWidth + 12;
        // Keeps the width from going negative in a narrow panel. With a word 50 wide in a row of
        // 400, the text starts at 102 and gets 284.
        const int restWidth = std::max(0, width() - restX - 14);
        painter.drawText(QRect(restX, 0, restWidth, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         QFontMetrics(body).elidedText(rest, Qt::ElideRight, restWidth));
    }
    void enterEvent(QEnterEvent*) override {
        if (onEnter) onEnter();
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // A press that is dragged off the row and let go elsewhere chooses nothing.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && onClick) onClick();
    }

private:
    SlashCommand m_command;
    bool m_selected;
};

}  // namespace

SlashPalette::SlashPalette(QWidget* parent) : QFrame(parent) {
    setObjectName(QStringLiteral("slash-palette"));
    setAccessibleName(L10nContext::l10n(parent).slashCommandsLabel());
    const AppTheme& theme = appThemeOf(parent);
    // The scroll area and its rows let the frame show through: left to the application palette
    // they paint the light surface in the dark theme too.
    setStyleSheet(QStringLiteral("#slash-palette { background: %1; border: 1px solid %2; border-radius: 12px; }"
                                 "#slash-palette QScrollArea, #slash-palette QScrollArea > QWidget,"
                                 "#slash-palette QScrollArea > QWidget > QWidget { background: transparent; }")
                      .arg(theme.surface.name(), theme.outline.name()));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(1, 4, 1, 4);
    auto* scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The palette is used while the user types, so scrolling it must not take the keyboard focus
    // away.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->viewport()->setAutoFillBackground(false);
    m_rows = new QWidget(scroll);
    m_rows->setAutoFillBackground(false);
    m_column = new QVBoxLayout(m_rows);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    // Comes after the column is installed on m_rows; a scroll area does not show a widget whose
    // layout is added later.
    scroll->setWidget(m_rows);
    outer->addWidget(scroll);
}

void SlashPalette::setMatches(const std::vector<SlashCommand>& matches, int selected) {
    m_matches = matches;
    // An index past the end moves to the last row. The empty list is handled apart because
    // clamping to an upper bound of -1 is undefined.
    m_selected = matches.empty() ? 0 : std::clamp(selected, 0, static_cast<int>(matches.size()) - 1);
    // takeAt hands over the layout item but not its widget, so both are released here. The widget
    // goes through deleteLater because this call may come from that row's own hover or click
    // handler, which must be able to finish.
    while (QLayoutItem* item = m_column->takeAt(0)) {
        if (QWidget* w = item->widget()) w->deleteLater();
        delete item;
    }
    const AppTheme& theme = appThemeOf(this);
    // Starts with the outer margins, 4 above and 4 below; the 2 added at the end is the border.
    // Three rows of 36 give 118, eight give 298, and nine would give 334, so the panel stops at
    // 300 and scrolls.
    int height = 8;
    if (matches.empty()) {
        auto* none = new QLabel(L10nContext::l10n(this).cmdNone(), m_rows);
        none->setObjectName(QStringLiteral("slash-none"));
        none->setFont(theme.fontFor(theme.text.bodyMedium));
        none->setContentsMargins(14, 8, 14, 8);
        m_column->addWidget(none);
        height += none->sizeHint().height();
    }
    for (int i = 0; i < static_cast<int>(matches.size()); ++i) {
        auto* row = new PaletteRow(matches[static_cast<size_t>(i)], i == m_selected, m_rows);
        // Held by value, since the handler runs long after the caller's list may be gone.
        const SlashCommand command = matches[static_cast<size_t>(i)];
        row->onEnter = [this, i] {
            // Rebuilding puts a new row under a resting mouse, which can fire another enter event.
            // Ignoring the row already selected stops that from going round in circles.
            if (onHover && i != m_selected) onHover(i);
        };
        row->onClick = [this, command] {
            if (onChoose) onChoose(command);
        };
        m_column->addWidget(row);
        height += row->minimumHeight();
    }
    setFixedHeight(std::min(height + 2, kMaxHeight));
}

}  // namespace vorblen
