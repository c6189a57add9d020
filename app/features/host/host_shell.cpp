/*
 * Builds the host window's widget tree and keeps it matched to the width, the selected page, the
 * theme, the language and the online count. build() makes the visible tree under one replaceable
 * widget, m_body, and fills the member pointers; applyLayout(), renderSelection() and
 * renderOnline() then write the state (m_wide, m_index, the performance state) into those widgets.
 * The state lives in the shell, not in the widgets, so a rebuild must be followed by these three
 * calls again. Clicks in the sidebar and the bottom bar meet in selectPage(), while width changes
 * come in through resizeEvent() and height changes of the sidebar through eventFilter().
 */
#include "app/features/host/host_shell.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/app_scope.h"
#include "app/core/packaged_install.h"
#include "app/features/device/chat_page.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/conversation_list.h"
#include "app/features/device/screen_links.h"
#include "app/features/host/connect_other_page.h"
#include "app/features/host/devices_page.h"
#include "app/features/host/host_chat_rows.h"
#include "app/features/host/host_widgets.h"
#include "app/features/host/models_page.h"
#include "app/features/host/monitor_card.h"
#include "app/features/host/settings_page.h"
#include "app/features/host/side_pane_host.h"
#include "app/features/more_tools.h"
#include "app/features/update/update_pill.h"
#include "app/host/host_controller.h"
#include "app/host/images/image_controller.h"
#include "app/host/lan/lan_controller.h"
#include "app/host/lan/remote_access_controller.h"
#include "app/host/local_chat_controller.h"
#include "app/host/perf_monitor.h"
#include "app/host/perf_sampling.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_mark.h"
#include "app/ui/app_theme.h"
#include "app/ui/decor.h"
#include "app/ui/flow_layout.h"
#include "app/ui/kit_paint.h"
#include "app/ui/page_heading.h"
#include "app/ui/window_drag_area.h"
#include "app/update/update_controller.h"

