/*
 * Keeps a process-wide count of armed timers in step with the single-shot QTimer of each object:
 * arming adds one, and firing or destruction, whichever comes first, takes it off.
 */
#include "app/core/async/timeout.h"

#include <QTimer>
#include <algorithm>
#include <atomic>

namespace vorblen {
namespace {

std::atomic<int> g_armedTimeouts{0};

}  // namespace

int armedTimeoutsForTesting() {
    return g_armedTimeouts.load();
}

namespace detail {

TimeoutTimer::TimeoutTimer(std::chrono::milliseconds limit, std::function<void()> onTimeout)
    : m_timer(std::make_unique<QTimer>()), m_onTimeout(std::move(onTimeout)) {
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m_timer.get(), &QTimer::timeout, m_timer.get(), [this] {
        // Comes first, so the count is already down when the callback runs.
        disarm();
        m_onTimeout();
    });
    // A negative limit counts as 0: -5 ms fires as soon as the loop runs.
    m_timer->start(std::max(limit, std::chrono::milliseconds{0}));
    m_armed = true;
    ++g_armedTimeouts;
}

TimeoutTimer::~TimeoutTimer() {
    m_timer->stop();
    disarm();
}

void TimeoutTimer::disarm() {
    // The flag keeps a timer that fired from being counted off again by the destructor.
    if (m_armed) {
        m_armed = false;
        --g_armedTimeouts;
    }
}

}  // namespace detail
}  // namespace vorblen
