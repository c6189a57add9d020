/*
 * Builds the tabbed settings once, then refreshes the parts that depend on stored settings. A
 * stacked layout shows a spinner until the host has read them. The build steps create rows and
 * empty layouts that the render steps later fill, so building must be finished before the first
 * render. Each render step compares its values with those it last showed and returns if nothing
 * changed. Controls send edits to the host controller, whose change signal leads back to
 * rendering. Focus order is set again at the end, since replaced widgets lose their place in it.
 */
#include "app/features/host/settings_page.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/chat/chat_view_watch.h"
#include "app/core/async/detach.h"
#include "app/features/about_section.h"
#include "app/features/device/chat_source.h"
#include "app/features/general_prefs.h"
#include "app/features/host/engine_section.h"
#include "app/features/host/host_chat_rows.h"
#include "app/features/host/host_widgets.h"
#include "app/features/host/lan_section.h"
#include "app/features/host/remote_section.h"
#include "app/features/security/security_section.h"
#include "app/host/host_controller.h"
#include "app/host/lan/lan_controller.h"
#include "app/host/local_chat_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/copy_row.h"
#include "app/ui/decor.h"
#include "app/ui/page_heading.h"
#include "app/ui/readable.h"
#include "app/ui/section_label.h"
#include "app/ui/setting_rows.h"
#include "app/ui/spinner.h"
#include "app/ui/surface_card.h"

namespace vorblen {

namespace {

// Pages are added to the tab stack in this order but looked up by the enum's integer value, so
// position and value must agree. A new tab also needs a label in tabLabel and an entry in
// settingsTabName.
constexpr std::array kTabs = {SettingsTab::general, SettingsTab::connections, SettingsTab::models, SettingsTab::privacy,
                              SettingsTab::about};
// The mask has a fixed length of 16, so the hidden row looks the same whatever the length of the
// key.
const QString kBullets = QString(16, QChar(0x2022));
// The 0 at the end is the unlimited choice, as renderConcurrency labels it; the others are token
// counts offered in this order.
constexpr std::array kReplyLimits = {2048, 4096, 8192, 16384, 32768, 0};

// Reply limits and the close behaviour travel through option rows as ints.
int concurrencyValue(const std::optional<int>& limit) {
    // No stored limit maps to 0, the value of the automatic option. The handler in
    // renderConcurrency does the reverse and turns 0 back into no value.
    return limit.value_or(0);
}

// Wraps an edit of one field as a function from old settings to new. The edit is applied to a copy
// of whatever settings the host passes in, not to those the page last drew, so fields it does not
// touch keep the host's values. With the host gone, the edit is dropped.
void updateHostSettings(const QPointer<HostController>& host, std::function<void(HostSettings&)> change,
                        const QString& what) {
    if (!host) return;
    detach(host->updateSettings([change = std::move(change)](const HostSettings& old) {
        HostSettings next = old;
        change(next);
        return next;
    }),
           what);
}

QString tabLabel(const AppLocalizations& l10n, SettingsTab tab) {
    switch (tab) {
        case SettingsTab::general:
            return l10n.generalSection();
        case SettingsTab::connections:
            return l10n.settingsTabConnections();
        case SettingsTab::models:
            return l10n.settingsTabModels();
        case SettingsTab::privacy:
            return l10n.settingsTabPrivacy();
        case SettingsTab::about:
            return l10n.aboutSection();
    }
    return {};
}

}  // namespace

// The core counts are always given; the other parts appear when they have a value. With 8 physical
// cores, 16 logical processors, no efficiency cores and a memory size of 0, the text is the core
// part alone, without a separator.
QString hardwareText(const AppLocalizations& l10n, const HardwareProfile& profile) {
    QStringList parts{
        l10n.hardwareCores(static_cast<int>(profile.physicalCores), static_cast<int>(profile.logicalProcessors))};
    if (profile.efficiencyCores > 0) {
        parts << l10n.hardwareCoreSplit(static_cast<int>(profile.performanceCores),
                                        static_cast<int>(profile.efficiencyCores));
    }
    if (profile.totalMemory > 0) parts << l10n.hardwareMemory(gigabytes(profile.totalMemory));
    return parts.join(QStringLiteral(" \u00b7 "));
}

QString settingsTabName(SettingsTab tab) {
    static const char* const names[] = {"general", "connections", "models", "privacy", "about"};
    // The enum value indexes the array directly, so the names must stay in enum order and the
    // argument must be one of the enumerators. The names end up in object names and keys, not in
    // visible text.
    return QString::fromLatin1(names[static_cast<int>(tab)]);
}

SettingsPage::SettingsPage(AppScope& scope, QWidget* parent)
    : QWidget(parent),
      m_host(&scope.read(hostControllerProvider)),
      m_gate(&scope.read(gateStatusProvider)),
      m_hardware(scope.read(hardwareProfileProvider)()) {
    setObjectName(QStringLiteral("settings-page"));
    setAccessibleName(L10nContext::l10n(parent).settingsTitle());
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    m_stack = new QStackedLayout(this);
    auto* waiting = new QWidget(this);
    auto* waitingLayout = new QVBoxLayout(waiting);
    waitingLayout->addStretch(1);
    waitingLayout->addWidget(new Spinner(waiting, 28, 3), 0, Qt::AlignHCenter);
    waitingLayout->addStretch(1);
    // The spinner page must go in first: render picks index 0 for waiting and index 1 for the
    // scroll area added at the end of the constructor.
    m_stack->addWidget(waiting);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    // Without a focus policy of its own, the scroll area is no stop on the way when Tab moves
    // between the controls inside it.
    scroll->setFocusPolicy(Qt::NoFocus);
    // Built inside the page, so that what it holds finds the theme and texts as it is made; it
    // takes the readable width, not only what its contents ask for.
    auto* column = new QWidget(this);
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 20, 24, 28);
    layout->setSpacing(14);
    auto* heading = new PageHeading(l10n.settingsTitle(), column);
    heading->setObjectName(QStringLiteral("settings-heading"));
    layout->addWidget(heading);