namespace vorblen {

namespace {

constexpr int kSidebarWidth = 288;
constexpr int kHeaderHeight = 50;
constexpr int kTopBarHeight = 40;
// Right margin of the top bar in the wide layout, so that the side pane toggles stop short of the
// window's right edge. The narrow title bar keeps its own value for the same purpose.
constexpr int kCaptionSpace = 146;
constexpr int kNarrowCaptionSpace = 150;

// A bar that paints the sidebar colour with a line along one edge.
class Bar : public QWidget {
public:
    // With sidebarColour false the bar takes the page background instead. The line is drawn for
    // the bottom, top and right edge; callers pass Qt::Edge(0) for a bar without one, as it equals
    // none of the three.
    Bar(QWidget* parent, bool sidebarColour, Qt::Edge line) : QWidget(parent), m_sidebar(sidebarColour), m_line(line) {}

protected:
    void paintEvent(QPaintEvent*) override {
        // The theme is looked up at each paint and not stored, so a plain repaint is enough to
        // recolour a bar.
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.fillRect(rect(), m_sidebar ? theme.colors.sidebar : theme.pageBackground);
        if (m_line == Qt::BottomEdge) painter.fillRect(QRect(0, height() - 1, width(), 1), theme.colors.line);
        if (m_line == Qt::TopEdge) painter.fillRect(QRect(0, 0, width(), 1), theme.colors.line);
        if (m_line == Qt::RightEdge) painter.fillRect(QRect(width() - 1, 0, 1, height()), theme.colors.line);
    }

private:
    bool m_sidebar;
    Qt::Edge m_line;
};

}  // namespace

// One page entry of the sidebar: icon, label cut with an ellipsis, an optional trailing widget;
// the whole row selects its page.
class SidebarItem : public QAbstractButton {
public:
    // Text and icon are painted by hand; the layout holds nothing but the trailing widgets, and
    // its stretch pushes them to the right end.
    SidebarItem(AppIcon icon, const QString& label, const QString& key, QWidget* parent)
        : QAbstractButton(parent), m_icon(icon) {
        setObjectName(key);
        setText(label);
        setAccessibleName(label);
        setCheckable(true);
        setFocusPolicy(Qt::TabFocus);
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(38);
        m_layout = new QHBoxLayout(this);
        // 12 before the icon, 20 for the icon and 10 after it make 42. paintEvent() uses the same
        // sums for the icon and the label, so a change here has to be made there too.
        m_layout->setContentsMargins(12 + 20 + 10, 0, 6, 0);
        m_layout->addStretch(1);
    }
    void addTrailing(QWidget* widget) { m_layout->addWidget(widget, 0, Qt::AlignVCenter); }
    QSize sizeHint() const override { return {200, 38}; }

protected:
    // Paints in layers: the rounded fill, the icon, the label, then the focus frame. The label's
    // width depends on the trailing widgets visible at that moment, so whoever shows or hides one
    // must ask for a repaint.
    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF area = QRectF(rect());
        QColor fill = isChecked() ? sidebarSelectedColor(this) : QColor(Qt::transparent);
        // Hover and keyboard focus share one overlay, and it is left out on the selected entry,
        // whose own fill takes precedence.
        if (!isChecked() && (underMouse() || hasFocus())) fill = overlayColor(theme.onSurface, {.hovered = true});
        if (fill.alpha() > 0) {
            QPainterPath path;
            path.addRoundedRect(area, 10, 10);
            painter.fillPath(path, fill);
        }
        const QColor ink = isChecked() ? theme.onSurface : theme.onSurfaceVariant;
        paintAppIcon(painter, m_icon, QRectF(12, (height() - 20) / 2.0, 20, 20), ink);
        const TextStyle style = sidebarTextStyle(this);
        painter.setFont(theme.fontFor(style));
        // A selected entry takes the full ink colour; the others take the style's colour if it has
        // one, and the same ink if not.
        painter.setPen(isChecked() ? theme.onSurface : style.color.isValid() ? style.color : theme.onSurface);
        // Finds the x where the label must end. In a 268 wide entry with the 26 wide new chat
        // button, the button starts at 268 - 6 - 26 = 236, so the label ends at 230 and gets 230 -
        // 42 = 188. The stretch item has no widget and is skipped, and a hidden widget takes no
        // room.
        int right = width() - 6;
        for (int i = 0; i < m_layout->count(); ++i) {
            if (QWidget* widget = m_layout->itemAt(i)->widget(); widget && widget->isVisible()) {
                right = std::min(right, widget->x() - 6);
            }
        }
        // The lower bound of 0 keeps the rectangle valid when the entry is narrower than its icon
        // and trailing widgets.
        const QRect textRect(12 + 20 + 10, 0, std::max(0, right - (12 + 20 + 10)), height());
        painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                         painter.fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
        if (hasFocus()) {
            // Drawn 1 inside the edge, because a pen 2 wide reaches 1 to each side of its path and
            // would otherwise be cut off.
            painter.setPen(QPen(theme.focus, 2));
            painter.drawRoundedRect(area.adjusted(1, 1, -1, -1), 10, 10);
        }
    }
    // The hover fill reads underMouse() while painting, so entering and leaving each ask for a
    // repaint.
    void enterEvent(QEnterEvent* event) override {
        QAbstractButton::enterEvent(event);
        update();
    }
    void leaveEvent(QEvent* event) override {
        QAbstractButton::leaveEvent(event);
        update();
    }

private:
    AppIcon m_icon;
    QHBoxLayout* m_layout;
};

