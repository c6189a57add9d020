/*
 * Builds the page that shows MCP servers as cards and lets the user add, import, edit, switch,
 * refresh and delete them. Actions do not change the cards directly: they go to McpChat through a
 * weak pointer, and the page redraws when the chat controller signals a change and its state
 * differs in servers or statuses. A redraw replaces the whole card list, so handlers keep copies
 * of ids and servers instead of references into the state. Menus and dialogs are awaited in
 * detached coroutines, which must check after each wait that the page still exists. Which tool
 * lists are open lives in m_expanded, outside the state, so it survives a redraw.
 */
#include "app/features/host/mcp_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/core/pickers.h"
#include "app/features/host/host_widgets.h"
#include "app/features/host/mcp_server_dialog.h"
#include "app/host/local_chat_controller.h"
#include "app/host/mcp/mcp_chat.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_theme.h"
#include "app/ui/empty_state.h"
#include "app/ui/flow_layout.h"
#include "app/ui/kit_paint.h"
#include "app/ui/page_heading.h"
#include "app/ui/popover.h"
#include "app/ui/readable.h"
#include "app/ui/setting_rows.h"
#include "app/ui/spinner.h"
#include "app/ui/status_banner.h"
#include "app/ui/surface_card.h"
#include "app/ui/toast.h"

namespace vorblen {

namespace {

// The hint banner needs strictly more active tools than this: 30 shows nothing, 31 shows it.
constexpr int kManyTools = 30;

// One line cut with an ellipsis where it does not fit.
class ElidedLabel : public QLabel {
public:
    // The ignored horizontal policy stops a long text from widening its card; the layout decides
    // the width and the paint step cuts the text to it. Screen readers still get the whole text
    // through the accessible name.
    ElidedLabel(const QString& text, QWidget* parent) : QLabel(text, parent), m_full(text) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setAccessibleName(text);
    }

protected:
    // Replaces QLabel's own painting, so alignment and word wrap set on the label have no effect
    // here. The text is cut again on each paint from the current width, which keeps the ellipsis
    // right after a resize. The colour comes from the palette's WindowText role, so callers have
    // to set the ink there.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.setFont(font());
        const QRect area = contentsRect();
        painter.drawText(area, Qt::AlignLeft | Qt::AlignVCenter,
                         fontMetrics().elidedText(m_full, Qt::ElideRight, area.width()));
    }

private:
    // Fixed at construction. A later setText() would not change what is painted.
    QString m_full;
};

// A radius of 5 on a 10 by 10 square gives a full circle. HexArgb keeps the colour's alpha, which
// the default name() format would drop.
QWidget* dot(QWidget* parent, const QColor& color) {
    auto* dot = new QWidget(parent);
    dot->setFixedSize(10, 10);
    dot->setAttribute(Qt::WA_StyledBackground);
    dot->setStyleSheet(QStringLiteral("background: %1; border-radius: 5px;").arg(color.name(QColor::HexArgb)));
    return dot;
}

// There is no default branch, so a compiler can warn when a new mode is added without a label. The
// empty string is only reached for a value outside the three enumerators.
QString modeLabel(const AppLocalizations& l10n, McpToolMode mode) {
    switch (mode) {
        case McpToolMode::ask:
            return l10n.mcpModeAsk();
        case McpToolMode::allow:
            return l10n.mcpModeAllow();
        case McpToolMode::off:
            return l10n.mcpModeOff();
    }
    return {};
}

AppIcon modeIcon(McpToolMode mode) {
    switch (mode) {
        case McpToolMode::ask:
            return AppIcon::help;
        case McpToolMode::allow:
            return AppIcon::checkCircle;
        case McpToolMode::off:
            return AppIcon::remove;
    }
    return AppIcon::none;
}

// Sums the active tools of enabled servers only. An enabled server with 20 active tools next to a
// disabled one with 15 gives 20.
int activeToolCount(const std::vector<McpServer>& servers) {
    int count = 0;
    for (const McpServer& server : servers) {
        if (server.enabled) count += static_cast<int>(server.activeTools().size());
    }
    return count;
}

