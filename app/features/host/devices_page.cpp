/*
 * Draws the LAN controller's state as a column of widgets and sends the user's clicks back to the
 * controller. The constructor builds the fixed heading and subtitle; below them render puts a
 * single body widget, thrown away and built anew when the visible part of the state changes. A
 * click calls the controller, whose changed signal leads back through renderFromController to
 * render, so the widgets never alter the shown state themselves. What must outlast a body, such as
 * the last drawn state and the toast flags, lives in the page.
 */
#include "app/features/host/devices_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/features/host/device_row.h"
#include "app/features/host/host_texts.h"
#include "app/features/host/host_widgets.h"
#include "app/features/host/pairing_card.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/empty_state.h"
#include "app/ui/page_heading.h"
#include "app/ui/readable.h"
#include "app/ui/spinner.h"
#include "app/ui/status_banner.h"
#include "app/ui/surface_card.h"
#include "app/ui/toast.h"

namespace vorblen {

namespace {

// What the page shows of the LAN state; the rest (prompt count, errors) redraws nothing.
bool sameView(const LanState& a, const LanState& b) {
    // A field that render begins to show has to be added here, or its change leaves the old body
    // standing. lastPaired is left out because render deals with it before this comparison.
    return a.loaded == b.loaded && a.running == b.running && a.port == b.port && a.addresses == b.addresses &&
           a.devices == b.devices && a.pairing == b.pairing && a.pairingFailure == b.pairingFailure;
}

}  // namespace

DevicesPage::DevicesPage(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_lan(&scope.read(lanControllerProvider)) {
    setObjectName(QStringLiteral("devices-page"));
    setAccessibleName(L10nContext::l10n(parent).devicesTitle());
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    PageColumn page = pageColumn(this, l10n.devicesTitle(), QStringLiteral("devices-heading"));
    m_column = page.column;
    m_column->addWidget(styledLabel(page.content, l10n.devicesSubtitle(), theme.text.bodyMedium, LabelTone::muted));
    // The stretch takes the spare height and so keeps the content at the top; render inserts its
    // body ahead of it.
    m_column->addStretch(1);
    page.finish();
    m_stack = nullptr;
    if (m_lan) connect(m_lan, &LanController::changed, this, &DevicesPage::renderFromController);
    // The signal reports later changes only, so the state that already exists is drawn here.
    renderFromController();
}

void DevicesPage::renderFromController() {
    // A page the shell let go (for a new language) waits outside the tree for its deletion.
    if (!scopeLocaleOf(this)) return;
    if (m_lan) render(m_lan->state());
}

void DevicesPage::render(const LanState& state) {
    // "Paired with" once per pairing: when a name appears that the state before did not have.
    const bool paired = state.lastPaired.has_value();
    // Presence is compared, not the name: going from no name to a name toasts, while further
    // states that still carry a name stay quiet. A name already there in the first state is
    // toasted too.
    if (paired && (!m_seenState || !m_hadLastPaired)) {
        showToast(this, L10nContext::l10n(this).pairedOk(*state.lastPaired), AppIcon::checkCircle);
    }
    // Both flags are updated before the early return below. Otherwise a state that merely clears
    // lastPaired would go unrecorded, and the next pairing would get no toast.
    m_hadLastPaired = paired;
    m_seenState = true;
    // Keeping the body when nothing visible changed also keeps its keyboard focus and any removal
    // dialog a row has open.
    if (m_shown && sameView(*m_shown, state)) return;
    m_shown = state;

    // This call may come from a click on a button inside the old body, so deleting it at once
    // would destroy the sender in the middle of its signal. Hiding it frees its space in the
    // layout straight away.
    if (m_body) {
        m_body->hide();
        m_body->deleteLater();
    }
    // The card belongs to the old body. Clearing the pointer here keeps pairingCard() from handing
    // out a widget that is due for deletion, on the early returns below as well.
    m_pairingCard = nullptr;
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QWidget* content = m_column->parentWidget();
    m_body = new QWidget(content);
    auto* body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(14);
    // Index count() - 1 places the body in front of the column's last item, which leaves the
    // stretch at the bottom. An old body awaiting deletion may still be in the column, hidden.
    m_column->insertWidget(m_column->count() - 1, m_body);
    // The handlers below copy this guarded pointer, so a click after the controller is gone does
    // nothing.
    QPointer<LanController> lan = m_lan;

    if (!state.loaded) {
        body->addSpacing(40);
        body->addWidget(new Spinner(m_body, 28, 3), 0, Qt::AlignHCenter);
        return;
    }
    if (!state.running) {
        body->addWidget(new EmptyState({.icon = AppIcon::globe,
                                        .message = l10n.devicesLanOff(),
                                        .action = EmptyStateAction{l10n.enableLan(),
                                                                   [lan] {
                                                                       if (lan)
                                                                           detach(lan->setEnabled(true),
                                                                                  QStringLiteral("LAN service"));
                                                                   },
                                                                   QStringLiteral("enable-lan")},
                                        .key = QStringLiteral("devices-lan-off")},
                                       m_body));
        return;
    }
    const bool simplifiedChinese = L10nContext::simplifiedChinese(this);
    // Shared by the pair button and the banner's regenerate action. It captures the language flag
    // by value and so doesn't need the page when it runs.
    auto pair = [lan, simplifiedChinese] {
        if (lan) lan->startPairing(simplifiedChinese);
    };

    auto* countRow = new QHBoxLayout;
    QLabel* count =
        styledLabel(m_body, l10n.devicesCount(static_cast<int>(state.devices.size())), theme.text.titleSmall);
    count->setObjectName(QStringLiteral("devices-count"));
    countRow->addWidget(count, 1);
    QPushButton* pairButton =
        keyedButton(m_body, ButtonKind::filled, l10n.pairNewDevice(), QStringLiteral("pair-device"), AppIcon::link);
    // No new window can be opened from here while one is open or the device list is full.
    pairButton->setEnabled(!state.full() && !state.pairing);
    connect(pairButton, &QPushButton::clicked, m_body, pair);
    countRow->addWidget(pairButton);
    body->addLayout(countRow);

    if (state.full()) {
        body->addWidget(new StatusBanner(
            {.tone = BannerTone::info, .text = l10n.devicesFullNote(), .key = QStringLiteral("devices-full")}, m_body));
    }
    // An expired window is shown as information, other failures as errors. With a full list a new
    // code would be no use, so the banner offers to dismiss the message instead of regenerating.
    if (state.pairingFailure) {
        const bool expired = *state.pairingFailure == QLatin1String("expired");
        BannerAction action =
            state.full() ? BannerAction{actionDismissText(l10n),
                                        [lan] {
                                            if (lan) lan->clearPairingMessages();
                                        },
                                        QStringLiteral("dismiss-pairing")}
                         : BannerAction{l10n.regeneratePairingCode(), pair, QStringLiteral("regenerate-pairing")};
        body->addWidget(new StatusBanner({.tone = expired ? BannerTone::info : BannerTone::error,
                                          .text = pairingFailureText(l10n, *state.pairingFailure),
                                          .action = std::move(action),
                                          .key = QStringLiteral("pairing-failure")},
                                         m_body));
    }
    if (state.pairing) {
        QStringList addresses;
        // Joins address and port with a colon, so port 8443 gives "address:8443"; a state without
        // a port gives 0.
        for (const QString& address : state.addresses)
            addresses << QStringLiteral("%1:%2").arg(address).arg(state.port.value_or(0));
        m_pairingCard = new PairingCard(
            *state.pairing, addresses, m_scope.read(wallClockProvider),
            [lan] {
                if (lan) lan->cancelPairing();
            },
            m_body);
        body->addWidget(m_pairingCard);
    }
    // Returns before the list card, while a failure banner or pairing card added above stays
    // visible.
    if (state.devices.empty()) {
        body->addWidget(new EmptyState({.icon = AppIcon::devices,
                                        .title = l10n.devicesEmptyTitle(),
                                        .message = l10n.devicesEmptyBody(),
                                        .key = QStringLiteral("devices-empty")},
                                       m_body));
        return;
    }
    auto* card = new SurfaceCard({.padding = QMargins(0, 4, 0, 4), .key = QStringLiteral("devices-list")}, m_body);
    card->body()->setSpacing(0);
    for (size_t i = 0; i < state.devices.size(); ++i) {
        // Dividers go between rows only: three devices get two.
        if (i > 0) card->body()->addWidget(dividerLine(card));
        card->body()->addWidget(new DeviceRow(
            state.devices[i],
            [lan](QString key) {
                if (lan) detach(lan->removeDevice(std::move(key)), QStringLiteral("device removal"));
            },
            card));
    }
    body->addWidget(card);
}

}  // namespace vorblen
