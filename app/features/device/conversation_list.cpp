/*
 * Shows the conversations as collapsible groups of fork trees, or as a flat list of hits while
 * something is typed in the search box. The free functions turn the device state into plain rows;
 * ConversationList::render then matches those rows to widgets by key, reuses what it can, drops
 * the rest and puts them in order. A row acts on the controller, and the controller's changed
 * signal leads back into render, so widgets follow the state and do not alter it themselves. Menus
 * and dialogs run as detached coroutines that hold guarded pointers and test them again after a
 * wait. The rows point into the conversations they were built from, so they serve for one render
 * only.
 */
#include "app/features/device/conversation_list.h"

#include <QAbstractButton>
#include <QApplication>
#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <unordered_map>

#include "app/chat/chat_view_watch.h"
#include "app/core/async/detach.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/project_dialog.h"
#include "app/features/device/screen_links.h"
#include "app/l10n/app_localizations.h"
#include "app/l10n/toolkit_texts.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/motion.h"
#include "app/ui/page_heading.h"
#include "app/ui/popover.h"
#include "app/ui/spinner.h"

namespace vorblen {

namespace {

// Microseconds since the epoch: cheap to compare many times.
qint64 timeKey(const ChatTime& time) {
    // Milliseconds are scaled by 1000 and the micros added, so 5 ms and 7 micros give 5007. The
    // order of two keys is the order of the times as long as micros stays below 1000.
    return time.at.toMSecsSinceEpoch() * 1000 + time.micros;
}

// Appends one section: its header and, unless it is collapsed, its conversations as trees of
// forks, each parent directly before its children. Two kinds of index are in use: i counts in
// conversations, while m, kid and the entries of children, own, created, newest and walked count
// in members.
void appendSection(std::vector<ConversationRow>& rows, const std::vector<Conversation>& conversations,
                   const QSet<QString>& names, const std::optional<QString>& name, bool collapsed) {
    rows.push_back(ConversationHeaderRow{name, collapsed});
    if (collapsed) return;
    std::vector<int> members;
    for (int i = 0; i < static_cast<int>(conversations.size()); ++i) {
        const Conversation& c = conversations[static_cast<size_t>(i)];
        if (c.temporary) continue;
        // A null name is the Recent section. It takes conversations without a group and also those
        // whose group is not among the names, so a conversation with an outdated group name still
        // appears somewhere.
        const bool inSection = name ? (c.group && *c.group == *name) : (!c.group || !names.contains(*c.group));
        if (inSection) members.push_back(i);
    }
    if (members.empty()) return;
    std::unordered_map<QString, int> memberOf;  // id -> position in members
    for (int m = 0; m < static_cast<int>(members.size()); ++m) {
        // emplace keeps the first entry, so with two equal ids the forks hang below the first of
        // them.
        memberOf.emplace(conversations[static_cast<size_t>(members[static_cast<size_t>(m)])].id, m);
    }
    const int count = static_cast<int>(members.size());
    std::vector<std::vector<int>> children(static_cast<size_t>(count));
    std::vector<int> roots;
    for (int m = 0; m < count; ++m) {
        const Conversation& c = conversations[static_cast<size_t>(members[static_cast<size_t>(m)])];
        auto parent = c.parent ? memberOf.find(*c.parent) : memberOf.end();
        // A fork becomes a root when its parent is not in this section, for example because it was
        // moved to another group, and also when it names itself as parent. Longer loops, such as A
        // below B below A, give no root at all and are picked up at the end.
        if (!c.parent || parent == memberOf.end() || *c.parent == c.id) {
            roots.push_back(m);
        } else {
            children[static_cast<size_t>(parent->second)].push_back(m);
        }
    }
    std::vector<qint64> own(static_cast<size_t>(count));
    std::vector<qint64> created(static_cast<size_t>(count));
    for (int m = 0; m < count; ++m) {
        const Conversation& c = conversations[static_cast<size_t>(members[static_cast<size_t>(m)])];
        own[static_cast<size_t>(m)] = timeKey(c.updatedAt());
        created[static_cast<size_t>(m)] = timeKey(c.createdAt);
    }
    // The newest time of each subtree, once per member, children before parents (a post-order
    // walk with a stack); a member met again inside a cycle does not descend again.
    enum : char { unseen, open, done };
    std::vector<char> mark(static_cast<size_t>(count), unseen);
    // Starts from the own times, so that a child still open in a loop contributes at least its own
    // time when its parent is worked out.
    std::vector<qint64> newest(own);
    std::vector<std::pair<int, size_t>> stack;
    for (int start = 0; start < count; ++start) {
        if (mark[static_cast<size_t>(start)] != unseen) continue;
        stack.push_back({start, 0});
        mark[static_cast<size_t>(start)] = open;
        while (!stack.empty()) {
            // These names refer into the stack, and the push below may move its storage. That is
            // why next is advanced before the push and the loop goes on straight after it, without
            // touching m or next again.
            auto& [m, next] = stack.back();
            const auto& kids = children[static_cast<size_t>(m)];
            if (next < kids.size()) {
                const int kid = kids[next++];
                if (mark[static_cast<size_t>(kid)] == unseen) {
                    mark[static_cast<size_t>(kid)] = open;
                    stack.push_back({kid, 0});
                }
                continue;
            }
            qint64 best = own[static_cast<size_t>(m)];
            // The children are finished here, apart from those in a loop. A root changed at 10
            // with a child changed at 50 gets 50 and so sorts above another root changed at 40.
            for (int kid : kids) best = std::max(best, newest[static_cast<size_t>(kid)]);
            newest[static_cast<size_t>(m)] = best;
            mark[static_cast<size_t>(m)] = done;
            stack.pop_back();
        }
    }
    // Roots go newest activity first, counting the whole subtree; equal times keep the order of
    // the conversations.
    std::stable_sort(roots.begin(), roots.end(),
                     [&](int a, int b) { return newest[static_cast<size_t>(a)] > newest[static_cast<size_t>(b)]; });
    for (auto& kids : children) {
        // Siblings go oldest first by creation, so activity in a fork does not shuffle it among
        // its siblings the way it moves a root.
        std::stable_sort(kids.begin(), kids.end(), [&](int a, int b) {
            return created[static_cast<size_t>(a)] < created[static_cast<size_t>(b)];
        });
    }
    // The walk, depth first with a stack; children are pushed last first.
    struct Frame {
        // The member is a position in members, not in conversations. In rails, entry n says
        // whether a vertical line runs past this row in column n, because the ancestor drawn there
        // has a later sibling.
        int member;
        int depth;
        std::vector<bool> rails;
        bool last;
    };
    std::vector<char> walked(static_cast<size_t>(count), 0);
    std::vector<Frame> frames;
    // TreeLines reads one rail fewer than the depth it draws, and ChatTile caps that depth at
    // kMaxDrawnDepth, so rails beyond this number would not be looked at.
    constexpr size_t kKeptRails = ConversationTreeRow::kMaxDrawnDepth - 1;
    auto walkFrom = [&](int member, bool last) {
        frames.push_back({member, 0, {}, last});
        while (!frames.empty()) {
            Frame frame = std::move(frames.back());
            frames.pop_back();
            // Ends the walk in a loop: a member reached for a second time gives no second row.
            if (walked[static_cast<size_t>(frame.member)]) continue;
            walked[static_cast<size_t>(frame.member)] = 1;
            const Conversation& c = conversations[static_cast<size_t>(members[static_cast<size_t>(frame.member)])];
            std::vector<bool> childRails = frame.rails;
            // A root adds no rail, since no line is drawn at its level. With root R holding A and
            // then B, a child of A gets the rail true, because the line goes on down to B, while a
            // child of B gets false.
            if (frame.depth >= 1 && childRails.size() < kKeptRails) childRails.push_back(!frame.last);
            const auto& kids = children[static_cast<size_t>(frame.member)];
            // Counts down with an unsigned index: the test runs before the decrement, so k ends
            // after 0 without being used below it. The last child goes in first and the first
            // child comes out first, which gives the sorted order.
            for (size_t k = kids.size(); k-- > 0;) {
                frames.push_back({kids[k], frame.depth + 1, childRails, k + 1 == kids.size()});
            }
            // The rails can be moved out here because childRails took its copy before. The row
            // keeps the address of c, so it must not outlive the conversations vector or a change
            // to it.
            rows.push_back(ConversationTreeRow{&c, frame.depth, std::move(frame.rails), frame.last});
        }
    };
    for (size_t r = 0; r < roots.size(); ++r) walkFrom(roots[r], r + 1 == roots.size());
    // Members still unwalked belong to loops or hang below one. For A below B below A, the one
    // that comes first in the list starts a tree at depth 0 and the other becomes its child, so
    // neither vanishes from the list.
    for (int m = 0; m < count; ++m) {
        if (!walked[static_cast<size_t>(m)]) walkFrom(m, true);
    }
}

}  // namespace

std::vector<ConversationRow> conversationRows(const std::vector<Conversation>& conversations,
                                              const ChatGroups& groups) {
    QSet<QString> names;
    // The names are collected before any section is built, because the Recent section has to know
    // all groups to decide which conversations belong to none of them.
    for (const ChatGroup& group : groups.groups) names.insert(group.name);
    std::vector<ConversationRow> rows;
    for (const ChatGroup& group : groups.groups) appendSection(rows, conversations, names, group.name, group.collapsed);
    // Recent comes last and is appended even when it has no conversations, so its header, which
    // carries the button for a new group, stays available.
    appendSection(rows, conversations, names, std::nullopt, groups.recentCollapsed);
    return rows;
}

QString snippet(const QString& text, qsizetype index, qsizetype length) {
    const qsizetype size = text.size();
    // Takes 12 characters before the match and 40 after it, held within the text. In a text of 100
    // characters a match of 5 at 50 gives 38 to 95, with an ellipsis at both ends; a match at 5
    // starts at 0 and gets none in front. The index comes from lower-cased text, whose length can
    // differ from the original, and the clamp keeps such an index in range.
    qsizetype start = std::clamp<qsizetype>(index - 12, 0, size);
    qsizetype end = std::clamp<qsizetype>(index + length + 40, 0, size);
    // Never half a surrogate pair at either cut.
    if (start > 0 && start < size && text[start].isLowSurrogate() && text[start - 1].isHighSurrogate()) --start;
    if (end > 0 && end < size && text[end].isLowSurrogate() && text[end - 1].isHighSurrogate()) ++end;
    // Line breaks and runs of blanks become single spaces, so the snippet fits on one line. The
    // tests for the ellipses use the positions in the original text, not the shortened length.
    QString out = text.mid(start, end - start).simplified();
    if (start >= 1) out.prepend(QChar(0x2026));
    if (end < size) out.append(QChar(0x2026));
    return out;
}

// Gives at most one result per conversation: a title match without a snippet, else the first
// message that contains the query. An empty query would match each saved conversation; render does
// not pass one, since it shows the tree instead.
std::vector<SearchResult> searchConversations(const std::vector<Conversation>& conversations, const QString& query) {
    const QString needle = query.toLower();
    std::vector<std::pair<qint64, SearchResult>> found;
    for (const Conversation& c : conversations) {
        if (c.temporary) continue;
        // Asks for the title with an empty text where the rows pass the localised label for a new
        // chat, so that the label itself is not searched.
        if (c.title(QString()).toLower().contains(needle)) {
            found.push_back({timeKey(c.updatedAt()), {&c, std::nullopt}});
            continue;
        }
        for (const ChatMessage& message : c.messages) {
            const qsizetype at = message.text.toLower().indexOf(needle);
            if (at < 0) continue;
            found.push_back({timeKey(c.updatedAt()), {&c, snippet(message.text, at, needle.size())}});
            break;
        }
    }
    // Newest change first, equal times in the order of the conversations. The time is kept beside
    // each result so that the comparisons need not read it again.
    std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<SearchResult> out;
    out.reserve(found.size());
    for (auto& entry : found) out.push_back(std::move(entry.second));
    return out;
}

bool sameBools(const std::vector<bool>& a, const std::vector<bool>& b) {
    return a == b;
}

QString newGroupMarker() {
    // The length of 4 counts the leading NUL; without it the conversion would stop at once and
    // give an empty text. The move dialog returns the marker in the same QString as a group's
    // name, so runChatMenu has to compare with it before taking the value as a name.
    return QString::fromUtf16(u"\0new", 4);
}

std::optional<QString> groupNameProblem(const AppLocalizations& l10n, const QString& name,
                                        const std::vector<ChatGroup>& groups, const std::optional<QString>& except) {
    // Checks the name in its cleaned form, so differences that the cleaning removes do not hide a
    // clash. No value returned means that the name can be used.
    const std::optional<QString> cleaned = DeviceController::cleanGroupName(name);
    if (!cleaned) return l10n.groupNameInvalid();
    // When a group is renamed, except is its present name: leaving that unchanged is no clash. For
    // a new group except is empty, and the comparison is then true for any cleaned name.
    if (cleaned != except) {
        for (const ChatGroup& group : groups) {
            if (group.name == *cleaned) return l10n.groupNameTaken();
        }
    }
    return std::nullopt;
}

QCoro::Task<std::optional<QString>> askNewGroup(QWidget* context, DeviceController& controller,
                                                std::vector<ChatGroup> groups) {
    // The dialog may outlast the controller, so only this guarded pointer is used after the wait,
    // never the reference. The groups are taken by value for the same reason: the validator
    // compares with the list as it was when the dialog opened.
    QPointer<DeviceController> chat(&controller);
    const AppLocalizations& l10n = L10nContext::l10n(context);
    AskTextSpec spec{.title = l10n.newGroup(),
                     .confirmLabel = l10n.save(),
                     .icon = AppIcon::folder,
                     .hint = l10n.groupNameHint(),
                     .maxLength = static_cast<int>(ChatGroup::kMaxName),
                     .validate = [&l10n, groups](const QString& text) { return groupNameProblem(l10n, text, groups); },
                     .key = QStringLiteral("new-group")};
    const std::optional<QString> name = co_await askText(context, std::move(spec));
    // A closed dialog and a vanished controller give the same empty result, so callers need only
    // one test for nothing having been created.
    if (!name || !chat) co_return std::nullopt;
    co_return co_await chat->createGroup(*name);
}

namespace {

TextStyle rowTextStyle(const AppTheme& theme, bool sidebar) {
    TextStyle style = theme.text.bodyMedium;
    if (sidebar) style.size = 13.5;
    return style;
}

// The connecting lines left of a fork row; repaints only when its inputs change.
class TreeLines : public QWidget {
public:
    // Mouse events pass through to the tile, so clicks and hovering work over the lines too.
    explicit TreeLines(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

    // True when something changed.
    bool setInputs(int depth, std::vector<bool> rails, bool last, QColor color) {
        // A render that brings the same values costs no repaint, and the result lets the tile skip
        // its own layout.
        if (depth == m_depth && last == m_last && color == m_color && sameBools(rails, m_rails)) return false;
        m_depth = depth;
        m_rails = std::move(rails);
        m_last = last;
        m_color = color;
        update();
        return true;
    }
    int paints() const { return m_paints; }

protected:
    void paintEvent(QPaintEvent*) override {
        ++m_paints;
        if (m_depth < 1) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(m_color, 1.2));
        const double h = height();
        // Each level is a column of 16 pixels with its line at 6. A row at depth 3 draws rails at
        // 6 and 22 where these are set, and its own elbow at 38.
        for (int i = 1; i <= m_depth - 1; ++i) {
            const size_t at = static_cast<size_t>(i - 1);
            if (at < m_rails.size() && m_rails[at]) {
                const double x = (i - 1) * 16 + 6;
                painter.drawLine(QPointF(x, 0), QPointF(x, h));
            }
        }
        const double x = (m_depth - 1) * 16 + 6;
        // The elbow comes down from the row above, bends with a radius of 5 at half height and
        // runs towards the title. At a height of 36 the straight part ends at 13 and the curve at
        // 18.
        QPainterPath elbow(QPointF(x, 0));
        elbow.lineTo(x, h / 2 - 5);
        elbow.quadTo(QPointF(x, h / 2), QPointF(x + 5, h / 2));
        elbow.lineTo(x + 12, h / 2);
        painter.drawPath(elbow);
        // With a later sibling the line goes on to the bottom edge, where the rows below take it
        // up as a rail or as their own elbow.
        if (!m_last) painter.drawLine(QPointF(x, h / 2), QPointF(x, h));
    }

private:
    // No row has this depth, so the first setInputs counts as a change.
    int m_depth = -1;
    std::vector<bool> m_rails;
    bool m_last = true;
    QColor m_color;
    int m_paints = 0;
};

// A small icon button shown while the pointer is over its row; calls back with the click's
// global position.
class HoverButton : public QToolButton {
public:
    HoverButton(AppIcon icon, const QString& tip, const QString& key, QWidget* parent) : QToolButton(parent) {
        setObjectName(key);
        setToolTip(tip);
        setAccessibleName(tip);
        setAutoRaise(true);
        setFixedSize(26, 26);
        // The button takes no focus, so a click on it leaves the keyboard focus where it was and
        // Tab does not stop at it.
        setFocusPolicy(Qt::NoFocus);
        setIcon(QIcon(appIcon(icon, appThemeOf(parent).onSurfaceVariant, 17, devicePixelRatioF())));
        setIconSize(QSize(17, 17));
        hide();
    }
};

// The common part of a tile, a header and a hit: a painted row that is focusable, hoverable and
// knows its list.
class ListRow : public QWidget {
public:
    // The row is made without a parent; ConversationList::place puts it into the scrolled host.
    // The list is therefore kept as a pointer of its own instead of being looked up through the
    // parents. The key becomes the object name.
    ListRow(ConversationList* list, const QString& key) : QWidget(nullptr), m_list(list) {
        setObjectName(key);
        // Click focus is only the starting value: followTabStop gives one row of the list strong
        // focus, which makes that row the single stop for Tab.
        setFocusPolicy(Qt::ClickFocus);
        setAttribute(Qt::WA_Hover);
        setAccessibleRole(this, QAccessible::Button);
    }
    ConversationList* list() const { return m_list; }
    bool hovered() const { return m_hovered; }

protected:
    // What a click, Enter or Space does. It may lead to a render that removes this very row, which
    // is why dropRows deletes later and why the callers return straight after it.
    virtual void activate() = 0;
    virtual void hoverChanged() {}

