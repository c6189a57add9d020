// The sidebar's live status card: the engine and its model, the last reply speed with a
// sparkline, the queue, the tighter memory, the image service and the devices online. The card
// is one button that opens the Models page; its devices line is a button of its own that opens
// the Devices page. It renders the host, image, LAN, performance and gate states and changes
// none; each line is redrawn only when what it shows changed. While it exists it keeps the
// remote access controller alive. Main thread.
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/host/host_state.h"
#include "app/host/images/image_controller.h"
#include "app/host/perf_monitor.h"

class QLabel;
class QHBoxLayout;

namespace vorblen {

class AppLocalizations;
class AppScope;
class GateStatusNotifier;
class HostController;
class LanController;
class RemoteAccessController;
class Sparkline;
class UsageBar;

// What the card is drawn from.
struct MonitorInputs {
    EngineStatus engine = EngineStatus::stopped;
    std::optional<QString> model{};  // the running model's name
    ImageServiceStatus image = ImageServiceStatus::stopped;
    int imagePending = 0;
    bool lanRunning = false;
    int paired = 0;
    PerfState perf{};
    GateStatus gate{};
};

enum class MonitorTone { muted, success, warning };

// What the card shows, line by line; a line's part is none while the line is hidden.
struct MonitorView {
    QString engine{};
    MonitorTone engineDot = MonitorTone::muted;
    bool running = false;
    std::optional<QString> speed{};  // "42.0"; none: waiting for the first reply
    std::vector<double> recent{};
    std::optional<QString> queue{};
    struct Memory {
        QString label{};
        QString sizes{};  // "7.5 / 16.0 GB"
        bool warning = false;
        double fraction = 0;
        bool tight = false;
        bool operator==(const Memory&) const = default;
    };
    std::optional<Memory> memory{};
    QString image{};
    bool imageOn = false;
    QString devices{};
    bool devicesOnline = false;

    bool operator==(const MonitorView&) const = default;
};

MonitorView monitorView(const AppLocalizations& l10n, const MonitorInputs& in);

class MonitorDot;

class MonitorCard : public QAbstractButton {
    Q_OBJECT
public:
    // open: the shell's page index, 1 for Models and 2 for Devices.
    MonitorCard(AppScope& scope, std::function<void(int)> open, QWidget* parent);
    ~MonitorCard() override;

    // Draws a view; the card draws its controllers' own on each change. Tests hand it others.
    void renderView(const MonitorView& view);
    const MonitorView& view() const { return m_view; }
    // Lines redrawn since the card was built, for the tests of what a change touches.
    int lineRendersForTesting() const { return m_lineRenders; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    MonitorInputs inputs() const;
    void render();

    std::function<void(int)> m_open;
    std::shared_ptr<RemoteAccessController> m_remote;
    QPointer<HostController> m_host;
    QPointer<ImageController> m_images;
    QPointer<LanController> m_lan;
    QPointer<PerfMonitor> m_perf;
    QPointer<GateStatusNotifier> m_gate;
    std::optional<MonitorView> m_shown;
    MonitorView m_view;
    int m_lineRenders = 0;

    MonitorDot* m_engineDot;
    QLabel* m_engine;
    QWidget* m_running;
    QLabel* m_waiting;
    QWidget* m_speedRow;
    QLabel* m_speed;
    Sparkline* m_sparkline;
    QLabel* m_queue;
    QWidget* m_memory;
    QLabel* m_memoryLabel;
    QLabel* m_memorySizes;
    UsageBar* m_memoryBar;
    MonitorDot* m_imageDot;
    QLabel* m_image;
    QAbstractButton* m_devicesButton;
    MonitorDot* m_devicesDot;
    QLabel* m_devices;
};

}  // namespace vorblen
