#include "app/features/device/message_list.h"

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include "app/features/device/answer_view.h"
#include "app/features/device/device_home.h"
#include "app/features/device/image_answer.h"
#include "app/features/device/user_bubble.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_icons.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/status_banner.h"

namespace vorblen {

namespace {

constexpr qint64 kFreshMicros = 3'000'000;

qint64 microsOf(const ChatTime& at) {
    return at.at.toMSecsSinceEpoch() * 1000 + at.micros;
}

QWidget* promptPill(const QString& name, QWidget* parent) {
    const AppTheme& theme = appThemeOf(parent);
    auto* row = new QWidget(parent);
    row->setObjectName(QStringLiteral("prompt-pill"));
    row->setAccessibleName(name);
    auto* outer = new QHBoxLayout(row);
    outer->setContentsMargins(0, 4, 0, 4);
    auto* pill = new QLabel(row);
    pill->setTextFormat(Qt::PlainText);
    pill->setText(name);
    pill->setFont(theme.fontFor(theme.text.labelMedium));
    pill->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; border-radius: 12px; padding: 4px 12px; }")
                            .arg(theme.colors.selected.name(), theme.scheme.onSurface.name()));
    auto* icon = new QLabel(row);
    icon->setPixmap(appIcon(AppIcon::devices, theme.colors.muted, 14, row->devicePixelRatioF()));
    outer->addStretch(1);
    outer->addWidget(icon);
    outer->addWidget(pill);
    outer->addStretch(1);
    return row;
}

}  // namespace

QString messageKey(const QString& conversationId, int index, const ChatTime& at) {
    return conversationId + QLatin1Char('-') + QString::number(index) + QLatin1Char('-') +
           QString::number(microsOf(at));
}

std::optional<int> regenerableIndex(const Conversation& conversation) {
    if (conversation.messages.empty() || conversation.messages.back().fromUser()) return std::nullopt;
    return static_cast<int>(conversation.messages.size()) - 1;
}

CompactedMarker::CompactedMarker(QWidget* parent) : QWidget(parent) {
    setAccessibleName(L10nContext::l10n(parent).compactedMarker());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize CompactedMarker::sizeHint() const {
    const AppTheme& theme = appThemeOf(this);
    return {200, QFontMetrics(theme.fontFor(theme.text.labelSmall)).height() + 20};
}

void CompactedMarker::paintEvent(QPaintEvent*) {
    const AppTheme& theme = appThemeOf(this);
    QPainter painter(this);
    const QFont font = theme.fontFor(theme.text.labelSmall);
    painter.setFont(font);
    const QString text = accessibleName();
    const int width = QFontMetrics(font).horizontalAdvance(text);
    const int mid = height() / 2;
    const int left = (this->width() - width) / 2 - 12;
    const int right = (this->width() + width) / 2 + 12;
    painter.fillRect(QRect(0, mid, qMax(0, left), 1), theme.colors.line);
    painter.fillRect(QRect(right, mid, qMax(0, this->width() - right), 1), theme.colors.line);
    painter.setPen(theme.colors.muted);
    painter.drawText(rect(), Qt::AlignCenter, text);
}

Appear::Appear(QString key, QWidget* child, bool animate, QWidget* parent)
    : QWidget(parent), m_key(std::move(key)), m_child(child), m_animated(animate) {
    child->setParent(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(child);
    if (!animate) return;
    auto* effect = new QGraphicsOpacityEffect(this);
    effect->setOpacity(0);
    setGraphicsEffect(effect);
    auto* entrance = new QVariantAnimation(this);
    entrance->setStartValue(0.0);
    entrance->setEndValue(1.0);
    entrance->setDuration(320);
    entrance->setEasingCurve(Motion::easeOutCubic());
    connect(entrance, &QVariantAnimation::valueChanged, this, [this, effect, column](const QVariant& value) {
        const double t = value.toDouble();
        effect->setOpacity(t);
        column->setContentsMargins(0, qRound(10 * (1 - t)), 0, 0);
    });
    connect(entrance, &QVariantAnimation::finished, this, [this, column] {
        column->setContentsMargins(0, 0, 0, 0);
        setGraphicsEffect(nullptr);
    });
    entrance->start(QAbstractAnimation::DeleteWhenStopped);
}

MessageList::MessageList(LiveTime time, QWidget* parent) : QScrollArea(parent), m_time(std::move(time)) {
    setObjectName(QStringLiteral("chat-view"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Taken by a click, not by Tab: its actions are the stops, and the wheel and keys still scroll.
    setFocusPolicy(Qt::ClickFocus);
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("chat-messages"));
    setAccessibleName(L10nContext::l10n(parent).chatLabel());
    m_content->setAccessibleName(accessibleName());
    m_column = new QVBoxLayout(m_content);
    m_column->setContentsMargins(16, 12, 16, 12);
    m_column->setSpacing(12);
    m_column->addStretch(1);  // the items sit at the bottom edge
    setWidget(m_content);
    QScrollBar* bar = verticalScrollBar();
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
        m_restoring = true;
        bar->setValue(max - m_bottomDistance);
        m_restoring = false;
    });
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (!m_restoring) m_bottomDistance = bar->maximum() - value;
    });
}