    void enterEvent(QEnterEvent* event) override {
        QWidget::enterEvent(event);
        m_hovered = true;
        hoverChanged();
        update();
    }
    void leaveEvent(QEvent* event) override {
        QWidget::leaveEvent(event);
        m_hovered = false;
        hoverChanged();
        update();
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        // Acts on the release, and only inside the row, so a press can be taken back by dragging
        // the pointer away.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            activate();
            return;
        }
        QWidget::mouseReleaseEvent(event);
    }
    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_Space:
                activate();
                return;
            case Qt::Key_Down:
                m_list->moveFocus(this, 1);
                return;
            case Qt::Key_Up:
                m_list->moveFocus(this, -1);
                return;
            case Qt::Key_Menu: {
                // Builds the event that a right click would bring, marked as coming from the
                // keyboard, and calls the row's own handler. Rows without a handler of their own
                // fall back to QWidget's.
                QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(24, height()),
                                       mapToGlobal(QPoint(24, height())));
                contextMenuEvent(&menu);
                return;
            }
            default:
                QWidget::keyPressEvent(event);
        }
    }
    void paintBackground(QPainter& painter, bool selected) {
        const AppTheme& theme = appThemeOf(this);
        QColor fill = Qt::transparent;
        // Selection hides hovering: a selected row keeps its colour under the pointer.
        if (selected) {
            fill = sidebarSelectedColor(this);
        } else if (m_hovered) {
            fill = theme.hover;
        }
        painter.setRenderHint(QPainter::Antialiasing);
        if (fill.alpha() > 0) {
            painter.setPen(Qt::NoPen);
            painter.setBrush(fill);
            painter.drawRoundedRect(QRectF(rect()), 8, 8);
        }
        if (hasFocus()) {
            painter.setPen(QPen(theme.focus, 1.5));
            painter.setBrush(Qt::NoBrush);
            // The inset of 0.75 is half the pen's width of 1.5, so the ring lies wholly inside the
            // row and is not cut at its edges.
            painter.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 8, 8);
        }
    }
    void focusInEvent(QFocusEvent* event) override {
        QWidget::focusInEvent(event);
        update();
    }
    void focusOutEvent(QFocusEvent* event) override {
        QWidget::focusOutEvent(event);
        update();
    }

