#include "app/features/host/settings_page.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/features/host/host_widgets.h"
#include "app/host/host_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/copy_row.h"
#include "app/ui/page_heading.h"
#include "app/ui/readable.h"
#include "app/ui/section_label.h"
#include "app/ui/setting_rows.h"
#include "app/ui/spinner.h"
#include "app/ui/surface_card.h"

namespace vorblen {

namespace {

constexpr std::array kTabs = {SettingsTab::general, SettingsTab::connections, SettingsTab::models, SettingsTab::privacy,
                              SettingsTab::about};
const QString kBullets = QString(16, QChar(0x2022));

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

QString settingsTabName(SettingsTab tab) {
    static const char* const names[] = {"general", "connections", "models", "privacy", "about"};
    return QString::fromLatin1(names[static_cast<int>(tab)]);
}

SettingsPage::SettingsPage(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_host(&scope.read(hostControllerProvider)) {
    setObjectName(QStringLiteral("settings-page"));
    setAccessibleName(L10nContext::l10n(parent).settingsTitle());
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    m_stack = new QStackedLayout(this);
    auto* waiting = new QWidget(this);
    auto* waitingLayout = new QVBoxLayout(waiting);
    waitingLayout->addStretch(1);
    waitingLayout->addWidget(new Spinner(waiting, 28, 3), 0, Qt::AlignHCenter);
    waitingLayout->addStretch(1);
    m_stack->addWidget(waiting);

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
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
    auto* tabsRow = new QWidget(column);
    m_tabsLayout = new QHBoxLayout(tabsRow);
    m_tabsLayout->setContentsMargins(0, 0, 0, 0);
    m_tabsLayout->addStretch(1);
    strip->setWidget(tabsRow);
    layout->addWidget(strip);
    m_strip = strip;

    m_tabs = new QStackedWidget(column);
    for (SettingsTab tab : kTabs) {
        auto* page = new QWidget(m_tabs);
        page->setObjectName(QStringLiteral("settings-content-") + settingsTabName(tab));
        auto* slot = new QVBoxLayout(page);
        slot->setContentsMargins(0, 0, 0, 0);
        slot->setSpacing(10);
        m_slots[static_cast<size_t>(tab)] = slot;
        m_tabs->addWidget(page);
    }
    layout->addWidget(m_tabs);
    layout->addStretch(1);

    QVBoxLayout* connections = tabSlot(SettingsTab::connections);
    connections->addWidget(new SectionLabel(l10n.localApiSection(), QMargins(4, 8, 4, 2), m_tabs->widget(1)));
    m_localApi = new QVBoxLayout;
    connections->addLayout(m_localApi);
    connections->addStretch(1);
    for (SettingsTab tab : kTabs) {
        if (tab != SettingsTab::connections) tabSlot(tab)->addStretch(1);
    }

    scroll->setWidget(new Readable(column, scroll));
    m_stack->addWidget(scroll);
    if (m_host) connect(m_host, &HostController::changed, this, &SettingsPage::render);
    selectTab(SettingsTab::general);
}

void SettingsPage::selectTab(SettingsTab tab) {
    m_tab = tab;
    // The kit's segments take their value when built: a new strip for the new tab.
    if (m_segments) {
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
    m_strip->setFixedHeight(m_segments->sizeHint().height() + 4);
    m_tabs->setCurrentIndex(static_cast<int>(tab));
    render();
}

void SettingsPage::render() {
    // A page the shell let go (for a new language) waits outside the tree for its deletion.
    if (!scopeLocaleOf(this)) return;
    const std::optional<HostSettings> settings = m_host ? m_host->state().settings : std::nullopt;
    m_stack->setCurrentIndex(settings ? 1 : 0);
    if (settings) renderLocalApi(*settings);
}

void SettingsPage::renderLocalApi(const HostSettings& settings) {
    const Shown shown{settings.localApiEnabled, settings.localApiModelSwitch, settings.ollamaWithoutKey, m_keyVisible,
                      settings.localApiPort,    settings.localApiKey};
    if (m_shown == shown) return;
    m_shown = shown;
    if (m_localApiCard) {
        m_localApiCard->hide();
        m_localApiCard->deleteLater();
    }
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    auto* card =
        new SurfaceCard({.padding = QMargins(0, 4, 0, 4), .key = QStringLiteral("local-api-card")}, m_tabs->widget(1));
    m_localApiCard = card;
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
    if (settings.localApiEnabled) {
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
            m_keyVisible = !m_keyVisible;
            render();
        });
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
        connect(button, &QPushButton::clicked, this, [host] {
            if (host) detach(host->regenerateLocalKey(), QStringLiteral("local API key"));
        });
        line->addWidget(button);
        rows->addWidget(regenerate);
    }
    m_localApi->addWidget(card);
}

}  // namespace vorblen
