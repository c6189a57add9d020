/*
 * Animates widgets by wrapping or covering them, governed by two flags kept as dynamic properties
 * on a scope widget. setMotionScope writes the flags and sends a change event down the tree, and
 * Motion answers from the nearest scope up the parent chain. EntranceFade and PressScale ask again
 * on that event, while ResizeBox and FadeSizeSwitcher ask when their content changes. Animation
 * values feed a stored progress, height or scale, from which geometry, opacity and size hints
 * follow. switchPage instead paints snapshots of two pages over a stack that has already switched.
 */
#include "app/ui/motion.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QGraphicsEffect>
#include <QGraphicsOpacityEffect>
#include <QPainter>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QVariantAnimation>

#include "app/ui/app_theme.h"

namespace vorblen {

namespace {

using std::chrono::milliseconds;

// Its mere presence marks a widget as a scope; the value, true or false, is the answer given below
// it.
constexpr char kReducedProperty[] = "vorblenMotionReduced";
constexpr char kPlatformOffProperty[] = "vorblenPlatformAnimationsOff";

constexpr milliseconds kResizeDuration{200};
constexpr milliseconds kSheetOpen{420};
constexpr milliseconds kSheetClose{260};
constexpr milliseconds kPressDuration{120};
constexpr milliseconds kSwitchDuration{320};
constexpr double kPageSlideIn = 0.08;
constexpr double kPageSlideUnder = 0.04;
constexpr double kPageUnderOpacity = 0.85;

// The search starts at the context itself and stops at the nearest scope, so an inner scope
// replaces an outer one rather than combining with it. A null context, or one outside every scope,
// gives null.
const QWidget* scopeOf(const QWidget* context) {
    for (const QWidget* widget = context; widget; widget = widget->parentWidget()) {
        if (widget->property(kReducedProperty).isValid()) return widget;
    }
    return nullptr;
}

// Qt does not pass a custom event on to children, so the tree is walked here, parent before child.
// Delivery is synchronous, which is why the event can live on the stack.
void sendToTree(QWidget* widget, QEvent::Type type) {
    QEvent event(type);
    QCoreApplication::sendEvent(widget, &event);
    for (QWidget* child : widget->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) sendToTree(child, type);
}

QVariantAnimation* makeAnimation(QObject* parent, milliseconds duration) {
    auto* animation = new QVariantAnimation(parent);
    animation->setStartValue(0.0);
    animation->setEndValue(1.0);
    animation->setDuration(static_cast<int>(duration.count()));
    return animation;
}

// Scales what its widget draws about the centre; input still reaches the widget unscaled.
class ScaleEffect : public QGraphicsEffect {
public:
    explicit ScaleEffect(QObject* parent) : QGraphicsEffect(parent) {}

