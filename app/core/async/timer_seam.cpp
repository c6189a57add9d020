/*
 * Runs the seam's timer on a QTimer held as a member, so destroying the object also ends its
 * schedule.
 */
#include "app/core/async/timer_seam.h"

#include <QObject>
#include <QTimer>
#include <utility>

namespace vorblen {

namespace {

class QtSeamTimer final : public SeamTimer {
public:
    explicit QtSeamTimer(std::function<void()> fire) {
        // The callback is connected once here; start() changes only the schedule.
        QObject::connect(&m_timer, &QTimer::timeout, &m_timer, std::move(fire));
    }
    void start(std::chrono::milliseconds delay, bool repeating) override {
        // Set on every start, since an earlier one may have chosen the other mode.
        m_timer.setSingleShot(!repeating);
        m_timer.start(delay);
    }
    void stop() override { m_timer.stop(); }

private:
    QTimer m_timer;
};

}  // namespace

std::unique_ptr<SeamTimer> makeQtTimer(std::function<void()> fire) {
    return std::make_unique<QtSeamTimer>(std::move(fire));
}

}  // namespace vorblen