// The menu position under a button's bottom-right corner.
QPoint belowRight(const QWidget* button) {
    return button->mapToGlobal(QPoint(button->width(), button->height()));
}

}  // namespace

// Lays out the fixed parts once: heading, description and the two buttons. The server list is left
// to render(), which swaps it as a unit and never touches these widgets.
McpPage::McpPage(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_chat(&scope.read(localChatControllerProvider)) {
    setObjectName(QStringLiteral("mcp-page"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const AppTheme& theme = appThemeOf(parent);
    setAccessibleName(l10n.mcpTitle());
    // Without a chat controller m_mcp stays an empty weak pointer. Locking it then gives null, so
    // the page's actions end without doing anything.
    if (m_chat) m_mcp = m_chat->toolSource<McpChat>();
    PageColumn page = pageColumn(this, l10n.mcpTitle(), QStringLiteral("mcp-heading"));
    QWidget* content = page.content;
    m_column = page.column;
    QLabel* desc = styledLabel(content, l10n.mcpDesc(), theme.text.bodyMedium, LabelTone::muted);
    desc->setWordWrap(true);
    m_column->addWidget(desc);
    auto* buttons = new QWidget(content);
    auto* wrap = new FlowLayout(buttons, {.gap = 10, .lineGap = 8, .oneLineHint = false});
    wrap->setContentsMargins(0, 0, 0, 0);
    QPushButton* add = keyedButton(buttons, ButtonKind::filled, l10n.mcpAdd(), QStringLiteral("mcp-add"), AppIcon::add);
    QPushButton* paste =
        keyedButton(buttons, ButtonKind::outlined, l10n.mcpImport(), QStringLiteral("mcp-import"), AppIcon::copy);
    wrap->addWidget(add);
    wrap->addWidget(paste);
    m_column->addWidget(buttons);
    // An empty optional means a new server; the card menu passes an existing one to the same
    // method.
    connect(add, &QPushButton::clicked, this, [this] { edit(std::nullopt); });
    connect(paste, &QPushButton::clicked, this, [this] { import(); });
    // Has to be in place before the first render, which inserts the list ahead of the column's
    // last item.
    m_column->addStretch(1);
    page.finish();
    // The signal only covers later changes, so the direct call after it is what draws the state
    // that already exists.
    if (m_chat) connect(m_chat, &NotifierBase::changed, this, &McpPage::renderFromController);
    renderFromController();
}

// Entry point for the first drawing and for each controller change. It returns early while no
// locale is found for the widget, because render() needs localised strings.
void McpPage::renderFromController() {
    if (!scopeLocaleOf(this)) return;
    if (m_chat) render(m_chat->state());
}

// Rebuilds everything below the buttons from the given state: the optional hint banner, then
// either the empty notice or one card per server.
void McpPage::render(const DeviceState& state) {
    // Only servers and their statuses are drawn, so a change elsewhere in the state must not
    // rebuild the cards under the user's hands. On the first call m_shown is empty and the check
    // cannot stop the drawing.
    if (m_shown && m_shown->mcpServers == state.mcpServers && m_shown->mcpStatus == state.mcpStatus) return;
    m_shown = state;
    // This can run inside a click handler of a button that sits in the old body, as when a tool
    // list is toggled. Deleting the body at once would destroy the sender in the middle of its
    // signal, so deletion waits for the event loop. Hiding it first takes it off the screen and
    // out of the layout's space.
    if (m_body) {
        m_body->hide();
        m_body->deleteLater();
    }
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QWidget* content = m_column->parentWidget();
    m_body = new QWidget(content);
    auto* body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(14);
    // Relies on the constructor's stretch being the last item: the body goes in just before it.
    // Appending would put the cards below the stretch.
    m_column->insertWidget(m_column->count() - 1, m_body);

    const int active = activeToolCount(state.mcpServers);
    if (active > kManyTools) {
        body->addWidget(new StatusBanner(
            {.tone = BannerTone::info, .text = l10n.mcpManyTools(active), .key = QStringLiteral("mcp-many-tools")},
            m_body));
    }
    // An empty list also has an active count of 0, so the banner and this notice never appear
    // together.
    if (state.mcpServers.empty()) {
        body->addWidget(new EmptyState({.icon = AppIcon::settings,
                                        .title = l10n.mcpNone(),
                                        .message = l10n.mcpNoneHint(),
                                        .key = QStringLiteral("mcp-empty")},
                                       m_body));
        return;
    }
    for (const McpServer& server : state.mcpServers) {
        // A server may have no status entry yet; it is then drawn with a default-constructed
        // status.
        const auto found = state.mcpStatus.find(server.id);
        body->addWidget(card(server, found == state.mcpStatus.end() ? McpStatus{} : found->second, m_body));
    }
}

// Builds one card from top to bottom: title row, summary, status line, action buttons and, when
// opened, one row per tool. The card is a snapshot; nothing in it is updated later, since a change
// leads to a new card.
QWidget* McpPage::card(const McpServer& server, const McpStatus& status, QWidget* parent) {
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    // Copied because the click handlers run long after the server reference may have gone. The id
    // also makes the object names of the card's main widgets distinct per server.
    const QString id = server.id;
    auto* card =
        new SurfaceCard({.padding = QMargins(16, 14, 16, 14), .key = QStringLiteral("mcp-server-") + id}, parent);
    card->setAccessibleName(server.name);
    QVBoxLayout* column = card->body();
    column->setSpacing(6);

    // Counts the server's whole tool list, including tools switched off, unlike the active count
    // behind the banner.
    const int toolCount = static_cast<int>(server.tools.size());
    QColor dotColor;
    QString statusText;
    // The enabled flag is tested before the phase, so a disabled server reads as off even if its
    // last status still says ready or failed.
    if (!server.enabled) {
        dotColor = theme.outline;
        statusText = l10n.mcpOff();
    } else if (status.phase == McpPhase::connecting) {
        dotColor = theme.colors.warning;
        statusText = l10n.mcpConnecting();
    } else if (status.phase == McpPhase::ready) {
        dotColor = theme.colors.success;
        // The detail is left out when empty, which avoids a doubled separator. With no detail and
        // 3 tools, the line is the connected text, one dot and the count text.
        QStringList parts{l10n.mcpConnected()};
        if (!status.detail.isEmpty()) parts << status.detail;
        parts << l10n.mcpToolCount(toolCount);
        statusText = parts.join(QStringLiteral(" · "));
    } else if (status.phase == McpPhase::failed) {
        dotColor = theme.error;
        statusText = status.detail;
    } else {
        // Tools already stored with the server are still counted while it is not connected.
        dotColor = theme.colors.muted;
        statusText = l10n.mcpNotConnected();
        if (toolCount > 0) statusText += QStringLiteral(" · ") + l10n.mcpToolCount(toolCount);
    }

    auto* title = new QHBoxLayout;
    title->setSpacing(8);
    title->addWidget(dot(card, dotColor));
    auto* name = new ElidedLabel(server.name, card);
    applyTextStyle(name, theme, theme.text.titleSmall, theme.onSurface);
    name->setObjectName(QStringLiteral("mcp-name-") + id);
    title->addWidget(name, 1);
    QLabel* chip = styledLabel(card, server.kind == McpKind::http ? l10n.mcpKindHttp() : l10n.mcpKindStdio(),
                               theme.text.labelSmall, LabelTone::muted);
    chip->setObjectName(QStringLiteral("mcp-kind-") + id);
    // setStyleSheet() replaces the whole sheet, so the border is appended to whatever
    // styledLabel() put there.
    chip->setStyleSheet(chip->styleSheet() +
                        QStringLiteral("QLabel { border: 1px solid %1; border-radius: 6px; padding: 1px 6px; }")
                            .arg(theme.outline.name()));
    title->addWidget(chip);
    // Becomes null when the page is destroyed. The switch takes a plain callback with no Qt
    // context object to disconnect it, so the callback itself has to test the pointer.
    QPointer<McpPage> page = this;
    auto* toggle = new AppSwitch(
        server.enabled,
        [page, id](bool on) {
            if (page) page->setEnabled(id, on);
        },
        card);
    toggle->setObjectName(QStringLiteral("mcp-enabled-") + id);
    toggle->setAccessibleName(server.name);
    title->addWidget(toggle);
    auto* more = new QToolButton(card);
    more->setObjectName(QStringLiteral("mcp-more-") + id);
    more->setToolTip(l10n.chatMore());
    more->setAccessibleName(l10n.chatMore());
    more->setIcon(QIcon(appIcon(AppIcon::more, theme.onSurface, 18, devicePixelRatioF())));
    setButtonKind(more, ButtonKind::icon);
    // Captures the whole server by value, so the menu and the edit dialog opened from it work on
    // the server as it was when this card was drawn.
    connect(more, &QToolButton::clicked, this, [page, server, more] {
        if (page) page->more(server, belowRight(more));
    });
    title->addWidget(more);
    column->addLayout(title);

    auto* summary = new ElidedLabel(server.summary(), card);
    summary->setObjectName(QStringLiteral("mcp-summary-") + id);
    summary->setFont(mcpMonoFont(theme, theme.text.bodySmall));
    // ElidedLabel paints with WindowText, so the softer ink has to be set in the palette.
    QPalette ink = summary->palette();
    ink.setColor(QPalette::WindowText, theme.onSurfaceVariant);
    summary->setPalette(ink);
    column->addWidget(summary);

    // Requires the enabled flag too, so a disabled server that failed earlier shows its plain off
    // text and not a red error.
    const bool failedShown = server.enabled && status.phase == McpPhase::failed;
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    if (server.enabled && status.phase == McpPhase::connecting) {
        auto* spinner = new Spinner(card, 12, 2);
        spinner->setObjectName(QStringLiteral("mcp-spinner-") + id);
        statusRow->addWidget(spinner, 0, Qt::AlignTop);
    }
    QLabel* statusLabel;
    // A failure text may wrap, but only up to four lines: with a line spacing of 16 the label
    // stops at 66 pixels. The accessible name carries the full text even when the visible part is
    // clipped. Other statuses take one elided line.
    if (failedShown) {
        statusLabel = styledLabel(card, statusText, theme.text.bodySmall, LabelTone::danger);
        statusLabel->setWordWrap(true);
        statusLabel->setMaximumHeight(statusLabel->fontMetrics().lineSpacing() * 4 + 2);
        statusLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        statusLabel->setAccessibleName(statusText);
    } else {
        statusLabel = new ElidedLabel(statusText, card);
        applyTextStyle(statusLabel, theme, theme.text.bodySmall, theme.colors.muted);
    }
    statusLabel->setObjectName(QStringLiteral("mcp-status-") + id);
    statusRow->addWidget(statusLabel, 1);
    column->addLayout(statusRow);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(8);
    // Offered only when idle or failed. A ready server can still be refreshed from its menu, and a
    // connecting one shows the spinner instead.
    if (server.enabled && (status.phase == McpPhase::idle || status.phase == McpPhase::failed)) {
        QPushButton* connectButton = keyedButton(card, ButtonKind::outlined,
                                                 status.phase == McpPhase::failed ? l10n.mcpRetry() : l10n.mcpConnect(),
                                                 QStringLiteral("mcp-connect-") + id, AppIcon::refresh);
        connect(connectButton, &QPushButton::clicked, this, [page, id] {
            if (page) page->refresh(id);
        });
        actions->addWidget(connectButton);
    }
    const bool open = m_expanded.contains(id);
    // A server without tools gets no toggle, but its id may stay in m_expanded, so the list is
    // open again once tools appear.
    if (toolCount > 0) {
        QPushButton* tools =
            keyedButton(card, ButtonKind::text, open ? l10n.mcpHideTools() : l10n.mcpShowTools(toolCount),
                        QStringLiteral("mcp-tools-") + id, open ? AppIcon::chevronUp : AppIcon::chevronDown);
        connect(tools, &QPushButton::clicked, this, [page, id] {
            if (page) page->toggleTools(id);
        });
        actions->addWidget(tools);
    }
    actions->addStretch(1);
    // The stretch alone counts as 1, so a larger count means at least one button. An unused layout
    // was never given a parent and has to be deleted by hand; adding it would leave an empty gap
    // in the card.
    if (actions->count() > 1)
        column->addLayout(actions);
    else
        delete actions;

    if (open) {
        for (const McpTool& tool : server.tools) {
            const McpToolMode mode = server.modeOf(tool.name);
            auto* row = new QFrame(card);
            row->setObjectName(QStringLiteral("mcp-tool-") + id + QLatin1Char('-') + tool.name);
            row->setAttribute(Qt::WA_StyledBackground);
            // Selecting by object name keeps the border on the row itself. QLabel derives from
            // QFrame, so a QFrame selector would also frame the labels inside.
            row->setStyleSheet(QStringLiteral("#%1 { border: 1px solid %2; border-radius: 8px; }")
                                   .arg(row->objectName(), theme.divider.name(QColor::HexArgb)));
            auto* line = new QHBoxLayout(row);
            line->setContentsMargins(12, 8, 8, 8);
            line->setSpacing(8);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(2);
            // The title is for display only. Mode lookup and mode changes use the tool's name.
            const QString shown = tool.title.isEmpty() ? tool.name : tool.title;
            TextStyle nameStyle = theme.text.bodyMedium;
            nameStyle.weight = 500;
            QLabel* toolName =
                styledLabel(row, shown, nameStyle, mode == McpToolMode::off ? LabelTone::muted : LabelTone::normal);
            toolName->setObjectName(QStringLiteral("mcp-tool-name-") + tool.name);
            texts->addWidget(toolName);
            if (!tool.description.isEmpty()) {
                QLabel* description = styledLabel(row, tool.description, theme.text.bodySmall, LabelTone::muted);
                description->setWordWrap(true);
                // Room for two lines: a line spacing of 16 gives 34 pixels.
                description->setMaximumHeight(description->fontMetrics().lineSpacing() * 2 + 2);
                texts->addWidget(description);
            }
            line->addLayout(texts, 1);
            auto* modeButton = new QToolButton(row);
            modeButton->setObjectName(QStringLiteral("mcp-mode-") + tool.name);
            modeButton->setText(modeLabel(l10n, mode));
            modeButton->setAccessibleName(shown + QStringLiteral(": ") + modeLabel(l10n, mode));
            modeButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            const QColor modeInk = mode == McpToolMode::allow ? theme.colors.success : theme.onSurfaceVariant;
            modeButton->setIcon(QIcon(appIcon(modeIcon(mode), modeInk, 16, devicePixelRatioF())));
            setButtonKind(modeButton, ButtonKind::text);
            applyTextStyle(modeButton, theme, theme.text.labelMedium, modeInk);
            // A tool button draws its text in the button colour, not the window text one.
            QPalette modePalette = modeButton->palette();
            modePalette.setColor(QPalette::ButtonText, modeInk);
            modeButton->setPalette(modePalette);
            // The loop's tool is a reference into the server list, so the handler needs its own
            // copy of the name.
            const QString toolName2 = tool.name;
            // Opens a menu of the three modes with the current one marked, then applies the
            // choice. The mode compared against is the one captured when the row was drawn.
            connect(modeButton, &QToolButton::clicked, this, [page, id, toolName2, mode, modeButton] {
                if (!page) return;
                std::vector<SheetAction> items;
                const AppLocalizations& texts = L10nContext::l10n(page);
                for (McpToolMode each : {McpToolMode::ask, McpToolMode::allow, McpToolMode::off}) {
                    items.push_back({.value = static_cast<int>(each),
                                     .icon = modeIcon(each),
                                     .label = modeLabel(texts, each),
                                     .radio = true,
                                     .selected = each == mode,
                                     .key = QStringLiteral("mcp-mode-item-") + mcpToolModeName(each)});
                }
                // The coroutine lambda captures nothing and takes all it needs as parameters.
                // Parameters are copied or moved into the coroutine frame, while captures would
                // die with the temporary lambda at the first suspension. The menu call is an
                // argument, so it runs before the coroutine starts, while the button is still
                // there to give the position.
                detach(
                    [](QPointer<McpPage> page, QString id, QString tool, McpToolMode current,
                       QCoro::Task<std::optional<int>> choosing) -> QCoro::Task<> {
                        const std::optional<int> chosen = co_await std::move(choosing);
                        // Nothing is sent when the menu was dismissed, the page has gone, or the
                        // current mode was picked again.
                        if (!chosen || !page || static_cast<McpToolMode>(*chosen) == current) co_return;
                        page->setMode(id, tool, static_cast<McpToolMode>(*chosen));
                    }(page, id, toolName2, mode, showAppMenuOf<int>(page, belowRight(modeButton), std::move(items))),
                    QStringLiteral("MCP tool mode"));
            });
            line->addWidget(modeButton, 0, Qt::AlignVCenter);
            column->addWidget(row);
        }
    }
    return card;
}

void McpPage::toggleTools(const QString& id) {
    // QSet::remove() returns false when the id was not in the set, so one line both closes an open
    // list and opens a closed one.
    if (!m_expanded.remove(id)) m_expanded.insert(id);
    if (!m_shown) return;
    // Redraws what is shown, not a newer state the page has not been handed yet.
    DeviceState shown = std::move(*m_shown);
    // Without the reset, render() would find the same servers and statuses and return before
    // drawing the changed list. The state is moved to a local first because render() takes a
    // reference and assigns it to m_shown.
    m_shown.reset();
    render(shown);
}

// Serves both the card's connect or retry button and the menu's refresh item. The shared pointer
// passed into the coroutine keeps McpChat alive until the refresh ends, even if the page closes.
void McpPage::refresh(const QString& id) {
    auto mcp = m_mcp.lock();
    if (!mcp) return;
    detach(
        [](std::shared_ptr<McpChat> mcp, QString id) -> QCoro::Task<> {
            // The card shows the failure through the server's status.
            try {
                co_await mcp->refreshMcp(id);
            } catch (const std::exception&) {
            }
        }(mcp, id),
        QStringLiteral("MCP refresh"));
}

// Only forwards the request; the card gets its new look when the changed state comes back through
// the controller.
void McpPage::setEnabled(const QString& id, bool enabled) {
    if (auto mcp = m_mcp.lock()) detach(mcp->setMcpEnabled(id, enabled), QStringLiteral("MCP server switch"));
}

// A tool is addressed by server id and tool name together.
void McpPage::setMode(const QString& id, const QString& tool, McpToolMode mode) {
    if (auto mcp = m_mcp.lock()) detach(mcp->setMcpToolMode(id, tool, mode), QStringLiteral("MCP tool mode"));
}

// The value strings are matched again in the coroutine below, so a new menu item needs an entry in
// both places. They differ from each other, so at most one branch runs.
void McpPage::more(const McpServer& server, QPoint at) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    std::vector<SheetAction> items{{.value = QStringLiteral("refresh"),
                                    .icon = AppIcon::refresh,
                                    .label = l10n.mcpRefresh(),
                                    .key = QStringLiteral("mcp-action-refresh")},
                                   {.value = QStringLiteral("edit"),
                                    .icon = AppIcon::edit,
                                    .label = l10n.mcpEdit(),
                                    .key = QStringLiteral("mcp-action-edit")},
                                   {.value = QStringLiteral("delete"),
                                    .icon = AppIcon::remove,
                                    .label = l10n.mcpDelete(),
                                    .destructive = true,
                                    .key = QStringLiteral("mcp-action-delete")}};
    detach(
        [](QPointer<McpPage> page, McpServer server, QCoro::Task<std::optional<QString>> choosing) -> QCoro::Task<> {
            const std::optional<QString> chosen = co_await std::move(choosing);
            if (!chosen || !page) co_return;
            if (*chosen == QLatin1String("refresh")) page->refresh(server.id);
            if (*chosen == QLatin1String("edit")) page->edit(server);
            if (*chosen == QLatin1String("delete")) page->remove(server);
        }(this, server, showAppMenuOf<QString>(this, at, std::move(items))),
        QStringLiteral("MCP server menu"));
}

// Asks for confirmation first and removes by id, so the server's current entry is meant even if it
// was changed while the question was open.
void McpPage::remove(const McpServer& server) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    detach(
        [](QPointer<McpPage> page, std::weak_ptr<McpChat> weak, QString id,
           QCoro::Task<bool> asking) -> QCoro::Task<> {
            const bool confirmed = co_await std::move(asking);
            // Locked only after the answer, so an open dialog does not keep McpChat alive. From
            // here the shared pointer holds it through the removal.
            auto mcp = weak.lock();
            if (!confirmed || !page || !mcp) co_return;
            co_await mcp->removeMcpServer(id);
        }(this, m_mcp, server.id,
                                     confirmAction(this, {.title = l10n.mcpDelete(),
                                                          .body = l10n.mcpDeleteBody(server.name),
                                                          .confirmLabel = l10n.mcpDelete(),
                                                          .cancelLabel = l10n.cancel(),
                                                          .icon = AppIcon::remove,
                                                          .destructive = true,
                                                          .confirmKey = QStringLiteral("mcp-delete-confirm"),
                                                          .cancelKey = QStringLiteral("mcp-delete-cancel")})),
        QStringLiteral("MCP server removal"));
}

// Handles both adding and editing: an empty server opens the dialog for a new one, and either
// result goes through the same save call. Cancelling gives an empty result and nothing is saved.
void McpPage::edit(std::optional<McpServer> server) {
    detach(
        [](QPointer<McpPage> page, std::weak_ptr<McpChat> weak,
           QCoro::Task<std::optional<McpServer>> editing) -> QCoro::Task<> {
            const std::optional<McpServer> made = co_await std::move(editing);
            auto mcp = weak.lock();
            if (!made || !page || !mcp) co_return;
            co_await mcp->saveMcpServer(*made);
        }(this, m_mcp, showMcpServerDialog(this, std::move(server), m_scope.read(pickersProvider))),
        QStringLiteral("MCP server save"));
}

// Waits for the import dialog to deliver a list of servers and hands the whole list over in one
// call.
void McpPage::import() {
    detach(
        [](QPointer<McpPage> page, std::weak_ptr<McpChat> weak,
           QCoro::Task<std::optional<std::vector<McpServer>>> reading) -> QCoro::Task<> {
            const std::optional<std::vector<McpServer>> servers = co_await std::move(reading);
            auto mcp = weak.lock();
            if (!servers || !page || !mcp) co_return;
            co_await mcp->importMcpServers(*servers);
            // The page is tested a second time because it may have closed during the import. The
            // import itself still finishes; only the toast is skipped. Its number is the size of
            // the list from the dialog, so three servers read give 3.
            if (page) showToast(page, L10nContext::l10n(page).mcpImported(static_cast<qint64>(servers->size())));
        }(this, m_mcp, showMcpImportDialog(this)),
        QStringLiteral("MCP import"));
}

}  // namespace vorblen
