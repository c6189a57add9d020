/*
 * Shows a reply while it is still arriving. LiveAnswer takes the whole state on each setInputs()
 * and passes the parts down a column: tool steps, an approval card, the text, then the thinking
 * row; children that still fit are kept and updated in place. The text goes through
 * ThrottledLiveAnswer, which spaces its updates by kLiveTakeEvery and lets a timer bring the last
 * change. Clock and timers come in through LiveTime, and Thinking follows the motion setting for
 * its animation.
 */
#include "app/features/device/live_answer.h"

#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/features/device/answer_view.h"
#include "app/features/device/approval_card.h"
#include "app/features/device/tool_steps.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/brand_mark.h"
#include "app/ui/motion.h"

namespace vorblen {

LiveTime LiveTime::system() {
    return {[] { return std::chrono::steady_clock::now(); }, &makeQtTimer};
}

LiveTime LiveTime::of(AppScope& scope) {
    return {scope.read(steadyClockProvider), scope.read(liveTimerFactoryProvider)};
}

// The first text is shown at once by rebuild(). m_watch starts here too, so a change soon after
// waits for the rest of the period.
ThrottledLiveAnswer::ThrottledLiveAnswer(QString content, QString reasoning, LiveTime time, QWidget* parent)
    : QWidget(parent),
      m_inputContent(content),
      m_inputReasoning(reasoning),
      m_content(std::move(content)),
      m_reasoning(std::move(reasoning)),
      m_time(std::move(time)),
      m_watch(m_time.clock()) {
    setObjectName(QStringLiteral("live-text"));
    setAccessibleName(L10nContext::l10n(parent).thinking());
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    rebuild();
}

ThrottledLiveAnswer::~ThrottledLiveAnswer() = default;

void ThrottledLiveAnswer::setInputs(const QString& content, const QString& reasoning) {
    m_inputContent = content;
    m_inputReasoning = reasoning;
    // Back to what is shown, so there is nothing to do. A timer already started may stay, as
    // take() compares again and finds no difference.
    if (content == m_content && reasoning == m_reasoning) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(m_time.clock() - m_watch);
    if (elapsed >= kLiveTakeEvery) {
        // A late timer may still be pending; dropping it keeps it from taking again right after
        // this.
        m_timer.reset();
        take();
        return;
    }
    if (m_timer) return;  // the pending take picks up what the inputs hold then
    m_timer = m_time.timers([this] {
        // The timer is this widget's own: gone with it, so a late firing never reaches here.
        m_timer.reset();
        take();
    });
    // Rounded up, or the timer could fire before the period is over: 69.6 ms left starts one of 70
    // ms.
    m_timer->start(std::chrono::ceil<std::chrono::milliseconds>(kLiveTakeEvery - elapsed), false);
}

void ThrottledLiveAnswer::take() {
    m_watch = m_time.clock();
    if (m_inputContent == m_content && m_inputReasoning == m_reasoning) return;
    // Worked out before the fields below are overwritten, since it compares with the old
    // reasoning. The answer can be kept if it has a text part exactly when there is text. Example:
    // after reasoning alone, the first text forces a rebuild, and further text goes into the same
    // answer.
    const bool sameShape =
        m_answer && (m_answer->markdown() != nullptr) == !m_inputContent.isEmpty() && m_inputReasoning == m_reasoning;
    m_content = m_inputContent;
    m_reasoning = m_inputReasoning;
    ++m_takes;
    if (!m_content.isEmpty()) setAccessibleName(m_content.left(200));
    if (sameShape) {
        ChatMessage message = m_answer->message();
        message.text = m_content;
        m_answer->setMessage(message);
    } else {
        rebuild();
    }
}

void ThrottledLiveAnswer::rebuild() {
    if (!m_content.isEmpty()) setAccessibleName(m_content.left(200));
    if (m_answer) {
        // deleteLater() acts only back in the event loop; hidden, the old answer does not show
        // beside the new one until then.
        m_answer->hide();
        m_answer->deleteLater();
        m_answer = nullptr;
    }
    if (m_content.isEmpty() && m_reasoning.isEmpty()) return;
    ChatMessage message{.role = QStringLiteral("assistant"), .text = m_content, .at = QDateTime::currentDateTimeUtc()};
    if (!m_reasoning.isEmpty()) message.reasoning = m_reasoning;
    m_answer = new Answer(message, {}, {}, false, this);
    m_column->addWidget(m_answer);
}

DrawingElapsed::DrawingElapsed(const TimerFactory& timers, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("drawing-elapsed"));
    // Counts ticks, not clock time, from the start value at construction. The width can grow with
    // the number, so the size is announced again.
    m_tick = timers([this] {
        ++m_seconds;
        setAccessibleName(text());
        updateGeometry();
        update();
    });
    m_tick->start(std::chrono::seconds(1), true);
    setAccessibleName(text());
}

