#include "app/features/security/privacy_pages.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>

#include "app/core/app_scope.h"
#include "app/core/async/completer.h"
#include "app/core/async/detach.h"
#include "app/features/security/security_pages.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/motion.h"
#include "app/ui/setting_rows.h"
#include "app/ui/spinner.h"
#include "app/ui/surface_card.h"
#include "app/ui/touch_look.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

constexpr auto kStatusCheckDelay = 700ms;
constexpr int kCardIcon = 24;
constexpr int kCardMark = 22;
constexpr QMargins kCardPadding(16, 14, 16, 14);
constexpr int kCardGap = 14;

QLabel* pageText(const QString& text, const TextStyle& style, const QColor& color, QWidget* parent,
                 const QString& key = {}) {
    auto* label = new QLabel(text, parent);
    label->setWordWrap(true);
    if (!key.isEmpty()) label->setObjectName(key);
    applyTextStyle(label, appThemeOf(parent), style, color);
    return label;
}

QLabel* iconOnly(AppIcon icon, const QColor& color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(appIcon(icon, color, size, parent->devicePixelRatioF()));
    label->setFixedSize(size + 2, size + 2);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

void replaceContent(QVBoxLayout* column, QWidget*& content, QWidget* fresh) {
    if (content) {
        content->hide();
        content->deleteLater();
    }
    content = fresh;
    column->addWidget(content);
    content->show();
}

}  // namespace

bool looksLikeMonitor(const ScreenReader& app) {
    QString joined = (app.label + QLatin1Char(' ') + app.packageName).toLower();
    joined.remove(QLatin1Char(' '));
    static const char* const kMarks[] = {"systemhelper", "devicemanage", "devicemgr", "dmclient",
                                         "omadm",        ".mdm",         "monitor"};
    return std::any_of(std::begin(kMarks), std::end(kMarks),
                       [&](const char* mark) { return joined.contains(QLatin1String(mark)); });
}

QCoro::Task<> applyFirewall(AppScope& scope) {
    const std::shared_ptr<PlatformSecurity> platform = scope.shared(platformSecurityProvider);
    const SecurityConfig config = scope.read(keyVaultProvider).state().shown();
    if (config.firewall()) {
        const bool ready = co_await platform->firewallPrepare();
        if (ready) co_await platform->firewallStart(config.blockedApps);
        co_return;
    }
    co_await platform->firewallStop();
}

// ---- PrivacyLevelCard ----

namespace {

constexpr auto kMarkFade = 200ms;
constexpr int kCardDisc = 40;

}  // namespace

PrivacyLevelCard::PrivacyLevelCard(AppIcon icon, const QString& title, const QString& description, bool selected,
                                   std::function<void()> onTap, QWidget* parent)
    : QAbstractButton(parent), m_icon(icon), m_mark(selected ? 1 : 0) {
    const AppTheme& theme = appThemeOf(parent);
    const SeaStyle* sea = SeaStyle::of(parent);
    setCheckable(true);
    setChecked(selected);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setAccessibleName(title);
    setAccessibleDescription(description);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_title = pageText(title, theme.text.titleMedium, sea ? sea->title : theme.onSurface, this);
    m_description = pageText(description, theme.text.bodySmall, sea ? sea->muted : theme.onSurfaceVariant, this);
    for (QLabel* label : {m_title, m_description}) label->setAttribute(Qt::WA_TransparentForMouseEvents);
    if (sea) {
        m_disc = new SeaTile(icon, kCardDisc, selected, this);
        m_disc->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    connect(this, &QAbstractButton::clicked, this, [onTap = std::move(onTap)] { onTap(); });
}

void PrivacyLevelCard::setSelected(bool selected) {
    if (selected == isChecked()) return;
    setChecked(selected);
    if (m_disc) m_disc->setOn(selected);
    const double target = selected ? 1 : 0;
    const std::chrono::milliseconds duration = Motion::of(this, kMarkFade);
    if (duration.count() == 0) {
        if (m_markFade) m_markFade->stop();
        m_mark = target;
        update();
        return;
    }
    if (!m_markFade) {
        m_markFade = new QVariantAnimation(this);
        connect(m_markFade, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            m_mark = value.toDouble();
            update();
        });
    }
    m_markFade->stop();
    m_markFade->setDuration(static_cast<int>(duration.count()));
    m_markFade->setStartValue(m_mark);
    m_markFade->setEndValue(target);
    m_markFade->start();
}

