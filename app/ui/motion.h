// The one motion policy. Every animation of the interface asks Motion first, so that the media
// scope's flag (set with setMotionScope; the root forces it on) turns all of them off at once:
// under it no animation object exists and components show their end state. Status indicators ask
// statusReduced instead, which follows the desktop's own "animations off" and ignores the forced
// flag. Widgets under a scope hear Motion::changeEvent() when either flag changes. Main thread.
#pragma once

#include <QEasingCurve>
#include <QEvent>
#include <QPointer>
#include <QWidget>
#include <chrono>

class QGraphicsEffect;
class QGraphicsOpacityEffect;
class QStackedWidget;
class QVariantAnimation;

namespace vorblen {

// How bottom sheets move: not at all when reduced.
struct SheetMotion {
    bool animated = false;
    std::chrono::milliseconds openDuration{0};
    QEasingCurve openCurve;
    std::chrono::milliseconds closeDuration{0};
    QEasingCurve closeCurve;
};

class Motion {
public:
    Motion() = delete;

    // The media scope's flag that asks to disable animations; false outside every scope.
    static bool reduced(const QWidget* context);
    // Zero when reduced, else the duration given.
    static std::chrono::milliseconds of(const QWidget* context, std::chrono::milliseconds duration);
    // The child itself when reduced; otherwise a box (a child of parent) that animates its height
    // to the child's in 200 ms, ease-out cubic, top-centre, clipped; while the box is hidden it takes
    // the child's height at once. Put the answer in the layout.
    static QWidget* resize(QWidget* parent, QWidget* child);
    // The desktop asks to disable animations (its accessibility setting), whatever the forced flag.
    static bool statusReduced(const QWidget* context);
    static SheetMotion sheetMotion(const QWidget* context);

    // Sent to the scope and every widget below it when one of its flags changes.
    static QEvent::Type changeEvent();

    // The curves the kit uses, named as the design names them.
    static QEasingCurve easeOutCubic();
    static QEasingCurve easeInCubic();
    static QEasingCurve easeOut();
    static QEasingCurve sheetOpenCurve();
};

// Makes the widget a media scope: reduced is the flag Motion::reduced answers below it,
// platformAnimationsOff the desktop's own that statusReduced answers.
void setMotionScope(QWidget* scope, bool reduced, bool platformAnimationsOff = false);

// Shows its child once with a fade and a short upward slide, after a delay. Runs once per
// lifetime: it neither replays when the child changes nor starts again after it finished.
class EntranceFade : public QWidget {
    Q_OBJECT
public:
    struct Options {
        std::chrono::milliseconds delay{0};
        double offset = 10;  // logical pixels the child rises by
        std::chrono::milliseconds duration{320};
    };
    EntranceFade(QWidget* child, QWidget* parent, Options options);
    EntranceFade(QWidget* child, QWidget* parent);
    ~EntranceFade() override;

    QWidget* child() const { return m_child; }
    // Replaces the child without replaying; the old one is deleted.
    void setChild(QWidget* child);
    // The curved progress t: 0 during the delay, 1 at the end (and always when reduced).
    double value() const { return m_value; }
    QVariantAnimation* animationForTesting() const { return m_animation; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void follow();
    void apply(double progress);
    void finish();
    void place();

    QPointer<QWidget> m_child;
    Options m_options;
    QVariantAnimation* m_animation = nullptr;
    QPointer<QGraphicsOpacityEffect> m_opacity;
    double m_value = 0;
    bool m_done = false;
};

// Scales its child about the centre to `scale` while a pointer is down on it (120 ms, ease-out).
// The child still gets every pointer event. When reduced it is the plain child, listening to nothing.
class PressScale : public QWidget {
    Q_OBJECT
public:
    PressScale(QWidget* child, QWidget* parent, bool enabled = true, double scale = 0.97);
    ~PressScale() override;

    QWidget* child() const { return m_child; }
    bool pressed() const { return m_pressed; }
    // The scale drawn now.
    double currentScale() const { return m_scale; }
    QVariantAnimation* animationForTesting() const { return m_animation; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void follow();
    void listenTo(QObject* object);
    void setPressed(bool pressed);
    void setScale(double scale);

    QPointer<QWidget> m_child;
    bool m_enabled;
    double m_pressedScale;
    bool m_pressed = false;
    bool m_listening = false;
    double m_scale = 1;
    QVariantAnimation* m_animation = nullptr;
    QPointer<QGraphicsEffect> m_effect;  // owned by the child
};

// Holds one child; replacing it by one of another key fades the old out and the new in while the
// height follows (320 ms). When reduced, the new child simply takes the old one's place.
class FadeSizeSwitcher : public QWidget {
    Q_OBJECT
public:
    explicit FadeSizeSwitcher(QWidget* parent);
    ~FadeSizeSwitcher() override;

    // Takes the child. The same key as now replaces the child at once.
    void setChild(QWidget* child, const QString& key);
    QWidget* child() const { return m_child; }
    QString key() const { return m_key; }
    QVariantAnimation* animationForTesting() const { return m_animation; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return false; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void step(double progress);
    void endTransition();
    void place();
    int childHeight(QWidget* child) const;

    QPointer<QWidget> m_child;
    QString m_key;
    QList<QPointer<QWidget>> m_outgoing;
    QVariantAnimation* m_animation = nullptr;
    int m_fromHeight = 0;
    int m_height = -1;  // the height drawn while switching; -1: the child's
};

// An overlay, transparent to the pointer, that runs one animation from 0 to 1 over `duration` at
// once and then deletes itself; a subclass paints pictures with progress().
class TransitionOverlay : public QWidget {
    Q_OBJECT
public:
    TransitionOverlay(QWidget* parent, std::chrono::milliseconds duration);
    QVariantAnimation* animationForTesting() const { return m_animation; }

protected:
    double progress() const { return m_progress; }

private:
    double m_progress = 0;
    QVariantAnimation* m_animation;
};

// Shows page in the stack with the theme's page transition: at once on the desktop and when
// reduced; with the touch look the incoming page fades in from 8 % to the right while the page
// beneath slides 4 % left and fades to 0.85 (popped: the other way round), 320 ms.
void switchPage(QStackedWidget* stack, QWidget* page, bool popped = false);

}  // namespace vorblen
