/*
 * Draws the proxy controller's state as a switch row with a changeable area below it, and sends
 * the user's actions back to that controller. The constructor builds the fixed frame, subscribes
 * to changed() and draws once. From then on render() compares each incoming state with the last
 * one drawn and refills the area with an empty panel, a port error, or the address and key rows. A
 * flipped switch or a regenerated key goes to the controller as a detached task, and the page
 * redraws when changed() comes back. Copying runs detached too, so it may finish after the page is
 * gone.
 */
#include "app/features/device/proxy_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/device_widgets.h"
#include "app/l10n/app_localizations.h"
#include "app/store/platform_security.h"
#include "app/ui/app_theme.h"
#include "app/ui/balanced_text.h"
#include "app/ui/kit_paint.h"
#include "app/ui/motion.h"
#include "app/ui/setting_rows.h"
#include "app/ui/status_banner.h"
#include "app/ui/surface_card.h"
#include "app/ui/toast.h"
#include "app/ui/touch_look.h"

namespace vorblen {

namespace {

// The two surfaces take their content differently: SeaGlass receives the inner widget and the
// padding in its constructor, while SurfaceCard needs the widget reparented and added to its body
// layout by hand. Callers get a plain QWidget and need not know which one was made.
QWidget* glassOrCard(QWidget* parent, QWidget* inner, QMargins padding) {
    if (appThemeOf(parent).sea) return new SeaGlass(inner, padding, parent);
    auto* surface = new SurfaceCard({.padding = padding}, parent);
    inner->setParent(surface);
    surface->body()->addWidget(inner);
    return surface;
}

// The text is taken by value so that the coroutine owns it while suspended. The page is held as a
// QPointer because it can be closed before the clipboard answers; the toast is then skipped. It is
// also skipped if the copy throws, since it comes after the await.
QCoro::Task<> copyQuietly(QPointer<QWidget> page, QString text) {
    auto copying = PrivateClipboard::copy(std::move(text));
    co_await std::move(copying);
    if (page) showToast(page, L10nContext::l10n(page).copied());
}

// A balanced paragraph in the muted colour, inset by the margins.
QWidget* mutedParagraph(QWidget* parent, const QString& text, QMargins margins) {
    const AppTheme& theme = appThemeOf(parent);
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(margins);
    auto* paragraph = new BalancedText(text, box);
    TextStyle style = theme.text.bodySmall;
    style.color = theme.sea ? theme.sea->muted : theme.colors.muted;
    paragraph->setStyle(style);
    layout->addWidget(paragraph);
    return box;
}

}  // namespace

// Texts come from the parent, which already has its place in the widget tree. The switch and the
// area must both exist before the render() call at the end, because render() uses them without a
// null check.
ProxyPage::ProxyPage(AppScope& scope, QWidget* parent) : QWidget(parent), m_scope(scope) {
    setObjectName(QStringLiteral("proxy-page"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    setAccessibleName(l10n.proxySection());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(this);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* inner = new QWidget(content);
    auto* rows = new QVBoxLayout(inner);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(8);
    rows->addWidget(mutedParagraph(inner, l10n.proxyPhoneNote(), QMargins(16, 6, 16, 0)));
    // The back handler below holds this guarded pointer instead of the bare one, so a call after
    // the page's destruction does nothing.
    QPointer<ProxyPage> self(this);
    // This first spec has no value and no onChanged. The render() call at the end of the
    // constructor replaces it with a complete one.
    m_switch = new SwitchRow({.title = l10n.proxySwitch(),
                              .description = l10n.proxyPhoneBackground(),
                              .icon = AppIcon::link,
                              .key = QStringLiteral("proxy-switch")},
                             inner);
    rows->addWidget(m_switch);
    QWidget* card = glassOrCard(content, inner, QMargins(0, 8, 0, 8));
    column->addWidget(card);
    m_area = new FadeSizeSwitcher(content);
    column->addWidget(m_area);
    outer->addWidget(namedSubPage({.title = l10n.proxySection(),
                                   .children = {content},
                                   .onBack =
                                       [self] {
                                           if (self) popPage(self);
                                       }},
                                  this));
    // The page is the receiver of the connection, so Qt drops it when the page is destroyed. The
    // direct render() afterwards draws the state that is already there, without waiting for a
    // first signal.
    ProxyController& proxy = scope.read(proxyControllerProvider);
    connect(&proxy, &ProxyController::changed, this, [this] { render(m_scope.read(proxyControllerProvider).state()); });
    render(proxy.state());
}

// Detached because a tap handler cannot await. The coroutine parameter copies the string, so the
// caller's reference need not outlive this call.
void ProxyPage::copy(const QString& text) {
    detach(copyQuietly(this, text), QStringLiteral("copy"));
}

void ProxyPage::render(const ProxyState& state) {
    // m_shown is empty before the first call, so that call gets through; later an equal state
    // leaves the widgets untouched.
    if (m_shown && *m_shown == state) return;
    m_shown = state;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    const AppTheme& theme = appThemeOf(this);
    // Settings that have not arrived count as off. A true value here therefore also guarantees
    // that state.settings can be dereferenced in the code below.
    const bool enabled = state.settings && state.settings->enabled;
    QPointer<ProxyPage> self(this);
    AppScope* scope = &m_scope;
    SwitchRowSpec spec{.title = l10n.proxySwitch(),
                       .description = l10n.proxyPhoneBackground(),
                       .value = enabled,
                       .icon = AppIcon::link,
                       .key = QStringLiteral("proxy-switch")};
    // Without settings the row gets no handler, so a flip cannot reach the controller before there
    // is something to change.
    if (state.settings) {
        spec.onChanged = [self, scope](bool on) {
            if (self) detach(scope->read(proxyControllerProvider).setEnabled(on), QStringLiteral("forwarding API"));
        };
    }
    m_switch->setSpec(std::move(spec));

    if (!enabled) {
        // Going from no settings to settings that are switched off changes the state but not this
        // panel, so the empty widget already in place is kept.
        if (m_area->key() == QLatin1String("proxy-off")) return;
        auto* off = new QWidget(m_area);
        off->setObjectName(QStringLiteral("proxy-off"));
        off->setAccessibleName(l10n.proxySection());
        m_area->setChild(off, QStringLiteral("proxy-off"));
        return;
    }
    // Checked after the enabled test, so a busy port shows up only while the API is switched on.
    // The error then replaces the address and key rows.
    if (state.portBusy) {
        m_area->setChild(new StatusBanner({.tone = BannerTone::error,
                                           .text = l10n.errorPortInUse(state.settings->port),
                                           .key = QStringLiteral("proxy-port-in-use")},
                                          m_area),
                         QStringLiteral("proxy-on|busy"));
        return;
    }
    const ProxySettings settings = *state.settings;
    auto* on = new QWidget(m_area);
    on->setObjectName(QStringLiteral("proxy-on"));
    on->setAccessibleName(l10n.proxySection());
    auto* column = new QVBoxLayout(on);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* inner = new QWidget(on);
    auto* rows = new QVBoxLayout(inner);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    // The tap handler captures this string by value, so it copies exactly the address that the row
    // displays.
    const QString address = proxyBaseUrl(settings);
    rows->addWidget(new SettingRow({.title = l10n.localApiAddress(),
                                    .value = address,
                                    .onTap =
                                        [self, address] {
                                            if (self) self->copy(address);
                                        },
                                    .icon = AppIcon::link,
                                    .key = QStringLiteral("proxy-address")},
                                   inner));
    rows->addWidget(thinDivider(inner, 16));
    // The key row's own action reads the key from the controller, so no widget holds it.
    rows->addWidget(new SettingRow({.title = l10n.localApiKey(),
                                    .value = QString(16, QChar(0x2022)),
                                    .onTap =
                                        [self, scope] {
                                            // Read at the moment of the tap, so a key regenerated
                                            // after this row was built is the one copied. If the
                                            // settings are gone by then, nothing is copied.
                                            const ProxyState& now = scope->read(proxyControllerProvider).state();
                                            if (self && now.settings) self->copy(now.settings->key);
                                        },
                                    .icon = AppIcon::key,
                                    .key = QStringLiteral("proxy-key")},
                                   inner));
    column->addWidget(glassOrCard(on, inner, QMargins(0, 4, 0, 4)));
    column->addWidget(mutedParagraph(on, l10n.proxyModels(), QMargins(8, 0, 8, 0)));
    QPushButton* regenerate =
        pageButton(on, ButtonKind::text, l10n.regenerateKey(), QStringLiteral("proxy-regenerate"));
    // The panel is the context object of the connection, so the handler goes away together with
    // the panel that holds the button.
    connect(regenerate, &QPushButton::clicked, on, [scope] {
        detach(scope->read(proxyControllerProvider).regenerateKey(), QStringLiteral("forwarding key"));
    });
    column->addWidget(regenerate, 0, Qt::AlignHCenter);
    (void)theme;
    m_area->setChild(on, QStringLiteral("proxy-on|free"));
}

}  // namespace vorblen