    // The tab strip scrolls sideways rather than wrap.
    auto* strip = new QScrollArea(column);
    strip->setFrameShape(QFrame::NoFrame);
    strip->setWidgetResizable(true);
    strip->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    strip->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    strip->setFocusPolicy(Qt::NoFocus);
    auto* tabsRow = new QWidget(column);
    m_tabsLayout = new QHBoxLayout(tabsRow);
    m_tabsLayout->setContentsMargins(0, 0, 0, 0);
    // The stretch holds the free space on the right. selectTab inserts each new strip at index 0,
    // in front of it, so the strip stays at the left edge.
    m_tabsLayout->addStretch(1);
    strip->setWidget(tabsRow);
    layout->addWidget(strip);
    m_strip = strip;

    m_tabs = new QStackedWidget(column);
    for (SettingsTab tab : kTabs) {
        auto* page = new QWidget(m_tabs);
        page->setObjectName(QStringLiteral("settings-content-") + settingsTabName(tab));
        page->setAccessibleName(tabLabel(l10n, tab));
        auto* slot = new QVBoxLayout(page);
        slot->setContentsMargins(0, 0, 0, 0);
        slot->setSpacing(10);
        // Each tab's layout is stored under its enum value so that the build steps below can add
        // to it. The page must exist by then, because the sections take it as their parent.
        m_slots[static_cast<size_t>(tab)] = slot;
        m_tabs->addWidget(page);
    }
    layout->addWidget(m_tabs);
    layout->addStretch(1);

    // From here on, the order of calls is the order on screen within each tab. The pages and
    // layouts made in the loop above have to exist first.
    buildGeneral(scope);
    QVBoxLayout* connections = tabSlot(SettingsTab::connections);
    // Index 1 is the connections page, by its position in kTabs; the literal has to follow if the
    // tabs are ever reordered.
    addSlot(connections, SettingsSlot::lan)->addWidget(new LanSection(scope, m_tabs->widget(1)));
    addSlot(connections, SettingsSlot::remote)->addWidget(new RemoteSection(scope, m_tabs->widget(1)));
    buildConcurrency();
    connections->addWidget(new SectionLabel(l10n.localApiSection(), QMargins(4, 8, 4, 2), m_tabs->widget(1)));
    // An empty layout marks the place of the local API card. renderLocalApi can then replace the
    // card as often as needed without it moving to the end of the tab.
    m_localApi = new QVBoxLayout;
    connections->addLayout(m_localApi);
    // This has to run before the next statement, since it is buildModels that registers the engine
    // slot.
    buildModels();
    sectionSlot(SettingsSlot::engine)
        ->addWidget(new EngineSection(scope, m_tabs->widget(static_cast<int>(SettingsTab::models))));
    addSlot(tabSlot(SettingsTab::privacy), SettingsSlot::privacy)
        ->addWidget(new SecuritySection(scope, true, m_tabs->widget(static_cast<int>(SettingsTab::privacy))));
    addSlot(tabSlot(SettingsTab::about), SettingsSlot::about)
        ->addWidget(new AboutSection(scope, m_tabs->widget(static_cast<int>(SettingsTab::about))));
    // The stretch goes in last and pushes the content to the top. Parts added later must go into
    // one of the nested layouts; added straight to the tab, they would land below the stretch.
    for (SettingsTab tab : kTabs) tabSlot(tab)->addStretch(1);