private:
    ConversationList* m_list;
    bool m_hovered = false;
};

// Declared here because the rows below start these menus, while their bodies need types defined
// later. They take guarded pointers, since a render can remove the row while its menu is open.
QCoro::Task<> runChatMenu(QPointer<QWidget> tile, QPointer<ConversationList> list, QString id,
                          std::optional<QPoint> at);
QCoro::Task<> runGroupMenu(QPointer<QWidget> header, QPointer<ConversationList> list, std::optional<QString> name,
                           std::optional<QPoint> at);

// One conversation in the tree. Its object name is the bare id, without a prefix, which
// followTabStop relies on to find the row of the open conversation.
class ChatTile : public ListRow {
public:
    ChatTile(ConversationList* list, const QString& id) : ListRow(list, id), m_id(id) {
        setFixedHeight(list->sidebarForm() ? 36 : 34);
        // The ring and the hover button are made when first needed: most rows never need them.
        m_lines = new TreeLines(this);
    }
    const QString& id() const { return m_id; }

    // True when its look changed.
    bool setRow(const ConversationTreeRow& row, const QString& title, bool selected, bool busy) {
        const AppTheme& theme = appThemeOf(this);
        // Forks below the deepest drawn level share its indent, so a long chain of forks does not
        // push the titles out of the row.
        const int drawn = std::clamp(row.depth, 0, ConversationTreeRow::kMaxDrawnDepth);
        bool changed = m_lines->setInputs(drawn, row.rails, row.lastChild, withOpacity(theme.onSurfaceVariant, 0.45));
        if (title != m_title || selected != m_selected || drawn != m_depth) {
            m_title = title;
            m_selected = selected;
            m_depth = drawn;
            setAccessibleName(title);
            setAccessibleChecked(this, selected);
            changed = true;
            update();
        }
        // Asks whether the ring is shown relative to the tile, not on the screen. A tile not yet
        // placed or scrolled inside a hidden window would otherwise report its ring as missing,
        // and each render would count as a change.
        if (busy != (m_ring && m_ring->isVisibleTo(this))) {
            if (!m_ring) m_ring = new Spinner(this, 10, 1.5);
            m_ring->setVisible(busy);
            changed = true;
        }
        // The ring and the depth both move the title's edges, so the layout is redone once after
        // all values are in.
        if (changed) arrange();
        return changed;
    }
    int depth() const { return m_depth; }

protected:
    void activate() override {
        list()->controller().select(m_id);
        list()->open();
    }
    void hoverChanged() override {
        // Touch platforms get no hover button; the context menu is the way to the same actions
        // there.
        const bool shown = hovered() && !isTouchPlatform(this);
        if (shown && !m_more) {
            m_more = new HoverButton(AppIcon::more, L10nContext::l10n(this).chatMore(), QStringLiteral("more-") + m_id,
                                     this);
            QObject::connect(m_more, &QToolButton::clicked, this, [this] { menu(QCursor::pos()); });
        }
        if (m_more) m_more->setVisible(shown);
        // Showing or hiding the button changes the space for the title, so the parts are placed
        // and painted again.
        arrange();
    }
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        arrange();
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        // Only a mouse event has a useful pointer position. Otherwise the menu opens at the lower
        // left of the row, 24 pixels in.
        const QPoint at =
            event->reason() == QContextMenuEvent::Mouse ? event->globalPos() : mapToGlobal(QPoint(24, height()));
        menu(at);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintBackground(painter, m_selected);
        const AppTheme& theme = appThemeOf(this);
        painter.setFont(theme.fontFor(rowTextStyle(theme, list()->sidebarForm())));
        painter.setPen(theme.onSurface);
        const QRect text = textRect();
        painter.drawText(text, Qt::AlignVCenter | Qt::AlignLeft,
                         painter.fontMetrics().elidedText(m_title, Qt::ElideRight, text.width()));
    }