    void setScale(double scale) {
        if (qFuzzyCompare(scale, m_scale)) return;
        m_scale = scale;
        update();
    }

protected:
    void draw(QPainter* painter) override {
        // At rest the source is painted directly, which avoids the detour through a pixmap and its
        // resampling.
        if (qFuzzyCompare(m_scale, 1.0)) {
            drawSource(painter);
            return;
        }
        QPoint offset;
        const QPixmap pixmap =
            sourcePixmap(Qt::LogicalCoordinates, &offset, QGraphicsEffect::PadToEffectiveBoundingRect);
        // The size is taken in logical pixels to match the offset: a pixmap of 200 by 100 at
        // device ratio 2 counts as 100 by 50, which keeps the centre right on dense screens.
        const QRectF area(offset, pixmap.deviceIndependentSize());
        painter->save();
        painter->setRenderHint(QPainter::SmoothPixmapTransform);
        // The three transforms together map a point p to centre + scale * (p - centre). At 0.97 an
        // area 100 wide is drawn from 1.5 to 98.5.
        painter->translate(area.center());
        painter->scale(m_scale, m_scale);
        painter->translate(-area.center());
        painter->drawPixmap(offset, pixmap);
        painter->restore();
    }

private:
    double m_scale = 1;
};

// The height a child asks for at a width, within its own bounds.
int preferredHeight(const QWidget* child, int width) {
    if (!child) return 0;
    // Before the first layout the width may still be 0, so the child's own preferred width stands
    // in.
    const int w = width > 0 ? width : child->sizeHint().width();
    const int wanted = child->hasHeightForWidth() ? child->heightForWidth(w) : child->sizeHint().height();
    // The bounds win over the wish: a wanted 20 with a minimum of 40 gives 40. A widget with no
    // size hint reports -1, which the lower bound lifts to at least 0.
    return qBound(child->minimumHeight(), wanted, child->maximumHeight());
}

// Takes a child into a wrapper that draws it and sizes itself by it.
void adopt(QWidget* wrapper, QWidget* child) {
    if (!child) return;
    child->setParent(wrapper);
    // setParent hides a widget, so without this call the adopted child would stay invisible even
    // after its wrapper is shown.
    child->show();
}

// Animates its height to its child's; clips the child to it.
class ResizeBox : public QWidget {
public:
    // The child must not be null, since its name is read before adopt checks it. The first height
    // is taken without animation.
    ResizeBox(QWidget* child, QWidget* parent) : QWidget(parent), m_child(child) {
        setObjectName(child->objectName().isEmpty() ? QString() : child->objectName() + QStringLiteral("-resize"));
        adopt(this, child);
        m_height = childHeight();
        m_animation = makeAnimation(this, kResizeDuration);
        m_animation->setEasingCurve(Motion::easeOutCubic());
        connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
            // The value is already eased here. From 100 to 200, half the time gives 0.875 and so a
            // height of 188.
            m_height = qRound(m_from + (m_to - m_from) * value.toDouble());
            updateGeometry();
            place();
        });
        // The child receives a LayoutRequest when the contents of its own layout change; watching
        // for it is how the box learns that another height may be wanted.
        child->installEventFilter(this);
    }

    QSize sizeHint() const override { return QSize(m_child ? m_child->sizeHint().width() : 0, m_height); }
    // The animated height is also the minimum, so the surrounding layout cannot squeeze the box
    // below the height of the current frame.
    QSize minimumSizeHint() const override { return QSize(m_child ? m_child->minimumSizeHint().width() : 0, m_height); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == m_child && event->type() == QEvent::LayoutRequest) follow();
        return QWidget::eventFilter(watched, event);
    }
    void resizeEvent(QResizeEvent*) override { place(); }
    void showEvent(QShowEvent*) override {
        if (m_animation->state() != QAbstractAnimation::Running) jump();
    }

private:
    int childHeight() const {
        if (!m_child) return 0;
        return preferredHeight(m_child, width());
    }
    void follow() {
        const int target = childHeight();
        // Several layout requests may arrive for one change; a run already heading for this height
        // goes on undisturbed instead of starting over.
        if (target == m_to && m_animation->state() == QAbstractAnimation::Running) return;
        if (target == m_height) return;
        // The run begins at the height shown now, so a new target in mid-run causes no jump: at
        // 160 on the way to 200, a new target of 120 runs from 160 to 120.
        m_from = m_height;
        m_to = target;
        // start() does nothing on a running animation, so it has to be stopped first; stopping
        // also keeps later ticks from overwriting the height that jump sets.
        m_animation->stop();
        // What changed before anyone saw it is shown as it is.
        if (Motion::reduced(this) || !isVisible()) {
            jump();
            return;
        }
        m_animation->start();
    }
    void jump() {
        m_height = childHeight();
        updateGeometry();
        place();
    }
    void place() {
        // The child gets its full height even while the box is shorter, and the box clips the
        // rest: a child wanting 200 in a box at 120 loses its lower 80. In a taller box it fills
        // the box.
        if (m_child) m_child->setGeometry(0, 0, width(), qMax(childHeight(), height()));
    }

    // Becomes null if the child is deleted elsewhere; the height then computes as 0.
    QPointer<QWidget> m_child;
    QVariantAnimation* m_animation;
    int m_height = 0, m_from = 0, m_to = 0;
};