// The order matters: the controllers are read first, then the outer layout and m_scope are set
// because build() uses both, and the render calls come last because they write into widgets that
// build() creates.
HostShell::HostShell(AppScope& scope, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("host-shell"));
    setAccessibleName(L10nContext::l10n(parent ? parent : this).appTitle());
    // Built at start, so that the stored "local_api_enabled" and "lan_enabled" act at once.
    scope.read(hostControllerProvider);
    scope.read(lanControllerProvider);
    scope.read(imageControllerProvider);
    // Held as a shared pointer, unlike the controllers above that are just read, so the shell is
    // one of its owners for as long as it lives.
    m_remote = scope.shared(remoteAccessProvider);
    m_perf = &scope.read(perfMonitorProvider);
    m_sampling = new PerfSampling(scope, this);
    // The MCP servers are the host chat's, whichever chat screen opens their page.
    if (DeviceScreenLinks& links = scope.read(deviceScreenLinksProvider); !links.mcp)
        links.mcp = [&scope](QWidget* context) { openMcpPage(scope, context); };

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_scope = &scope;
    build();

    // The shell is the connection's context object, so the connection ends with it. 4 is the
    // settings page's index.
    connect(&settingsMenuRequests(), &SettingsMenuRequests::changed, this, [self = QPointer(this)] {
        if (self) self->selectPage(4);
    });
    if (m_perf) {
        connect(m_perf, &PerfMonitor::changed, this, [this] {
            if (m_perf) renderOnline(m_perf->state());
        });
        // The signal reports later changes only, so the present state is drawn once by hand.
        // m_onlineShown starts at -1, which no count equals, so this first call is sure to act,
        // even for a count of 0.
        renderOnline(m_perf->state());
    }
    // Sets m_wide from the real width before the selection is drawn, since the side pane depends
    // on both.
    applyLayout();
    renderSelection();
}

HostShell::~HostShell() = default;

