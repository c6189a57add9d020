/*
 * Turns the controller's state and link figures into one RouteSnapshot and draws it. linkFactsOf
 * gathers the figures, routeSnapshot combines them with the device state and the last seen address
 * into a plain value, and watchRoute runs both for the chat source of a widget. LiveRouteCard
 * hands a finished snapshot to its diagram and keeps no copy, so its owner has to call render
 * again after a change.
 */
#include "app/features/device/route_status.h"

#include <QVBoxLayout>

#include "app/chat/device_controller.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/route_details_page.h"
#include "app/l10n/app_localizations.h"

namespace vorblen {

LinkFacts linkFactsOf(DeviceController& controller) {
    LinkFacts facts;
    facts.localOnly = controller.state().link == DeviceController::localLink();
    // Without a paired host the other fields stay none, and the controller is not asked for its
    // connection figures.
    if (facts.localOnly) return facts;
    facts.latencyMs = controller.latencyMs();
    facts.layers = controller.encryptionLayers();
    facts.address = controller.connectedAddress();
    return facts;
}

RouteSnapshot routeSnapshot(const AppLocalizations& l10n, const DeviceState& state, const LinkFacts& facts,
                            const std::optional<QString>& seen) {
    RouteSnapshot snapshot;
    const QString hostName = state.info && state.info->hostName ? *state.info->hostName : l10n.hostLabel();
    // Local-only wins over the link status. The early return leaves the defaults in place: no
    // layers, no address, no problem, not fresh.
    if (facts.localOnly) {
        snapshot.state = RouteState::localOnly;
        snapshot.labels = {l10n.routeLocalOnly(), QString(), l10n.routeNoComputer()};
        return snapshot;
    }
    const bool connected = state.status == LinkStatus::connected;
    // An address counts only while connected. Without one, outside and fresh are false and the
    // network reads home, even if the facts still carry an address.
    snapshot.address = connected ? facts.address : std::nullopt;
    const bool outside = snapshot.address && !isHomeAddress(*snapshot.address);
    if (connected) {
        snapshot.state = RouteState::connected;
    } else if (state.status == LinkStatus::connecting) {
        snapshot.state = RouteState::connecting;
    } else {
        // A link that is neither connected nor connecting is broken only once a problem is known;
        // until then it still shows as connecting.
        snapshot.state = state.problem ? RouteState::broken : RouteState::connecting;
    }
    // A connected link that reports no layer count is taken to have 2.
    snapshot.layers = connected ? facts.layers.value_or(2) : 0;
    // Having seen no address differs from every address, so the first outside route is fresh. Once
    // its address is the seen one it is not, until the link runs over another outside address.
    snapshot.fresh = outside && seen != snapshot.address;
    snapshot.labels = {l10n.routeThisPhone(), outside ? l10n.routeOutside() : l10n.routeHome(), hostName};
    snapshot.latencyMs = connected ? facts.latencyMs : std::nullopt;
    snapshot.network = outside ? RouteNetwork::outside : RouteNetwork::home;
    snapshot.problem = state.problem;
    return snapshot;
}

std::pair<std::optional<QString>, std::optional<QString>> RouteSnapshot::reason(const AppLocalizations& l10n) const {
    if (state != RouteState::broken) return {};
    if (!problem) return {l10n.routeProblemUnreachable(), l10n.routeNextUnreachable()};
    switch (*problem) {
        case LinkProblem::rejected:
            return {l10n.routeProblemRejected(), l10n.routeNextRejected()};
        case LinkProblem::notRunning:
            return {l10n.routeProblemNotRunning(), l10n.routeNextNotRunning()};
        case LinkProblem::unreachable:
        case LinkProblem::badAddress:
            return {l10n.routeProblemUnreachable(), l10n.routeNextUnreachable()};
        default:
            return {l10n.routeProblemFailed(), l10n.routeNextUnreachable()};
    }
}

QString RouteSnapshot::trailing(const AppLocalizations& l10n) const {
    switch (state) {
        case RouteState::connected: {
            QStringList parts;
            // A round trip of 0 ms reads as 1 ms. With no figure at all, the layer count stands
            // alone.
            if (latencyMs) parts << l10n.msValue(std::max<qint64>(1, *latencyMs));
            parts << l10n.layerCount(layers);
            return parts.join(QStringLiteral(" · "));
        }
        case RouteState::connecting:
            return l10n.statusConnecting();
        case RouteState::broken:
            return l10n.offline();
        case RouteState::localOnly:
            return l10n.routeLocalOnly();
    }
    return {};
}

RouteSnapshot watchRoute(const QWidget* context, AppScope& scope) {
    DeviceController& controller = ChatSource::of(context).read(scope);
    const LinkFacts facts = linkFactsOf(controller);
    const std::optional<QString> seen = facts.localOnly ? std::nullopt : scope.read(routeSeenProvider).state();
    return routeSnapshot(L10nContext::l10n(context), controller.state(), facts, seen);
}

std::optional<double> newestSpeed(const DeviceState& state) {
    for (const Conversation& conversation : state.conversations) {
        // The first speed found ends the search, so one in an earlier conversation wins over any
        // in a later one.
        for (auto it = conversation.messages.rbegin(); it != conversation.messages.rend(); ++it) {
            if (it->speed) return it->speed;
        }
    }
    return std::nullopt;
}

LiveRouteCard::LiveRouteCard(AppScope& scope, bool showReason, QWidget* parent)
    : QWidget(parent), m_scope(scope), m_showReason(showReason) {
    setObjectName(QStringLiteral("live-route"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_route = new ConnectionRoute({.key = QStringLiteral("live-route-diagram")}, this);
    layout->addWidget(m_route);
}

void LiveRouteCard::render(const RouteSnapshot& snapshot) {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    ConnectionRouteSpec spec;
    spec.state = snapshot.state;
    spec.labels = snapshot.labels;
    spec.network = snapshot.network;
    spec.layers = snapshot.layers;
    spec.lit = snapshot.fresh;
    // A link that is not connected has 0 layers and so gets the caption for fewer than three.
    spec.caption = snapshot.layers < 3 ? l10n.routeCaption2() : l10n.routeCaption3();
    if (m_showReason) {
        const auto [headline, next] = snapshot.reason(l10n);
        spec.title = headline.value_or(QString());
        spec.detail = next.value_or(QString());
    }
    if (snapshot.state != RouteState::localOnly) {
        spec.onTap = [this] { openRouteDetails(this, m_scope); };
    }
    // The spec is built anew on each render, so the key given in the constructor has to be set
    // again.
    spec.key = QStringLiteral("live-route-diagram");
    m_route->setSpec(std::move(spec));
    // Copied only after setSpec, so that the card's name is read from the diagram with its new
    // spec.
    setAccessibleName(m_route->accessibleName());
}

}  // namespace vorblen