// The two pages' pictures while the touch look's page transition runs, above the stack.
class PageTransitionOverlay : public TransitionOverlay {
public:
    // The base constructor has already shown the overlay and started the animation. Its ticks only
    // request a repaint, which waits for the event loop, so the pictures and geometry are set
    // before the first paint.
    PageTransitionOverlay(QStackedWidget* stack, QPixmap under, QPixmap incoming, bool popped)
        : TransitionOverlay(stack, kSwitchDuration),
          m_under(std::move(under)),
          m_incoming(std::move(incoming)),
          m_popped(popped) {
        setGeometry(stack->rect());
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Both pictures are drawn shifted or translucent, so the background must cover the live
        // page underneath first.
        painter.fillRect(rect(), appThemeOf(this).pageBackground);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        const double w = width();
        // Popped, the pictures play backwards: the old top page leaves to the right.
        const double t = m_popped ? 1 - progress() : progress();
        // With t running backwards, ease-in cubic gives (1 - p)^3 for progress p, so a popped page
        // leaves quickly at first: halfway its opacity is down to 0.125. Pushed, the incoming page
        // is at 0.875 halfway.
        const double inT =
            m_popped ? Motion::easeInCubic().valueForProgress(t) : Motion::easeOutCubic().valueForProgress(t);
        const double underT = Motion::easeOutCubic().valueForProgress(t);
        const QPixmap& below = m_popped ? m_incoming : m_under;
        const QPixmap& above = m_popped ? m_under : m_incoming;
        // For a push at width 400 and half progress, the lower page stands 14 to the left at
        // opacity about 0.87, and the upper one 4 to the right at 0.875.
        painter.setOpacity(1 - (1 - kPageUnderOpacity) * underT);
        painter.drawPixmap(QPointF(-kPageSlideUnder * w * underT, 0), below);
        painter.setOpacity(inT);
        painter.drawPixmap(QPointF(kPageSlideIn * w * (1 - inT), 0), above);
    }

private:
    QPixmap m_under, m_incoming;
    bool m_popped;
};

}  // namespace

TransitionOverlay::TransitionOverlay(QWidget* parent, milliseconds duration) : QWidget(parent) {
    // Pointer events pass through to the real widgets below while the pictures are still moving.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    m_animation = makeAnimation(this, duration);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_progress = value.toDouble();
        update();
    });
    // Deletion is deferred because the sender is a child of this overlay and must not be destroyed
    // inside its own signal.
    connect(m_animation, &QVariantAnimation::finished, this, &QObject::deleteLater);
    show();
    raise();
    m_animation->start();
}

bool Motion::reduced(const QWidget* context) {
    const QWidget* scope = scopeOf(context);
    return scope && scope->property(kReducedProperty).toBool();
}

milliseconds Motion::of(const QWidget* context, milliseconds duration) {
    return reduced(context) ? milliseconds(0) : duration;
}

// The choice is made once, at the call. Under a reduced scope the child is returned without being
// given the parent, so the caller's layout has to adopt it. A box made earlier still obeys a later
// flag, since it asks on each change.
QWidget* Motion::resize(QWidget* parent, QWidget* child) {
    if (reduced(parent)) return child;
    return new ResizeBox(child, parent);
}

// The scope is found by the other flag's property, so both must be set on the same widget, as
// setMotionScope does.
bool Motion::statusReduced(const QWidget* context) {
    const QWidget* scope = scopeOf(context);
    return scope && scope->property(kPlatformOffProperty).toBool();
}

SheetMotion Motion::sheetMotion(const QWidget* context) {
    if (reduced(context)) return SheetMotion{};
    return SheetMotion{true, kSheetOpen, sheetOpenCurve(), kSheetClose, easeInCubic()};
}