int PrivacyLevelCard::iconWidth() const {
    return m_disc ? kCardDisc : kCardIcon;
}

// The text column between the icon and the mark.
int PrivacyLevelCard::textWidth(int width) const {
    return std::max(40, width - room().left() - room().right() - kCardPadding.left() - kCardPadding.right() -
                            iconWidth() - kCardMark - 2 * kCardGap);
}

// The touch look's glass keeps room for its shadow around the card, as its other cards do.
QMargins PrivacyLevelCard::room() const {
    return m_disc ? kSeaShadowRoom : QMargins();
}

int PrivacyLevelCard::heightForWidth(int width) const {
    const int text = textWidth(width);
    const int texts = m_title->heightForWidth(text) + 4 + m_description->heightForWidth(text);
    return room().top() + room().bottom() + kCardPadding.top() + kCardPadding.bottom() + std::max(texts, iconWidth());
}

QSize PrivacyLevelCard::sizeHint() const {
    return {480, heightForWidth(480)};
}

QSize PrivacyLevelCard::minimumSizeHint() const {
    return {240, heightForWidth(240)};
}

void PrivacyLevelCard::resizeEvent(QResizeEvent* event) {
    QAbstractButton::resizeEvent(event);
    place();
}

void PrivacyLevelCard::place() {
    const QPoint origin(room().left() + kCardPadding.left(), room().top() + kCardPadding.top());
    const int left = origin.x() + iconWidth() + kCardGap;
    const int text = textWidth(width());
    const int titleHeight = m_title->heightForWidth(text);
    m_title->setGeometry(left, origin.y(), text, titleHeight);
    m_description->setGeometry(left, origin.y() + titleHeight + 4, text, m_description->heightForWidth(text));
    if (m_disc) m_disc->move(origin);
}

void PrivacyLevelCard::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    const SeaStyle* sea = SeaStyle::of(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF box = sea ? QRectF(rect().marginsRemoved(room())).adjusted(0.5, 0.5, -0.5, -0.5)
                     : QRectF(rect()).adjusted(1, 1, -1, -1);
    if (isDown()) {
        // Pressed, the card gives a little.
        const QPointF centre = box.center();
        box = QRectF(centre - QPointF(box.width(), box.height()) * 0.985 / 2, box.size() * 0.985);
    }
    const double radius = sea ? 20 : 16;
    if (sea) paintShadow(painter, box, radius, sea->glassShadow, QPointF(0, 8), 22);
    QPainterPath path;
    path.addRoundedRect(box, radius, radius);
    painter.fillPath(path, sea ? sea->glass : theme.surface);
    const bool selected = isChecked();
    if (selected) {
        painter.strokePath(path, QPen(theme.colors.accent, 1.6));
    } else if (!sea) {
        painter.strokePath(path, QPen(theme.colors.line, 1));
    }
    const QColor overlay = overlayColor(sea ? sea->ink : theme.onSurface,
                                        {.pressed = isDown(), .hovered = underMouse(), .focused = hasFocus()});
    if (overlay.alpha() > 0) painter.fillPath(path, overlay);

    if (!m_disc) {
        const QColor iconColour = selected ? theme.colors.accent : theme.onSurfaceVariant;
        const double middle = box.top() + kCardPadding.top() + m_title->height() / 2.0;
        paintAppIcon(painter, m_icon, QRectF(kCardPadding.left(), middle - kCardIcon / 2.0, kCardIcon, kCardIcon),
                     iconColour);
    }
    const QRectF face = QRectF(rect().marginsRemoved(room()));
    const QRectF mark(face.right() - kCardPadding.right() - kCardMark, face.center().y() - kCardMark / 2.0, kCardMark,
                      kCardMark);
    if (m_mark < 1) {
        painter.setOpacity(1 - m_mark);
        painter.setPen(QPen(sea ? sea->muted : theme.colors.muted, 1.6));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(mark.adjusted(2.5, 2.5, -2.5, -2.5));
    }
    if (m_mark > 0) {
        painter.setOpacity(m_mark);
        paintAppIcon(painter, AppIcon::checkCircle, mark, theme.colors.accent);
    }
}

