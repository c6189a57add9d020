// The composer's send button: a round arrow. Disabled it is drawn at 45 % opacity and 88 % size;
// the change takes 200 ms (the size eases out, the opacity runs linearly) and none when motion is
// off. The touch look fills it with the accent gradient and a soft shadow while it is enabled.
// Main thread.
#pragma once

#include <QToolButton>
#include <chrono>

class QVariantAnimation;

namespace vorblen {

class SendButton : public QToolButton {
    Q_OBJECT
public:
    static constexpr int kDiameter = 36;
    static constexpr double kDisabledScale = 0.88;
    static constexpr double kDisabledOpacity = 0.45;
    static constexpr std::chrono::milliseconds kChange{200};

    explicit SendButton(QWidget* parent);

    // What is drawn now (between the two looks while the change runs).
    double scale() const { return m_scale; }
    double opacity() const { return m_opacity; }
    // None while nothing runs.
    QVariantAnimation* animationForTesting() const { return m_animation; }

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void follow();

    double m_scale;
    double m_opacity;
    QVariantAnimation* m_animation = nullptr;
};

}  // namespace vorblen