QEvent::Type Motion::changeEvent() {
    // Registered once and kept: registering on each call would return a different number each
    // time, and no receiver could match it.
    static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
    return type;
}

QEasingCurve Motion::easeOutCubic() {
    return QEasingCurve(QEasingCurve::OutCubic);
}

QEasingCurve Motion::easeInCubic() {
    return QEasingCurve(QEasingCurve::InCubic);
}

QEasingCurve Motion::easeOut() {
    // The standard ease-out: cubic (0, 0, 0.58, 1).
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // The arguments are two control points and the end point; the start at (0, 0) is implied, and
    // the curve must end at (1, 1) to reach the end value.
    curve.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
    return curve;
}

QEasingCurve Motion::sheetOpenCurve() {
    QEasingCurve curve(QEasingCurve::BezierSpline);
    // The first control point gives an initial slope of 0.8 / 0.2 = 4, so the sheet covers most of
    // its way early and then settles.
    curve.addCubicBezierSegment(QPointF(0.2, 0.8), QPointF(0.2, 1.0), QPointF(1, 1));
    return curve;
}

void setMotionScope(QWidget* scope, bool reduced, bool platformAnimationsOff) {
    const QVariant oldReduced = scope->property(kReducedProperty);
    const QVariant oldOff = scope->property(kPlatformOffProperty);
    // Both flags are stored before the event goes out, because receivers ask Motion while handling
    // it and must see the new answers.
    scope->setProperty(kReducedProperty, reduced);
    scope->setProperty(kPlatformOffProperty, platformAnimationsOff);
    // A widget that was no scope before sends the event even with both flags false, since it may
    // now shadow an outer scope. Repeating the same values sends nothing.
    if (oldReduced.isValid() && oldReduced.toBool() == reduced && oldOff.toBool() == platformAnimationsOff) return;
    sendToTree(scope, Motion::changeEvent());
}

// EntranceFade

EntranceFade::EntranceFade(QWidget* child, QWidget* parent, Options options)
    : QWidget(parent), m_child(child), m_options(options) {
    adopt(this, child);
    // Done from the start: with m_done set, no later show or flag change can begin the fade.
    if (Motion::reduced(this)) {
        m_value = 1;
        m_done = true;
        return;
    }
    // Delay and fade share one linear animation; apply splits them again.
    const milliseconds total = m_options.delay + m_options.duration;
    m_animation = makeAnimation(this, total);
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { apply(value.toDouble()); });
    connect(m_animation, &QVariantAnimation::finished, this, &EntranceFade::finish);
    if (m_child) {
        m_opacity = new QGraphicsOpacityEffect(m_child);
        // Invisible from the outset, so the child does not flash before the first tick. The
        // animation itself waits until follow finds the widget visible.
        m_opacity->setOpacity(0);
        m_child->setGraphicsEffect(m_opacity);
    }
    place();
}

EntranceFade::EntranceFade(QWidget* child, QWidget* parent) : EntranceFade(child, parent, Options{}) {}

EntranceFade::~EntranceFade() = default;

void EntranceFade::setChild(QWidget* child) {
    if (child == m_child) return;
    delete m_child;
    m_child = child;
    adopt(this, child);
    if (m_child && !m_done) {
        m_opacity = new QGraphicsOpacityEffect(m_child);
        // The new child joins at the opacity reached so far. The old effect belonged to the old
        // child and went with it.
        m_opacity->setOpacity(m_value);
        m_child->setGraphicsEffect(m_opacity);
    }
    updateGeometry();
    place();
}

QSize EntranceFade::sizeHint() const {
    return m_child ? m_child->sizeHint() : QSize();
}

QSize EntranceFade::minimumSizeHint() const {
    return m_child ? m_child->minimumSizeHint() : QSize();
}

