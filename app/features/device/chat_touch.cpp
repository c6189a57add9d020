/*
 * Holds the chat screen's touch-look widgets, which pick their form from the theme, the platform
 * or the snapshot they are given. The sheet takes its look from the parent's theme once, at
 * construction, and recomputes its top margin on show, move and resize. The view switch swaps
 * views at once or starts a fade, whose ticks set two opacities and whose end, natural or cut
 * short, runs through one cleanup. The route row and the mini route button keep the last snapshot
 * they drew and skip an equal one.
 */
#include "app/features/device/chat_touch.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>

#include "app/l10n/app_localizations.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/connection_route.h"
#include "app/ui/kit_paint.h"
#include "app/ui/motion.h"
#include "app/ui/popover.h"
#include "app/ui/touch_look.h"

namespace vorblen {

int statusBarInset(const QRect& area, const QRect& available) {
    // Clamped at zero for a window that starts at or below the available top: with available top
    // 24, an area at 0 gives 24 and an area at 100 gives 0, not -76.
    return std::max(0, available.top() - area.top());
}

SeaSheet::SeaSheet(QWidget* parent, std::optional<int> topInset)
    : QWidget(parent), m_followsSystem(!topInset.has_value()) {
    m_content = new QVBoxLayout(this);
    m_content->setSpacing(0);
    m_content->setContentsMargins(0, 0, 0, 0);
    // Without the sea theme the backdrop stays null, which is what touchForm() reports and what
    // keeps followSystemInset() from acting; a given topInset is then ignored too.
    if (!appThemeOf(parent).sea) return;
    m_backdrop = new SeaBackdrop(this);
    m_backdrop->lower();
    // The backdrop runs under the status bar; the rows start below it.
    setInset(topInset.value_or(0));
}

void SeaSheet::setInset(int inset) {
    if (inset == m_inset) return;
    m_inset = inset;
    m_content->setContentsMargins(0, inset, 0, 0);
}

void SeaSheet::followSystemInset() {
    // An inset handed to the constructor is fixed, so later events must not overwrite it.
    if (!m_backdrop || !m_followsSystem) return;
    int inset = 0;
    // The sheet's own rectangle is mapped to global coordinates because the screen's available
    // geometry is global. Off a touch platform, or with no screen, the inset goes back to 0.
    if (const QScreen* shown = screen(); shown && isTouchPlatform(this))
        inset = statusBarInset(QRect(mapToGlobal(QPoint(0, 0)), size()), shown->availableGeometry());
    setInset(inset);
}

void SeaSheet::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The backdrop is not in the layout, so it is sized by hand, to the whole sheet including the
    // strip above the inset.
    if (m_backdrop) m_backdrop->setGeometry(rect());
    followSystemInset();
}

void SeaSheet::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    followSystemInset();
}

void SeaSheet::moveEvent(QMoveEvent* event) {
    QWidget::moveEvent(event);
    followSystemInset();
}

ViewSwitch::ViewSwitch(QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The picture of the outgoing view, over the incoming one while they cross.
    m_outgoing = new QLabel(this);
    m_outgoing->setObjectName(QStringLiteral("view-switch-outgoing"));
    // The picture lies over the live view during a fade; clicks must pass through to that view.
    m_outgoing->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The label owns this effect for its whole life, so step() uses it without a null check,
    // unlike the incoming effect.
    m_outgoingEffect = new QGraphicsOpacityEffect(m_outgoing);
    m_outgoing->setGraphicsEffect(m_outgoingEffect);
    m_outgoing->hide();
}

void ViewSwitch::addView(QWidget* view) {
    view->setParent(this);
    view->hide();
    static_cast<QVBoxLayout*>(layout())->addWidget(view, 1);
}

void ViewSwitch::showView(QWidget* view, const QString& key) {
    // An empty key is a valid one, so m_hasKey, not an empty m_key, marks the first call. That
    // call counts as a change but never fades, as there is nothing to fade from.
    const bool changed = !m_hasKey || key != m_key;
    const bool fade = changed && m_hasKey && m_current && m_current->isVisible() && appThemeOf(this).sea &&
                      !Motion::reduced(this) && isVisible();
    QPixmap outgoing;
    // Taken before anything is hidden. One widget may serve both keys, so the picture shows the
    // old content only if the caller has not yet replaced it.
    if (fade) outgoing = m_current->grab();
    m_hasKey = true;
    m_key = key;
    if (m_current != view) {
        if (m_current) m_current->hide();
        m_current = view;
    }
    view->show();
    if (!fade) {
        // Repeating the current key lets a running fade go on; a new key that does not fade ends
        // it.
        if (changed) endFade();
        return;
    }
    // Must come before the new effect and animation are set up, since it would tear those down as
    // well.
    endFade();
    m_outgoing->setPixmap(outgoing);
    m_outgoing->setGeometry(view->geometry());
    m_outgoing->show();
    m_outgoing->raise();
    m_incomingEffect = new QGraphicsOpacityEffect(view);
    view->setGraphicsEffect(m_incomingEffect);
    m_animation = new QVariantAnimation(this);
    m_animation->setStartValue(0.0);
    m_animation->setEndValue(1.0);
    m_animation->setDuration(int(Motion::of(this, kFade).count()));
    connect(m_animation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant& value) { step(value.toDouble()); });
    connect(m_animation, &QVariantAnimation::finished, this, &ViewSwitch::endFade);
    // Sets the starting opacities, incoming 0 and outgoing 1, before the first paint; the outgoing
    // effect still holds its value from the previous fade.
    step(0);
    m_animation->start();
}

