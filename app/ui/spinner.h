// The kit's one progress spinner: a turning arc in the accent colour. A status indicator: it turns
// unless the desktop asks to disable animations (Motion::statusReduced), then it stands still.
// Main thread.
#pragma once

#include <QWidget>

class QTimer;

namespace vorblen {

class Spinner : public QWidget {
    Q_OBJECT
public:
    explicit Spinner(QWidget* parent, int size = 16, double stroke = 2);
    QSize sizeHint() const override { return {m_size, m_size}; }
    bool isTurning() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool event(QEvent* event) override;

private:
    void follow();

    QTimer* m_timer;
    int m_size;
    double m_stroke;
    int m_angle = 0;
};

}  // namespace vorblen