bool EntranceFade::event(QEvent* event) {
    // A new parent can mean another scope, so the flag is read again just as on a change event.
    if (event->type() == Motion::changeEvent() || event->type() == QEvent::ParentChange) follow();
    // The wrapper has no layout of its own, so a child's request for another size ends here unless
    // it is passed on to the layout outside.
    if (event->type() == QEvent::LayoutRequest) updateGeometry();
    return QWidget::event(event);
}

void EntranceFade::resizeEvent(QResizeEvent*) {
    place();
}

void EntranceFade::showEvent(QShowEvent*) {
    follow();
}

// Safe to call repeatedly: a finished fade stays finished and a running one is not restarted. If
// the flag turns on in mid-run, the end state is taken at once.
void EntranceFade::follow() {
    if (m_done) return;
    if (Motion::reduced(this)) {
        finish();
        return;
    }
    if (m_animation && m_animation->state() != QAbstractAnimation::Running && isVisible()) m_animation->start();
}

void EntranceFade::apply(double progress) {
    const double total = static_cast<double>((m_options.delay + m_options.duration).count());
    const double begin = total > 0 ? m_options.delay.count() / total : 0;
    // With delay 80 and duration 320, begin is 0.2; progress 0.6 gives local 0.5 and a value of
    // 0.875. With duration 0 and a delay, begin is 1 and the first branch always applies, so
    // nothing is divided by zero.
    const double local = progress <= begin ? 0 : (progress - begin) / (1 - begin);
    m_value = Motion::easeOutCubic().valueForProgress(qBound(0.0, local, 1.0));
    if (m_opacity) m_opacity->setOpacity(m_value);
    place();
}

void EntranceFade::finish() {
    m_done = true;
    m_value = 1;
    // The end state holds no effect and no animation: nothing is left to tick or to redirect painting.
    if (m_child) m_child->setGraphicsEffect(nullptr);
    if (m_animation) {
        // Disconnected first so that stopping cannot call back into this method, and deleted later
        // because this may run inside the animation's own finished signal.
        m_animation->disconnect(this);
        m_animation->stop();
        m_animation->deleteLater();
        m_animation = nullptr;
    }
    place();
}

void EntranceFade::place() {
    if (!m_child) return;
    // Only the position moves, never the size, so the layout outside stays still: offset 10 at
    // value 0.875 gives 1 pixel, and the part pushed past the lower edge is clipped.
    const int dy = qRound(m_options.offset * (1 - m_value));
    m_child->setGeometry(0, dy, width(), height());
}

// PressScale

PressScale::PressScale(QWidget* child, QWidget* parent, bool enabled, double scale)
    : QWidget(parent), m_child(child), m_enabled(enabled), m_pressedScale(scale) {
    adopt(this, child);
    follow();
}

PressScale::~PressScale() = default;

QSize PressScale::sizeHint() const {
    return m_child ? m_child->sizeHint() : QSize();
}

QSize PressScale::minimumSizeHint() const {
    return m_child ? m_child->minimumSizeHint() : QSize();
}

bool PressScale::event(QEvent* event) {
    if (event->type() == Motion::changeEvent() || event->type() == QEvent::ParentChange) follow();
    if (event->type() == QEvent::LayoutRequest) updateGeometry();
    return QWidget::event(event);
}

void PressScale::resizeEvent(QResizeEvent*) {
    if (m_child) m_child->setGeometry(rect());
}

// Switches between two whole states, listening and plain, and returns early when nothing changes,
// so filters, effect and animation are set up and torn down together.
void PressScale::follow() {
    const bool listen = m_enabled && m_child && !Motion::reduced(this);
    if (listen == m_listening) return;
    m_listening = listen;
    if (!listen) {
        // Back to the plain child: no listener, no effect, no animation.
        if (m_child) {
            m_child->removeEventFilter(this);
            for (QWidget* widget : m_child->findChildren<QWidget*>()) widget->removeEventFilter(this);
            // This also deletes the effect, which clears m_effect.
            m_child->setGraphicsEffect(nullptr);
        }
        delete m_animation;
        m_animation = nullptr;
        m_pressed = false;
        m_scale = 1;
        return;
    }
    listenTo(m_child);
    auto* effect = new ScaleEffect(m_child);
    m_effect = effect;
    m_child->setGraphicsEffect(effect);
    m_animation = makeAnimation(this, Motion::of(this, kPressDuration));
    m_animation->setEasingCurve(Motion::easeOut());
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { setScale(value.toDouble()); });
}

