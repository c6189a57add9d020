// The small "Update" pill in the host shell's title bar: it shows the update's stage (checking,
// a download's percentage, highlighted when an update waits) and opens the update dialog.
// Renders whole controller states in the message table's words and follows a language change;
// the controller is not ours.
#pragma once

#include <QAbstractButton>
#include <QPointer>

#include "app/update/update_controller.h"

class QTimer;

namespace vorblen {

class AppLocalizations;

// The message table in force for the widget; the English table outside every localization scope.
const AppLocalizations& updateScreenTexts(const QWidget* widget);

// received * 100 / total, the remainder dropped, within 0 to 100; 0 without a total.
int updatePercent(qint64 received, qint64 total);

class UpdatePill : public QAbstractButton {
public:
    UpdatePill(UpdateController* controller, QWidget* parent);

    QString labelText() const { return m_label; }
    bool isHighlighted() const { return m_highlighted; }
    bool showsSpinner() const { return m_spinning; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void render(const UpdateState& state);

    QPointer<UpdateController> m_controller;
    QString m_label;
    bool m_highlighted = false;
    bool m_spinning = false;
    QTimer* m_spin;
    int m_angle = 0;
};

}  // namespace vorblen