// ---- PrivacyModePage ----

PrivacyModePage::PrivacyModePage(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_vault(scope.shared(keyVaultProvider)) {
    setObjectName(QStringLiteral("privacy-mode-page"));
    AppScope* owner = &scope;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QVBoxLayout* list = securityPageFrame(this, l10n.privacyModeTitle(), QStringLiteral("privacy-mode-back"),
                                          [this, owner] { owner->read(securityPageLinksProvider).pop(this); });
    QWidget* host = list->parentWidget();
    auto* levels = new QWidget(host);
    auto* column = new QVBoxLayout(levels);
    column->setContentsMargins(0, 0, 0, 0);
    // Glass cards keep their shadow's room around them, which is gap enough.
    column->setSpacing(SeaStyle::of(this) ? 0 : 10);
    struct Level {
        AppIcon icon;
        QString title, description;
    };
    const Level table[] = {{AppIcon::lockOpen, l10n.privacyModeOff(), l10n.privacyModeOffDesc()},
                           {AppIcon::shield, l10n.privacyModeShield(), l10n.shieldBodyPhone()},
                           {AppIcon::shieldCheck, l10n.privacyModeStrict(), l10n.privacyModeStrictDesc()}};
    const int saved = m_vault->state().shown().level;
    QPointer<PrivacyModePage> self = this;
    for (int level = 0; level < 3; ++level) {
        auto* card = new PrivacyLevelCard(
            table[level].icon, table[level].title, table[level].description, saved == level,
            [self, level] {
                if (self) detach(self->setLevel(level), QStringLiteral("privacy level"));
            },
            levels);
        card->setObjectName(QStringLiteral("privacy-level-%1").arg(level));
        column->addWidget(card);
        m_cards[static_cast<size_t>(level)] = card;
    }
    m_firewallSlot = new FadeSizeSwitcher(levels);
    column->addWidget(m_firewallSlot);
    list->addWidget(levels);
    list->addWidget(new ScreenReadersCard(scope, host));
    m_notes = new QVBoxLayout;
    m_notes->setContentsMargins(0, 0, 0, 0);
    list->addLayout(m_notes);
    list->addStretch(1);
    connect(m_vault.get(), &NotifierBase::changed, this, &PrivacyModePage::render);
    render();
}

void PrivacyModePage::render() {
    const SecurityConfig& config = m_vault->state().shown();
    // A fresh status line belongs to a changed configuration only.
    if (m_rendered && *m_rendered == config) return;
    m_rendered = config;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const AppTheme& theme = appThemeOf(this);
    for (size_t level = 0; level < m_cards.size(); ++level) {
        m_cards[level]->setSelected(config.level == static_cast<int>(level));
    }
    if (config.level == 2) {
        m_firewallSlot->setChild(firewallCard(config, m_firewallSlot), QStringLiteral("firewall"));
    } else {
        m_firewallSlot->setChild(nullptr, QString());
    }
    // The slot's height follows its child, which the layout learns only from here.
    m_firewallSlot->updateGeometry();

    QWidget* host = m_notes->parentWidget();
    auto* notes = new QWidget(host);
    auto* noteColumn = new QVBoxLayout(notes);
    noteColumn->setContentsMargins(6, 0, 6, 0);
    if (config.level > 0) {
        QString text = l10n.shieldLimit();
        if (config.level == 2) text += QLatin1Char('\n') + l10n.firewallLimits();
        const SeaStyle* sea = SeaStyle::of(this);
        noteColumn->addWidget(pageText(text, theme.text.bodySmall, sea ? sea->muted : theme.colors.muted, notes,
                                       QStringLiteral("privacy-limits")));
    }
    replaceContent(m_notes, m_noteContent, notes);
}

QWidget* PrivacyModePage::firewallCard(const SecurityConfig& config, QWidget* parent) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QPointer<PrivacyModePage> self = this;
    auto* firewall = new SurfaceCard({.padding = QMargins(0, 4, 0, 4), .key = QStringLiteral("firewall")}, parent);
    firewall->setAccessibleName(l10n.firewallAppsTitle());
    const QString value = config.blockedApps.empty()
                              ? l10n.firewallAppsNone()
                              : l10n.firewallAppsCount(static_cast<qint64>(config.blockedApps.size()));
    auto* row = new SettingRow({.title = l10n.firewallAppsTitle(),
                                .value = value,
                                .onTap =
                                    [self] {
                                        if (self) detach(self->pickApps(), QStringLiteral("blocked apps"));
                                    },
                                .icon = AppIcon::block,
                                .key = QStringLiteral("firewall-apps"),
                                .chevron = true},
                               firewall);
    row->setAccessibleName(l10n.firewallAppsTitle());
    firewall->body()->addWidget(row);
    if (!config.blockedApps.empty()) firewall->body()->addWidget(new FirewallStatusLine(m_scope, firewall));
    return firewall;
}