// Qt delivers a press to the innermost widget under the pointer, so the filter has to sit on every
// descendant widget, not just on the child.
void PressScale::listenTo(QObject* object) {
    object->installEventFilter(this);
    for (QObject* child : object->children()) {
        if (child->isWidgetType()) listenTo(child);
    }
}

bool PressScale::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
        case QEvent::MouseButtonPress:
        // The second press of a double click arrives as this event instead of a press.
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchBegin:
            setPressed(true);
            break;
        case QEvent::MouseButtonRelease:
        case QEvent::TouchEnd:
        case QEvent::TouchCancel:
        // After these a release may never arrive, and the child would otherwise stay drawn small.
        case QEvent::UngrabMouse:
        case QEvent::Hide:
        case QEvent::WindowDeactivate:
            setPressed(false);
            break;
        case QEvent::ChildAdded:
            // Widgets added later are covered too, with whatever children they bring; their own
            // later children are announced through the filter installed here.
            if (auto* added = static_cast<QChildEvent*>(event)->child(); added && added->isWidgetType())
                listenTo(added);
            break;
        default:
            break;
    }
    // The base returns false, so the child still handles the event itself.
    return QWidget::eventFilter(watched, event);
}

void PressScale::setPressed(bool pressed) {
    if (pressed == m_pressed || !m_animation) return;
    m_pressed = pressed;
    m_animation->stop();
    // Starting from the scale drawn now avoids a jump: a release at 0.98 runs from 0.98 to 1 over
    // the full 120 ms.
    m_animation->setStartValue(m_scale);
    m_animation->setEndValue(pressed ? m_pressedScale : 1.0);
    m_animation->start();
}

void PressScale::setScale(double scale) {
    m_scale = scale;
    // The cast holds because follow is the sole place that sets m_effect, and it stores a
    // ScaleEffect. The pointer is null once the child has dropped the effect.
    if (auto* effect = static_cast<ScaleEffect*>(m_effect.data())) effect->setScale(scale);
}

// FadeSizeSwitcher

FadeSizeSwitcher::FadeSizeSwitcher(QWidget* parent) : QWidget(parent) {}

FadeSizeSwitcher::~FadeSizeSwitcher() = default;

int FadeSizeSwitcher::childHeight(QWidget* child) const {
    return preferredHeight(child, width());
}

void FadeSizeSwitcher::setChild(QWidget* child, const QString& key) {
    QWidget* old = m_child;
    // Without an old child there is nothing to fade from, so the first child appears at once.
    const bool animate = old && key != m_key && !Motion::reduced(this);
    m_key = key;
    m_child = child;
    adopt(this, child);
    if (!animate) {
        endTransition();
        delete old;
        updateGeometry();
        place();
        return;
    }
    // A switch during a switch continues from the height drawn now, not from the old child's full
    // height.
    m_fromHeight = m_height >= 0 ? m_height : childHeight(old);
    // Quick switches can leave several children here, all fading out until the latest run ends.
    m_outgoing.append(old);
    old->lower();
    old->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* leaving = new QGraphicsOpacityEffect(old);
    old->setGraphicsEffect(leaving);
    if (child) child->setGraphicsEffect(new QGraphicsOpacityEffect(child));
    if (!m_animation) {
        m_animation = makeAnimation(this, kSwitchDuration);
        connect(m_animation, &QVariantAnimation::valueChanged, this,
                [this](const QVariant& value) { step(value.toDouble()); });
        connect(m_animation, &QVariantAnimation::finished, this, &FadeSizeSwitcher::endTransition);
    }
    // Stopping in mid-run emits no finished signal, so endTransition does not run and the outgoing
    // children survive into the new run.
    m_animation->stop();
    // A new opacity effect starts at 0.7, so the first frame is set by hand: old at 1, new at 0.
    step(0);
    m_animation->start();
}

