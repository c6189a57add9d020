/*
 * Builds the settings page of the touch look: the route card and host card on top, and below them
 * a column of setting rows. Changes of the controller, of the seen address and, where available,
 * of the phone proxy all lead to follow, which gathers the current values and passes them to
 * render. The two cards are redrawn each time, while the rows are thrown away and rebuilt only
 * when a value they show has changed. The row callbacks look up the controller or open a page when
 * used, so they hold no state of their own.
 */
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/chat/device_controller.h"
#include "app/core/async/detach.h"
#include "app/device/proxy_controller.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/device_sections.h"
#include "app/features/device/device_settings_page.h"
#include "app/features/device/device_widgets.h"
#include "app/features/device/proxy_page.h"
#include "app/features/device/remote_page.h"
#include "app/l10n/app_localizations.h"
#include "app/phone/api_source_controller.h"
#include "app/phone/phone_engine.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/section_label.h"
#include "app/ui/setting_rows.h"
#include "app/ui/surface_card.h"
#include "app/ui/touch_look.h"

namespace vorblen {

namespace {

// A card of the touch look around rows, with dividers indented 56 between them.
QWidget* seaCard(QWidget* parent, const std::vector<QWidget*>& rows, const QString& key) {
    // The rows are moved under the inner widget, which then owns them, whatever parent they were
    // made with. A divider goes before each row but the first, so three rows get two dividers and
    // a single row gets none.
    auto* inner = new QWidget(parent);
    auto* column = new QVBoxLayout(inner);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i > 0) column->addWidget(thinDivider(inner, 56));
        rows[i]->setParent(inner);
        column->addWidget(rows[i]);
    }
    QWidget* card = nullptr;
    // Both looks carry the same inner column: the glass card takes it in its constructor, the
    // plain card through its body layout.
    if (appThemeOf(parent).sea) {
        card = new SeaGlass(inner, QMargins(0, 4, 0, 4), parent);
    } else {
        auto* surface = new SurfaceCard({}, parent);
        inner->setParent(surface);
        surface->body()->addWidget(inner);
        card = surface;
    }
    if (!key.isEmpty()) card->setObjectName(key);
    return card;
}

// The unpair row: one centred text in the error colour, tappable across the card.
class UnpairRow : public QPushButton {
public:
    // The text doubles as the accessible name, since the painting below is done by hand.
    UnpairRow(const QString& text, QWidget* parent) : QPushButton(text, parent) {
        setObjectName(QStringLiteral("unpair"));
        setAccessibleName(text);
        setCursor(Qt::PointingHandCursor);
        setMinimumHeight(48);
    }

protected:
    // Replaces the push button's own drawing entirely, so pressed, hovered and focused states have
    // to be painted here.
    void paintEvent(QPaintEvent*) override {
        const AppTheme& theme = appThemeOf(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        if (isDown() || underMouse()) {
            QColor wash = theme.error;
            // A press gives twice the wash of a hover, and wins when both hold. The inset of 2
            // above and below leaves a wash 44 high in a row of 48.
            wash.setAlphaF(isDown() ? 0.12 : 0.06);
            painter.setPen(Qt::NoPen);
            painter.setBrush(wash);
            painter.drawRoundedRect(QRectF(rect()).adjusted(4, 2, -4, -2), 14, 14);
        }
        QFont font = theme.fontFor(theme.text.bodyLarge.withWeight(500));
        // The size follows the user's text scale and is rounded to whole pixels: at a scale of
        // 1.2, 15 becomes 18.
        font.setPixelSize(qRound(15 * theme.textScale));
        painter.setFont(font);
        painter.setPen(theme.error);
        painter.drawText(rect(), Qt::AlignCenter, text());
        if (hasFocus()) {
            painter.setPen(QPen(theme.focus, 2));
            painter.setBrush(Qt::NoBrush);
            painter.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 14, 14);
        }
    }
};

}  // namespace

