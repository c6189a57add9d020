/*
 * Shows two feature rows, remote access and library, whose pills follow the host info in the
 * device controller's state. follow() finds the controller for this page, moves the subscription
 * if it is a different one, and passes its state to render(). render() reduces that state to one
 * small number and rebuilds the body only when the number changes, so other device updates cost
 * almost nothing.
 */
#include "app/features/device/remote_page.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/chat/device_controller.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/device_widgets.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/kit_paint.h"
#include "app/ui/status_pill.h"
#include "app/ui/surface_card.h"
#include "app/ui/touch_look.h"

namespace vorblen {

namespace {

// An empty "on" means the answer is not known yet and leaves the pill out, which differs from
// false, drawn as an "Off" pill. The pill's key is derived from the row's, for example
// "remote-feature-pill".
QWidget* featureRow(QWidget* parent, AppIcon icon, const QString& title, const QString& body, std::optional<bool> on,
                    const QString& key) {
    const AppTheme& theme = appThemeOf(parent);
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    auto* row = new QWidget(parent);
    row->setObjectName(key);
    row->setAccessibleName(title);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(16, 14, 16, 14);
    layout->setSpacing(20);
    if (theme.sea) {
        layout->addWidget(new SeaTile(icon, 32, false, row), 0, Qt::AlignTop);
    } else {
        auto* mark = new QLabel(row);
        mark->setPixmap(appIcon(icon, theme.colors.accent, 22, row->devicePixelRatioF()));
        layout->addWidget(mark, 0, Qt::AlignTop);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(0);
    texts->addWidget(inkLabel(row, title, theme.text.bodyLarge.withWeight(500)));
    texts->addSpacing(2);
    texts->addWidget(inkLabel(row, body, theme.text.bodySmall, Ink::muted));
    if (on) {
        texts->addSpacing(8);
        StatusPillSpec pill{.text = *on ? l10n.remoteFeatureOn() : l10n.remoteFeatureOff(),
                            .key = key + QStringLiteral("-pill")};
        // An "On" pill keeps the colours StatusPillSpec starts with. "Off" replaces both: muted
        // text on the same muted colour at 12 % opacity.
        if (!*on) {
            QColor tint = theme.colors.muted;
            tint.setAlphaF(0.12);
            pill.fill = tint;
            pill.color = theme.colors.muted;
        }
        auto* made = new StatusPill(pill, row);
        made->setAccessibleName(pill.text);
        texts->addWidget(made, 0, Qt::AlignLeft);
    }
    layout->addLayout(texts, 1);
    return row;
}

}  // namespace

// follow() comes last because it renders at once and needs m_column to be in place.
RemotePage::RemotePage(AppScope& scope, QWidget* parent) : QWidget(parent), m_scope(scope) {
    setObjectName(QStringLiteral("remote-page"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    setAccessibleName(l10n.remoteSection());
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget(this);
    m_column = new QVBoxLayout(content);
    m_column->setContentsMargins(0, 0, 0, 0);
    QPointer<QWidget> self(this);
    outer->addWidget(namedSubPage({.title = l10n.remoteSection(),
                                   .children = {content},
                                   .onBack =
                                       [self] {
                                           if (self) popPage(self);
                                       }},
                                  this));
    follow();
}

// Runs once from the constructor and again on each changed() of the watched controller. The
// controller is looked up anew every time, so a replaced one is picked up here.
void RemotePage::follow() {
    DeviceController& controller = ChatSource::of(this).read(m_scope);
    if (m_watched != &controller) {
        // m_watched is a QPointer and turns null when its controller is destroyed, in which case
        // there is nothing to disconnect. Without the disconnect, an old controller that still
        // lives would keep triggering redraws.
        if (m_watched) disconnect(m_watched, nullptr, this, nullptr);
        m_watched = &controller;
        connect(&controller, &DeviceController::changed, this, &RemotePage::follow);
    }
    render(controller.state());
}

void RemotePage::render(const DeviceState& state) {
    // Remote on with library off gives 1, library alone gives 2, both give 3, and a host with
    // neither gives 0. Missing info gives -1, so a first answer of "both off" still counts as a
    // change and draws its pills.
    const int shown = state.info ? (state.info->remote ? 1 : 0) + (state.info->library ? 2 : 0) : -1;
    if (m_body && shown == m_shown) return;
    m_shown = shown;
    // The old body leaves the layout at once, so the new one does not appear beside it, but its
    // deletion waits for the event loop because a signal handler may still be running.
    if (m_body) {
        m_body->hide();
        m_body->setParent(nullptr);
        m_body->deleteLater();
    }
    const AppTheme& theme = appThemeOf(this);
    const AppLocalizations& l10n = L10nContext::l10n(this);
    QWidget* content = m_column->parentWidget();
    m_body = new QWidget(content);
    auto* body = new QVBoxLayout(m_body);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(12);
    m_column->addWidget(m_body);
    const std::optional<bool> remote = state.info ? std::optional(state.info->remote) : std::nullopt;
    const std::optional<bool> library = state.info ? std::optional(state.info->library) : std::nullopt;
    auto* inner = new QWidget(m_body);
    auto* rows = new QVBoxLayout(inner);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(0);
    rows->addWidget(featureRow(inner, AppIcon::globe, l10n.remoteFeatureTitle(), l10n.remoteFeatureBody(), remote,
                               QStringLiteral("remote-feature")));
    // 58 is the row's left margin of 16, the icon's 22 and the gap of 20: where the texts begin
    // beside a plain icon.
    rows->addWidget(thinDivider(inner, 58));
    rows->addWidget(featureRow(inner, AppIcon::folder, l10n.libraryFeatureTitle(), l10n.libraryFeatureBody(), library,
                               QStringLiteral("library-feature")));
    QWidget* card = nullptr;
    if (theme.sea) {
        card = new SeaGlass(inner, QMargins(0, 4, 0, 4), m_body);
    } else {
        auto* surface = new SurfaceCard({}, m_body);
        inner->setParent(surface);
        surface->body()->addWidget(inner);
        card = surface;
    }
    card->setObjectName(QStringLiteral("remote-features"));
    card->setAccessibleName(l10n.remoteSection());
    body->addWidget(card);
    QLabel* note = inkLabel(m_body, l10n.remotePhoneNote(), theme.text.bodySmall, Ink::muted);
    note->setObjectName(QStringLiteral("remote-phone-note"));
    note->setContentsMargins(8, 0, 8, 0);
    body->addWidget(note);
}

}  // namespace vorblen