// Makes a new body with everything in it and overwrites the member pointers, so it serves both the
// first build and a rebuild. It needs m_scope and the outer layout, and it leaves m_index and
// m_wide as they are. Texts and icon colours are fixed at this moment, which is why a new language
// or theme needs a new build.
void HostShell::build() {
    // Remembered so that changeEvent() can tell a real change between light and dark from other
    // palette changes.
    m_builtBrightness = appThemeOf(this).brightness;
    m_body = new QWidget(this);
    layout()->addWidget(m_body);
    auto* row = new QHBoxLayout(m_body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_sidebar = buildSidebar(*m_scope);
    row->addWidget(m_sidebar);
    m_sidebarDivider = dividerLine(m_body);
    m_sidebarDivider->setFixedWidth(1);
    // Lifts the height limits so that this line can run down the full height as a vertical one.
    m_sidebarDivider->setMinimumHeight(0);
    m_sidebarDivider->setMaximumHeight(QWIDGETSIZE_MAX);
    row->addWidget(m_sidebarDivider);

    auto* main = new QWidget(m_body);
    auto* column = new QVBoxLayout(main);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* topBar = new Bar(main, false, Qt::Edge(0));
    topBar->setFixedHeight(kTopBarHeight);
    auto* topLayout = new QHBoxLayout(topBar);
    topLayout->setContentsMargins(0, 0, kCaptionSpace, 0);
    topLayout->addStretch(1);
    // The toggles sit in the top bar and the pane itself is made further down; renderSidePane()
    // keeps the two in step.
    m_toggles = new SidePaneToggles(*m_scope, topBar);
    topLayout->addWidget(m_toggles);
    topLayout->addSpacing(8);
    m_topBar = new WindowDragArea(*m_scope, topBar, main);
    m_topBar->setObjectName(QStringLiteral("host-top-bar"));
    m_topBar->setAccessibleName(L10nContext::l10n(this).appTitle());
    column->addWidget(m_topBar);
    m_narrowTitle = buildNarrowTitle(*m_scope);
    column->addWidget(m_narrowTitle);

    m_pages = new QStackedWidget(main);
    m_pages->setObjectName(QStringLiteral("host-pages"));
    m_pages->setAccessibleName(L10nContext::l10n(this).appTitle());
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const QString pageNames[] = {l10n.navChat(), l10n.navModels(), l10n.navDevices(), l10n.deviceModeTitle(),
                                 l10n.navSettings()};
    const char* const keys[] = {"host-chat-page", "host-models-page", "host-devices-page", "host-connect-page",
                                "host-settings-page"};
    // The position in the stack is the page number used everywhere else: selectPage(), the sidebar
    // entries and the bottom bar rely on this order. Each page gets a named holder with its own
    // layout, which pageSlot() hands out.
    for (int i = 0; i < 5; ++i) {
        auto* holder = new QWidget(m_pages);
        holder->setObjectName(QString::fromLatin1(keys[i]));
        holder->setAccessibleName(pageNames[i]);
        auto* slot = new QVBoxLayout(holder);
        slot->setContentsMargins(0, 0, 0, 0);
        m_slots[static_cast<size_t>(i)] = slot;
        m_pages->addWidget(holder);
    }
    {
        // The host's own chat; the conversation list is beside it while the sidebar shows.
        auto* source = new ChatSource(ChatProvider::of(localChatControllerProvider), m_wide, true, m_pages->widget(0));
        // applyLayout() finds the source by this name to tell it whether the sidebar shows the
        // list, so the two strings must match. The value of m_wide passed above may be out of date
        // until that call.
        source->setObjectName(QStringLiteral("host-chat-source"));
        source->setPage(new ChatPage(*m_scope, source));
        m_slots[0]->addWidget(source);
    }
    m_slots[1]->addWidget(new ModelsPage(*m_scope, m_pages->widget(1)));
    m_slots[2]->addWidget(new DevicesPage(*m_scope, m_pages->widget(2)));
    m_slots[3]->addWidget(new ConnectOtherPage(*m_scope, m_pages->widget(3)));
    m_slots[4]->addWidget(new SettingsPage(*m_scope, m_pages->widget(4)));
    // The side pane host is given the page stack and goes into the column in its place, with the
    // stretch that gives it the height left over by the bars.
    m_sidePane = new SidePaneHost(*m_scope, m_pages, main);
    column->addWidget(m_sidePane, 1);
    m_bottomBar = buildBottomBar();
    column->addWidget(m_bottomBar);
    row->addWidget(main, 1);
}

// Replaces the whole body on a language change or a switch between light and dark, and ignores
// other change events.
void HostShell::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Before build() has made a body there is nothing to replace.
    if (!m_body) return;
    // Compared with the brightness of the last build, so a palette change that keeps the
    // brightness costs no rebuild, nor does a second event for the same switch, as build() has
    // stored the new value by then.
    const bool themeChanged =
        event->type() == QEvent::PaletteChange && appThemeOf(this).brightness != m_builtBrightness;
    if (event->type() != QEvent::LanguageChange && !themeChanged) return;
    // Every text and colour is the new language's or theme's at once: the shell and its pages are built again (the
    // pages keep their state in their controllers; the selected page is the shell's).
    // Deleted later, as the event may come from a control inside it; until then it waits hidden
    // behind the new one, so that lookups meet the new widgets first.
    QWidget* old = m_body;
    old->hide();
    // Taken out of the layout first, or the old and the new body would share the window.
    layout()->removeWidget(old);
    // The new tag starts without text. If 2 devices were online before and still are,
    // renderOnline() would see 2 == 2 and return, leaving the tag empty; -1 forces it to draw.
    m_onlineShown = -1;
    build();
    // First among the children, so that a lookup by key meets it before the one that leaves.
    m_body->lower();
    // The old body moves under a hidden holder, and deleting the holder deletes the body with it.
    auto* leaving = new QWidget(this);
    leaving->hide();
    old->setParent(leaving);
    leaving->deleteLater();
    // The same three render steps as in the constructor, needed again because the fresh widgets
    // know nothing of the count, the width or the selection.
    if (m_perf) renderOnline(m_perf->state());
    applyLayout();
    renderSelection();
}