// The cards and the rows layout must exist before follow runs at the end, because render uses all
// three without checking them. The rows themselves are first made by that call.
SeaSettings::SeaSettings(AppScope& scope, QWidget* parent) : QWidget(parent), m_scope(scope) {
    setObjectName(QStringLiteral("sea-settings"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    setAccessibleName(l10n.deviceSettingsTitle());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    m_route = new LiveRouteCard(scope, true, content);
    column->addWidget(m_route);
    m_card = new SeaHostCard(scope, content);
    column->addWidget(m_card);
    m_rows = new QVBoxLayout;
    m_rows->setSpacing(12);
    column->addLayout(m_rows);
    // The page's back action may outlive this widget, so it holds a guarded pointer and does
    // nothing once the widget is gone.
    QPointer<QWidget> self(this);
    outer->addWidget(namedSubPage({.title = l10n.deviceSettingsTitle(),
                                   .children = {content},
                                   .onBack =
                                       [self] {
                                           if (self) popPage(self);
                                       }},
                                  this));
    DeviceController& controller = ChatSource::of(this).read(scope);
    // With this widget as the receiver, Qt drops the connections when it is destroyed. Only
    // changed() of the controller found here is followed, although follow looks the controller up
    // again on each call.
    connect(&controller, &DeviceController::changed, this, &SeaSettings::follow);
    connect(&scope.read(routeSeenProvider), &RouteSeen::changed, this, &SeaSettings::follow);
    // The proxy controller is read only where the phone proxy is available; follow keeps the same
    // condition.
    if (scope.read(phoneProxyAvailableProvider)) {
        connect(&scope.read(proxyControllerProvider), &ProxyController::changed, this, &SeaSettings::follow);
    }
    follow();
}

void SeaSettings::follow() {
    DeviceController& controller = ChatSource::of(this).read(m_scope);
    const LinkFacts facts = linkFactsOf(controller);
    // The availability test comes first, so that the proxy controller is not read on a device
    // without the proxy.
    const bool proxy =
        m_scope.read(phoneProxyAvailableProvider) && m_scope.read(proxyControllerProvider).state().running;
    // A local-only link has no outside address to compare with, so the seen address is passed as
    // none, as watchRoute does.
    render(controller.state(), facts, facts.localOnly ? std::nullopt : m_scope.read(routeSeenProvider).state(), proxy);
}

// Takes all its values as arguments and may be called as often as needed: the cards are updated on
// every call, the rows only when their key differs from the last one.
void SeaSettings::render(const DeviceState& state, const LinkFacts& facts, const std::optional<QString>& seen,
                         bool proxyRunning) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const RouteSnapshot route = routeSnapshot(l10n, state, facts, seen);
    m_route->render(route);
    m_card->render(state, route, facts);

    // The key joins the values the rows below take from the arguments. Live text on, web access
    // off, three memories and a stopped proxy give "1,0,3,0". A row that shows a further value
    // needs that value in the key, or it will keep showing the old one. Route and latency changes
    // are absent on purpose of this check: they alter only the cards and must not rebuild the
    // rows.
    const QString key = QStringList{QString::number(state.liveText), QString::number(state.webAccess),
                                    QString::number(state.memories.size()), QString::number(proxyRunning)}
                            .join(QLatin1Char(','));
    if (key == m_rowsKey) return;
    m_rowsKey = key;
    // A switch in the old body can cause this very call while its own handler is still running, so
    // the body is deleted later and not on the spot. Hiding and unparenting it takes it out of the
    // layout at once, so old and new rows do not show together.
    if (m_body) {
        m_body->hide();
        m_body->setParent(nullptr);
        m_body->deleteLater();
    }
    // The new body goes under the same content widget as the two cards, the one that owns the rows
    // layout.
    QWidget* content = m_route->parentWidget();
    m_body = new QWidget(content);
    auto* body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(10);
    m_rows->addWidget(m_body);
    const QMargins sectionPadding(8, 8, 8, 0);
    // The callbacks below capture this guarded pointer and the scope's address, never the state,
    // which is only valid during this call. The scope must outlive the page.
    QPointer<SeaSettings> self(this);
    AppScope* scope = &m_scope;
    const DevicePageSections& links = devicePageSections();

    // The builders in this table are optional. An unset one leaves out its part of the page, here
    // the label together with the card.
    if (links.generalPrefs) {
        body->addWidget(new SectionLabel(l10n.generalSection(), sectionPadding, m_body));
        body->addWidget(seaCard(m_body, {links.generalPrefs(m_scope, m_body)}, QString()));
    }

    body->addWidget(new SectionLabel(l10n.chatLabel(), sectionPadding, m_body));
    std::vector<QWidget*> chatRows;
    chatRows.push_back(new SwitchRow({.title = l10n.liveTextTitle(),
                                      .description = l10n.liveTextBody(),
                                      .value = state.liveText,
                                      .onChanged =
                                          [self, scope](bool on) {
                                              // The handler starts the change and returns without
                                              // waiting for it. The controller is looked up at the
                                              // flip, so the call goes to the one the chat source
                                              // gives then.
                                              if (self)
                                                  detach(ChatSource::of(self).read(*scope).setLiveText(on),
                                                         QStringLiteral("live text"));
                                          },
                                      .icon = AppIcon::refresh,
                                      .summary = l10n.liveTextBrief(),
                                      .key = QStringLiteral("live-text")},
                                     m_body));
    chatRows.push_back(new SwitchRow({.title = l10n.webAccessTitle(),
                                      .description = l10n.webAccessBody(),
                                      .value = state.webAccess,
                                      .onChanged =
                                          [self, scope](bool on) {
                                              if (self)
                                                  detach(ChatSource::of(self).read(*scope).setWebAccess(on),
                                                         QStringLiteral("web access"));
                                          },
                                      .icon = AppIcon::globe,
                                      .summary = l10n.webAccessBrief(),
                                      .key = QStringLiteral("web-access")},
                                     m_body));
    // With no memories the row shows no value at all, rather than a count of zero.
    const QString memories =
        state.memories.empty() ? QString() : l10n.memoryCount(static_cast<qint64>(state.memories.size()));
    chatRows.push_back(new SettingRow({.title = l10n.memoryTitle(),
                                       .value = memories.isEmpty() ? std::nullopt : std::optional(memories),
                                       .onTap =
                                           [self, scope] {
                                               if (self) openMemoryPage(self, *scope);
                                           },
                                       .icon = AppIcon::memory,
                                       .summary = l10n.memoryBrief(),
                                       .key = QStringLiteral("memory-settings"),
                                       .chevron = true},
                                      m_body));
    // Added to the same vector before the card is built, so it becomes the last row of the chat
    // card with a divider above it.
    if (links.deleteAllChats) chatRows.push_back(links.deleteAllChats(m_scope, m_body));
    body->addWidget(seaCard(m_body, chatRows, QString()));

    body->addWidget(new SectionLabel(l10n.remoteSection(), sectionPadding, m_body));
    body->addWidget(seaCard(m_body,
                            {new SettingRow({.title = l10n.remoteSection(),
                                             .onTap =
                                                 [self, scope] {
                                                     if (!self) return;
                                                     // The remote page is wrapped with this page's chat
                                                     // source before it is pushed, so that it finds the
                                                     // same controller. The local model, API source and
                                                     // proxy pages below are pushed with the scope alone.
                                                     pushPage(self,
                                                              ChatSource::keep(self, new RemotePage(*scope, self)));
                                                 },
                                             .icon = AppIcon::globe,
                                             .summary = l10n.remoteRowBrief(),
                                             .key = QStringLiteral("remote-settings"),
                                             .chevron = true},
                                            m_body)},
                            QString()));

    // Availability decides whether the row appears, and is read only when the rows are rebuilt; a
    // change of it alone does not alter the key.
    if (m_scope.read(phoneLocalAvailableProvider)) {
        body->addWidget(new SectionLabel(l10n.localModelTitle(), sectionPadding, m_body));
        body->addWidget(
            seaCard(m_body,
                    {new SettingRow({.title = l10n.localModelTitle(),
                                     .onTap =
                                         [self, scope] {
                                             // The page builder is tested at the tap, apart from
                                             // the availability above, so a row without a builder
                                             // stays visible and its tap does nothing.
                                             if (self && devicePageSections().localModelPage)
                                                 pushPage(self, devicePageSections().localModelPage(*scope, self));
                                         },
                                     .icon = AppIcon::settings,
                                     .summary = l10n.localModelBrief(),
                                     .key = QStringLiteral("local-model"),
                                     .chevron = true},
                                    m_body)},
                    {}));
    }
    if (m_scope.read(apiSourceAvailableProvider)) {
        body->addWidget(new SectionLabel(l10n.apiSourceTitle(), sectionPadding, m_body));
        body->addWidget(seaCard(m_body,
                                {new SettingRow({.title = l10n.apiSourceTitle(),
                                                 .onTap =
                                                     [self, scope] {
                                                         // As with the local model, an unset builder makes
                                                         // the tap do nothing.
                                                         if (self && devicePageSections().apiSourcePage)
                                                             pushPage(self,
                                                                      devicePageSections().apiSourcePage(*scope, self));
                                                     },
                                                 .summary = l10n.apiSourceBrief(),
                                                 .key = QStringLiteral("api-source"),
                                                 .chevron = true},
                                                m_body)},
                                {}));
    }
    if (m_scope.read(phoneProxyAvailableProvider)) {
        body->addWidget(new SectionLabel(l10n.proxySection(), sectionPadding, m_body));
        // The value reads as on while the proxy runs and is left out otherwise, which is why the
        // running flag is part of the key.
        body->addWidget(seaCard(m_body,
                                {new SettingRow({.title = l10n.proxySection(),
                                                 .value = proxyRunning ? std::optional(l10n.optionOn()) : std::nullopt,
                                                 .onTap =
                                                     [self, scope] {
                                                         if (self) pushPage(self, new ProxyPage(*scope, self));
                                                     },
                                                 .icon = AppIcon::link,
                                                 .summary = l10n.proxyPhoneBrief(),
                                                 .key = QStringLiteral("phone-proxy"),
                                                 .chevron = true},
                                                m_body)},
                                {}));
    }
    // The security and about builders return whole sections, added without a label or card from
    // here.
    if (links.securitySection) body->addWidget(links.securitySection(m_scope, m_body));
    auto* unpair = new UnpairRow(l10n.unpair(), m_body);
    // The row is remade with each body. Deleting the old one ends its connection, so a click
    // reaches unpairHost once.
    connect(unpair, &QPushButton::clicked, this, [self, scope] {
        if (self) unpairHost(self, *scope);
    });
    body->addWidget(seaCard(m_body, {unpair}, QString()));
    if (links.aboutSection) body->addWidget(links.aboutSection(m_scope, m_body));
    const AppTheme& theme = appThemeOf(this);
    QLabel* note = inkLabel(m_body, l10n.privacyNote(), theme.text.bodySmall, Ink::muted);
    // The touch look has its own muted colour, which replaces the ink the label was made with.
    if (theme.sea) applyTextStyle(note, theme, theme.text.bodySmall, theme.sea->muted);
    note->setObjectName(QStringLiteral("privacy-note"));
    note->setContentsMargins(8, 4, 8, 12);
    body->addWidget(note);
}

}  // namespace vorblen
