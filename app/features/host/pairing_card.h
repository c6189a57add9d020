// The open pairing window on the Devices page: the code as the device must type it, this host's
// addresses with the link port, a countdown refreshed every second, and "Cancel". The countdown
// timer lives and dies with the card. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>

#include "app/features/host/host_texts.h"
#include "app/host/lan/paired_device.h"

class QLabel;
class QTimer;

namespace vorblen {

class PairingCard : public QWidget {
    Q_OBJECT
public:
    PairingCard(PairingSession pairing, QStringList addresses, WallClock clock, std::function<void()> onCancel,
                QWidget* parent);

    QString countdownText() const;
    // Reads the clock again; the timer calls it every second.
    void tick();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PairingSession m_pairing;
    WallClock m_clock;
    QLabel* m_expiry;
    QTimer* m_timer;
};

}  // namespace vorblen