QCoro::Task<> PrivacyModePage::setLevel(int level) {
    QPointer<PrivacyModePage> self = this;
    AppScope* scope = &m_scope;
    co_await m_vault->setPrivacyLevel(level);
    if (!self) co_return;
    co_await applyFirewall(*scope);
}

QCoro::Task<> PrivacyModePage::pickApps() {
    QPointer<PrivacyModePage> self = this;
    AppScope* scope = &m_scope;
    const std::shared_ptr<KeyVault> vault = m_vault;
    Completer<std::optional<std::vector<QString>>> closed;
    const std::vector<QString> initial = vault->state().shown().blockedApps;
    scope->read(securityPageLinksProvider).push(this, [scope, initial, closed](QWidget* parent) mutable {
        return new FirewallAppsPage(
            *scope, initial, [closed](std::optional<std::vector<QString>> result) mutable { closed.complete(result); },
            parent);
    });
    const std::optional<std::vector<QString>> chosen = co_await closed.future();
    if (!chosen || !self) co_return;
    co_await vault->setBlockedApps(*chosen);
    if (!self) co_return;
    co_await applyFirewall(*scope);
}

void openPrivacyModePage(AppScope& scope, QWidget* context) {
    AppScope* owner = &scope;
    scope.read(securityPageLinksProvider).push(context, [owner](QWidget* parent) {
        return new PrivacyModePage(*owner, parent);
    });
}

// ---- FirewallStatusLine ----

FirewallStatusLine::FirewallStatusLine(AppScope& scope, QWidget* parent) : QWidget(parent), m_scope(scope) {
    setObjectName(QStringLiteral("firewall-status-line"));
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(16, 0, 16, 8);
    detach(refresh(), QStringLiteral("firewall status"));
}

QCoro::Task<> FirewallStatusLine::refresh() {
    QPointer<FirewallStatusLine> self = this;
    const TimerFactory timers = m_scope.read(securityTimerFactoryProvider);
    const std::shared_ptr<PlatformSecurity> platform = m_scope.shared(platformSecurityProvider);
    co_await pauseFor(timers, kStatusCheckDelay);
    if (!self) co_return;
    const std::vector<QString> blocked = co_await platform->firewallBlocked();
    if (self) show(blocked);
}