private:
    QRect textRect() const {
        const int left = 10 + 16 * m_depth;
        int right = width() - 8;
        if (m_more && m_more->isVisible()) right = m_more->x() - 4;
        // The ring stands to the left of the button, so it is tested last and sets the edge when
        // both are shown. In a row 200 wide the button is at 168 and the ring at 154, and the
        // title ends at 148; at depth 2 it starts at 42.
        if (m_ring && m_ring->isVisible()) right = m_ring->x() - 6;
        return QRect(left, 0, std::max(0, right - left), height());
    }
    void arrange() {
        // The lines cover 16 pixels for each level and end 6 pixels before the title, which
        // textRect starts at 10 + 16 * depth.
        m_lines->setGeometry(4, 0, 16 * m_depth, height());
        m_lines->setVisible(m_depth > 0);
        int right = width() - 6;
        if (m_more && m_more->isVisible()) {
            m_more->move(right - m_more->width(), (height() - m_more->height()) / 2);
            right = m_more->x() - 4;
        }
        // Placed even while hidden, so that the ring is in its place when it is shown.
        if (m_ring) m_ring->move(right - 10, (height() - 10) / 2);
        update();
    }
    // The click handler returns at once and the coroutine runs on without an owner; the tile and
    // the list are turned into guarded pointers on the way in.
    void menu(std::optional<QPoint> at) { detach(runChatMenu(this, list(), m_id, at), QStringLiteral("chat menu")); }

    QString m_id;
    QString m_title;
    bool m_selected = false;
    int m_depth = 0;
    TreeLines* m_lines;
    Spinner* m_ring = nullptr;
    HoverButton* m_more = nullptr;
};

// The header of a section; without a name it stands for Recent. Named groups get a button for
// their menu, Recent one for a new group. The object name must match the key that renderTree
// builds, prefix included.
class GroupHeader : public ListRow {
public:
    GroupHeader(ConversationList* list, const std::optional<QString>& name)
        : ListRow(list, QStringLiteral("group-") + name.value_or(QStringLiteral("null"))), m_name(name) {
        // Texts are looked up from the list, because the header itself has no parent yet.
        const AppLocalizations& l10n = L10nContext::l10n(list);
        setFixedHeight(list->sidebarForm() ? 28 : 30);
        m_label = name.value_or(l10n.recentChats());
        setAccessibleName(m_label);
        if (name) {
            m_button = new HoverButton(AppIcon::more, l10n.chatMore(), QStringLiteral("group-more-") + *name, this);
            QObject::connect(m_button, &QToolButton::clicked, this, [this] { menu(QCursor::pos()); });
        } else {
            m_button = new HoverButton(AppIcon::add, l10n.newGroup(), QStringLiteral("group-new"), this);
            QObject::connect(m_button, &QToolButton::clicked, this, [this] {
                QPointer<ConversationList> owner(this->list());
                DeviceController& chat = owner->controller();
                // Passes a copy of the present groups. askNewGroup guards the controller itself,
                // so the reference only has to hold until its first wait.
                detach(askNewGroup(this, chat, chat.state().groups.groups), QStringLiteral("new group"));
            });
        }
    }

    bool setCollapsed(bool collapsed) {
        if (collapsed == m_collapsed) return false;
        m_collapsed = collapsed;
        // Checked stands for expanded, so the flag is the reverse of collapsed.
        setAccessibleChecked(this, !collapsed);
        // The arrow turns a quarter anticlockwise over 150 ms, at once when motion is reduced or
        // while hidden.
        const double target = collapsed ? -90 : 0;
        const auto duration = Motion::of(this, std::chrono::milliseconds(150));
        // renderTree sets the state before place shows a new header, so a group that starts
        // collapsed appears with its arrow already turned instead of swinging round.
        if (!isVisible() || duration.count() == 0) {
            m_turn = target;
        } else {
            auto* turn = new QVariantAnimation(this);
            turn->setStartValue(m_turn);
            turn->setEndValue(target);
            turn->setDuration(static_cast<int>(duration.count()));
            QObject::connect(turn, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
                m_turn = value.toDouble();
                update();
            });
            // The animation deletes itself when it ends and is a child of the header, so it goes
            // with the header if that is removed halfway.
            turn->start(QAbstractAnimation::DeleteWhenStopped);
        }
        update();
        return true;
    }
    bool collapsed() const { return m_collapsed; }

