// How long the main loop went without turning: the longest gap between the ticks of a 1 ms timer
// from the probe's start (its construction) to stop() or its end. A benchmark compares it with an
// idle loop's in the same run. Main thread.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <algorithm>

namespace vorblen::test {

class LoopStallProbe {
public:
    LoopStallProbe() {
        m_ticker.setInterval(1);
        m_ticker.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_ticker, &QTimer::timeout, [this] { tick(); });
        m_clock.start();
        m_last = m_clock.nsecsElapsed();
        m_ticker.start();
    }

    // Counts the gap up to now as well: a loop that never turned again stalled until here.
    void stop() {
        if (!m_ticker.isActive()) return;
        tick();
        m_ticker.stop();
    }

    double longestMs() const { return static_cast<double>(m_longest) / 1e6; }

    // The longest stall while `work` runs (and runs the loop, or not).
    template <typename Work>
    static double during(Work&& work) {
        LoopStallProbe probe;
        work();
        probe.stop();
        return probe.longestMs();
    }

private:
    void tick() {
        const qint64 now = m_clock.nsecsElapsed();
        m_longest = std::max(m_longest, now - m_last);
        m_last = now;
    }

    QElapsedTimer m_clock;
    QTimer m_ticker;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};

}  // namespace vorblen::test
