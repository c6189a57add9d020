// The card at the top of the Models page: the service stopped (with "Start service") or loading,
// and, once a known model runs, the running card in its place. A view over the host state and the
// performance state; it keeps nothing of its own. Main thread.
#pragma once

#include <QDateTime>
#include <QPointer>
#include <QWidget>

#include "app/host/host_state.h"
#include "app/host/perf_monitor.h"

class QVBoxLayout;

namespace vorblen {

class HostController;
class RunningCard;

class ServiceCard : public QWidget {
    Q_OBJECT
public:
    ServiceCard(HostController* host, QWidget* parent);

    // Redraws only when what the card shows changed.
    void render(const HostState& host, const PerfState& perf, const QDateTime& now);
    RunningCard* runningCard() const { return m_running; }
    // Its button (start or stop), or null while loading.
    QWidget* button() const { return m_button; }

private:
    struct Shown {
        HostState host;
        int online = 0;
        int replies = 0;
        QString uptime;
        bool operator==(const Shown&) const = default;
    };
    void rebuild(const HostState& host, const PerfState& perf, const QDateTime& now);

    QPointer<HostController> m_host;
    QVBoxLayout* m_layout;
    QWidget* m_content = nullptr;
    RunningCard* m_running = nullptr;
    QPointer<QWidget> m_button;
    std::optional<Shown> m_shown;
};

// The sleep line under both cards; none while the computer may sleep.
std::optional<QString> sleepLineText(const class AppLocalizations& l10n, SleepGuardState sleep);

}  // namespace vorblen