    scroll->setWidget(new Readable(column, scroll));
    m_stack->addWidget(scroll);
    if (m_host) connect(m_host, &HostController::changed, this, &SettingsPage::render);
    // The gate matters here because the label of the automatic concurrency choice contains its
    // current limit.
    if (m_gate) connect(m_gate, &GateStatusNotifier::changed, this, &SettingsPage::render);
    // After the sections that rebuild parts of themselves on these.
    connect(&scope.read(lanControllerProvider), &LanController::changed, this, &SettingsPage::orderTabs);
    connect(&scope.read(localChatControllerProvider), &LocalChatController::changed, this, &SettingsPage::orderTabs);
    // A rebuild can leave a different chat controller in the scope, and the connection above is
    // tied to the one read at that time. So the provider is read again and the current controller
    // connected. The handler keeps the scope by address, so the scope must outlive this page.
    connect(&scope.read(chatRebuildsProvider), &NotifierBase::changed, this, [this, at = &scope] {
        connect(&at->read(localChatControllerProvider), &LocalChatController::changed, this, &SettingsPage::orderTabs);
        orderTabs();
    });
    // This makes the first tab strip and runs the first render, so it has to follow every build
    // step: rendering writes to the option rows and layouts those steps create.
    selectTab(SettingsTab::general);
}

void SettingsPage::selectTab(SettingsTab tab) {
    m_tab = tab;
    // The kit's segments take their value when built: a new strip for the new tab.
    if (m_segments) {
        // The strip being replaced is often the one whose onChanged callback is running at this
        // moment. Deleting it directly would destroy the callback under its own feet, so it is
        // hidden now and deleted from the event loop.
        m_segments->hide();
        m_segments->deleteLater();
    }
    const AppLocalizations& l10n = L10nContext::l10n(this);
    OptionList options;
    for (SettingsTab each : kTabs) options.emplace_back(static_cast<int>(each), tabLabel(l10n, each));
    m_segments = new SegmentedChoice(
        {.value = static_cast<int>(tab),
         .options = std::move(options),
         .onChanged = [this](const QVariant& value) { selectTab(static_cast<SettingsTab>(value.toInt())); },
         .keyOf =
             [](const QVariant& value) {
                 return QStringLiteral("settings-tab-") + settingsTabName(static_cast<SettingsTab>(value.toInt()));
             },
         .title = l10n.settingsTitle()},
        m_tabsLayout->parentWidget());
    m_tabsLayout->insertWidget(0, m_segments);
    // The scroll area around the strip would not take its height from the segments, so it is fixed
    // to their size hint plus 4 pixels. It is set again for each strip, since a new one may have
    // another height.
    m_strip->setFixedHeight(m_segments->sizeHint().height() + 4);
    m_tabs->setCurrentIndex(static_cast<int>(tab));
    // Rendering ends in orderTabs, which puts the new strip and the newly shown page into the
    // focus chain. Settings that have not changed cost little more than comparisons.
    render();
}

void SettingsPage::render() {
    // A page the shell let go (for a new language) waits outside the tree for its deletion.
    if (!scopeLocaleOf(this)) return;
    // No host and settings that are not read yet both give an empty optional, and the page then
    // stays on the spinner.
    const std::optional<HostSettings> settings = m_host ? m_host->state().settings : std::nullopt;
    m_stack->setCurrentIndex(settings ? 1 : 0);
    if (!settings) return;
    renderCloseBehavior(*settings);
    renderConcurrency(*settings);
    renderLocalApi(*settings);
    renderScanFolders(*settings);
    // This comes after the render steps because they may just have replaced controls; ordering
    // earlier would chain widgets about to be deleted.
    orderTabs();
}