int MessageList::distanceFromBottom() const {
    return verticalScrollBar()->maximum() - verticalScrollBar()->value();
}

QWidget* MessageList::item(const QString& key) const {
    auto it = m_items.find(key);
    return it == m_items.end() ? nullptr : it->second.widget;
}

QStringList MessageList::keys() const {
    return m_order;
}

QWidget* MessageList::take(const QString& key, const QString& signature) {
    auto it = m_items.find(key);
    if (it == m_items.end() || it->second.signature != signature) return nullptr;
    QWidget* widget = it->second.widget;
    m_items.erase(it);
    place(key, signature, widget);
    return widget;
}

void MessageList::place(const QString& key, const QString& signature, QWidget* widget) {
    m_next[key] = {signature, widget};
    m_order << key;
}

void MessageList::setInputs(const Conversation& conversation, const DeviceState& state, MessageListActions actions,
                            QString shellTitle) {
    // Moving widgets in and out may scroll the view on the way; the reader's place is the one
    // from before, restored once the new layout sets the range.
    m_bottomDistance = distanceFromBottom();
    m_restoring = true;
    const QString& id = conversation.id;
    const bool sending = state.sending.contains(id);
    const std::optional<int> regenerable = regenerableIndex(conversation);
    const auto liveIt = state.live.find(id);
    const LiveReply* live = liveIt == state.live.end() ? nullptr : &liveIt->second;
    const auto failedIt = state.failed.find(id);
    const std::optional<LinkProblem> problem =
        failedIt == state.failed.end() ? std::nullopt : std::optional<LinkProblem>(failedIt->second);
    const bool reduced = Motion::reduced(this);
    const qint64 now = QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000;
    const AppLocalizations& l10n = L10nContext::l10n(this);
    auto shared = std::make_shared<MessageListActions>(std::move(actions));
    m_order.clear();
    m_next.clear();

    if (conversation.promptName) {
        const QString signature = *conversation.promptName;
        if (!take(QStringLiteral("prompt-pill"), signature)) {
            place(QStringLiteral("prompt-pill"), signature, promptPill(signature, m_content));
            ++m_builds;
        }
    }
    const int count = static_cast<int>(conversation.messages.size());
    const std::optional<QString> summary = conversation.activeSummary();
    for (int i = 0; i < count; ++i) {
        const ChatMessage& message = conversation.messages[static_cast<std::size_t>(i)];
        if (summary && conversation.summaryUpto == i) {
            const QString key = QStringLiteral("compacted-") + id;
            if (!take(key, key)) {
                place(key, key, new CompactedMarker(m_content));
                ++m_builds;
            }
        }
        const QString key = messageKey(id, i, message.at);
        const bool canRegenerate = regenerable == i && !sending;
        const QString signature =
            QStringLiteral("%1|%2").arg(int(message.fromUser() ? !sending : canRegenerate)).arg(i);
        if (take(key, signature)) continue;
        QWidget* child;
        if (message.fromUser()) {
            child = new UserBubble(
                message, !sending,
                [shared, id, i](const QString& text) {
                    if (shared->editAndResend) shared->editAndResend(id, i, text);
                },
                m_content);
        } else {
            std::function<void()> regenerate;
            if (canRegenerate)
                regenerate = [shared, id] {
                    if (shared->regenerate) shared->regenerate(id);
                };
            auto fork = [shared, keep = i + 1] {
                if (shared->fork) shared->fork(keep);
            };
            if (message.kind == MessageKind::image) {
                child = new ImageAnswer(message, regenerate, fork, m_content);
            } else {
                child = new Answer(message, regenerate, fork, true, m_content);
            }
        }
        child->setObjectName(QStringLiteral("message-%1").arg(i));
        const bool fresh = !reduced && message.at.isValid() && now - microsOf(message.at) < kFreshMicros;
        place(key, signature, new Appear(key, child, fresh, m_content));
        ++m_builds;
    }
    if (sending) {
        const bool drawing = !live && count > 0 && conversation.messages.back().kind == MessageKind::image;
        const auto queuedIt = state.queued.find(id);
        const std::optional<int> queued =
            queuedIt == state.queued.end() ? std::nullopt : std::optional<int>(queuedIt->second);
        if (live) {
            LiveAnswerInputs inputs{.reply = *live,
                                    .reconnecting = state.reconnecting,
                                    .shellTitle = shellTitle,
                                    .onAnswer = [shared](ApprovalChoice choice, int number) {
                                        if (shared->answerApproval) shared->answerApproval(choice, number);
                                    }};
            if (state.approval && state.approval->conversationId == id) {
                inputs.approval = state.approval;
                inputs.approvalNumber = state.approvalNumber;
            }
            if (auto* answer = static_cast<LiveAnswer*>(take(QStringLiteral("live"), QStringLiteral("live")))) {
                answer->setInputs(std::move(inputs));
            } else {
                place(QStringLiteral("live"), QStringLiteral("live"),
                      new LiveAnswer(std::move(inputs), m_time, m_content));
                ++m_builds;
            }
        } else {
            const QString key = drawing ? QStringLiteral("drawing") : QStringLiteral("thinking");
            auto* thinking = static_cast<Thinking*>(take(key, key));
            if (!thinking) {
                thinking = new Thinking(drawing, drawing ? std::nullopt : std::optional<QString>(id), m_time.timers,
                                        m_content);
                place(key, key, thinking);
                ++m_builds;
            }
            thinking->setLinkState(state.reconnecting, queued);
        }
    }
    if (problem) {
        const QString signature = QString::number(static_cast<int>(*problem));
        if (!take(QStringLiteral("error-banner"), signature)) {
            auto* banner = new StatusBanner({.tone = BannerTone::error,
                                             .text = problemText(l10n, *problem),
                                             .action = BannerAction{l10n.retry(),
                                                                    [shared, id] {
                                                                        if (shared->retry) shared->retry(id);
                                                                    },
                                                                    QStringLiteral("retry")},
                                             .key = QStringLiteral("error-banner")},
                                            m_content);
            place(QStringLiteral("error-banner"), signature, banner);
            ++m_builds;
        }
    }

    for (auto& [key, item] : m_items) {
        item.widget->hide();
        item.widget->deleteLater();
    }
    m_items = std::move(m_next);
    m_next.clear();
    // Put every widget in order behind the stretch; those kept move without being made again.
    while (m_column->count() > 1) delete m_column->takeAt(1);
    for (const QString& key : m_order) {
        QWidget* widget = m_items[key].widget;
        m_column->addWidget(widget);
        widget->show();
    }
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->maximum() - m_bottomDistance);
    m_restoring = false;
}

}  // namespace vorblen
