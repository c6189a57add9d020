/*
 * Turns Qt's application state into the starting and stopping of a repeating timer whose ticks end
 * in the monitor's sample(). The constructor does the wiring, and without an interval it leaves
 * monitor and source unset, so no state change is heard. After that, the timer's own active flag
 * is the one record of whether sampling runs.
 */
#include "app/host/perf_sampling.h"

#include <QGuiApplication>

#include "app/host/perf_monitor.h"

namespace vorblen {

namespace {

AppLifecycle lifecycleOf(Qt::ApplicationState state) {
    switch (state) {
        case Qt::ApplicationActive:
            return AppLifecycle::resumed;
        case Qt::ApplicationInactive:
            return AppLifecycle::inactive;
        case Qt::ApplicationHidden:
            return AppLifecycle::hidden;
        case Qt::ApplicationSuspended:
            return AppLifecycle::paused;
    }
    // Reached by a value outside the four cases, which then counts as not in the foreground.
    return AppLifecycle::detached;
}

}  // namespace

QGuiApplicationStateSource::QGuiApplicationStateSource(QObject* parent) : AppStateSource(parent) {
    // Without a QGuiApplication the cast gives null and this source stays silent.
    if (auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        connect(application, &QGuiApplication::applicationStateChanged, this,
                [this](Qt::ApplicationState state) { Q_EMIT stateChanged(lifecycleOf(state)); });
    }
}

PerfSampling::PerfSampling(AppScope& scope, QObject* parent) : QObject(parent) {
    m_interval = scope.read(perfIntervalProvider);
    if (!m_interval) return;
    m_monitor = &scope.read(perfMonitorProvider);
    m_source = scope.shared(appStateSourceProvider);
    connect(m_source.get(), &AppStateSource::stateChanged, this, &PerfSampling::onStateChanged);
    connect(&m_timer, &QTimer::timeout, this, &PerfSampling::sample);
    QTimer::singleShot(0, this, &PerfSampling::sample);  // once the first frame is up
    m_timer.start(*m_interval);
}

PerfSampling::~PerfSampling() {
    // The source is shared and may outlive this object; it is null when there was no interval.
    if (m_source) disconnect(m_source.get(), nullptr, this, nullptr);
    m_timer.stop();
}

void PerfSampling::onStateChanged(AppLifecycle state) {
    switch (state) {
        case AppLifecycle::resumed:
        case AppLifecycle::inactive:
            // Moving between resumed and inactive leaves the running timer alone, so switching
            // focus adds no samples.
            if (!m_timer.isActive()) {
                sample();
                m_timer.start(*m_interval);
            }
            break;
        case AppLifecycle::hidden:
        case AppLifecycle::paused:
        case AppLifecycle::detached:
            m_timer.stop();
            break;
    }
}

void PerfSampling::sample() {
    if (m_monitor) m_monitor->sample();
}

}  // namespace vorblen