void SettingsPage::orderTabs() {
    // Rebuilt parts join the end of the window's focus chain: Tab goes through the strip, then the
    // shown tab's controls in the order they were laid out.
    QList<QWidget*> order;
    // Just the strip and the current page are walked, so hidden tabs are left alone until
    // selectTab shows them. The null check covers a call made before there is a strip.
    for (QWidget* page : {m_segments, m_tabs->currentWidget()}) {
        if (!page) continue;
        for (QWidget* each : page->findChildren<QWidget*>()) {
            // The policy is tested as a bit mask: a control with strong focus contains the Tab bit
            // and is taken, one that takes focus by click alone is not.
            if ((each->focusPolicy() & Qt::TabFocus) && !each->isHidden()) order << each;
        }
    }
    // Neighbours are linked in pairs: for A, B and C the calls are A to B, then B to C. Starting
    // at 1 means that an empty list or a single control needs no call.
    for (qsizetype i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

// Adds a nested layout that holds a section's place in the tab and records it under the slot.
// Content can be put there later, as the constructor does with the engine section, without
// depending on what was added around it.
QVBoxLayout* SettingsPage::addSlot(QVBoxLayout* into, SettingsSlot slot) {
    auto* layout = new QVBoxLayout;
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    into->addLayout(layout);
    m_sectionSlots[static_cast<size_t>(slot)] = layout;
    return layout;
}

void SettingsPage::buildGeneral(AppScope& scope) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QWidget* tab = m_tabs->widget(static_cast<int>(SettingsTab::general));
    QVBoxLayout* general = tabSlot(SettingsTab::general);
    general->addWidget(new SectionLabel(l10n.generalSection(), QMargins(4, 8, 4, 2), tab));
    addSlot(general, SettingsSlot::generalPrefs)
        ->addWidget(cardAround(tab, QStringLiteral("general-prefs-card"), new GeneralPrefsRows(scope, tab)));
    addSlot(general, SettingsSlot::autostart)
        ->addWidget(cardAround(tab, QStringLiteral("autostart-card"), new AutostartRow(scope, tab)));
    // The row starts with just its key and title. Its value, options and handler come from
    // renderCloseBehavior once the settings are known.
    m_closeBehavior = new OptionRow({.key = QStringLiteral("close-behavior"), .title = l10n.closeBehaviorLabel()}, tab);
    general->addWidget(cardAround(tab, QStringLiteral("close-behavior-card"), m_closeBehavior));
    general->addWidget(new HostChatRow(scope, HostChatRowKind::webAccess, tab));
    general->addWidget(new HostChatRow(scope, HostChatRowKind::memory, tab));
    // The host's own chat: the row counts and deletes its conversations.
    auto* hostChat = new ChatSource(ChatProvider::of(localChatControllerProvider), false, true, tab);
    hostChat->setPage(new DeleteAllChatsRow(scope, hostChat));
    hostChat->setAccessibleName(l10n.deleteAllChats());
    addSlot(general, SettingsSlot::deleteAllChats)
        ->addWidget(cardAround(tab, QStringLiteral("delete-all-chats-card"), hostChat));
    auto* approval = new SettingRow({.title = l10n.approvalSettingsTitle(),
                                     .description = l10n.approvalSettingsDesc(),
                                     .key = QStringLiteral("approval-info")},
                                    tab);
    general->addWidget(cardAround(tab, QStringLiteral("approval-info-card"), approval));
    general->addWidget(new HostChatRow(scope, HostChatRowKind::mcp, tab));
}

void SettingsPage::renderCloseBehavior(const HostSettings& settings) {
    // Other settings changes also reach this point. Returning on an equal value keeps them from
    // resetting a row the user may be working with.
    if (m_shownClose == settings.closeBehavior) return;
    m_shownClose = settings.closeBehavior;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QPointer<HostController> host = m_host;
    // setSpec is given a full description, so the key and title from buildGeneral are repeated
    // here. The key must stay the same in both places for the row to keep its identity.
    m_closeBehavior->setSpec(
        {.key = QStringLiteral("close-behavior"),
         .title = l10n.closeBehaviorLabel(),
         .description = l10n.closeBehaviorHintP(),
         .value = static_cast<int>(settings.closeBehavior),
         .options = optionsOf<int>({{static_cast<int>(CloseBehavior::ask), l10n.closeBehaviorAsk()},
                                    {static_cast<int>(CloseBehavior::background), l10n.closeBehaviorBackgroundP()},
                                    {static_cast<int>(CloseBehavior::exit), l10n.closeBehaviorExit()}}),
         .onChanged = onChangedOf<int>([host](int value) {
             if (host)
                 detach(host->setCloseBehavior(static_cast<CloseBehavior>(value)), QStringLiteral("close behaviour"));
         })});
}

void SettingsPage::buildConcurrency() {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QWidget* tab = m_tabs->widget(static_cast<int>(SettingsTab::connections));
    QVBoxLayout* connections = tabSlot(SettingsTab::connections);
    connections->addWidget(new SectionLabel(l10n.concurrencySection(), QMargins(4, 8, 4, 2), tab));
    auto* card = new SurfaceCard({.padding = QMargins(0, 4, 0, 4), .key = QStringLiteral("concurrency-card")}, tab);
    card->setAccessibleName(l10n.concurrencySection());
    card->body()->setSpacing(0);
    // Disabled until the settings are read; render gives them their values and handlers.
    m_maxConcurrent =
        new OptionRow({.key = QStringLiteral("max-concurrent"), .title = l10n.maxConcurrentLabel()}, card);
    m_maxReply = new OptionRow({.key = QStringLiteral("max-reply-tokens"), .title = l10n.maxReplyLabel()}, card);
    card->body()->addWidget(m_maxConcurrent);
    card->body()->addWidget(dividerLine(card));
    card->body()->addWidget(m_maxReply);
    connections->addWidget(card);
}

void SettingsPage::renderConcurrency(const HostSettings& settings) {
    // The automatic limit is part of the comparison although it is no stored setting. If it goes
    // from 2 to 3, the first option needs a new label even with both settings unchanged. Without a
    // gate it counts as 0.
    const ShownLimits shown{settings.maxConcurrent, settings.maxReplyTokens, m_gate ? m_gate->state().autoLimit : 0};
    if (m_shownLimits == shown) return;
    m_shownLimits = shown;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QPointer<HostController> host = m_host;
    std::vector<std::pair<int, QString>> limits{{0, l10n.maxConcurrentAuto(shown.autoLimit)}};
    // Together with the automatic entry this gives seven choices, with values 0 to 6. The value
    // doubles as the limit, so the handler can store it directly.
    for (int n = 1; n <= 6; ++n) limits.emplace_back(n, l10n.maxConcurrentValue(n));
    m_maxConcurrent->setSpec(
        {.key = QStringLiteral("max-concurrent"),
         .title = l10n.maxConcurrentLabel(),
         .description = l10n.maxConcurrentHint(),
         .value = concurrencyValue(shown.maxConcurrent),
         .options = optionsOf(limits),
         .onChanged = onChangedOf<int>([host](int value) {
             // The automatic choice stores no value.
             updateHostSettings(
                 host,
                 [value](HostSettings& s) { s.maxConcurrent = value > 0 ? std::optional<int>(value) : std::nullopt; },
                 QStringLiteral("concurrency limit"));
         })});
    std::vector<std::pair<int, QString>> replies;
    for (int n : kReplyLimits) {
        // The same 0 that ends kReplyLimits gets the unlimited label, while 8192, for example, is
        // shown as a token count.
        replies.emplace_back(n, n > 0 ? l10n.maxReplyTokensValue(n) : l10n.maxReplyUnlimited());
    }
    // Unlike the concurrency limit, the reply limit is stored just as chosen, 0 included, so its
    // handler needs no conversion to an empty optional.
    m_maxReply->setSpec({.key = QStringLiteral("max-reply-tokens"),
                         .title = l10n.maxReplyLabel(),
                         .description = l10n.maxReplyHint(),
                         .value = shown.maxReplyTokens,
                         .options = optionsOf(replies),
                         .onChanged = onChangedOf<int>([host](int value) {
                             updateHostSettings(
                                 host, [value](HostSettings& s) { s.maxReplyTokens = value; },
                                 QStringLiteral("reply limit"));
                         })});
}

void SettingsPage::buildModels() {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QWidget* tab = m_tabs->widget(static_cast<int>(SettingsTab::models));
    QVBoxLayout* models = tabSlot(SettingsTab::models);
    addSlot(models, SettingsSlot::engine);
    // This layout stays empty until renderScanFolders puts a block in it, and it keeps that block
    // between the engine section and the hardware card.
    m_scanFolders = new QVBoxLayout;
    m_scanFolders->setContentsMargins(0, 0, 0, 0);
    models->addLayout(m_scanFolders);
    models->addWidget(new SectionLabel(l10n.hardwareSection(), QMargins(4, 8, 4, 2), tab));
    auto* card = new SurfaceCard({.padding = QMargins(16, 12, 16, 12), .key = QStringLiteral("hardware-card")}, tab);
    // The text comes from the profile read in the constructor. No render step touches it, so it
    // stays as it is for the life of the page.
    QLabel* line = styledLabel(card, hardwareText(l10n, m_hardware), appThemeOf(this).text.bodyMedium);
    line->setObjectName(QStringLiteral("hardware-line"));
    line->setWordWrap(true);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    card->body()->addWidget(line);
    models->addWidget(card);
}

void SettingsPage::renderScanFolders(const HostSettings& settings) {
    if (m_shownFolders == settings.scanFolders) return;
    m_shownFolders = settings.scanFolders;
    if (m_scanFoldersBlock) {
        m_scanFoldersBlock->hide();
        m_scanFoldersBlock->deleteLater();
        // The pointer is cleared because the return just below may leave without making a new
        // block. A later call must not hide or delete the old one again.
        m_scanFoldersBlock = nullptr;
    }
    // With no folders the whole block goes, heading and hint included, not just the rows.
    if (settings.scanFolders.isEmpty()) return;
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    auto* block = new QWidget(m_tabs->widget(static_cast<int>(SettingsTab::models)));
    block->setObjectName(QStringLiteral("scan-folders"));
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 8);
    layout->setSpacing(10);
    layout->addWidget(new SectionLabel(l10n.scanFoldersSection(), QMargins(4, 8, 4, 2), block));
    auto* card = new SurfaceCard({.padding = QMargins(0, 4, 0, 4), .key = QStringLiteral("scan-folders-card")}, block);
    card->body()->setSpacing(0);
    QPointer<HostController> host = m_host;
    for (qsizetype i = 0; i < settings.scanFolders.size(); ++i) {
        // The handler captures a copy of the path, not the index. The click therefore removes the
        // folder named in its row, whatever position that folder has in the host's list by then.
        const QString path = settings.scanFolders[i];
        if (i > 0) card->body()->addWidget(dividerLine(card));
        // The key follows the position and is assigned anew with each block. With folders A and B
        // the buttons end in 0 and 1; after A is removed, the button for B ends in 0.
        QPushButton* remove = keyedButton(card, ButtonKind::icon, QString(),
                                          QStringLiteral("remove-scan-folder-%1").arg(i), AppIcon::close);
        remove->setToolTip(l10n.removeScanFolder());
        remove->setAccessibleName(l10n.removeScanFolder() + QStringLiteral(": ") + path);
        connect(remove, &QPushButton::clicked, this, [host, path] {
            if (host) detach(host->removeScanFolder(path), QStringLiteral("scan folder"));
        });
        card->body()->addWidget(new SettingRow({.title = path, .trailing = remove}, card));
    }
    layout->addWidget(card);
    QLabel* hint = styledLabel(block, l10n.scanFoldersHint(), theme.text.bodySmall, LabelTone::muted);
    hint->setWordWrap(true);
    hint->setContentsMargins(4, 0, 4, 0);
    layout->addWidget(hint);
    m_scanFolders->addWidget(block);
    m_scanFoldersBlock = block;
}