void ViewSwitch::step(double progress) {
    if (m_incomingEffect) m_incomingEffect->setOpacity(Motion::easeOutCubic().valueForProgress(progress));
    m_outgoingEffect->setOpacity(1 - Motion::easeInCubic().valueForProgress(progress));
}

// Also safe to call with no fade running: each part is checked or has no effect when repeated.
void ViewSwitch::endFade() {
    if (m_animation) {
        QVariantAnimation* animation = m_animation;
        m_animation = nullptr;
        // Disconnected before stopping so that no late tick or finish comes back here. Deletion is
        // deferred because this can run from the animation's own finished signal.
        animation->disconnect(this);
        animation->stop();
        animation->deleteLater();
    }
    m_outgoing->hide();
    m_outgoing->setPixmap({});
    // The view goes back to drawing straight to the window.
    if (m_incomingEffect) {
        // The view is found through the effect, not m_current, which showView() has already moved
        // on to the next view. Clearing the effect deletes it, and the QPointer turns null by
        // itself.
        if (QWidget* view = qobject_cast<QWidget*>(m_incomingEffect->parent())) view->setGraphicsEffect(nullptr);
    }
}

double ViewSwitch::incomingOpacity() const {
    return m_animation && m_incomingEffect ? m_incomingEffect->opacity() : 1.0;
}

double ViewSwitch::outgoingOpacity() const {
    // The effect keeps its last opacity after a fade, so the animation decides whether the picture
    // counts at all.
    return m_animation ? m_outgoingEffect->opacity() : 0.0;
}

void ViewSwitch::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The picture is outside the layout and has to follow the view by hand; when idle this can
    // wait, as showView() places it anew.
    if (m_animation && m_current) m_outgoing->setGeometry(m_current->geometry());
}

RouteProblemRow::RouteProblemRow(AppScope& scope, LinkProblem problem, Actions actions, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("route-problem"));
    const AppLocalizations& l10n = L10nContext::l10n(parent);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    m_card = new LiveRouteCard(scope, true, this);
    column->addWidget(m_card);
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    // The problem is read only here, so a row keeps its button's label and action; another kind of
    // problem needs a new row.
    const bool rejected = problem == LinkProblem::rejected;
    auto* retry = new QPushButton(rejected ? l10n.pairAgain() : l10n.retry(), this);
    retry->setObjectName(QStringLiteral("route-retry"));
    retry->setAccessibleName(retry->text());
    setButtonKind(retry, ButtonKind::filled);
    connect(retry, &QPushButton::clicked, this,
            [act = rejected ? std::move(actions.pairAgain) : std::move(actions.retry)] {
                if (act) act();
            });
    buttons->addWidget(retry);
    // Tested before the callback is moved into the connection, which may leave it empty.
    if (actions.openLocalModel) {
        auto* local = new QPushButton(l10n.localModelTitle(), this);
        local->setObjectName(QStringLiteral("route-local-model"));
        local->setAccessibleName(local->text());
        setButtonKind(local, ButtonKind::outlined);
        connect(local, &QPushButton::clicked, this, std::move(actions.openLocalModel));
        buttons->addWidget(local);
    }
    buttons->addStretch(1);
    column->addLayout(buttons);
}

void RouteProblemRow::render(const RouteSnapshot& snapshot) {
    // m_shown starts empty and equals no snapshot, so the first call always draws.
    if (m_shown == snapshot) return;
    m_shown = snapshot;
    m_card->render(snapshot);
    // Copied after the card has rendered, so the row's name matches the snapshot just drawn.
    setAccessibleName(m_card->accessibleName());
}

MiniRouteButton::MiniRouteButton(std::function<void()> onTap, QWidget* parent)
    : QWidget(parent), m_onTap(std::move(onTap)) {
    setObjectName(QStringLiteral("mini-route"));
    // The role first: naming makes the accessible interface, which reads the role once.
    setAccessibleRole(this, QAccessible::Button);
    setAccessibleName(L10nContext::l10n(parent).routeDetailsTitle());
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
}

void MiniRouteButton::render(const RouteSnapshot& snapshot) {
    if (m_shown == snapshot) return;
    m_shown = snapshot;
    m_text = snapshot.trailing(L10nContext::l10n(this));
    // The kit's mini route is drawn from what it is made with: a new one per change.
    delete m_route;
    // A pointer obtained from route() is valid only until the next differing snapshot. Deleting
    // the old widget also took it out of the layout.
    m_route = new MiniRoute(snapshot.state, m_text, snapshot.fresh, this);
    layout()->addWidget(m_route);
    setToolTip(m_text);
}

void MiniRouteButton::mouseReleaseEvent(QMouseEvent* event) {
    // Releasing outside the button cancels the tap.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && m_onTap) {
        m_onTap();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void MiniRouteButton::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if ((key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) && m_onTap) {
        m_onTap();
        return;
    }
    // Other keys, or any key when there is no callback, go to the base class, which leaves them
    // for the parent to handle.
    QWidget::keyPressEvent(event);
}

}  // namespace vorblen