QCoro::Task<> FirewallStatusLine::retry() {
    QPointer<FirewallStatusLine> self = this;
    co_await applyFirewall(m_scope);
    if (self) co_await refresh();
}

void FirewallStatusLine::show(const std::vector<QString>& blocked) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const AppTheme& theme = appThemeOf(this);
    auto* content = new QWidget(this);
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    const bool active = !blocked.empty();
    row->addWidget(
        iconOnly(active ? AppIcon::shield : AppIcon::error, active ? theme.colors.accent : theme.error, 18, content), 0,
        Qt::AlignTop);
    row->addWidget(pageText(active ? l10n.firewallActive(static_cast<qint64>(blocked.size())) : l10n.firewallInactive(),
                            theme.text.bodySmall, active ? theme.onSurfaceVariant : theme.error, content,
                            QStringLiteral("firewall-status")),
                   1);
    if (!active) {
        auto* again = new QPushButton(l10n.firewallRetry(), content);
        again->setObjectName(QStringLiteral("firewall-retry"));
        again->setAccessibleName(l10n.firewallRetry());
        setButtonKind(again, ButtonKind::text);
        connect(again, &QPushButton::clicked, this, [this] { detach(retry(), QStringLiteral("firewall retry")); });
        row->addWidget(again, 0, Qt::AlignVCenter);
    }
    replaceContent(m_column, m_content, content);
}

// ---- ScreenReadersCard ----

ScreenReadersCard::ScreenReadersCard(AppScope& scope, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("screen-readers"));
    setAccessibleName(L10nContext::l10n(this).screenReadersTitle());
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    detach(load(scope.shared(platformSecurityProvider)), QStringLiteral("screen readers"));
}

QCoro::Task<> ScreenReadersCard::load(std::shared_ptr<PlatformSecurity> platform) {
    QPointer<ScreenReadersCard> self = this;
    const std::vector<ScreenReader> readers = co_await platform->screenReaders();
    if (self) show(readers);
}

void ScreenReadersCard::show(const std::vector<ScreenReader>& readers) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const AppTheme& theme = appThemeOf(this);
    auto* card =
        new SurfaceCard({.padding = QMargins(18, 14, 18, 14), .key = QStringLiteral("screen-readers-card")}, this);
    card->setAccessibleName(l10n.screenReadersTitle());
    card->body()->setSpacing(6);
    card->body()->addWidget(pageText(l10n.screenReadersTitle(), theme.text.titleSmall, theme.onSurface, card));
    if (readers.empty()) {
        card->body()->addWidget(pageText(l10n.screenReadersNone(), theme.text.bodyMedium, theme.onSurfaceVariant, card,
                                         QStringLiteral("screen-readers-none")));
    } else {
        int index = 0;
        for (const ScreenReader& reader : readers) {
            const QString name = reader.label.isEmpty() ? reader.packageName : reader.label;
            card->body()->addWidget(pageText(QStringLiteral("· ") + name, theme.text.bodyMedium, theme.onSurface, card,
                                             QStringLiteral("screen-reader-%1").arg(index++)));
        }
        card->body()->addWidget(pageText(l10n.screenReadersHint(), theme.text.bodySmall, theme.colors.muted, card,
                                         QStringLiteral("screen-readers-hint")));
    }
    m_column->addWidget(card);
}

// ---- FirewallAppsPage ----