protected:
    // The arrow is not turned here. The controller changes the group, and the next render brings
    // the new state through setCollapsed.
    void activate() override { detach(list()->controller().toggleGroup(m_name), QStringLiteral("toggle group")); }
    void hoverChanged() override {
        m_button->setVisible(hovered() && !isTouchPlatform(this));
        m_button->move(width() - m_button->width() - 4, (height() - m_button->height()) / 2);
    }
    void contextMenuEvent(QContextMenuEvent* event) override {
        const QPoint at =
            event->reason() == QContextMenuEvent::Mouse ? event->globalPos() : mapToGlobal(QPoint(24, height()));
        menu(at);
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintBackground(painter, false);
        const AppTheme& theme = appThemeOf(this);
        TextStyle style = theme.text.labelMedium.withWeight(600);
        if (list()->sidebarForm()) style.size = 12.5;
        painter.setFont(theme.fontFor(style));
        painter.setPen(theme.onSurfaceVariant);
        const int arrow = 18;
        int right = width() - 8;
        if (m_button->isVisible()) right = m_button->x() - 4;
        // Room is kept for the arrow and the gaps before the text is cut. In a header 200 wide
        // with the button shown, the button is at 170, the limit at 166 and the text gets 166 - 10
        // - 18 - 2 = 136.
        const int textWidth = std::max(0, right - 10 - arrow - 2);
        const QString text = painter.fontMetrics().elidedText(m_label, Qt::ElideRight, textWidth);
        const QRect textRect(10, 0, textWidth, height());
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft, text);
        // The arrow follows the text as drawn, after cutting, and not the right edge of the
        // header.
        const int textEnd = 10 + painter.fontMetrics().horizontalAdvance(text) + 2;
        const QRectF arrowRect(textEnd, (height() - arrow) / 2.0, arrow, arrow);
        painter.save();
        // Moves the origin to the arrow's centre, turns, and moves back, so the arrow spins in
        // place; without this it would swing round the header's corner.
        painter.translate(arrowRect.center());
        painter.rotate(m_turn);
        painter.translate(-arrowRect.center());
        paintAppIcon(painter, AppIcon::arrowDropDown, arrowRect, theme.onSurfaceVariant);
        painter.restore();
    }

private:
    void menu(std::optional<QPoint> at) {
        detach(runGroupMenu(this, list(), m_name, at), QStringLiteral("group menu"));
    }

    std::optional<QString> m_name;
    QString m_label;
    bool m_collapsed = false;
    double m_turn = 0;
    HoverButton* m_button;
};

// A search result with its title and, when a message matched, a snippet below. The prefix in its
// key keeps it apart from the tile of the same conversation, so switching between tree and results
// does not mix up their widgets.
class SearchHit : public ListRow {
public:
    SearchHit(ConversationList* list, const QString& id) : ListRow(list, QStringLiteral("hit-") + id), m_id(id) {}

    bool setHit(const QString& title, const std::optional<QString>& text, bool selected) {
        if (title == m_title && text == m_snippet && selected == m_selected) return false;
        m_title = title;
        m_snippet = text;
        m_selected = selected;
        // The snippet is part of the accessible name, as it is painted and has no widget that
        // could be read out.
        setAccessibleName(text ? title + QStringLiteral(", ") + *text : title);
        const AppTheme& theme = appThemeOf(this);
        const int titleHeight = QFontMetrics(theme.fontFor(rowTextStyle(theme, list()->sidebarForm()))).height();
        const int snippetHeight = text ? QFontMetrics(theme.fontFor(theme.text.bodySmall)).height() + 2 : 0;
        // Follows the fonts but is no lower than a tile. A title of 18 and a snippet of 15 give 18
        // + 17 + 14 = 49; paintEvent uses the same 2 between the lines and 7 above, so the two
        // must be changed together.
        setFixedHeight(std::max(list()->sidebarForm() ? 36 : 34, titleHeight + snippetHeight + 14));
        update();
        return true;
    }

protected:
    void activate() override {
        list()->controller().select(m_id);
        list()->open();
    }
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        paintBackground(painter, m_selected);
        const AppTheme& theme = appThemeOf(this);
        const QFont titleFont = theme.fontFor(rowTextStyle(theme, list()->sidebarForm()));
        const QFontMetrics titleMetrics(titleFont);
        const int width = this->width() - 20;
        int y = 7;
        // Without a snippet the title is centred, as the row may be higher than the title with its
        // margins.
        if (!m_snippet) y = (height() - titleMetrics.height()) / 2;
        painter.setFont(titleFont);
        painter.setPen(theme.onSurface);
        painter.drawText(QRect(10, y, width, titleMetrics.height()), Qt::AlignVCenter | Qt::AlignLeft,
                         titleMetrics.elidedText(m_title, Qt::ElideRight, width));
        if (m_snippet) {
            const QFont small = theme.fontFor(theme.text.bodySmall);
            const QFontMetrics metrics(small);
            painter.setFont(small);
            painter.setPen(theme.onSurfaceVariant);
            painter.drawText(QRect(10, y + titleMetrics.height() + 2, width, metrics.height()),
                             Qt::AlignVCenter | Qt::AlignLeft, metrics.elidedText(*m_snippet, Qt::ElideRight, width));
        }
    }

private:
    QString m_id;
    QString m_title;
    std::optional<QString> m_snippet;
    bool m_selected = false;
};

// Plain enums, because their values pass as int through the menu's actions and come back as an int
// choice.
enum ChatAction { chatRename, chatFork, chatMove, chatDelete };
enum GroupAction { groupNew, groupProject, groupRename, groupDelete };

// One option of the move dialog: icon, label and, for the conversation's own place, a check.
class MoveOption : public QAbstractButton {
public:
    MoveOption(AppIcon icon, const QString& label, bool checked, const QString& key, QWidget* parent)
        : QAbstractButton(parent), m_icon(icon), m_checked(checked) {
        setText(label);
        setObjectName(key);
        setAccessibleName(label);
        setFocusPolicy(Qt::StrongFocus);
        setAttribute(Qt::WA_Hover);
        setFixedHeight(44);
        setAccessibleChecked(this, checked);
    }
    QSize sizeHint() const override { return {300, 44}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const AppTheme& theme = appThemeOf(this);
        if (underMouse() || hasFocus()) {
            painter.setPen(Qt::NoPen);
            // Focus wins over hovering, so the option that Space would press stays visible under
            // the pointer.
            painter.setBrush(hasFocus() ? theme.focus : theme.hover);
            painter.drawRoundedRect(QRectF(rect()), 10, 10);
        }
        paintAppIcon(painter, m_icon, QRectF(12, (height() - 20) / 2.0, 20, 20), theme.onSurfaceVariant);
        painter.setFont(theme.fontFor(theme.text.bodyLarge));
        painter.setPen(theme.onSurface);
        // A checked option keeps 44 pixels free at the right for the check mark, the others only a
        // margin of 12.
        const int right = m_checked ? width() - 44 : width() - 12;
        painter.drawText(QRect(44, 0, right - 44, height()), Qt::AlignVCenter | Qt::AlignLeft,
                         painter.fontMetrics().elidedText(text(), Qt::ElideRight, right - 44));
        if (m_checked) {
            paintAppIcon(painter, AppIcon::check, QRectF(width() - 34, (height() - 20) / 2.0, 20, 20),
                         theme.colors.accent);
        }
    }

private:
    AppIcon m_icon;
    bool m_checked;
};

