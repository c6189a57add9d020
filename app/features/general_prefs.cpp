#include "app/features/general_prefs.h"

#include <QEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include <qcoro/qcorotask.h>

#include "app/chat/device_controller.h"
#include "app/core/async/detach.h"
#include "app/core/autostart.h"
#include "app/features/about_section.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/device_widgets.h"
#include "app/features/device/screen_links.h"
#include "app/features/more_tools.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/navigator.h"
#include "app/ui/section_label.h"
#include "app/ui/sheets.h"
#include "app/ui/surface_card.h"
#include "app/ui/toast.h"
#include "app/ui/touch_look.h"

namespace vorblen {

namespace {

bool touchLookAt(const QWidget* widget) {
    return SeaStyle::of(widget) != nullptr;
}

// A hairline between the two preference rows; in the touch look it starts after the icon column.
void clearLayout(QLayout* layout) {
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

QVBoxLayout* plainColumn(QWidget* widget) {
    auto* layout = new QVBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return layout;
}

int keptConversations(const DeviceState& state) {
    int count = 0;
    for (const Conversation& conversation : state.conversations) {
        if (!conversation.temporary) ++count;
    }
    return count;
}

}  // namespace

std::vector<std::pair<AppLanguage, QString>> languageOptions(const AppLocalizations& l10n) {
    return {{AppLanguage::system, l10n.followSystem()},        {AppLanguage::id, QStringLiteral("Bahasa Indonesia")},
            {AppLanguage::de, QStringLiteral("Deutsch")},      {AppLanguage::en, QStringLiteral("English")},
            {AppLanguage::es, QStringLiteral("Español")},      {AppLanguage::fr, QStringLiteral("Français")},
            {AppLanguage::pt, QStringLiteral("Português")},    {AppLanguage::vi, QStringLiteral("Tiếng Việt")},
            {AppLanguage::tr, QStringLiteral("Türkçe")},       {AppLanguage::ru, QStringLiteral("Русский")},
            {AppLanguage::ja, QStringLiteral("日本語")},       {AppLanguage::zh, QStringLiteral("简体中文")},
            {AppLanguage::zhHant, QStringLiteral("繁體中文")}, {AppLanguage::ko, QStringLiteral("한국어")}};
}

std::vector<std::pair<ThemeMode, QString>> themeOptions(const AppLocalizations& l10n) {
    return {{ThemeMode::system, l10n.followSystem()},
            {ThemeMode::light, l10n.appearanceLight()},
            {ThemeMode::dark, l10n.appearanceDark()}};
}

ChoiceRow::ChoiceRow(ChoiceRowSpec spec, QWidget* parent) : SettingRow({}, parent), m_choice(std::move(spec)) {
    SettingRow::setSpec(rowSpec());
}

void ChoiceRow::setChoice(ChoiceRowSpec spec) {
    m_choice = std::move(spec);
    SettingRow::setSpec(rowSpec());
}

QString ChoiceRow::currentLabel() const {
    for (const auto& [value, label] : m_choice.options) {
        if (value == m_choice.value) return label;
    }
    return {};
}

SettingRowSpec ChoiceRow::rowSpec() {
    return {.title = m_choice.title,
            .value = currentLabel(),
            .onTap = [this] { open(); },
            .icon = m_choice.icon,
            .key = m_choice.key,
            .chevron = true};
}

void ChoiceRow::open() {
    QPointer<ChoiceRow> self = this;
    ChoiceSheetSpec sheet{.title = m_choice.title,
                          .message = m_choice.hint,
                          .selected = m_choice.value,
                          .options = m_choice.options,
                          .keyPrefix = m_choice.key.isEmpty() ? QStringLiteral("choice") : m_choice.key};
    detach(
        [](QPointer<ChoiceRow> row, ChoiceSheetSpec spec) -> QCoro::Task<> {
            const std::optional<Picked> picked = co_await showChoiceSheet(row, std::move(spec));
            if (!row || !picked || picked->value == row->m_choice.value) co_return;
            if (row->m_choice.onChanged) row->m_choice.onChanged(picked->value);
        }(self, std::move(sheet)),
        QStringLiteral("choice sheet"));
}

GeneralPrefsRows::GeneralPrefsRows(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_prefs(&scope.read(appPrefsProvider)) {
    setObjectName(QStringLiteral("general-prefs"));
    plainColumn(this);
    connect(m_prefs, &NotifierBase::changed, this, &GeneralPrefsRows::render);
    render();
}

void GeneralPrefsRows::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) {
        m_shown.reset();
        render();
    }
}

void GeneralPrefsRows::render() {
    if (!m_prefs || !scopeLocaleOf(this)) return;
    const bool touch = touchLookAt(this);
    const AppPrefs prefs = m_prefs->state();
    if (m_shown && m_shown->first == touch && m_shown->second == prefs) return;
    m_shown = std::pair(touch, prefs);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    setAccessibleName(l10n.generalSection());
    QPointer<AppPrefsController> controller = m_prefs;
    const auto setLanguage = [controller](AppLanguage language) {
        if (controller) controller->setLanguage(language);
    };
    const auto setTheme = [controller](ThemeMode theme) {
        if (controller) controller->setTheme(theme);
    };
    clearLayout(layout());
    if (touch) {
        layout()->addWidget(new ChoiceRow({.icon = AppIcon::globe,
                                           .title = l10n.languageTitle(),
                                           .hint = l10n.languageHint(),
                                           .value = QVariant::fromValue(prefs.language),
                                           .options = optionsOf(languageOptions(l10n)),
                                           .onChanged = onChangedOf<AppLanguage>(setLanguage),
                                           .key = QStringLiteral("app-language")},
                                          this));
        layout()->addWidget(thinDivider(this, 56));
        layout()->addWidget(new ChoiceRow({.icon = AppIcon::image,
                                           .title = l10n.appearanceTitle(),
                                           .hint = l10n.appearanceHint(),
                                           .value = QVariant::fromValue(prefs.theme),
                                           .options = optionsOf(themeOptions(l10n)),
                                           .onChanged = onChangedOf<ThemeMode>(setTheme),
                                           .key = QStringLiteral("app-theme")},
                                          this));
        return;
    }
    layout()->addWidget(new OptionRow({.key = QStringLiteral("app-language"),
                                       .title = l10n.languageTitle(),
                                       .description = l10n.languageHint(),
                                       .value = QVariant::fromValue(prefs.language),
                                       .options = optionsOf(languageOptions(l10n)),
                                       .onChanged = onChangedOf<AppLanguage>(setLanguage)},
                                      this));
    layout()->addWidget(thinDivider(this));
    layout()->addWidget(new OptionRow({.key = QStringLiteral("app-theme"),
                                       .title = l10n.appearanceTitle(),
                                       .description = l10n.appearanceHint(),
                                       .value = QVariant::fromValue(prefs.theme),
                                       .options = optionsOf(themeOptions(l10n)),
                                       .onChanged = onChangedOf<ThemeMode>(setTheme)},
                                      this));
}

AutostartRow::AutostartRow(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_autostart(&scope.read(autostartEnabledProvider)) {
    setObjectName(QStringLiteral("autostart-holder"));
    plainColumn(this);
    m_row = new SwitchRow({.key = QStringLiteral("autostart")}, this);
    layout()->addWidget(m_row);
    connect(m_autostart, &NotifierBase::changed, this, &AutostartRow::render);
    render();
}

void AutostartRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) render();
}

