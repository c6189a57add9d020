// The chat screen's touch-look pieces: the sheet that frames the page on the touch backdrop, the
// view switch that cross-fades from one conversation to the next, the route row that stands in
// for the problem banner, and the tappable mini route under the title. In the desktop look each
// is plain: the sheet is its content, the switch replaces the view at once. Main thread.
#pragma once

#include <QPointer>
#include <QRect>
#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <optional>

#include "app/chat/device_state.h"
#include "app/core/app_scope.h"
#include "app/features/device/route_status.h"

class QGraphicsOpacityEffect;
class QLabel;
class QVariantAnimation;
class QVBoxLayout;

namespace vorblen {

class LiveRouteCard;
class MiniRoute;
class SeaBackdrop;

// How far the status bar reaches over an area (in global coordinates) whose screen leaves
// `available` to windows: a window drawn under the bar starts above the available part.
int statusBarInset(const QRect& area, const QRect& available);

// Frames the page: in the touch look the backdrop fills it behind the content, which starts below
// the top system inset; on the desktop only the content. Without a given inset it follows the
// status bar on touch platforms (none elsewhere) as the sheet is shown, moved or resized.
class SeaSheet : public QWidget {
    Q_OBJECT
public:
    explicit SeaSheet(QWidget* parent, std::optional<int> topInset = std::nullopt);
    // The layout the page's rows go in.
    QVBoxLayout* content() const { return m_content; }
    bool touchForm() const { return m_backdrop != nullptr; }
    int topInset() const { return m_inset; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    void followSystemInset();
    void setInset(int inset);

    QVBoxLayout* m_content;
    SeaBackdrop* m_backdrop = nullptr;
    bool m_followsSystem;
    int m_inset = 0;
};

// Shows one of its views, keyed (by the conversation id; empty for the welcome view). In the touch
// look with motion on, a new key cross-fades over the full area: the outgoing view as it was last
// drawn fades out (ease-in cubic) while the incoming one fades in (ease-out cubic).
class ViewSwitch : public QWidget {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds kFade{200};

    explicit ViewSwitch(QWidget* parent);
    // Takes the view as a child, hidden until shown.
    void addView(QWidget* view);
    void showView(QWidget* view, const QString& key);
    QWidget* current() const { return m_current; }
    QString key() const { return m_key; }
    // None while no fade runs.
    QVariantAnimation* animationForTesting() const { return m_animation; }
    // The opacities drawn now: the incoming view's and the outgoing picture's.
    double incomingOpacity() const;
    double outgoingOpacity() const;
    bool fading() const { return m_animation != nullptr; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void step(double progress);
    void endFade();

    QPointer<QWidget> m_current;
    QString m_key;
    bool m_hasKey = false;
    QLabel* m_outgoing;
    QVariantAnimation* m_animation = nullptr;
    QPointer<QGraphicsOpacityEffect> m_incomingEffect;
    QGraphicsOpacityEffect* m_outgoingEffect;
};

// The touch look's stand-in for the problem banner: the live route card with its reason over a
// filled "Retry" (for a host that no longer accepts this device, "Pair again") and, where the
// on-device engine exists, the way to the local model page.
class RouteProblemRow : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> retry = {};
        std::function<void()> pairAgain = {};
        std::function<void()> openLocalModel = {};  // empty: no such button
    };
    RouteProblemRow(AppScope& scope, LinkProblem problem, Actions actions, QWidget* parent);
    // Draws the snapshot; the same one again changes nothing.
    void render(const RouteSnapshot& snapshot);
    LiveRouteCard* card() const { return m_card; }

private:
    LiveRouteCard* m_card;
    std::optional<RouteSnapshot> m_shown;
};

// The title's mini route as a button: the route's state, its trailing text and the fresh mark.
class MiniRouteButton : public QWidget {
    Q_OBJECT
public:
    MiniRouteButton(std::function<void()> onTap, QWidget* parent);
    // The same snapshot again draws nothing new.
    void render(const RouteSnapshot& snapshot);
    MiniRoute* route() const { return m_route; }
    QString text() const { return m_text; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    std::function<void()> m_onTap;
    MiniRoute* m_route = nullptr;
    QString m_text;
    std::optional<RouteSnapshot> m_shown;
};

}  // namespace vorblen
