/*
 * Drives a repeated send from an injected timer and a set of hooks. Starting fills the record,
 * arms the timer and ticks at once; each tick reads the state afresh and then ends the loop, sends
 * or skips. An empty record means that no loop runs.
 */
#include "app/features/device/chat_loop.h"

#include "app/chat/device_controller.h"
#include "app/l10n/app_localizations.h"

namespace vorblen {

RepeatLoop::RepeatLoop(TimerFactory timers, RepeatHooks hooks)
    : m_timers(std::move(timers)), m_hooks(std::move(hooks)) {}

void RepeatLoop::start(const QString& conversation, std::chrono::seconds interval, const QString& text) {
    m_timer.reset();
    m_record = LoopRecord{conversation, interval, QDateTime::currentDateTime(), 0, text};
    m_timer = m_timers([this] { tick(); });
    m_timer->start(interval, true);
    tick();
}

void RepeatLoop::tick() {
    if (!m_record) return;
    const DeviceState& state = m_hooks.state();
    const QString id = m_record->conversation;
    if (state.current != id) {
        stop(false);
        return;
    }
    if (state.failed.contains(id)) {
        stop(true);
        return;
    }
    m_record->next = QDateTime::currentDateTime().addSecs(m_record->interval.count());
    if (!state.sending.contains(id)) {
        ++m_record->sent;
        // Copied, because stop() clears the record before the last send uses the text.
        const QString text = m_record->text;
        const int sent = m_record->sent;
        if (sent >= kLoopMaxSends) stop(false);
        m_hooks.send(id, text);
        if (sent >= kLoopMaxSends) {
            if (m_hooks.finished) m_hooks.finished(sent);
            return;
        }
    }
    if (m_hooks.changed) m_hooks.changed();
}

void RepeatLoop::stop(bool notify) {
    m_timer.reset();
    // Read before the reset, so that stopping an idle loop gives no notice.
    const bool running = m_record.has_value();
    m_record.reset();
    if (m_hooks.changed) m_hooks.changed();
    if (notify && running && m_hooks.stopped) m_hooks.stopped();
}

QString loopIntervalLabel(const AppLocalizations& l10n, std::chrono::seconds interval) {
    // 7200 seconds are 120 minutes and read as 2 hours; 5400 stay 90 minutes.
    const qint64 minutes = interval.count() / 60;
    if (minutes >= 60 && minutes % 60 == 0) return l10n.loopHours(minutes / 60);
    return l10n.loopMinutes(minutes);
}

QString loopBannerText(const AppLocalizations& l10n, const LoopRecord& record) {
    return l10n.loopBanner(loopIntervalLabel(l10n, record.interval), record.next.toString(QStringLiteral("HH:mm")),
                           record.sent);
}

}  // namespace vorblen