// The move dialog: a group's name, a null text for Recent, the new-group marker, or none.
QCoro::Task<std::optional<QVariant>> showMoveDialog(QWidget* context, const Conversation& conversation,
                                                    const std::vector<ChatGroup>& groups) {
    const AppLocalizations& l10n = L10nContext::l10n(context);
    const QString title = conversation.title(l10n.newChat());
    const std::optional<QString> current = conversation.group;
    // The builder copies the title, the current group and the list of groups, so the dialog does
    // not depend on the controller's state staying as it is while open. Only l10n is held by
    // reference and has to outlive the dialog.
    DialogBuilder builder = [=, &l10n](DialogRoute& route) -> QWidget* {
        auto* content = new QWidget;
        auto* scroll = new QScrollArea(content);
        scroll->setObjectName(QStringLiteral("move-options"));
        scroll->setAccessibleName(l10n.moveToGroup());
        scroll->setFocusPolicy(Qt::NoFocus);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* list = new QWidget(scroll);
        auto* column = new QVBoxLayout(list);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        auto add = [&](AppIcon icon, const QString& label, bool checked, const QString& key, QVariant value) {
            auto* option = new MoveOption(icon, label, checked, key, list);
            // The route is the connection's context, so no option can call it once it is gone.
            QObject::connect(option, &QAbstractButton::clicked, &route, [&route, value] { route.pop(value); });
            column->addWidget(option);
        };
        for (const ChatGroup& group : groups) {
            add(AppIcon::folder, group.name, current && *current == group.name,
                QStringLiteral("move-group-") + group.name, QVariant(group.name));
        }
        // A null text is a real choice here, meaning no group, and differs from the empty optional
        // that comes back without a choice.
        add(AppIcon::chat, l10n.noGroup(), !current, QStringLiteral("move-recent"), QVariant(QString()));
        add(AppIcon::add, l10n.newGroup(), false, QStringLiteral("move-new"), QVariant(newGroupMarker()));
        scroll->setWidget(list);
        // An option takes 46 pixels, 44 for itself and 2 for the gap, and there are two more
        // options than groups. Three groups give 5 * 46 = 230; from five groups on, 322 is cut to
        // 320 and the list scrolls.
        const int height = std::min(320, static_cast<int>(groups.size() + 2) * 46);
        scroll->setFixedHeight(height);
        auto* outer = new QVBoxLayout(content);
        outer->setContentsMargins(0, 0, 0, 0);
        outer->addWidget(scroll);
        return new AppDialog({.icon = AppIcon::folder,
                              .title = l10n.moveToGroup(),
                              .body = title,
                              .content = content,
                              .actions = {{.label = l10n.cancelButton(),
                                           .onPressed = [&route] { route.dismiss(); },
                                           .key = QStringLiteral("move-cancel")}},
                              .width = 440,
                              .key = QStringLiteral("move-dialog")},
                             route.barrier());
    };
    co_return co_await showAppDialog(context, std::move(builder));
}

// Shows a conversation's menu and carries out the choice. Each wait can end with the tile, the
// list or the controller gone, so what is used next is tested again after it. The conversation is
// carried by id; a pointer to it is good only until the next wait.
QCoro::Task<> runChatMenu(QPointer<QWidget> tile, QPointer<ConversationList> list, QString id,
                          std::optional<QPoint> at) {
    if (!tile || !list) co_return;
    QPointer<DeviceController> chat(&list->controller());
    const Conversation* conversation = chat->state().conversation(id);
    if (!conversation) co_return;
    const AppLocalizations& l10n = L10nContext::l10n(tile);
    std::vector<SheetAction> actions = {
        {.value = chatRename, .icon = AppIcon::edit, .label = l10n.renameChat(), .key = QStringLiteral("chat-rename")},
        {.value = chatFork, .icon = AppIcon::copy, .label = l10n.forkChat(), .key = QStringLiteral("chat-fork")},
        {.value = chatMove, .icon = AppIcon::folder, .label = l10n.moveToGroup(), .key = QStringLiteral("chat-move")},
        {.value = chatDelete,
         .icon = AppIcon::remove,
         .label = l10n.deleteChat(),
         .destructive = true,
         .key = QStringLiteral("chat-delete")},
    };
    QString menuTitle = conversation->title(l10n.newChat());
    const std::optional<int> choice = co_await showAppMenuOf<int>(tile, at, std::move(actions), std::move(menuTitle));
    // A row that left the screen meanwhile drops its menu's result.
    if (!choice || !tile || !list || !chat) co_return;
    // The state may have changed while the menu was open, so the pointer from before is replaced
    // and a conversation deleted meanwhile ends the menu.
    conversation = chat->state().conversation(id);
    if (!conversation) co_return;
    switch (*choice) {
        case chatRename: {
            // The box starts with the custom title, else with the title the conversation shows,
            // without the label for new chats. An empty answer is allowed and is passed on like
            // any other; only a missing one changes nothing.
            AskTextSpec spec{.title = l10n.renameChatTitle(),
                             .confirmLabel = l10n.save(),
                             .icon = AppIcon::edit,
                             .initial = conversation->customTitle.value_or(conversation->title(QString())),
                             .helper = l10n.chatTitleHint(),
                             .maxLength = static_cast<int>(Conversation::kMaxTitle),
                             .allowEmpty = true,
                             .key = QStringLiteral("rename-chat")};
            const std::optional<QString> text = co_await askText(tile, std::move(spec));
            if (text && tile && chat) co_await chat->renameConversation(id, *text);
            break;
        }
        case chatFork: {
            const std::optional<QString> fork = co_await chat->forkConversation(id);
            // The list's open action runs only when a fork was made and the list is still there.
            if (fork && list) list->open();
            break;
        }
        case chatMove: {
            const std::optional<QVariant> value =
                co_await showMoveDialog(tile, *conversation, chat->state().groups.groups);
            // No value means that the dialog was left without a choice. It must end here, as going
            // on would take it for the choice of Recent and move the conversation out of its
            // group.
            if (!value || !tile || !chat) co_return;
            // Stays empty for a null text, which moves the conversation out of its group. A
            // group's name is passed on as it is, and the marker first asks for a new group and
            // takes the name that comes back.
            std::optional<QString> target;
            const QString picked = value->toString();
            if (picked == newGroupMarker()) {
                target = co_await askNewGroup(tile, *chat, chat->state().groups.groups);
                // Cancelling the new group cancels the move as well, so the conversation keeps its
                // place.
                if (!target || !tile || !chat) co_return;
            } else if (!picked.isNull()) {
                target = picked;
            }
            co_await chat->moveToGroup(id, target);
            break;
        }
        case chatDelete: {
            // The title is copied into the dialog's description before the wait, because the
            // conversation pointer is not to be used after it.
            ConfirmSpec spec{.title = l10n.deleteChat(),
                             .body = conversation->title(l10n.newChat()),
                             .confirmLabel = l10n.deleteChat(),
                             .icon = AppIcon::remove,
                             .destructive = true,
                             .confirmKey = QStringLiteral("delete-chat-confirm")};
            const bool confirmed = co_await confirmAction(tile, std::move(spec));
            if (confirmed && tile && chat) co_await chat->deleteConversation(id);
            break;
        }
        default:
            break;
    }
}