// Stacks the header over m_sidebarColumn, which holds the entries, the conversations, the monitor
// and the footer. Besides returning the sidebar it fills the members that the render functions
// write to, so m_body must exist before the call and no render function may run ahead of it.
QWidget* HostShell::buildSidebar(AppScope& scope) {
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    auto* sidebar = new Bar(m_body, true, Qt::Edge(0));
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setAccessibleName(l10n.appTitle());
    sidebar->setFixedWidth(kSidebarWidth);
    auto* ripple = new RipplePattern(sidebar, 240, 6);
    // Placed by hand outside the layout, at x = 288 - 160 = 128 and 80 above the top, so the
    // sidebar's edge clips it. lower() keeps it behind the other children.
    ripple->move(kSidebarWidth - 160, -80);
    ripple->lower();
    auto* layout = new QVBoxLayout(sidebar);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget(sidebar);
    header->setFixedHeight(kHeaderHeight);
    auto* headerLayout = new QHBoxLayout(header);
    headerLayout->setContentsMargins(18, 0, 12, 0);
    headerLayout->setSpacing(10);
    headerLayout->addWidget(new AppMark(26, header));
    TextStyle titleStyle = theme.text.titleSmall;
    titleStyle.size = 16;
    QLabel* title = styledLabel(header, l10n.appTitle(), titleStyle.withWeight(600));
    title->setObjectName(QStringLiteral("host-title"));
    headerLayout->addWidget(title);
    // The Latin name is added only where the localized title differs from it, so it never stands
    // there twice.
    if (l10n.appTitle() != QLatin1String("Vorblen")) {
        TextStyle latin = theme.text.labelSmall;
        QLabel* name = styledLabel(header, QStringLiteral("Vorblen"), latin, LabelTone::muted);
        QFont font = name->font();
        font.setLetterSpacing(QFont::AbsoluteSpacing, 1.2);
        name->setFont(font);
        name->setObjectName(QStringLiteral("host-title-latin"));
        headerLayout->addWidget(name);
    }
    headerLayout->addStretch(1);
    auto* headerArea = new WindowDragArea(scope, header, sidebar);
    headerArea->setAccessibleName(l10n.appTitle());
    layout->addWidget(headerArea);

    // Everything below the header. Its height decides whether the monitor card fits, see
    // followSidebarHeight().
    m_sidebarColumn = new QWidget(sidebar);
    auto* column = new QVBoxLayout(m_sidebarColumn);
    column->setContentsMargins(10, 6, 10, 10);
    column->setSpacing(2);
    const AppIcon icons[] = {AppIcon::chat, AppIcon::memory, AppIcon::devices, AppIcon::link};
    const QString labels[] = {l10n.navChat(), l10n.navModels(), l10n.navDevices(), l10n.deviceModeTitle()};
    const char* const keys[] = {"sidebar-chat", "sidebar-models", "sidebar-devices", "sidebar-connect"};
    // Four entries for pages 0 to 3; page 4, the settings, is opened by the button in the footer.
    // The loop index is captured by value as the page number.
    for (int i = 0; i < 4; ++i) {
        auto* entry = new SidebarItem(icons[i], labels[i], QString::fromLatin1(keys[i]), m_sidebarColumn);
        setAccessibleRole(entry, QAccessible::PageTab);
        connect(entry, &QAbstractButton::clicked, this, [this, i] { selectPage(i); });
        m_entries[static_cast<size_t>(i)] = entry;
        column->addWidget(entry);
    }
    // A child of the chat entry, on top of it: a click on the button goes to the button and not to
    // the row, so its handler has to select the chat page itself.
    auto* newChat = new QToolButton(m_entries[0]);
    newChat->setObjectName(QStringLiteral("sidebar-new-chat"));
    newChat->setToolTip(l10n.newChat());
    newChat->setAccessibleName(l10n.newChat());
    newChat->setFixedSize(26, 26);
    newChat->setAutoRaise(true);
    newChat->setIcon(QIcon(appIcon(AppIcon::add, theme.onSurfaceVariant, 16, devicePixelRatioF())));
    // The chat page's empty new conversation comes with the chat page; the page itself now.
    connect(newChat, &QToolButton::clicked, this, [this] {
        selectPage(0);
        // No id means that no stored conversation is selected.
        m_scope->read(localChatControllerProvider).select(std::nullopt);
    });
    m_entries[0]->addTrailing(newChat);
    // The button was created after all the entries and would come after them in the tab order;
    // these two calls put it between the first and the second.
    QWidget::setTabOrder(m_entries[0], newChat);
    QWidget::setTabOrder(newChat, m_entries[1]);
    // Stays without text here; renderOnline() fills it, and hides it while the count is 0.
    m_online = new QLabel(m_entries[2]);
    m_online->setObjectName(QStringLiteral("sidebar-online"));
    TextStyle tagStyle = theme.text.labelSmall.withWeight(500);
    applyTextStyle(m_online, theme, tagStyle, theme.colors.onSuccessFill);
    // HexArgb writes the colour as #AARRGGBB, which keeps its alpha in the style sheet.
    m_online->setStyleSheet(QStringLiteral("QLabel{background:%1;border-radius:9px;padding:1px 8px;}")
                                .arg(theme.colors.successFill.name(QColor::HexArgb)));
    m_entries[2]->addTrailing(m_online);

    auto* conversations = new QWidget(m_sidebarColumn);
    conversations->setObjectName(QStringLiteral("sidebar-conversations"));
    conversations->setAccessibleName(l10n.navChat());
    m_conversationSlot = new QVBoxLayout(conversations);
    m_conversationSlot->setContentsMargins(0, 8, 0, 8);
    {
        // The host's own conversations; opening one shows the chat page.
        auto* source = new ChatSource(ChatProvider::of(localChatControllerProvider), true, true, conversations);
        source->setPage(new ConversationList(scope, {.onOpen = [this] { selectPage(0); }, .sidebar = true}, source));
        m_conversationSlot->addWidget(source);
    }
    // The only part of the column with a stretch, so the conversations take the spare height and
    // the monitor and footer stay at the bottom.
    column->addWidget(conversations, 1);
    m_monitorHolder = new QWidget(m_sidebarColumn);
    m_monitorHolder->setObjectName(QStringLiteral("sidebar-monitor"));
    m_monitorHolder->setAccessibleName(l10n.navModels());
    m_monitorSlot = new QVBoxLayout(m_monitorHolder);
    m_monitorSlot->setContentsMargins(0, 0, 0, 0);
    m_monitorSlot->addWidget(new MonitorCard(
        scope, [this](int index) { selectPage(index); }, m_monitorHolder));
    column->addWidget(m_monitorHolder);
    // Stands in for the monitor card when the card is hidden, so that a line still parts the
    // conversations from the footer.
    m_monitorDivider = dividerLine(m_sidebarColumn);
    m_monitorDivider->setObjectName(QStringLiteral("sidebar-monitor-divider"));
    column->addWidget(m_monitorDivider);

    auto* footer = new QWidget(m_sidebarColumn);
    footer->setObjectName(QStringLiteral("sidebar-footer"));
    footer->setAccessibleName(l10n.navSettings());
    auto* footerLayout = new QHBoxLayout(footer);
    footerLayout->setContentsMargins(0, 8, 0, 0);
    footerLayout->setSpacing(8);
    // The pills wrap onto more lines when the sidebar is short of room.
    auto* pills = new QWidget(footer);
    pills->setObjectName(QStringLiteral("sidebar-pills"));
    pills->setAccessibleName(l10n.moreTools());
    auto* wrap = new FlowLayout(pills, {.gap = 8, .lineGap = 6, .oneLineHint = false});
    wrap->setContentsMargins(0, 0, 0, 0);
    // A packaged install gets no update pill, here or in the narrow title bar, and the update
    // controller is not read for it.
    if (!packagedInstall) wrap->addWidget(new UpdatePill(&scope.read(updateControllerProvider), pills));
    wrap->addWidget(new MoreToolsPill(scope, true, pills));
    footerLayout->addWidget(pills, 1);
    m_settingsButton = new QToolButton(footer);
    m_settingsButton->setObjectName(QStringLiteral("sidebar-settings"));
    m_settingsButton->setToolTip(l10n.navSettings());
    m_settingsButton->setAccessibleName(l10n.navSettings());
    // No icon is set here, because it depends on the selection; renderSelection() chooses it.
    m_settingsButton->setCheckable(true);
    m_settingsButton->setAutoRaise(true);
    m_settingsButton->setFixedSize(28, 28);
    m_settingsButton->setIconSize(QSize(20, 20));
    connect(m_settingsButton, &QToolButton::clicked, this, [this] { selectPage(4); });
    footerLayout->addWidget(m_settingsButton);
    column->addWidget(footer);
    layout->addWidget(m_sidebarColumn, 1);
    // The column can change height without the shell's code setting it, so its resize events are
    // watched.
    m_sidebarColumn->installEventFilter(this);
    return sidebar;
}

