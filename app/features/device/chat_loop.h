// The chat screen's repeat: one text sent to one conversation at a fixed interval while that
// conversation stays open. The first send goes out at once; a tick while the previous answer is
// still coming sends nothing and is not made up; the loop stops by itself on a failure recorded
// for its conversation (with notice), when another conversation opens (silently) and after the
// hundredth send. The loop never outlives its owner. Main thread.
#pragma once

#include <QDateTime>
#include <QString>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/async/timer_seam.h"

namespace vorblen {

class AppLocalizations;
struct DeviceState;

inline const Provider<TimerFactory> loopTimerFactoryProvider{
    "loopTimerFactory", [](AppScope&) { return std::make_shared<TimerFactory>(makeQtTimer); }};

inline constexpr int kLoopMaxSends = 100;

struct LoopRecord {
    QString conversation;
    std::chrono::seconds interval{0};
    QDateTime next;
    int sent = 0;
    QString text;
};

struct RepeatHooks {
    std::function<const DeviceState&()> state;
    std::function<void(const QString& id, const QString& text)> send;
    std::function<void()> changed;  // the record (and so the banner) changed
    std::function<void()> stopped;  // a stop with notice ended a running loop
    std::function<void(int sent)> finished;
};

class RepeatLoop {
public:
    RepeatLoop(TimerFactory timers, RepeatHooks hooks);
    void start(const QString& conversation, std::chrono::seconds interval, const QString& text);
    void tick();
    void stop(bool notify);
    const std::optional<LoopRecord>& record() const { return m_record; }

private:
    TimerFactory m_timers;
    RepeatHooks m_hooks;
    std::unique_ptr<SeamTimer> m_timer;
    std::optional<LoopRecord> m_record;
};

// "10 minutes", "hour", "2 hours": whole hours when the interval is a whole number of them.
QString loopIntervalLabel(const AppLocalizations& l10n, std::chrono::seconds interval);
// The banner's text for a running loop.
QString loopBannerText(const AppLocalizations& l10n, const LoopRecord& record);

}  // namespace vorblen
