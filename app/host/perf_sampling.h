// PerfSampling drives the performance monitor's memory samples while the application is in the
// foreground: one sample once the event loop runs, then one per interval; hidden or paused stops
// the timer, resumed or inactive samples at once and starts it again. The host shell owns one for
// as long as it is shown; nothing is sampled after it is gone.
//
// AppStateSource tells the application's lifecycle changes; QGuiApplicationStateSource reads
// QGuiApplication::applicationStateChanged, tests drive ManualAppStateSource.
// Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <chrono>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"

namespace vorblen {

class PerfMonitor;

enum class AppLifecycle { resumed, inactive, hidden, paused, detached };

class AppStateSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

Q_SIGNALS:
    void stateChanged(vorblen::AppLifecycle state);
};

// Active: resumed, Inactive: inactive, Hidden: hidden, Suspended: paused.
class QGuiApplicationStateSource : public AppStateSource {
    Q_OBJECT
public:
    explicit QGuiApplicationStateSource(QObject* parent = nullptr);
};

class ManualAppStateSource : public AppStateSource {
    Q_OBJECT
public:
    using AppStateSource::AppStateSource;
    void set(AppLifecycle state) { Q_EMIT stateChanged(state); }
};

inline const Provider<AppStateSource> appStateSourceProvider{
    "appStateSource", [](AppScope&) { return std::make_shared<QGuiApplicationStateSource>(); }};

class PerfSampling : public QObject {
    Q_OBJECT
public:
    explicit PerfSampling(AppScope& scope, QObject* parent = nullptr);
    ~PerfSampling() override;

    bool timerActiveForTesting() const { return m_timer.isActive(); }

private:
    void onStateChanged(AppLifecycle state);
    void sample();

    QPointer<PerfMonitor> m_monitor;
    std::shared_ptr<AppStateSource> m_source;
    std::optional<std::chrono::milliseconds> m_interval;
    QTimer m_timer;
};

}  // namespace vorblen