// The same scheme as runChatMenu, for a section's header. The group is carried by name, and
// without a name the header is the one of Recent, which offers nothing but a new group.
QCoro::Task<> runGroupMenu(QPointer<QWidget> header, QPointer<ConversationList> list, std::optional<QString> name,
                           std::optional<QPoint> at) {
    if (!header || !list) co_return;
    QPointer<DeviceController> chat(&list->controller());
    const AppLocalizations& l10n = L10nContext::l10n(header);
    std::vector<SheetAction> actions;
    if (!name) {
        actions.push_back({.value = groupNew,
                           .icon = AppIcon::add,
                           .label = l10n.newGroup(),
                           .key = QStringLiteral("group-new-group")});
    } else {
        actions = {
            {.value = groupProject,
             .icon = AppIcon::settings,
             .label = l10n.projectSettings(),
             .key = QStringLiteral("group-project")},
            {.value = groupRename,
             .icon = AppIcon::edit,
             .label = l10n.renameGroup(),
             .key = QStringLiteral("group-rename")},
            {.value = groupDelete,
             .icon = AppIcon::remove,
             .label = l10n.deleteGroup(),
             .destructive = true,
             .key = QStringLiteral("group-delete")},
        };
    }
    QString menuTitle = name.value_or(l10n.recentChats());
    const std::optional<int> choice = co_await showAppMenuOf<int>(header, at, std::move(actions), std::move(menuTitle));
    if (!choice || !header || !list || !chat) co_return;
    switch (*choice) {
        case groupNew:
            co_await askNewGroup(header, *chat, chat->state().groups.groups);
            break;
        case groupProject: {
            // The menu offers this entry for named groups only; the test guards the dereferences
            // of name below.
            if (!name) break;
            // The group as it is now; one that has vanished meanwhile opens nothing.
            std::optional<ChatGroup> group;
            for (const ChatGroup& each : chat->state().groups.groups) {
                // Copies the group, because the dialog is awaited and the state's list may be
                // replaced in the meantime.
                if (each.name == *name && !group) group = each;
            }
            // A copy kept in the coroutine's frame, so the function lives as long as its dialog is
            // awaited. It may be empty, in which case the entry does nothing.
            const auto open = list->scope().read(deviceScreenLinksProvider).projectDialog;
            if (group && open) co_await open(header, list->scope(), *chat, *group);
            break;
        }
        case groupRename: {
            if (!name) break;
            // The validator gets its own guarded pointer and reads the groups afresh each time it
            // runs, so a group added while the dialog is open counts too. The old name is exempt.
            // With the controller gone it reports no problem, and the test after the wait drops
            // the answer.
            QPointer<DeviceController> guard = chat;
            AskTextSpec spec{.title = l10n.renameGroup(),
                             .confirmLabel = l10n.save(),
                             .icon = AppIcon::edit,
                             .initial = *name,
                             .hint = l10n.groupNameHint(),
                             .maxLength = static_cast<int>(ChatGroup::kMaxName),
                             .validate = [&l10n, guard, old = *name](const QString& typed) -> std::optional<QString> {
                                 if (!guard) return std::nullopt;
                                 return groupNameProblem(l10n, typed, guard->state().groups.groups, old);
                             },
                             .key = QStringLiteral("rename-group")};
            const std::optional<QString> text = co_await askText(header, std::move(spec));
            if (text && header && chat) co_await chat->renameGroup(*name, *text);
            break;
        }
        case groupDelete: {
            if (!name) break;
            ConfirmSpec spec{.title = l10n.deleteGroup(),
                             .body = l10n.deleteGroupBody(),
                             .confirmLabel = l10n.deleteGroup(),
                             .icon = AppIcon::remove,
                             .destructive = true,
                             .confirmKey = QStringLiteral("delete-group-confirm")};
            const bool confirmed = co_await confirmAction(header, std::move(spec));
            if (confirmed && header && chat) co_await chat->deleteGroup(*name);
            break;
        }
        default:
            break;
    }
}

}  // namespace

// Builds the search box, the scroll area and the line for an empty list once; the rows come and go
// in render. The options are moved into the member first and read from there.
ConversationList::ConversationList(AppScope& scope, Options options, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_options(std::move(options)) {
    setObjectName(QStringLiteral("conversation-list"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const AppTheme& theme = appThemeOf(parent);
    setAccessibleName(l10n.chatLabel());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(m_options.padding);
    outer->setSpacing(6);

    m_search = new QLineEdit(this);
    m_search->setObjectName(QStringLiteral("search-chats"));
    m_search->setPlaceholderText(l10n.searchChats());
    m_search->setAccessibleName(l10n.searchChats());
    m_search->addAction(QIcon(appIcon(AppIcon::search, theme.onSurfaceVariant, 16, devicePixelRatioF())),
                        QLineEdit::LeadingPosition);
    m_search->setFont(theme.fontFor(theme.text.bodyMedium));
    outer->addWidget(m_search);
    // The button is a child of the search box and in no layout, so render places it by hand.
    m_clear = new QToolButton(m_search);
    m_clear->setObjectName(QStringLiteral("search-chats-clear"));
    m_clear->setToolTip(l10n.toolkitText(ToolkitLabel::deleteAction));
    m_clear->setAccessibleName(m_clear->toolTip());
    m_clear->setAutoRaise(true);
    m_clear->setCursor(Qt::ArrowCursor);
    m_clear->setIcon(QIcon(appIcon(AppIcon::close, theme.onSurfaceVariant, 14, devicePixelRatioF())));
    m_clear->setFixedSize(24, 24);
    m_clear->hide();
    connect(m_clear, &QToolButton::clicked, this, [this] {
        // Clearing emits textChanged, which runs render and so brings back the tree and hides this
        // button.
        m_search->clear();
        m_search->setFocus();
    });
    connect(m_search, &QLineEdit::textChanged, this, [this] { render(); });

    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("conversation-rows"));
    m_scroll->setAccessibleName(l10n.chatLabel());
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    m_scroll->viewport()->setAutoFillBackground(false);
    m_rowsHost = new QWidget(m_scroll);
    m_rowsHost->setAutoFillBackground(false);
    m_rows = new QVBoxLayout(m_rowsHost);
    m_rows->setContentsMargins(0, 0, 0, 0);
    m_rows->setSpacing(1);
    m_empty = new QLabel(m_rowsHost);
    m_empty->setObjectName(QStringLiteral("conversations-empty"));
    m_empty->setContentsMargins(10, 6, 10, 6);
    m_empty->setWordWrap(true);
    applyTextStyle(m_empty, theme, theme.text.bodySmall, theme.onSurfaceVariant);
    m_rows->addWidget(m_empty);
    // The stretch takes the spare height, so a short list stays at the top. It and the empty line
    // before it remain the last items of the layout, and place inserts the rows above them.
    m_rows->addStretch(1);
    m_scroll->setWidget(m_rowsHost);
    // The list lies on whatever its host paints: the sidebar, the drawer, the touch backdrop.
    m_rowsHost->setAutoFillBackground(false);
    m_scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
    outer->addWidget(m_scroll, 1);
    // A rebuilt controller (another vault view) is read again.
    connect(&m_scope.read(chatRebuildsProvider), &NotifierBase::changed, this, &ConversationList::render);
    // Comes last, as render uses the search box, its button and the rows' layout.
    render();
}

DeviceController& ConversationList::controller() const {
    // Looked up at each call and not kept, since the provider may hand out another controller
    // later.
    return ChatSource::of(this).read(m_scope);
}

void ConversationList::open() {
    if (m_options.onOpen) m_options.onOpen();
}

void ConversationList::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::Resize) return;
}

// The one way in for changes of the state, of the search text and of the controller itself. It can
// run often, so the steps below touch only what differs.
void ConversationList::render() {
    DeviceController& chat = controller();
    // When the controller has been replaced, the old one's signals are cut before the new one is
    // watched; otherwise changes in a controller no longer shown would still cause renders.
    if (m_watched != &chat) {
        if (m_watched) disconnect(m_watched, nullptr, this, nullptr);
        m_watched = &chat;
        connect(&chat, &DeviceController::changed, this, &ConversationList::render);
    }
    const DeviceState& state = chat.state();
    const bool typed = !m_search->text().isEmpty();
    if (typed != m_clear->isVisible()) {
        m_clear->setVisible(typed);
        // The margin equals the button's width, so typed text does not run underneath it.
        m_search->setTextMargins(0, 0, typed ? 24 : 0, 0);
    }
    m_clear->move(m_search->width() - m_clear->width() - 4, (m_search->height() - m_clear->height()) / 2);
    // The button goes by the raw text and the view by the trimmed one: with only blanks typed the
    // button is shown, yet the tree stays.
    const QString query = m_search->text().trimmed();
    if (query.isEmpty()) {
        renderTree(state);
    } else {
        renderResults(state, query);
    }
    // Runs after the rows are placed, because it picks the Tab stop from their new order.
    followTabStop();
}