void SettingsPage::renderLocalApi(const HostSettings& settings) {
    // Key visibility belongs to the page, not to the settings, but it changes what is drawn.
    // Leaving it out of the comparison would make the show and hide button do nothing visible.
    const Shown shown{settings.localApiEnabled, settings.localApiModelSwitch, settings.ollamaWithoutKey, m_keyVisible,
                      settings.localApiPort,    settings.localApiKey};
    if (m_shown == shown) return;
    m_shown = shown;
    if (m_localApiCard) {
        // The visibility button lives inside this card, and its click handler calls render, which
        // ends up here. Deletion has to wait until that handler has returned.
        m_localApiCard->hide();
        m_localApiCard->deleteLater();
    }
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    auto* card =
        new SurfaceCard({.padding = QMargins(0, 4, 0, 4), .key = QStringLiteral("local-api-card")}, m_tabs->widget(1));
    m_localApiCard = card;
    card->setAccessibleName(l10n.localApiSection());
    QVBoxLayout* rows = card->body();
    rows->setSpacing(0);
    QPointer<HostController> host = m_host;
    rows->addWidget(new SwitchRow({.title = l10n.localApiSwitch(),
                                   .description = l10n.localApiDescription(),
                                   .value = settings.localApiEnabled,
                                   .onChanged =
                                       [host](bool on) {
                                           if (host) detach(host->setLocalApiEnabled(on), QStringLiteral("local API"));
                                       },
                                   .key = QStringLiteral("local-api-switch")},
                                  card));
    // With the local API off, the card holds the switch alone. Turning it on changes the compared
    // values, and the rebuilt card then includes the rows below.
    if (settings.localApiEnabled) {
        // The base address is used in two forms: the copy row appends /v1, while the hint for
        // Ollama gets it bare.
        const QString address = QStringLiteral("http://127.0.0.1:%1").arg(settings.localApiPort);
        auto padded = [card](QWidget* row) {
            auto* holder = new QWidget(card);
            auto* layout = new QVBoxLayout(holder);
            layout->setContentsMargins(0, 2, 0, 2);
            layout->addWidget(row);
            return holder;
        };
        rows->addWidget(dividerLine(card));
        rows->addWidget(padded(new CopyRow({.label = l10n.localApiAddress(),
                                            .value = address + QStringLiteral("/v1"),
                                            .key = QStringLiteral("local-api-url")},
                                           card)));
        // The handlers below each keep their own copy of this helper, so they stay usable after
        // this function has returned. It captures the guarded host pointer and nothing of the
        // page.
        auto update = [host](std::function<void(HostSettings&)> change) {
            if (!host) return;
            detach(host->updateSettings([change](const HostSettings& old) {
                HostSettings next = old;
                change(next);
                return next;
            }),
                   QStringLiteral("local API settings"));
        };
        rows->addWidget(dividerLine(card));
        rows->addWidget(new SwitchRow(
            {.title = l10n.localApiModelSwitch(),
             .description = l10n.localApiModelSwitchHint(),
             .value = settings.localApiModelSwitch,
             .onChanged = [update](bool on) { update([on](HostSettings& s) { s.localApiModelSwitch = on; }); },
             .key = QStringLiteral("local-api-model-switch")},
            card));
        rows->addWidget(dividerLine(card));
        rows->addWidget(new SwitchRow(
            {.title = l10n.ollamaWithoutKey(),
             .description = l10n.ollamaWithoutKeyHint(address),
             .value = settings.ollamaWithoutKey,
             .onChanged = [update](bool on) { update([on](HostSettings& s) { s.ollamaWithoutKey = on; }); },
             .key = QStringLiteral("ollama-without-key")},
            card));
        rows->addWidget(dividerLine(card));
        QPushButton* visibility = keyedButton(card, ButtonKind::text, m_keyVisible ? l10n.hideKey() : l10n.showKey(),
                                              QStringLiteral("local-api-key-visibility"));
        connect(visibility, &QPushButton::clicked, this, [this] {
            // Flipping the flag is not enough by itself: the row's text is fixed when the card is
            // built, so render has to run and replace the card.
            m_keyVisible = !m_keyVisible;
            render();
        });
        // The row receives the real key as its value in both cases. Just the shown text switches
        // between the key and the bullets.
        rows->addWidget(padded(new CopyRow({.label = l10n.localApiKey(),
                                            .value = settings.localApiKey,
                                            .shown = m_keyVisible ? settings.localApiKey : kBullets,
                                            .extra = visibility,
                                            .key = QStringLiteral("local-api-key")},
                                           card)));
        auto* regenerate = new QWidget(card);
        auto* line = new QHBoxLayout(regenerate);
        line->setContentsMargins(16, 4, 12, 10);
        QLabel* hint = styledLabel(regenerate, l10n.regenerateKeyHint(), theme.text.bodySmall, LabelTone::muted);
        hint->setWordWrap(true);
        line->addWidget(hint, 1);
        QPushButton* button =
            keyedButton(regenerate, ButtonKind::text, l10n.regenerateKey(), QStringLiteral("regenerate-key"));
        // Nothing is redrawn here. The key is among the compared values, so the card is rebuilt
        // when the host reports settings with a new one.
        connect(button, &QPushButton::clicked, this, [host] {
            if (host) detach(host->regenerateLocalKey(), QStringLiteral("local API key"));
        });
        line->addWidget(button);
        rows->addWidget(regenerate);
    }
    m_localApi->addWidget(card);
}

}  // namespace vorblen
