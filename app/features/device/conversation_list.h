// The conversation list of a chat controller: a search field over either the tree (groups as
// collapsible sections, forks nested under the conversation they came from) or the search results.
// The row building and the search are plain functions over the state. The widget matches rows to
// row widgets by key on each state change, so that a streamed chunk touches no row and a change of
// `sending` only that row's ring. The chat and group menus live with their rows. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "app/chat/device_controller.h"
#include "app/core/app_scope.h"

class QLineEdit;
class QScrollArea;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace vorblen {

class AppLocalizations;
class Spinner;

// A section header: the group's name (none for Recent) and whether the section is folded.
struct ConversationHeaderRow {
    std::optional<QString> name;
    bool collapsed = false;
};

// One conversation of the tree. `rails` has one flag per ancestor level from depth 1 to depth - 1
// (true: that level's rail continues past this row), but only as far as rows are drawn: a row
// deeper than kMaxDrawnDepth keeps the flags of the drawn levels. The pointer is into the list
// given to conversationRows.
struct ConversationTreeRow {
    static constexpr int kMaxDrawnDepth = 6;
    const Conversation* conversation = nullptr;
    int depth = 0;
    std::vector<bool> rails;
    bool lastChild = true;
};

using ConversationRow = std::variant<ConversationHeaderRow, ConversationTreeRow>;

// The rows in display order: each group in stored order, then Recent. Walks with explicit stacks,
// so a fork chain thousands deep is fine.
std::vector<ConversationRow> conversationRows(const std::vector<Conversation>& conversations, const ChatGroups& groups);

struct SearchResult {
    const Conversation* conversation = nullptr;
    std::optional<QString> snippet;  // none for a title hit
};

// The query already trimmed; newest first by updatedAt.
std::vector<SearchResult> searchConversations(const std::vector<Conversation>& conversations, const QString& query);

// The excerpt around a match: 12 UTF-16 units before it, 40 after, each cut widened to a whole
// character; white space collapsed; "…" where text was cut off.
QString snippet(const QString& text, qsizetype index, qsizetype length);

bool sameBools(const std::vector<bool>& a, const std::vector<bool>& b);

// The menus of a group: validation of a proposed name (none when acceptable).
std::optional<QString> groupNameProblem(const AppLocalizations& l10n, const QString& name,
                                        const std::vector<ChatGroup>& groups,
                                        const std::optional<QString>& except = std::nullopt);

// The new-group question; the created group's name, or none.
QCoro::Task<std::optional<QString>> askNewGroup(QWidget* context, DeviceController& controller,
                                                std::vector<ChatGroup> groups);

// The move dialog's marker for "New group": no group name can hold a control character.
QString newGroupMarker();

class ConversationList : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::function<void()> onOpen{};  // after a conversation was opened from the list
        bool sidebar = false;            // the host shell's sidebar, else the drawer
        QMargins padding{};
    };
    ConversationList(AppScope& scope, Options options, QWidget* parent);

    DeviceController& controller() const;
    AppScope& scope() const { return m_scope; }
    QLineEdit* searchField() const { return m_search; }
    // How often a row widget was built or had its look changed: the cost of a state change.
    int rowChanges() const { return m_rowChanges; }
    void countRowChange() { ++m_rowChanges; }
    void open();
    bool sidebarForm() const { return m_options.sidebar; }
    // Moves the focus to the next (+1) or previous (-1) row widget.
    void moveFocus(QWidget* from, int step);

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    void renderTree(const DeviceState& state);
    void renderResults(const DeviceState& state, const QString& query);
    void place(const std::vector<QWidget*>& order);
    void dropRows();
    void followTabStop();

    AppScope& m_scope;
    Options m_options;
    QPointer<DeviceController> m_watched;
    QLineEdit* m_search;
    QToolButton* m_clear;
    QScrollArea* m_scroll;
    QWidget* m_rowsHost;
    QVBoxLayout* m_rows;
    QLabel* m_empty;
    std::map<QString, QWidget*> m_widgets;  // by key: "group-…", a conversation id, "hit-…"
    std::vector<QWidget*> m_order;
    int m_rowChanges = 0;
};

}  // namespace vorblen