void AutostartRow::render() {
    if (!m_autostart || !scopeLocaleOf(this)) return;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const AutostartEnabledState& state = m_autostart->state();
    setAccessibleName(l10n.autostartTitle());
    std::function<void(bool)> onChanged;
    if (!state.loading) {
        onChanged = [this](bool on) { detach(toggle(on), QStringLiteral("launch at startup")); };
    }
    m_row->setSpec({.title = l10n.autostartTitle(),
                    .description = l10n.autostartHintP(),
                    .value = !state.loading && state.enabled,
                    .onChanged = std::move(onChanged),
                    .key = QStringLiteral("autostart")});
}

QCoro::Task<> AutostartRow::toggle(bool on) {
    QPointer<AutostartRow> self = this;
    QPointer<AutostartEnabled> autostart = m_autostart;
    if (!autostart) co_return;
    const std::shared_ptr<Autostart> implementation = autostart->autostart();
    co_await autostart->set(on);
    if (!self || !on) co_return;
    // Only the packaged startup task can be switched off behind our back, in the system's settings.
    const auto* task = dynamic_cast<const StartupTaskAutostart*>(implementation.get());
    if (task && task->blockedByUser()) showToast(self, L10nContext::l10n(self).autostartBlocked(), AppIcon::info);
}

DeleteAllChatsRow::DeleteAllChatsRow(AppScope& scope, QWidget* parent) : QWidget(parent), m_scope(scope) {
    setObjectName(QStringLiteral("delete-all-chats-holder"));
    plainColumn(this);
    attach();
}

void DeleteAllChatsRow::attach() {
    DeviceController* chat = &ChatSource::of(this).read(m_scope);
    if (chat == m_chat && m_chat) return;
    disconnect(m_watch);
    m_chat = chat;
    m_watch = connect(m_chat, &NotifierBase::changed, this, [this] { render(); });
    render(true);
}

void DeleteAllChatsRow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    attach();
}

void DeleteAllChatsRow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::LanguageChange) render(true);
}

