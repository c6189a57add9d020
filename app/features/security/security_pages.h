// Where the security screens open their pages, and the timers their short waits run on. The pages
// go on the root navigator unless the embedding screens install links to a stack of their own;
// each page is built under the stack that shows it, so it finds the theme and the texts. Main
// thread.
#pragma once

#include <QCoroTask>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>

#include "app/core/app_scope.h"
#include "app/core/async/timer_seam.h"

class QVBoxLayout;

namespace vorblen {

struct SecurityPageLinks {
    using Build = std::function<QWidget*(QWidget* parent)>;
    // Shows the page built under the stack above the context; nothing without a stack.
    std::function<void(QWidget* context, const Build& build)> push;
    // Closes the page (the top one of its stack).
    std::function<void(QWidget* page)> pop;
};

// The root navigator's links.
SecurityPageLinks navigatorPageLinks();

inline const Provider<SecurityPageLinks> securityPageLinksProvider{
    "securityPageLinks", [](AppScope&) { return std::make_shared<SecurityPageLinks>(navigatorPageLinks()); }};

// The short waits of the security pages: a status check's delay, a grant's second look.
inline const Provider<TimerFactory> securityTimerFactoryProvider{
    "securityTimerFactory", [](AppScope&) { return std::make_shared<TimerFactory>(&makeQtTimer); }};

// Fills the page with a title bar (back button keyed backKey, the title, an optional action at the
// end) over a scrolling list at most a readable width wide; in the touch look a sub page with its
// round back button instead. Answers the list's column.
QVBoxLayout* securityPageFrame(QWidget* page, const QString& title, const QString& backKey,
                               std::function<void()> onBack, QWidget* action = nullptr);

// The thin line between rows of a card.
QWidget* securityDivider(QWidget* parent);

// Completes after the delay on a timer of the factory.
QCoro::Task<> pauseFor(TimerFactory factory, std::chrono::milliseconds delay);

}  // namespace vorblen