FirewallAppsPage::FirewallAppsPage(AppScope& scope, std::vector<QString> initial,
                                   std::function<void(std::optional<std::vector<QString>>)> onClose, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_selected(initial.begin(), initial.end()), m_onClose(std::move(onClose)) {
    setObjectName(QStringLiteral("firewall-apps-page"));
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const AppTheme& theme = appThemeOf(this);
    auto* save = new QPushButton(l10n.save());
    save->setObjectName(QStringLiteral("firewall-save"));
    save->setAccessibleName(l10n.save());
    setButtonKind(save, ButtonKind::text);
    connect(save, &QPushButton::clicked, this,
            [this] { close(std::vector<QString>(m_selected.begin(), m_selected.end())); });
    QVBoxLayout* list = securityPageFrame(
        this, l10n.firewallPickTitle(), QStringLiteral("firewall-back"), [this] { close(std::nullopt); }, save);
    QWidget* host = list->parentWidget();

    auto* search = new QLineEdit(host);
    search->setObjectName(QStringLiteral("firewall-search"));
    search->setPlaceholderText(l10n.firewallPickSearch());
    search->setAccessibleName(l10n.firewallPickSearch());
    search->addAction(QIcon(appIcon(AppIcon::search, theme.onSurfaceVariant, 18, devicePixelRatioF())),
                      QLineEdit::LeadingPosition);
    connect(search, &QLineEdit::textChanged, this, [this](const QString& text) {
        m_search = text;
        renderList();
    });
    list->addWidget(search);
    list->addWidget(new SwitchRow({.title = l10n.firewallShowSystem(),
                                   .value = false,
                                   .onChanged =
                                       [this](bool on) {
                                           m_showSystem = on;
                                           renderList();
                                       },
                                   .key = QStringLiteral("firewall-show-system")},
                                  host));
    m_listColumn = new QVBoxLayout;
    m_listColumn->setContentsMargins(0, 0, 0, 0);
    list->addLayout(m_listColumn);
    list->addStretch(1);
    renderList();
    detach(load(), QStringLiteral("installed apps"));
}

FirewallAppsPage::~FirewallAppsPage() {
    // A page closed any other way chose nothing.
    if (m_onClose) m_onClose(std::nullopt);
}

void FirewallAppsPage::close(std::optional<std::vector<QString>> result) {
    if (!m_onClose) return;
    auto onClose = std::move(m_onClose);
    m_onClose = nullptr;
    onClose(std::move(result));
    m_scope.read(securityPageLinksProvider).pop(this);
}

QCoro::Task<> FirewallAppsPage::load() {
    QPointer<FirewallAppsPage> self = this;
    const std::shared_ptr<PlatformSecurity> platform = m_scope.shared(platformSecurityProvider);
    std::vector<ScreenReader> apps = co_await platform->installedApps();
    if (!self) co_return;
    std::stable_sort(apps.begin(), apps.end(), [](const ScreenReader& a, const ScreenReader& b) {
        return looksLikeMonitor(a) && !looksLikeMonitor(b);
    });
    m_apps = std::move(apps);
    renderList();
}

void FirewallAppsPage::renderList() {
    QWidget* host = m_listColumn->parentWidget();
    auto* content = new QWidget(host);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (!m_apps) {
        auto* spinner = new Spinner(content, 24, 2.5);
        spinner->setObjectName(QStringLiteral("firewall-loading"));
        column->addWidget(spinner, 0, Qt::AlignHCenter);
        replaceContent(m_listColumn, m_listContent, content);
        return;
    }
    const QString needle = m_search.trimmed().toLower();
    for (const ScreenReader& app : *m_apps) {
        const bool chosen = m_selected.count(app.packageName) > 0;
        if (app.systemApp && !m_showSystem && !chosen) continue;
        if (!needle.isEmpty() && !app.label.toLower().contains(needle) && !app.packageName.toLower().contains(needle)) {
            continue;
        }
        const QString package = app.packageName;
        auto* row = new SwitchRow({.title = app.label.isEmpty() ? package : app.label,
                                   .description = package,
                                   .value = chosen,
                                   .onChanged =
                                       [this, package](bool on) {
                                           if (on) {
                                               m_selected.insert(package);
                                           } else {
                                               m_selected.erase(package);
                                           }
                                       },
                                   .icon = looksLikeMonitor(app) ? AppIcon::warning : AppIcon::none,
                                   .key = QStringLiteral("firewall-app-") + package},
                                  content);
        column->addWidget(row);
    }
    replaceContent(m_listColumn, m_listContent, content);
}

}  // namespace vorblen