// The title bar of the narrow layout. It sets m_titlePills and returns the drag area around the
// bar, which is what applyLayout() shows and hides.
QWidget* HostShell::buildNarrowTitle(AppScope& scope) {
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    auto* bar = new Bar(m_body, true, Qt::BottomEdge);
    bar->setFixedHeight(kTopBarHeight);
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(16, 0, 0, 0);
    layout->setSpacing(8);
    layout->addWidget(new AppMark(22, bar));
    QLabel* title = styledLabel(bar, l10n.appTitle(), theme.text.titleSmall.withWeight(600));
    title->setObjectName(QStringLiteral("host-title-narrow"));
    layout->addWidget(title);
    layout->addStretch(1);
    m_titlePills = new QWidget(bar);
    m_titlePills->setObjectName(QStringLiteral("host-title-pills"));
    m_titlePills->setAccessibleName(l10n.appTitle());
    auto* pills = new QHBoxLayout(m_titlePills);
    // The space at the right belongs to the pills' own layout and not to the bar's, so it goes
    // away together with the pills and leaves a very narrow window more room for the title.
    pills->setContentsMargins(0, 0, kNarrowCaptionSpace, 0);
    pills->setSpacing(8);
    if (!packagedInstall) pills->addWidget(new UpdatePill(&scope.read(updateControllerProvider), m_titlePills));
    pills->addWidget(new MoreToolsPill(scope, false, m_titlePills));
    layout->addWidget(m_titlePills);
    auto* area = new WindowDragArea(scope, bar, m_body);
    area->setObjectName(QStringLiteral("host-title-bar"));
    area->setAccessibleName(l10n.appTitle());
    return area;
}

