// The Devices page: the LAN service off (with "Enable LAN service"), or the paired count with
// "Pair a device", the full note, the failure banner of the last pairing window, the open window's
// pairing card and the paired devices. A view over the LAN controller's state; "Paired with" is
// toasted once per pairing. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>
#include <optional>

#include "app/core/app_scope.h"
#include "app/host/lan/lan_controller.h"

class QLabel;
class QPushButton;
class QStackedLayout;
class QVBoxLayout;

namespace vorblen {

class PairingCard;

class DevicesPage : public QWidget {
    Q_OBJECT
public:
    DevicesPage(AppScope& scope, QWidget* parent);

    void render(const LanState& state);
    PairingCard* pairingCard() const { return m_pairingCard; }

private:
    void renderFromController();

    AppScope& m_scope;
    QPointer<LanController> m_lan;
    QStackedLayout* m_stack;
    QWidget* m_body = nullptr;
    QVBoxLayout* m_column;
    PairingCard* m_pairingCard = nullptr;
    std::optional<LanState> m_shown;
    bool m_hadLastPaired = false;
    bool m_seenState = false;
};

}  // namespace vorblen
