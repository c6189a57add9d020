// The reply being streamed: its tool steps (open), the approval card of a call waiting for the
// user, the streamed text repainted at most every 120 ms, and the thinking indicator while
// nothing has come yet. The throttle's stopwatch and one-shot timer come through the house's
// clock and timer seam so that tests move time by hand. Main thread.
#pragma once

#include <QString>
#include <QWidget>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "app/chat/device_state.h"
#include "app/core/async/timer_seam.h"
#include "app/core/steady_clock.h"

class QLabel;
class QVariantAnimation;
class QVBoxLayout;

namespace vorblen {

class Answer;
class ApprovalCard;
class ToolSteps;

// The clock and timers a live reply and its indicators run on.
struct LiveTime {
    SteadyClock clock;
    TimerFactory timers;
    // The system's steady clock and Qt timers.
    static LiveTime system();
    // The scope's steady clock and live-reply timers.
    static LiveTime of(AppScope& scope);
};

inline const Provider<TimerFactory> liveTimerFactoryProvider{
    "liveTimerFactory", [](AppScope&) { return std::make_shared<TimerFactory>(&makeQtTimer); }};

inline constexpr std::chrono::microseconds kLiveTakeEvery{120000};

class ThrottledLiveAnswer : public QWidget {
    Q_OBJECT
public:
    ThrottledLiveAnswer(QString content, QString reasoning, LiveTime time, QWidget* parent);
    ~ThrottledLiveAnswer() override;

    void setInputs(const QString& content, const QString& reasoning);
    // What is on screen, and how often it was taken after the first.
    const QString& shownContent() const { return m_content; }
    const QString& shownReasoning() const { return m_reasoning; }
    int takes() const { return m_takes; }
    bool takePending() const { return m_timer != nullptr; }
    Answer* answer() const { return m_answer; }

private:
    void take();
    void rebuild();

    QString m_inputContent, m_inputReasoning;
    QString m_content, m_reasoning;
    LiveTime m_time;
    std::chrono::steady_clock::time_point m_watch;
    std::unique_ptr<SeamTimer> m_timer;
    int m_takes = 0;
    Answer* m_answer = nullptr;
    QVBoxLayout* m_column;
};

// Counts whole seconds from its creation: 0 s, 1 s, 2 s ...
class DrawingElapsed : public QWidget {
    Q_OBJECT
public:
    DrawingElapsed(const TimerFactory& timers, QWidget* parent);
    int seconds() const { return m_seconds; }
    QString text() const;
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::unique_ptr<SeamTimer> m_tick;
    int m_seconds = 0;
};

// The brand mark pulsing beside a label with a moving highlight; both stand still when the
// desktop asks for fewer animations.
class Thinking : public QWidget {
    Q_OBJECT
public:
    // queued: the host's queue position of this conversation, shown only when the indicator is
    // the message list's own (conversationId given).
    Thinking(bool drawing, std::optional<QString> conversationId, const TimerFactory& timers, QWidget* parent);

    void setLinkState(bool reconnecting, std::optional<int> queued);
    QString text() const;
    bool isAnimating() const;
    DrawingElapsed* elapsed() const { return m_elapsed; }
    // The cycle's value, 0..1.
    double phase() const { return m_phase; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void follow();
    void placeElapsed();

    bool m_drawing;
    std::optional<QString> m_conversationId;
    bool m_reconnecting = false;
    std::optional<int> m_queued;
    QVariantAnimation* m_spin;
    double m_phase = 0;
    DrawingElapsed* m_elapsed = nullptr;
};

struct LiveAnswerInputs {
    LiveReply reply = {};
    std::optional<ToolApproval> approval = {};  // this conversation's pending one
    std::optional<int> approvalNumber = {};
    bool reconnecting = false;
    QString shellTitle = {};  // the shell a command runs in
    // The controller's answer, with the number of the request the card shows.
    std::function<void(ApprovalChoice, int)> onAnswer = {};
};

class LiveAnswer : public QWidget {
    Q_OBJECT
public:
    LiveAnswer(LiveAnswerInputs inputs, LiveTime time, QWidget* parent);

    // A newer chunk: the parts are updated in place, none rebuilt whose inputs stayed.
    void setInputs(LiveAnswerInputs inputs);
    ToolSteps* steps() const { return m_steps; }
    ApprovalCard* card() const { return m_card; }
    ThrottledLiveAnswer* text() const { return m_text; }
    Thinking* thinking() const { return m_thinking; }

private:
    LiveAnswerInputs m_inputs;
    LiveTime m_time;
    QVBoxLayout* m_column;
    ToolSteps* m_steps = nullptr;
    ApprovalCard* m_card = nullptr;
    std::optional<int> m_cardNumber;
    ThrottledLiveAnswer* m_text;
    Thinking* m_thinking;
};

}  // namespace vorblen