void DeleteAllChatsRow::render(bool force) {
    if (!m_chat || !scopeLocaleOf(this)) return;
    const int count = keptConversations(m_chat->state());
    const bool touch = touchLookAt(this);
    if (!force && count == m_count && m_shownTouch == touch) return;
    m_count = count;
    m_shownTouch = touch;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    setAccessibleName(l10n.deleteAllChats());
    clearLayout(layout());
    const auto activate = [this] { detach(remove(), QStringLiteral("delete all chats")); };
    if (touch) {
        m_row = new SettingRow({.title = l10n.deleteAllChats(),
                                .value = l10n.deleteAllChatsCount(count),
                                .onTap = activate,
                                .enabled = count > 0,
                                .icon = AppIcon::remove,
                                .key = QStringLiteral("delete-all-chats"),
                                .chevron = true},
                               this);
    } else {
        auto* button = new QPushButton(l10n.deleteAllChats(), this);
        button->setObjectName(QStringLiteral("delete-all-chats-button"));
        setButtonKind(button, ButtonKind::outlined);
        setButtonForeground(button, appThemeOf(this).error);
        button->setEnabled(count > 0);
        connect(button, &QPushButton::clicked, this, activate);
        m_row = new SettingRow({.title = l10n.deleteAllChats(),
                                .description = l10n.deleteAllChatsHint(),
                                .trailing = button,
                                .key = QStringLiteral("delete-all-chats")},
                               this);
    }
    layout()->addWidget(m_row);
}

QCoro::Task<> DeleteAllChatsRow::remove() {
    QPointer<DeleteAllChatsRow> self = this;
    QPointer<DeviceController> chat = m_chat;
    if (!chat) co_return;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const QString busy = l10n.deleteAllChatsBusy();
    if (!chat->state().sending.isEmpty()) {
        showToast(this, busy, AppIcon::info);
        co_return;
    }
    const QString done = l10n.deleteAllChatsDone();
    // Named first: GCC 12 destroys a braced temporary inside co_await twice.
    ConfirmSpec spec{.title = l10n.deleteAllChats(),
                     .body = l10n.deleteAllChatsBody(m_count),
                     .confirmLabel = l10n.deleteAllChats(),
                     .cancelLabel = l10n.cancel(),
                     .icon = AppIcon::remove,
                     .destructive = true,
                     .confirmKey = QStringLiteral("delete-all-chats-confirm"),
                     .cancelKey = QStringLiteral("delete-all-chats-cancel")};
    const bool confirmed = co_await confirmAction(this, std::move(spec));
    if (!confirmed || !self || !chat) co_return;
    const bool deleted = co_await chat->deleteAllConversations();
    if (self) showToast(self, deleted ? done : busy, deleted ? AppIcon::checkCircle : AppIcon::info);
}

void addSettingsLinks(DeviceScreenLinks& links, AppScope& scope) {
    AppScope* at = &scope;
    links.generalSettings = [at](QWidget* context) {
        for (QWidget* up = context; up; up = up->parentWidget()) {
            if (up->objectName() != QLatin1String("navigator")) continue;
            auto* page = new GeneralSettingsPage(*at, true, up);
            NavigatorKey{up}.push(ChatSource::keep(context, page));
            return;
        }
    };
    links.moreTools = [at](QWidget* context) {
        detach(showMoreToolsSheet(context, *at), QStringLiteral("more tools"));
    };
}

GeneralSettingsPage::GeneralSettingsPage(AppScope& scope, bool showChats, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("general-settings-page"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    setAccessibleName(l10n.deviceSettingsTitle());
    const auto card = [this](const QString& key, QWidget* row) { return cardAround(this, key, row); };
    std::vector<QWidget*> children;
    children.push_back(new SectionLabel(l10n.generalSection(), QMargins(4, 8, 4, 2), this));
    children.push_back(card(QStringLiteral("general-prefs-card"), new GeneralPrefsRows(scope, this)));
    if (showChats) {
        children.push_back(new SectionLabel(l10n.navChat(), QMargins(4, 8, 4, 2), this));
        children.push_back(card(QStringLiteral("delete-all-chats-card"), new DeleteAllChatsRow(scope, this)));
    }
    children.push_back(new AboutSection(scope, this));
    QPointer<GeneralSettingsPage> self = this;
    auto* page = new SeaSubPage({.title = l10n.deviceSettingsTitle(),
                                 .children = std::move(children),
                                 .onBack =
                                     [self] {
                                         if (!self) return;
                                         for (QWidget* up = self->parentWidget(); up; up = up->parentWidget()) {
                                             if (up->objectName() == QLatin1String("navigator")) {
                                                 NavigatorKey{up}.pop();
                                                 return;
                                             }
                                         }
                                     }},
                                this);
    plainColumn(this)->addWidget(page);
}

}  // namespace vorblen