void FadeSizeSwitcher::step(double progress) {
    const double in = Motion::easeOutCubic().valueForProgress(progress);
    const double out = Motion::easeInCubic().valueForProgress(progress);
    if (m_child) {
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(m_child->graphicsEffect())) effect->setOpacity(in);
    }
    for (const QPointer<QWidget>& old : m_outgoing) {
        if (!old) continue;
        if (auto* effect = qobject_cast<QGraphicsOpacityEffect*>(old->graphicsEffect())) effect->setOpacity(1 - out);
    }
    // The target is computed anew on each tick, so a width change in mid-run is followed. With no
    // new child it is 0 and the switcher closes. From 100 to 200, half progress gives 188.
    m_height = qRound(m_fromHeight + (childHeight(m_child) - m_fromHeight) * in);
    updateGeometry();
    place();
}

// Serves both the natural end and an immediate replacement. The animation is kept for the next
// switch, and a height of -1 hands sizing back to the child.
void FadeSizeSwitcher::endTransition() {
    for (const QPointer<QWidget>& old : m_outgoing) delete old.data();
    m_outgoing.clear();
    if (m_child) m_child->setGraphicsEffect(nullptr);
    if (m_animation) m_animation->stop();
    m_height = -1;
    updateGeometry();
    place();
}

QSize FadeSizeSwitcher::sizeHint() const {
    const QSize own = m_child ? m_child->sizeHint() : QSize(0, 0);
    return QSize(own.width(), m_height >= 0 ? m_height : childHeight(m_child));
}

QSize FadeSizeSwitcher::minimumSizeHint() const {
    const QSize own = m_child ? m_child->minimumSizeHint() : QSize(0, 0);
    return QSize(own.width(), m_height >= 0 ? m_height : own.height());
}

// During a switch step already recomputes the height. At rest only a width change counts, so the
// new height that the layout grants in answer does not trigger another request.
void FadeSizeSwitcher::resizeEvent(QResizeEvent* event) {
    // A child that wraps asks for another height at the new width: the layout hears it once more.
    if (m_height < 0 && event->size().width() != event->oldSize().width() && height() != childHeight(m_child)) {
        updateGeometry();
    }
    place();
}

void FadeSizeSwitcher::place() {
    if (m_child) m_child->setGeometry(0, 0, width(), qMax(childHeight(m_child), 0));
    for (const QPointer<QWidget>& old : m_outgoing) {
        if (old) old->setGeometry(0, 0, width(), childHeight(old));
    }
}

// The touch look's page transition

void switchPage(QStackedWidget* stack, QWidget* page, bool popped) {
    QWidget* current = stack->currentWidget();
    const PageTransitionStyle& style = appThemeOf(stack).pageTransition;
    // An invisible stack switches directly too, as nobody would see the transition.
    if (!current || current == page || !style.smooth || Motion::reduced(stack) || !stack->isVisible()) {
        stack->setCurrentWidget(page);
        return;
    }
    // The old page is pictured before the switch, while it is still shown at its proper size.
    const QPixmap under = current->grab();
    stack->setCurrentWidget(page);
    // A page not shown before may not have the stack's size yet, and its picture would come out in
    // the wrong size.
    page->resize(stack->size());
    const QPixmap incoming = page->grab();
    // The stack owns the overlay, which deletes itself when its run ends. The new page is already
    // live underneath.
    new PageTransitionOverlay(stack, under, incoming, popped);
}

}  // namespace vorblen