// Navigation of the narrow layout, with settings as a fifth button because the sidebar's footer is
// hidden there.
QWidget* HostShell::buildBottomBar() {
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    auto* bar = new Bar(m_body, true, Qt::TopEdge);
    bar->setObjectName(QStringLiteral("host-bottom-bar"));
    bar->setAccessibleName(l10n.appTitle());
    bar->setFixedHeight(static_cast<int>(theme.components.navigationBar.height));
    auto* layout = new QHBoxLayout(bar);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(4);
    const AppIcon icons[] = {AppIcon::chat, AppIcon::memory, AppIcon::devices, AppIcon::link, AppIcon::settings};
    const QString labels[] = {l10n.navChat(), l10n.navModels(), l10n.navDevices(), l10n.deviceModeTitle(),
                              l10n.navSettings()};
    const char* const keys[] = {"nav-chat", "nav-models", "nav-devices", "nav-connect", "nav-settings"};
    for (int i = 0; i < 5; ++i) {
        auto* button = new QToolButton(bar);
        button->setObjectName(QString::fromLatin1(keys[i]));
        button->setText(labels[i]);
        button->setToolTip(labels[i]);
        button->setAccessibleName(labels[i]);
        button->setCheckable(true);
        button->setAutoRaise(true);
        button->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        button->setIconSize(QSize(22, 22));
        // The icon keeps this colour when selected; renderSelection() changes only the checked
        // state of these buttons.
        button->setIcon(QIcon(appIcon(icons[i], theme.onSurfaceVariant, 22, devicePixelRatioF())));
        // Expanding both ways lets the buttons share the width of the bar and fill its height.
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        connect(button, &QToolButton::clicked, this, [this, i] { selectPage(i); });
        m_navButtons[static_cast<size_t>(i)] = button;
        layout->addWidget(button);
    }
    return bar;
}

// Gives null for an index outside the stack, as QStackedWidget does.
QWidget* HostShell::page(int index) const {
    return m_pages->widget(index);
}

QWidget* HostShell::currentPage() const {
    return m_pages->currentWidget();
}

QVBoxLayout* HostShell::pageSlot(int index) const {
    // at() checks the range: an index outside 0 to 4 throws std::out_of_range, and a negative one
    // does too, as the cast turns it into a huge value.
    return m_slots.at(static_cast<size_t>(index));
}

// An index out of range is ignored. Selecting the page that is already shown still renders: a
// click on a checked button has just unchecked it, and renderSelection() checks it again.
void HostShell::selectPage(int index) {
    if (index < 0 || index > 4) return;
    m_index = index;
    renderSelection();
}