// Matches the tree's rows to widgets. A widget found by its key moves from m_widgets to kept; what
// is left in m_widgets afterwards belongs to rows that are gone. Reuse keeps focus, hovering and a
// running arrow across renders.
void ConversationList::renderTree(const DeviceState& state) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const std::vector<ConversationRow> rows = conversationRows(state.conversations, state.groups);
    std::map<QString, QWidget*> kept;
    std::vector<QWidget*> order;
    order.reserve(rows.size());
    for (const ConversationRow& row : rows) {
        if (const auto* header = std::get_if<ConversationHeaderRow>(&row)) {
            const QString key = QStringLiteral("group-") + header->name.value_or(QStringLiteral("null"));
            GroupHeader* widget = nullptr;
            if (auto it = m_widgets.find(key); it != m_widgets.end()) {
                widget = dynamic_cast<GroupHeader*>(it->second);
                // Erased only when the type fits. A widget of another kind under the same key
                // stays behind for dropRows, and a new one is made.
                if (widget) m_widgets.erase(it);
            }
            if (!widget) {
                widget = new GroupHeader(this, header->name);
                ++m_rowChanges;
            }
            if (widget->setCollapsed(header->collapsed)) ++m_rowChanges;
            kept[key] = widget;
            order.push_back(widget);
            continue;
        }
        const auto& tree = std::get<ConversationTreeRow>(row);
        const QString& id = tree.conversation->id;
        ChatTile* tile = nullptr;
        if (auto it = m_widgets.find(id); it != m_widgets.end()) {
            tile = dynamic_cast<ChatTile*>(it->second);
            if (tile) m_widgets.erase(it);
        }
        if (!tile) {
            tile = new ChatTile(this, id);
            ++m_rowChanges;
        }
        if (tile->setRow(tree, tree.conversation->title(l10n.newChat()), state.current == id,
                         state.sending.contains(id)))
            ++m_rowChanges;
        kept[id] = tile;
        order.push_back(tile);
    }
    // Must come before the assignment: it removes what is left in m_widgets, and assigning first
    // would lose track of those widgets while they were still in the layout.
    dropRows();
    m_widgets = std::move(kept);
    const bool anySaved = std::any_of(state.conversations.begin(), state.conversations.end(),
                                      [](const Conversation& c) { return !c.temporary; });
    // The line appears only when there is no saved conversation in any section, and not below a
    // collapsed Recent, whose contents are meant to be out of sight.
    const bool showEmpty = !anySaved && !state.groups.recentCollapsed;
    if (showEmpty) m_empty->setText(l10n.noChatsYet());
    m_empty->setVisible(showEmpty);
    place(order);
}

// Works like renderTree, with hits in place of headers and tiles. On the first typed character no
// key of the tree matches, so the whole tree is dropped, and it is built anew when the search
// ends.
void ConversationList::renderResults(const DeviceState& state, const QString& query) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const std::vector<SearchResult> results = searchConversations(state.conversations, query);
    std::map<QString, QWidget*> kept;
    std::vector<QWidget*> order;
    for (const SearchResult& result : results) {
        const QString key = QStringLiteral("hit-") + result.conversation->id;
        SearchHit* hit = nullptr;
        if (auto it = m_widgets.find(key); it != m_widgets.end()) {
            hit = dynamic_cast<SearchHit*>(it->second);
            if (hit) m_widgets.erase(it);
        }
        if (!hit) {
            hit = new SearchHit(this, result.conversation->id);
            ++m_rowChanges;
        }
        if (hit->setHit(result.conversation->title(l10n.newChat()), result.snippet,
                        state.current == result.conversation->id))
            ++m_rowChanges;
        kept[key] = hit;
        order.push_back(hit);
    }
    dropRows();
    m_widgets = std::move(kept);
    if (results.empty()) m_empty->setText(l10n.searchNoResults());
    m_empty->setVisible(results.empty());
    place(order);
}

void ConversationList::dropRows() {
    // Out of the tree at once, so that a lookup by key never meets a row that left; deleted later,
    // as the change may come from inside one of them.
    for (auto& [key, widget] : m_widgets) {
        m_rows->removeWidget(widget);
        // Also taken out of m_order, so that place and followTabStop do not meet a widget that is
        // about to be deleted.
        m_order.erase(std::remove(m_order.begin(), m_order.end(), widget), m_order.end());
        widget->hide();
        widget->setParent(nullptr);
        widget->deleteLater();
    }
    m_widgets.clear();
}

void ConversationList::place(const std::vector<QWidget*>& order) {
    // With the same rows in the same order the layout is left alone; the widgets already took
    // their new values in setRow, setCollapsed or setHit.
    if (order == m_order) return;
    // Rows sit between the layout's end and its empty line and stretch.
    for (QWidget* widget : m_order) m_rows->removeWidget(widget);
    int at = 0;
    for (QWidget* widget : order) {
        // A new row has no parent yet. Setting one hides a widget in Qt, so show has to come after
        // it.
        if (widget->parentWidget() != m_rowsHost) widget->setParent(m_rowsHost);
        // Counts from 0, above the fixed items: three rows take 0 to 2, with the empty line at 3
        // and the stretch at 4.
        m_rows->insertWidget(at++, widget);
        widget->show();
    }
    m_order = order;
}

void ConversationList::followTabStop() {
    // One row takes Tab (the focused one, else the open conversation's, else the first); the
    // arrows move among the rest.
    QWidget* stop = nullptr;
    for (QWidget* widget : m_order) {
        if (widget->hasFocus()) stop = widget;
    }
    if (!stop) {
        const auto current = controller().state().current;
        for (QWidget* widget : m_order) {
            // Only tiles carry a bare id as object name. Headers and hits have prefixes, so during
            // a search this finds nothing and the first hit becomes the stop.
            if (current && widget->objectName() == *current) stop = widget;
        }
    }
    if (!stop && !m_order.empty()) stop = m_order.front();
    // The others keep click focus, so the mouse still reaches them and Tab passes them by.
    for (QWidget* widget : m_order) widget->setFocusPolicy(widget == stop ? Qt::StrongFocus : Qt::ClickFocus);
}

// Moves one step in the shown order, headers included, and stops at either end without wrapping:
// from index 0 a step of -1 gives -1 and returns.
void ConversationList::moveFocus(QWidget* from, int step) {
    auto it = std::find(m_order.begin(), m_order.end(), from);
    if (it == m_order.end()) return;
    const auto index = static_cast<qsizetype>(it - m_order.begin()) + step;
    if (index < 0 || index >= static_cast<qsizetype>(m_order.size())) return;
    QWidget* next = m_order[static_cast<size_t>(index)];
    next->setFocus(Qt::OtherFocusReason);
    m_scroll->ensureWidgetVisible(next, 0, 8);
    // The focused row becomes the Tab stop, so leaving the list and coming back with Tab returns
    // to it.
    followTabStop();
}

}  // namespace vorblen
