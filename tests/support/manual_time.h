// A steady clock and the timers of the house's timer seam on one hand-moved time line: advance()
// moves the clock to each due timer in deadline order, fires it, and lets the main loop run what
// the firing resumed before it looks for the next one. Timers may outlive this object (a task's
// frame that ends later): they then never fire. Main thread only.
#pragma once

#include <QCoreApplication>
#include <QEvent>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "app/core/async/timer_seam.h"
#include "app/core/steady_clock.h"

namespace vorblen::test {

class ManualTime {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    TimePoint now() const { return m_line->now; }
    SteadyClock clock() const {
        return [line = std::weak_ptr<Line>(m_line)] { return line.lock() ? line.lock()->now : TimePoint(); };
    }
    TimerFactory timers() const {
        return [line = std::weak_ptr<Line>(m_line)](std::function<void()> fire) -> std::unique_ptr<SeamTimer> {
            return std::make_unique<LineTimer>(line, std::move(fire));
        };
    }

    void advance(std::chrono::milliseconds by) {
        const TimePoint target = m_line->now + by;
        settle();
        while (true) {
            LineTimer* next = nullptr;
            for (LineTimer* timer : m_line->timers) {
                if (timer->active && timer->deadline <= target && (!next || timer->deadline < next->deadline)) {
                    next = timer;
                }
            }
            if (!next) break;
            m_line->now = std::max(m_line->now, next->deadline);
            if (next->repeating) {
                next->deadline += next->delay;
            } else {
                next->active = false;
            }
            // A copy: the firing may destroy the timer.
            auto fire = next->fire;
            fire();
            settle();
        }
        m_line->now = target;
        settle();
    }

    // Timers armed now with this delay.
    int armed(std::chrono::milliseconds delay) const {
        return static_cast<int>(std::count_if(m_line->timers.begin(), m_line->timers.end(),
                                              [delay](LineTimer* t) { return t->active && t->delay == delay; }));
    }

    // Runs what the main loop has queued, including what that queues in turn.
    static void settle() {
        for (int round = 0; round < 50; ++round) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

private:
    class LineTimer;
    struct Line {
        TimePoint now = TimePoint() + std::chrono::hours(24);
        std::vector<LineTimer*> timers;
    };

    class LineTimer final : public SeamTimer {
    public:
        LineTimer(std::weak_ptr<Line> line, std::function<void()> fire)
            : m_owner(std::move(line)), fire(std::move(fire)) {
            if (auto owner = m_owner.lock()) owner->timers.push_back(this);
        }
        ~LineTimer() override {
            if (auto owner = m_owner.lock()) std::erase(owner->timers, this);
        }
        void start(std::chrono::milliseconds delay, bool repeating) override {
            auto owner = m_owner.lock();
            if (!owner) return;
            active = true;
            this->delay = delay;
            this->repeating = repeating;
            deadline = owner->now + delay;
        }
        void stop() override { active = false; }

        std::weak_ptr<Line> m_owner;
        std::function<void()> fire;
        bool active = false;
        bool repeating = false;
        std::chrono::milliseconds delay{0};
        TimePoint deadline;
    };

    std::shared_ptr<Line> m_line = std::make_shared<Line>();
};

}  // namespace vorblen::test