// Writes m_index into the page stack, the side pane and both navigations, whichever of them is
// visible, so a change of width finds the other one already right.
void HostShell::renderSelection() {
    const AppTheme& theme = appThemeOf(this);
    m_pages->setCurrentIndex(m_index);
    renderSidePane();
    // On the settings page (4) no entry matches, and all four are unchecked.
    for (int i = 0; i < 4; ++i) {
        m_entries[static_cast<size_t>(i)]->setChecked(i == m_index);
        m_entries[static_cast<size_t>(i)]->update();
    }
    const bool settings = m_index == 4;
    m_settingsButton->setChecked(settings);
    // The icon is made anew because both its shape and its colour follow the selection.
    m_settingsButton->setIcon(
        QIcon(appIcon(settings ? AppIcon::settingsFilled : AppIcon::settings,
                      settings ? theme.onSurface : theme.onSurfaceVariant, 20, devicePixelRatioF())));
    for (int i = 0; i < 5; ++i) m_navButtons[static_cast<size_t>(i)]->setChecked(i == m_index);
}

void HostShell::renderOnline(const PerfState& perf) {
    const int online = static_cast<int>(perf.online.size());
    // Only the count matters: a sample with the same count redraws nothing.
    if (online == m_onlineShown) return;
    m_onlineShown = online;
    m_online->setVisible(online > 0);
    if (online > 0) m_online->setText(L10nContext::l10n(this).navOnline(online));
    // The entry paints its own label around the tag, so it must repaint when the tag appears,
    // disappears or changes its text.
    m_entries[2]->update();
}

// isHidden() tells what the shell decided for this widget. isVisible() would also be false while
// the sidebar or the window is not showing.
bool HostShell::monitorShown() const {
    return !m_monitorHolder->isHidden();
}

// Follows the width alone: at 1200 it is true although the title bar around the pills is hidden.
bool HostShell::titlePillsShown() const {
    return !m_titlePills->isHidden();
}

// Chooses the layout from the width. 1000 gives the sidebar and top bar; 999 gives the title bar
// with its pills and the bottom bar; 559 gives the same without the pills.
void HostShell::applyLayout() {
    m_wide = width() >= kWideWidth;
    m_sidebar->setVisible(m_wide);
    m_sidebarDivider->setVisible(m_wide);
    m_topBar->setVisible(m_wide);
    m_narrowTitle->setVisible(!m_wide);
    m_bottomBar->setVisible(!m_wide);
    m_titlePills->setVisible(width() >= kTitlePillsWidth);
    // The chat page reads it when it next renders.
    if (auto* source = m_pages->findChild<ChatSource*>(QStringLiteral("host-chat-source")))
        source->setListInSidebar(m_wide);
    // m_wide may have changed, and the side pane depends on it as well as on the selected page.
    renderSidePane();
}

// Called from both applyLayout() and renderSelection(), as either of its two inputs can change
// alone.
void HostShell::renderSidePane() {
    // The side pane stands beside the chat and the connect page, in the wide layout only.
    const bool beside = m_index == 0 || m_index == 3;
    // The toggles need both conditions at once, while the pane host is told each of them
    // separately.
    if (m_toggles) m_toggles->setVisible(m_wide && beside);
    if (m_sidePane) {
        m_sidePane->setWide(m_wide);
        m_sidePane->setAllowed(beside);
    }
}

// Shows either the monitor card or the divider, never both: a column 540 high gets the card, one
// of 539 the line. It measures the whole column and not the card's holder, whose own height
// depends on this choice.
void HostShell::followSidebarHeight() {
    const bool room = m_sidebarColumn->height() >= kMonitorHeight;
    m_monitorHolder->setVisible(room);
    m_monitorDivider->setVisible(!room);
}

void HostShell::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    applyLayout();
}

bool HostShell::eventFilter(QObject* watched, QEvent* event) {
    // Compared with the current member, so resizes of an old body's column, still waiting for
    // deletion after a rebuild, are ignored. height() is already the new one when the event
    // arrives.
    if (watched == m_sidebarColumn && event->type() == QEvent::Resize) followSidebarHeight();
    // The event is not consumed, so the column still handles its own resize.
    return QWidget::eventFilter(watched, event);
}

}  // namespace vorblen