QString DrawingElapsed::text() const {
    return L10nContext::l10n(this).elapsedSeconds(m_seconds);
}

QSize DrawingElapsed::sizeHint() const {
    const AppTheme& theme = appThemeOf(this);
    const QFontMetrics metrics(theme.fontFor(theme.text.labelLarge));
    return {metrics.horizontalAdvance(text()) + 2, metrics.height()};
}

void DrawingElapsed::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setFont(theme.fontFor(theme.text.labelLarge));
    painter.setPen(theme.colors.muted);
    painter.drawText(rect(), Qt::AlignVCenter | Qt::AlignLeft, text());
}

Thinking::Thinking(bool drawing, std::optional<QString> conversationId, const TimerFactory& timers, QWidget* parent)
    : QWidget(parent), m_drawing(drawing), m_conversationId(std::move(conversationId)) {
    setObjectName(drawing ? QStringLiteral("drawing") : QStringLiteral("thinking"));
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    m_spin = new QVariantAnimation(this);
    m_spin->setStartValue(0.0);
    m_spin->setEndValue(1.0);
    m_spin->setDuration(2400);
    m_spin->setLoopCount(-1);
    connect(m_spin, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
        m_phase = value.toDouble();
        update();
    });
    if (drawing) m_elapsed = new DrawingElapsed(timers, this);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(text());
    follow();
}

void Thinking::setLinkState(bool reconnecting, std::optional<int> queued) {
    if (reconnecting == m_reconnecting && queued == m_queued) return;
    m_reconnecting = reconnecting;
    m_queued = queued;
    setAccessibleName(text());
    placeElapsed();
    updateGeometry();
    update();
}

QString Thinking::text() const {
    const AppLocalizations& l10n = L10nContext::l10n(this);
    // The link comes first, even while drawing. A queue position needs both a conversation and a
    // number; LiveAnswer passes neither, so its row says thinking or reconnecting.
    if (m_reconnecting) return l10n.reconnecting();
    if (m_drawing) return l10n.drawing();
    if (!m_conversationId || !m_queued) return l10n.thinking();
    return l10n.queuedPosition(*m_queued);
}

bool Thinking::isAnimating() const {
    return m_spin->state() == QAbstractAnimation::Running;
}

QSize Thinking::sizeHint() const {
    const AppTheme& theme = appThemeOf(this);
    const QFontMetrics metrics(theme.fontFor(theme.text.labelLarge));
    // Mark 20, gap 8, label, 4 spare. A label of 60 x 18 gives 92 wide and 20 + 16 = 36 high, the
    // 16 being the space that paintEvent() leaves above.
    int width = 20 + 8 + metrics.horizontalAdvance(text()) + 4;
    if (m_elapsed) width += 8 + m_elapsed->sizeHint().width();
    return {width, qMax(20, metrics.height()) + 16};
}

void Thinking::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const double v = m_phase;
    const int top = 16;  // below the previous item
    const int mid = top + (height() - top) / 2;
    painter.save();
    // Two pulses per turn, between 0.45 and 1: v = 0 gives 1, v = 0.25 gives 0.45, v = 0.5 gives 1
    // again.
    painter.setOpacity(0.45 + 0.55 * (0.5 + 0.5 * std::cos(4 * std::numbers::pi * v)));
    painter.translate(0, mid - 10);
    BrandMarkPainter().paint(painter, 20);
    painter.restore();
    const QFont font = theme.fontFor(theme.text.labelLarge);
    painter.setFont(font);
    const QString label = text();
    const QFontMetricsF metrics(font);
    const QRectF area(28, top, metrics.horizontalAdvance(label) + 2, height() - top);
    // The highlight runs from -0.5 to 1.5, so it starts and ends outside the label; v = 0.5 puts
    // it in the middle. At v = 0 the middle stops all fall on 0 and the label is plain muted.
    const double x = 2 * v - 0.5;
    QLinearGradient band(area.topLeft(), area.topRight());
    const QColor muted = theme.colors.muted;
    band.setColorAt(0, muted);
    band.setColorAt(std::clamp(x - 0.25, 0.0, 1.0), muted);
    band.setColorAt(std::clamp(x, 0.0, 1.0), theme.scheme.onSurface);
    // The order matters: a later stop at the same position replaces the earlier one, so past
    // either end muted wins over the highlight.
    band.setColorAt(std::clamp(x + 0.25, 0.0, 1.0), muted);
    band.setColorAt(1, muted);
    painter.setPen(QPen(QBrush(band), 1));
    painter.drawText(area, Qt::AlignVCenter | Qt::AlignLeft, label);
}

