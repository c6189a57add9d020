/*
 * Renders device and proxy state as widgets, by reducing each state to a small snapshot, comparing
 * it with the one on screen and rebuilding just the part whose inputs differ. The page picks its
 * body from loaded and paired, and swaps the problem banner separately; the card keeps its switch
 * and busy line and replaces the details block. Retired widgets are hidden at once but deleted
 * through the event loop, since the change may have started in one of their own buttons. Clicks
 * start detached controller tasks, and the outcome comes back through the changed signals. After a
 * rebuild the focus chain is laid out again.
 */
#include "app/features/host/connect_other_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/chat/device_controller.h"
#include "app/core/async/detach.h"
#include "app/device/proxy_controller.h"
#include "app/features/device/device_home.h"
#include "app/features/device/device_settings_page.h"
#include "app/features/host/host_widgets.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/copy_row.h"
#include "app/ui/kit_paint.h"
#include "app/ui/page_heading.h"
#include "app/ui/readable.h"
#include "app/ui/section_label.h"
#include "app/ui/setting_rows.h"
#include "app/ui/spinner.h"
#include "app/ui/status_banner.h"
#include "app/ui/surface_card.h"

namespace vorblen {

namespace {

// The key row never shows the key itself.
const QString kMaskedKey = QString(16, QChar(0x2022));

}  // namespace

ProxySection::ProxySection(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_proxy(&scope.read(proxyControllerProvider)) {
    setObjectName(QStringLiteral("proxy-section"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    const AppTheme& theme = appThemeOf(parent);
    setAccessibleName(l10n.proxySection());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(new SectionLabel(l10n.proxySection(), QMargins(4, 8, 4, 2), this));
    auto* card = new SurfaceCard({.padding = QMargins(0, 4, 0, 4), .key = QStringLiteral("proxy-card")}, this);
    card->setAccessibleName(l10n.proxySection());
    QVBoxLayout* rows = card->body();
    rows->setSpacing(0);
    m_switch = new SwitchRow({.title = l10n.proxySwitch(), .key = QStringLiteral("proxy-switch")}, card);
    rows->addWidget(m_switch);
    m_portBusy = styledLabel(card, QString(), theme.text.bodySmall);
    // The scheme's error colour: the kit's danger tone is a fill, too dark for text on dark.
    applyTextStyle(m_portBusy, theme, theme.text.bodySmall, theme.error);
    m_portBusy->setObjectName(QStringLiteral("proxy-port-busy"));
    m_portBusy->setWordWrap(true);
    m_portBusy->setContentsMargins(16, 0, 16, 8);
    m_portBusy->hide();
    rows->addWidget(m_portBusy);
    m_detailsSlot = new QVBoxLayout;
    m_detailsSlot->setContentsMargins(0, 0, 0, 0);
    rows->addLayout(m_detailsSlot);
    layout->addWidget(card);
    if (m_proxy) connect(m_proxy, &ProxyController::changed, this, &ProxySection::render);
    // The signal reports later changes only, so the current state is drawn here; render() uses the
    // switch, the busy line and the slot, which must all exist by now.
    render();
}

void ProxySection::render() {
    // Returning before m_shown is touched lets a later call, once a locale is in scope, still see
    // a difference and draw everything.
    if (!scopeLocaleOf(this)) return;
    const ProxyState state = m_proxy ? m_proxy->state() : ProxyState{};
    // Until the settings are read this describes a card that is off, with the default port and an
    // empty key.
    const Shown shown{
        .loaded = state.settings.has_value(),
        .enabled = state.settings && state.settings->enabled,
        .portBusy = state.portBusy,
        .port = state.settings ? state.settings->port : ProxySettings::kDefaultPort,
        .key = state.settings ? state.settings->key : QString(),
    };
    if (m_shown == shown) return;
    // portBusy is left out on purpose: if only it flips, say from false to true with the same port
    // and key, the busy line is updated and the copy rows below stay the same widgets.
    const bool detailsChanged =
        !m_shown || m_shown->enabled != shown.enabled || m_shown->port != shown.port || m_shown->key != shown.key;
    m_shown = shown;
    setVisible(shown.loaded);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QPointer<ProxyController> proxy = m_proxy;
    // Before the settings are loaded the row gets an empty callback, so a click has nothing to
    // start. The callback holds a QPointer and does nothing once the controller is gone.
    m_switch->setSpec({.title = l10n.proxySwitch(),
                       .description = l10n.proxyDescription(),
                       .value = shown.enabled,
                       .onChanged = shown.loaded ? std::function<void(bool)>([proxy](bool on) {
                           if (proxy) detach(proxy->setEnabled(on), QStringLiteral("forwarding API"));
                       })
                                                 : std::function<void(bool)>(),
                       .key = QStringLiteral("proxy-switch")});
    m_portBusy->setVisible(shown.portBusy);
    if (shown.portBusy) m_portBusy->setText(l10n.errorPortInUse(shown.port));
    if (!detailsChanged) return;

    // A click on the regenerate button inside this block can lead here, so it is not deleted
    // directly. Clearing m_details keeps the switched-off case, which returns below, from holding
    // a pointer to a dying widget.
    if (m_details) {
        m_details->hide();
        m_details->deleteLater();
        m_details = nullptr;
    }
    if (!shown.enabled) return;
    const AppTheme& theme = appThemeOf(this);
    auto* block = new QWidget(m_portBusy->parentWidget());
    block->setObjectName(QStringLiteral("proxy-details"));
    block->setAccessibleName(l10n.proxySection());
    auto* layout = new QVBoxLayout(block);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(dividerLine(block));
    // proxyBaseUrl() takes whole settings; a default object carrying the snapshot's port is enough
    // here.
    ProxySettings settings;
    settings.port = shown.port;
    layout->addWidget(new CopyRow(
        {.label = l10n.localApiAddress(), .value = proxyBaseUrl(settings), .key = QStringLiteral("proxy-base-url")},
        block));
    layout->addWidget(dividerLine(block));
    // The row displays sixteen bullets whatever the key's length, while its copy button hands out
    // the real value.
    layout->addWidget(new CopyRow(
        {.label = l10n.localApiKey(), .value = shown.key, .shown = kMaskedKey, .key = QStringLiteral("proxy-key")},
        block));
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(16, 4, 8, 6);
    footer->setSpacing(8);
    QLabel* models = styledLabel(block, l10n.proxyModels(), theme.text.bodySmall, LabelTone::muted);
    models->setObjectName(QStringLiteral("proxy-models"));
    models->setWordWrap(true);
    footer->addWidget(models, 1);
    QPushButton* regenerate =
        keyedButton(block, ButtonKind::text, l10n.regenerateKey(), QStringLiteral("proxy-regenerate-key"));
    // The new key arrives through changed; as it differs from the snapshot's key, the whole block,
    // this button included, is built again.
    connect(regenerate, &QPushButton::clicked, this, [proxy] {
        if (proxy) detach(proxy->regenerateKey(), QStringLiteral("forwarding API key"));
    });
    footer->addWidget(regenerate, 0, Qt::AlignVCenter);
    layout->addLayout(footer);
    m_detailsSlot->addWidget(block);
    m_details = block;
}

ConnectOtherPage::ConnectOtherPage(AppScope& scope, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_device(&scope.read(deviceControllerProvider)) {
    setObjectName(QStringLiteral("connect-other-page"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    setAccessibleName(l10n.deviceModeTitle());
    PageColumn page = pageColumn(this, l10n.deviceModeTitle(), QStringLiteral("connect-heading"));
    m_column = page.column;
    // This stretch has to stay the last item: render() inserts the body at count() - 1, which is
    // the place just ahead of it.
    m_column->addStretch(1);
    page.finish();
    if (m_device) {
        connect(m_device, &DeviceController::changed, this, &ConnectOtherPage::render);
        // After the host section has rebuilt its rows for the same change.
        connect(m_device, &DeviceController::changed, this, &ConnectOtherPage::orderFocus, Qt::QueuedConnection);
    }
    render();
}

// Collects the Tab-focusable widgets of the banner, the host section and the proxy card in that
// order, then links neighbours: for a, b, c it sets a before b and b before c. With fewer than two
// widgets nothing is linked.
void ConnectOtherPage::orderFocus() {
    // Rows a section builds again join the end of the focus chain; Tab keeps the page's order.
    QList<QWidget*> order;
    for (QWidget* part :
         {static_cast<QWidget*>(m_banner), m_hostLink.data(), static_cast<QWidget*>(m_proxySection.data())}) {
        // The parts are null while unpaired or loading, and the banner also when there is no
        // problem.
        if (!part) continue;
        for (QWidget* widget : part->findChildren<QWidget*>()) {
            if (widget->focusPolicy() & Qt::TabFocus) order.append(widget);
        }
    }
    for (qsizetype i = 1; i < order.size(); ++i) QWidget::setTabOrder(order[i - 1], order[i]);
}

// Works in two stages: the body is rebuilt when loaded or paired changes, then the banner is
// brought in line with the problem. A problem alone never rebuilds the sections.
void ConnectOtherPage::render() {
    if (!scopeLocaleOf(this)) return;
    const DeviceState state = m_device ? m_device->state() : DeviceState{};
    const Shown shown{.loaded = state.loaded, .paired = state.link.has_value()};
    const AppLocalizations& l10n = L10nContext::l10n(this);
    if (m_shown != shown) {
        m_shown = shown;
        if (m_body) {
            m_body->hide();
            m_body->deleteLater();
        }
        // These point into the body just retired. Both early returns below leave m_bannerSlot
        // null, which is what makes the banner stage stop on later calls; resetting the problem
        // lets a persisting one be drawn again in the new body.
        m_bannerSlot = nullptr;
        m_banner = nullptr;
        m_hostLink = nullptr;
        m_proxySection = nullptr;
        m_shownProblem.reset();
        QWidget* content = m_column->parentWidget();
        m_body = new QWidget(content);
        auto* body = new QVBoxLayout(m_body);
        body->setContentsMargins(0, 0, 0, 0);
        body->setSpacing(14);
        m_column->insertWidget(m_column->count() - 1, m_body);
        if (!shown.loaded) {
            body->addSpacing(40);
            body->addWidget(new Spinner(m_body, 28, 3), 0, Qt::AlignHCenter);
            return;
        }
        if (!shown.paired) {
            body->addWidget(new PairForm(m_scope, m_body));
            return;
        }
        m_bannerSlot = new QVBoxLayout;
        m_bannerSlot->setContentsMargins(0, 0, 0, 0);
        body->addLayout(m_bannerSlot);
        m_hostLink = new HostLinkSection(m_scope, m_body);
        body->addWidget(m_hostLink);
        m_proxySection = new ProxySection(m_scope, m_body);
        body->addWidget(m_proxySection);
        // The section is the context object, so the connection ends with it and a later pairing
        // does not add a second one. Queued delivery runs after the card's own direct render() has
        // replaced its rows.
        connect(
            &m_scope.read(proxyControllerProvider), &ProxyController::changed, m_proxySection, [this] { orderFocus(); },
            Qt::QueuedConnection);
        orderFocus();
    }
    // Nothing to do without a slot, with the same problem already on the banner, or with neither
    // banner nor problem. A cleared problem differs from the shown one, so it passes, the banner
    // is removed and the method returns before making another.
    if (!m_bannerSlot || (m_banner && m_shownProblem == state.problem) || (!m_banner && !state.problem)) return;
    if (m_banner) {
        m_banner->hide();
        m_banner->deleteLater();
        m_banner = nullptr;
    }
    m_shownProblem = state.problem;
    if (!state.problem) return;
    QPointer<DeviceController> device = m_device;
    m_banner =
        new StatusBanner({.tone = BannerTone::error,
                          .text = problemText(l10n, *state.problem),
                          .action = BannerAction{.label = l10n.retry(),
                                                 .onPressed =
                                                     [device] {
                                                         if (device)
                                                             detach(device->connect(), QStringLiteral("host link"));
                                                     },
                                                 .key = QStringLiteral("connect-retry")},
                          .key = QStringLiteral("connect-problem")},
                         m_body);
    m_bannerSlot->addWidget(m_banner);
    // The new banner sits at the top of the page but joins the focus chain last.
    orderFocus();
}

}  // namespace vorblen
