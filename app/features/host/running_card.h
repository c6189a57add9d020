// The running model: its name, pills for placement, experts, speculative decoding and vision,
// the running time, online devices and replies, the device and memory notes, the sleep line and
// "Stop service". Built whole for one state; the service card makes a new one when it changes.
// Main thread.
#pragma once

#include <QDateTime>
#include <QWidget>

#include "app/host/host_state.h"
#include "app/host/perf_monitor.h"

namespace vorblen {

class HostController;

class RunningCard : public QWidget {
    Q_OBJECT
public:
    RunningCard(HostController* host, const LocalModel& model, const HostState& state, const PerfState& perf,
                const QDateTime& now, QWidget* parent);

    // The statistics line as shown; empty when it is not.
    QString statsText() const { return m_stats; }
    QWidget* stopButton() const { return m_stop; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_stats;
    QWidget* m_stop = nullptr;
};

// The parts of the statistics line, joined by " · "; empty when there is nothing to say.
QString runningStatsText(const class AppLocalizations& l10n, const PerfState& perf, const QDateTime& now);

}  // namespace vorblen