void Thinking::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeElapsed();
}

void Thinking::placeElapsed() {
    if (!m_elapsed) return;
    const AppTheme& theme = appThemeOf(this);
    // Has to match paintEvent(): the label starts at 28 and its box is 2 wider than the text; then
    // comes a gap of 8.
    const int x = 28 + QFontMetrics(theme.fontFor(theme.text.labelLarge)).horizontalAdvance(text()) + 2 + 8;
    m_elapsed->setGeometry(QRect(x, 16, m_elapsed->sizeHint().width() + 8, height() - 16));
}

bool Thinking::event(QEvent* event) {
    if (event->type() == Motion::changeEvent()) follow();
    return QWidget::event(event);
}

void Thinking::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    follow();
}

void Thinking::follow() {
    // Phase 0 is the resting look: the mark at full opacity and the label without a highlight. A
    // running animation is not started again, so its phase does not jump when the widget is shown
    // once more.
    if (Motion::statusReduced(this)) {
        m_spin->stop();
        m_phase = 0;
        update();
    } else if (m_spin->state() != QAbstractAnimation::Running) {
        m_spin->start();
    }
}

LiveAnswer::LiveAnswer(LiveAnswerInputs inputs, LiveTime time, QWidget* parent)
    : QWidget(parent), m_time(std::move(time)) {
    setObjectName(QStringLiteral("live"));
    setAccessibleName(L10nContext::l10n(parent).thinking());
    m_column = new QVBoxLayout(this);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(0);
    m_text = new ThrottledLiveAnswer(inputs.reply.text, inputs.reply.reasoning, m_time, this);
    m_column->addWidget(m_text);
    m_thinking = new Thinking(false, std::nullopt, m_time.timers, this);
    m_column->addWidget(m_thinking);
    // Comes last, as setInputs() uses m_text and m_thinking without a test.
    setInputs(std::move(inputs));
}

void LiveAnswer::setInputs(LiveAnswerInputs inputs) {
    m_inputs = std::move(inputs);
    const LiveReply& reply = m_inputs.reply;
    if (!reply.steps.empty()) {
        if (m_steps) {
            m_steps->setSteps(reply.steps, reply.working);
        } else {
            m_steps = new ToolSteps(reply.steps, reply.working, true, this);
            m_steps->setContentsMargins(0, 16, 0, 0);
            m_column->insertWidget(0, m_steps);
        }
    } else if (m_steps) {
        m_steps->deleteLater();
        m_steps = nullptr;
    }
    const std::optional<int> number = m_inputs.approval ? m_inputs.approvalNumber : std::nullopt;
    // An unchanged request keeps its card through the repeated calls while text arrives. A new
    // card is built when an approval appears, or when its number or content changes; when the
    // approval goes, so does the card.
    const bool cardChanged =
        !m_card ? m_inputs.approval.has_value()
                : !m_inputs.approval || m_cardNumber != number || !(m_card->approval() == *m_inputs.approval);
    if (cardChanged) {
        if (m_card) {
            m_card->hide();
            m_card->deleteLater();
            m_card = nullptr;
        }
        if (m_inputs.approval) {
            // The card keeps the callback and number it was built with, so a click answers the
            // request shown on it; -1 stands for no number.
            auto answer = m_inputs.onAnswer;
            const int shown = number.value_or(-1);
            m_card = new ApprovalCard(
                *m_inputs.approval, m_inputs.shellTitle,
                [answer, shown](ApprovalChoice choice) {
                    if (answer) answer(choice, shown);
                },
                this);
            m_card->setContentsMargins(0, m_steps ? 10 : 0, 0, 0);
            m_column->insertWidget(m_steps ? 1 : 0, m_card);
        }
        m_cardNumber = number;
    }
    m_text->setInputs(reply.text, reply.reasoning);
    m_thinking->setLinkState(m_inputs.reconnecting, std::nullopt);
    // Reasoning alone leaves the row up; the first text or a working step hides it.
    m_thinking->setVisible(reply.text.isEmpty() && !reply.working);
}

}  // namespace vorblen
