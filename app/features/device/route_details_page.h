// The connection details: over which network the link runs, its layers, round trip, model,
// speed, address and whether this device holds the remote ticket; on a broken link, a retry.
// Leaving a page whose route was fresh marks that outside address as seen. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/features/device/route_status.h"

class QVBoxLayout;

namespace vorblen {

class DeviceController;

// Pushes the page under the caller's chat source.
void openRouteDetails(QWidget* context, AppScope& scope);

class RouteDetailsPage : public QWidget {
    Q_OBJECT
public:
    RouteDetailsPage(AppScope& scope, QWidget* parent);

    void render(const DeviceState& state, const RouteSnapshot& snapshot);
    const RouteSnapshot& lastSnapshot() const { return m_snapshot; }
    // Marks a fresh route's address as seen; what leaving the page does.
    void leave();

    // One ticket check per host key; none while it runs.
    struct TicketCheck {
        QString hostKey;
        std::optional<bool> answer;
    };
    const std::optional<TicketCheck>& ticketCheck() const { return m_ticket; }

private:
    void follow();
    void hasTicket(const QString& hostKey);

    AppScope& m_scope;
    QPointer<DeviceController> m_watched;
    QVBoxLayout* m_column;
    QWidget* m_body = nullptr;
    DeviceState m_state;
    RouteSnapshot m_snapshot;
    std::optional<TicketCheck> m_ticket;
    QString m_shownKey;
};

}  // namespace vorblen
