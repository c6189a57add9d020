// How this device reaches its host, as one value every route display reads (the chat title, the
// route card, the settings pages, the route details), so that they always agree. The snapshot is
// a plain function of the controller's state and link figures and of the outside address the
// user last looked at (RouteSeen, memory only). Main thread.
#pragma once

#include <QString>
#include <QWidget>
#include <cstdint>
#include <optional>
#include <utility>

#include "app/chat/device_state.h"
#include "app/core/app_scope.h"
#include "app/core/notifier.h"
#include "app/ui/connection_route.h"

namespace vorblen {

class AppLocalizations;
class DeviceController;

// What the controller knows of its open connection, besides its state record.
struct LinkFacts {
    bool localOnly = false;  // the controller works without a paired host
    std::optional<uint32_t> latencyMs = {};
    std::optional<int> layers = {};
    std::optional<QString> address = {};
    bool operator==(const LinkFacts&) const = default;
};

LinkFacts linkFactsOf(DeviceController& controller);

struct RouteSnapshot {
    RouteState state = RouteState::connecting;
    RouteNetwork network = RouteNetwork::home;
    int layers = 0;
    bool fresh = false;
    RouteLabels labels;
    std::optional<uint32_t> latencyMs;
    std::optional<QString> address;
    std::optional<LinkProblem> problem;

    // The headline and next step of a broken route; both none otherwise.
    std::pair<std::optional<QString>, std::optional<QString>> reason(const AppLocalizations& l10n) const;
    // The short status beside the host's name in the chat title.
    QString trailing(const AppLocalizations& l10n) const;
    bool operator==(const RouteSnapshot&) const = default;
};

RouteSnapshot routeSnapshot(const AppLocalizations& l10n, const DeviceState& state, const LinkFacts& facts,
                            const std::optional<QString>& seen);

// The address of the last outside route the user has seen in the route details; never stored.
class RouteSeen : public Notifier<std::optional<QString>> {
    Q_OBJECT
public:
    RouteSeen() : Notifier(std::nullopt) {}
    void set(std::optional<QString> address) { setState(std::move(address)); }
};

inline const Provider<RouteSeen> routeSeenProvider{"routeSeen",
                                                   [](AppScope&) { return std::make_shared<RouteSeen>(); }};

// The snapshot for the nearest chat source's controller. Callers redraw on that controller's
// changed() and on routeSeenProvider's.
RouteSnapshot watchRoute(const QWidget* context, AppScope& scope);

// The UI kit's route diagram drawn from a snapshot, with the caption by layer count and, with
// showReason, the reason of a broken route. A tap opens the route details, except local-only.
class LiveRouteCard : public QWidget {
    Q_OBJECT
public:
    LiveRouteCard(AppScope& scope, bool showReason, QWidget* parent);
    void render(const RouteSnapshot& snapshot);
    ConnectionRoute* route() const { return m_route; }

private:
    AppScope& m_scope;
    bool m_showReason;
    ConnectionRoute* m_route;
};

// The speed of the newest answer that has one: conversations in list order, each from its newest
// message back.
std::optional<double> newestSpeed(const DeviceState& state);

}  // namespace vorblen
