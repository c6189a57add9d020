/*
 * Shows a conversation as a bottom-anchored scrolling column that has widgets mainly for the items
 * near the view. setInputs turns the conversation and device state into keyed items, reusing those
 * whose key and signature are unchanged, and arrange then builds, measures, positions and drops
 * their widgets. Scrolling, resizing and layout requests from the content lead back to arrange.
 * The reader's place is kept as a distance from the bottom, while two flags tell the list's own
 * scrolling from the reader's and keep arrange from entering itself.
 */
#include "app/features/device/message_list.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPointer>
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

// Three seconds in microseconds: a message younger than this when its widget is built fades in.
constexpr qint64 kFreshMicros = 3'000'000;

// Milliseconds are scaled up and the finer part added, so 5 ms with micros 7 gives 5007.
qint64 microsOf(const ChatTime& at) {
    return at.at.toMSecsSinceEpoch() * 1000 + at.micros;
}

// The stretches on both sides keep the icon and the name centred together. The name is set as
// plain text, so markup in it is shown literally.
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

// The index keeps two messages with the same time apart, and the time gives a message that
// replaces another at the same index a new key. Conversation "c", index 2 and 5007 microseconds
// give "c-2-5007".
QString messageKey(const QString& conversationId, int index, const ChatTime& at) {
    return conversationId + QLatin1Char('-') + QString::number(index) + QLatin1Char('-') +
           QString::number(microsOf(at));
}

// Just the last message qualifies, and not when it is the user's: with three messages ending in an
// answer the result is 2. The empty check must come first, since back() on an empty list is
// undefined.
std::optional<int> regenerableIndex(const Conversation& conversation) {
    if (conversation.messages.empty() || conversation.messages.back().fromUser()) return std::nullopt;
    return static_cast<int>(conversation.messages.size()) - 1;
}

CompactedMarker::CompactedMarker(QWidget* parent) : QWidget(parent) {
    // This name is also the text that paintEvent draws, so changing it changes what is seen.
    setAccessibleName(L10nContext::l10n(parent).compactedMarker());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize CompactedMarker::sizeHint() const {
    const AppTheme& theme = appThemeOf(this);
    // The text's height plus 10 pixels above and below; the width is nominal, as the list sets the
    // real one.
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
    // Each line stops 12 pixels short of the text. For a widget 400 wide and a text of 100, the
    // left line ends at 138 and the right one starts at 262. When the text is wider than the
    // widget, qMax below turns the negative lengths into 0.
    const int left = (this->width() - width) / 2 - 12;
    const int right = (this->width() + width) / 2 + 12;
    painter.fillRect(QRect(0, mid, qMax(0, left), 1), theme.colors.line);
    painter.fillRect(QRect(right, mid, qMax(0, this->width() - right), 1), theme.colors.line);
    painter.setPen(theme.colors.muted);
    painter.drawText(rect(), Qt::AlignCenter, text);
}

// Wraps a message so that it can fade in while sliding up by 10 pixels. The slide is a shrinking
// top margin, so the wrapper's height changes during the entrance.
Appear::Appear(QString key, QWidget* child, bool animate, QWidget* parent)
    : QWidget(parent), m_key(std::move(key)), m_child(child), m_animated(animate) {
    child->setParent(this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(child);
    if (!animate) return;
    auto* effect = new QGraphicsOpacityEffect(this);
    // Starts transparent, so the child is not painted at full strength before the first animation
    // step.
    effect->setOpacity(0);
    setGraphicsEffect(effect);
    auto* entrance = new QVariantAnimation(this);
    entrance->setStartValue(0.0);
    entrance->setEndValue(1.0);
    entrance->setDuration(320);
    entrance->setEasingCurve(Motion::easeOutCubic());
    // Halfway through the eased value, t = 0.5 gives half opacity and a margin of 5. The captured
    // effect lives until the finished handler below removes it.
    connect(entrance, &QVariantAnimation::valueChanged, this, [this, effect, column](const QVariant& value) {
        const double t = value.toDouble();
        effect->setOpacity(t);
        column->setContentsMargins(0, qRound(10 * (1 - t)), 0, 0);
    });
    connect(entrance, &QVariantAnimation::finished, this, [this, column] {
        column->setContentsMargins(0, 0, 0, 0);
        // Removing the effect also deletes it, so later painting no longer goes through an
        // offscreen pass.
        setGraphicsEffect(nullptr);
    });
    entrance->start(QAbstractAnimation::DeleteWhenStopped);
}

MessageList::MessageList(LiveTime time, QWidget* parent) : QScrollArea(parent), m_time(std::move(time)) {
    setObjectName(QStringLiteral("chat-view"));
    setFrameShape(QFrame::NoFrame);
    // arrange sets the content's size itself; a resizable area would fight with it over that size.
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Taken by a click, not by Tab: its actions are the stops, and the wheel and keys still scroll.
    setFocusPolicy(Qt::ClickFocus);
    m_content = new QWidget(this);
    m_content->setObjectName(QStringLiteral("chat-messages"));
    setAccessibleName(L10nContext::l10n(parent).chatLabel());
    m_content->setAccessibleName(accessibleName());
    // Items call updateGeometry when their height changes; with no layout of its own the content
    // hears that as a layout request.
    m_content->installEventFilter(this);
    setWidget(m_content);
    // The touch look's backdrop shows through (setWidget turns the content's fill on).
    if (SeaStyle::of(parent)) {
        viewport()->setAutoFillBackground(false);
        m_content->setAutoFillBackground(false);
    }
    QScrollBar* bar = verticalScrollBar();
    // When the range changes, the view keeps its distance from the bottom: with 300 below the
    // view, a maximum growing from 1000 to 1200 moves the value to 900. The flag stops the
    // valueChanged handler from taking this for a scroll by the reader.
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int max) {
        m_restoring = true;
        bar->setValue(max - m_bottomDistance);
        m_restoring = false;
    });
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        // A scroll that the list did not make itself sets the place to be kept from now on.
        if (!m_restoring) m_bottomDistance = bar->maximum() - value;
        if (!m_arranging) arrange();
    });
}

int MessageList::distanceFromBottom() const {
    return verticalScrollBar()->maximum() - verticalScrollBar()->value();
}

// Null for an unknown key and for an item whose widget is not built at the moment. For the
// indicator it gives the widget inside the switcher, not the switcher.
QWidget* MessageList::item(const QString& key) const {
    auto it = m_items.find(key);
    if (it == m_items.end()) return nullptr;
    return it->second.widget && it->second.widget == m_indicator ? m_indicator->child() : it->second.widget;
}

QStringList MessageList::keys() const {
    return m_order;
}

int MessageList::widgetCount() const {
    int count = 0;
    for (const auto& [key, item] : m_items) count += item.widget != nullptr;
    return count;
}

std::map<int, int> MessageList::cachedHeights(const QString& key) const {
    auto it = m_items.find(key);
    return it == m_items.end() ? std::map<int, int>() : it->second.heights;
}

// Moves an unchanged item, with its widget and heights, from the previous set into the new one. On
// null the old item stays in m_source, where place can still read its heights and the end of
// setInputs drops its widget.
MessageList::Item* MessageList::take(const QString& key, const QString& signature) {
    auto it = m_source.find(key);
    if (it == m_source.end() || it->second.signature != signature) return nullptr;
    Item& kept = m_items[key] = std::move(it->second);
    m_source.erase(it);
    m_order << key;
    return &kept;
}

// Adds an item that could not be reused. Its widget is made at once when pinned; otherwise arrange
// calls make when the item comes near the view.
void MessageList::place(const QString& key, const QString& signature, std::function<QWidget*()> make, bool pinned) {
    Item item{.signature = signature, .make = std::move(make), .pinned = pinned};
    // A changed item of the same key is about as high as before: the old heights guide the
    // estimate until it is measured again.
    if (auto old = m_source.find(key); old != m_source.end()) item.heights = old->second.heights;
    Item& placed = m_items[key] = std::move(item);
    m_order << key;
    if (pinned) build(placed);
}

// Does nothing for an item that already has its widget. The make function stays in the item, so a
// widget dropped on the way out of view can be made again.
QWidget* MessageList::build(Item& item) {
    if (!item.widget) {
        item.widget = item.make();
        item.widget->setParent(m_content);
        ++m_builds;
    }
    return item.widget;
}

void MessageList::drop(Item& item) {
    if (!item.widget) return;
    item.widget->hide();
    // Deletion waits for the event loop, because the widget may be the sender of the event being
    // handled.
    item.widget->deleteLater();
    item.widget = nullptr;
}

// Needs a built widget. The height for the given width is preferred, then the size hint, and the
// minimum hint is the floor: 80 with a minimum of 96 gives 96. The result is cached under this
// width.
int MessageList::measure(Item& item, int width) {
    QWidget* widget = item.widget;
    // The width is set before asking, since wrapped text can report another height at another
    // width.
    if (widget->width() != width) widget->resize(width, qMax(1, widget->height()));
    int height = widget->hasHeightForWidth() ? widget->heightForWidth(width) : -1;
    if (height < 0) height = widget->sizeHint().height();
    height = qMax(height, widget->minimumSizeHint().height());
    item.heights[width] = height;
    return height;
}

// Sorts the previous items into m_source, takes back or replaces what is still wanted, and drops
// the rest. Order matters: m_order is filled from top to bottom as messages, indicator and error
// banner, and m_placed is rebuilt from it before arrange runs.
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
    // Shared, because the item callbacks outlive this call. An item kept by take goes on using the
    // actions of the call that made it, so callers must pass actions that stay valid and
    // equivalent from call to call.
    auto shared = std::make_shared<MessageListActions>(std::move(actions));
    QPointer<QWidget> content(m_content);
    // Until the new items are in place nothing may arrange: a widget hidden on the way can move
    // the focus and scroll the view.
    m_arranging = true;
    // The messages' part is made again only when what it shows changed: a streamed chunk changes
    // the request's item alone, whatever the length of the conversation.
    const QString stable =
        QStringList{id,
                    QString::number(conversation.messages.size()),
                    conversation.messages.empty() ? QString()
                                                  : messageKey(id, static_cast<int>(conversation.messages.size()) - 1,
                                                               conversation.messages.back().at),
                    QString::number(sending),
                    conversation.activeSummary().value_or(QString()),
                    QString::number(conversation.summaryUpto.value_or(-1)),
                    conversation.promptName.value_or(QString()),
                    QString::number(reduced)}
            .join(QChar(0x1F));
    // The joined fields are separated by a control character, so that "a1","2" and "a","12" do not
    // compare equal.
    const bool whole = stable != m_stableKey;
    m_stableKey = stable;
    m_source.clear();
    if (whole) {
        m_source = std::move(m_items);
        m_items.clear();
        m_order.clear();
    } else {
        // m_messageCount still has the previous call's value here. Just the indicator and banner
        // after it move to m_source; the message items stay where they are, and so do the pointers
        // to them in m_placed.
        for (qsizetype i = m_messageCount; i < m_order.size(); ++i) {
            auto it = m_items.find(m_order[i]);
            m_source[m_order[i]] = std::move(it->second);
            m_items.erase(it);
        }
        m_order = m_order.mid(0, m_messageCount);
    }

    const int count = static_cast<int>(conversation.messages.size());
    if (whole) {
        if (conversation.promptName) {
            const QString signature = *conversation.promptName;
            if (!take(QStringLiteral("prompt-pill"), signature))
                place(QStringLiteral("prompt-pill"), signature,
                      [signature, content] { return promptPill(signature, content); });
        }
        const std::optional<QString> summary = conversation.activeSummary();
        for (int i = 0; i < count; ++i) {
            const ChatMessage& message = conversation.messages[static_cast<std::size_t>(i)];
            // The marker goes above the message whose index is summaryUpto: with 4, it sits
            // between messages 3 and 4.
            if (summary && conversation.summaryUpto == i) {
                const QString key = QStringLiteral("compacted-") + id;
                if (!take(key, key)) place(key, key, [content] { return new CompactedMarker(content); });
            }
            const QString key = messageKey(id, i, message.at);
            const bool canRegenerate = regenerable == i && !sending;
            // The signature covers what can change for the same key: whether a user's message can
            // be edited, or whether an answer can be regenerated. A user's message at index 3 goes
            // from "1|3" to "0|3" when sending starts and is then made again.
            const QString signature =
                QStringLiteral("%1|%2").arg(int(message.fromUser() ? !sending : canRegenerate)).arg(i);
            if (take(key, signature)) continue;
            // Made when it comes into view: a copy of the message, never a reference into the state.
            place(key, signature,
                  [message, shared, id, i, sending, canRegenerate, key, reduced, content]() -> QWidget* {
                      QWidget* child;
                      if (message.fromUser()) {
                          child = new UserBubble(
                              message, !sending,
                              [shared, id, i](const QString& text) {
                                  if (shared->editAndResend) shared->editAndResend(id, i, text);
                              },
                              content);
                      } else {
                          // Left empty for answers that cannot be regenerated, so the view can
                          // tell that there is no such action.
                          std::function<void()> regenerate;
                          if (canRegenerate)
                              regenerate = [shared, id] {
                                  if (shared->regenerate) shared->regenerate(id);
                              };
                          // Passes a count, not an index: forking at message 2 keeps messages 0 to
                          // 2, which is 3.
                          auto fork = [shared, keep = i + 1] {
                              if (shared->fork) shared->fork(keep);
                          };
                          if (message.kind == MessageKind::image) {
                              child = new ImageAnswer(message, regenerate, fork, content);
                          } else {
                              child = new Answer(message, regenerate, fork, true, content);
                          }
                      }
                      child->setObjectName(QStringLiteral("message-%1").arg(i));
                      // The age is taken when the widget is built, so an old message scrolled into
                      // view appears at once: 2 seconds old fades in, 10 seconds old does not.
                      const qint64 now = QDateTime::currentDateTimeUtc().toMSecsSinceEpoch() * 1000;
                      const bool fresh = !reduced && message.at.isValid() && now - microsOf(message.at) < kFreshMicros;
                      return new Appear(key, child, fresh, content);
                  });
        }
    }
    // Counts the entries of this part, not just messages: five messages with a prompt pill and a
    // marker make 7. The next call uses it to find where the indicator and banner begin.
    m_messageCount = static_cast<int>(m_order.size());
    if (sending) {
        // Drawing is shown when no reply is live yet and the last message is of the image kind;
        // the count check guards back().
        const bool drawing = !live && count > 0 && conversation.messages.back().kind == MessageKind::image;
        const auto queuedIt = state.queued.find(id);
        const std::optional<int> queued =
            queuedIt == state.queued.end() ? std::nullopt : std::optional<int>(queuedIt->second);
        const QString key = live      ? QStringLiteral("live")
                            : drawing ? QStringLiteral("drawing")
                                      : QStringLiteral("thinking");
        // The same key means the same kind of widget, which is then updated in place and not faded
        // again.
        QWidget* shown = m_indicator && m_indicator->key() == key ? m_indicator->child() : nullptr;
        LiveAnswerInputs inputs;
        if (live) {
            inputs = {.reply = *live,
                      .reconnecting = state.reconnecting,
                      .shellTitle = shellTitle,
                      .onAnswer = [shared](ApprovalChoice choice, int number) {
                          if (shared->answerApproval) shared->answerApproval(choice, number);
                      }};
            // An approval that belongs to another conversation is not shown in this one.
            if (state.approval && state.approval->conversationId == id) {
                inputs.approval = state.approval;
                inputs.approvalNumber = state.approvalNumber;
            }
        }
        if (!shown) {
            // A new indicator, or the switch from one to another (thinking to live reply): the
            // switcher fades the old out and the new in while its height follows.
            shown = live ? static_cast<QWidget*>(new LiveAnswer(inputs, m_time, m_content))
                         : new Thinking(drawing, drawing ? std::nullopt : std::optional<QString>(id), m_time.timers,
                                        m_content);
            ++m_builds;
            if (!m_indicator) {
                m_indicator = new FadeSizeSwitcher(m_content);
                m_indicator->setObjectName(QStringLiteral("chat-indicator"));
            }
            m_indicator->setChild(shown, key);
        } else if (live) {
            // The cast holds because the key "live" is given to LiveAnswer widgets alone; the
            // other two keys stand for Thinking.
            static_cast<LiveAnswer*>(shown)->setInputs(std::move(inputs));
        }
        if (!live) static_cast<Thinking*>(shown)->setLinkState(state.reconnecting, queued);
        m_indicator->setAccessibleName(shown->accessibleName());
        // The switcher is the item under whichever key it shows; it is never made again here.
        for (auto& [old, item] : m_source) {
            // Otherwise the drop loop below would hide and delete the switcher while it is still
            // in use.
            if (item.widget == m_indicator) item.widget = nullptr;
        }
        // With the widget set, build never calls the empty make, and pinned keeps arrange from
        // dropping it. The new entry has no heights, so it is measured again after each call.
        m_items[key] = Item{.signature = key, .widget = m_indicator, .make = {}, .pinned = true};
        m_order << key;
    }
    if (problem) {
        // The same problem keeps its banner; another one gives a new signature and thus a new
        // banner.
        const QString signature = QString::number(static_cast<int>(*problem));
        if (!take(QStringLiteral("error-banner"), signature)) {
            // The texts are resolved here, so the callback that builds the banner does not need
            // the list.
            const QString text = problemText(L10nContext::l10n(this), *problem);
            const QString retry = L10nContext::l10n(this).retry();
            place(QStringLiteral("error-banner"), signature, [text, retry, shared, id, content]() -> QWidget* {
                return new StatusBanner({.tone = BannerTone::error,
                                         .text = text,
                                         .action = BannerAction{retry,
                                                                [shared, id] {
                                                                    if (shared->retry) shared->retry(id);
                                                                },
                                                                QStringLiteral("retry")},
                                         .key = QStringLiteral("error-banner")},
                                        content);
            });
        }
    }

    // What is left was neither reused nor wanted: its widgets go, and with them those of items
    // replaced under the same key.
    for (auto& [key, item] : m_source) drop(item);
    m_source.clear();
    if (whole) m_placed.clear();
    // Cuts off the pointers to the old indicator and banner, whose items have been moved away; the
    // loop below adds the new ones. m_placed stores addresses inside m_items, so that container
    // must not relocate its entries.
    m_placed.resize(static_cast<std::size_t>(m_messageCount));
    if (whole) {
        for (int i = 0; i < m_messageCount; ++i) m_placed[static_cast<std::size_t>(i)] = &m_items[m_order[i]];
    }
    for (qsizetype i = m_messageCount; i < m_order.size(); ++i) m_placed.push_back(&m_items[m_order[i]]);
    if (!sending && m_indicator) {
        m_indicator->hide();
        m_indicator->deleteLater();
        // Cleared so that the next request makes a new switcher. A second deleteLater on a widget
        // that the loop above has already dropped is harmless.
        m_indicator = nullptr;
    }
    m_arranging = false;
    // The first run sets the content's height and with it the scroll range; then the reader's
    // place can be restored, and the second run gives widgets to what is in view there.
    arrange();
    QScrollBar* bar = verticalScrollBar();
    bar->setValue(bar->maximum() - m_bottomDistance);
    m_restoring = false;
    arrange();
}

// Places the items from the top, bottom-anchored when they are lower than the view: those within
// a view's height of what is shown get widgets and are measured, the rest keep a cached height.
// A measured height that differs from its estimate moves what follows; a few passes settle it.
void MessageList::arrange() {
    // Resizing, scrolling and showing widgets below can signal back into this method; the flag
    // turns such calls into no-ops.
    if (m_arranging) return;
    m_arranging = true;
    const QMargins margins(16, 12, 16, 12);
    constexpr int kSpacing = 12;
    // The guess for an item that has never been measured at any width.
    constexpr int kEstimate = 96;
    const int viewWidth = viewport()->width();
    const int viewHeight = viewport()->height();
    // A view 400 wide leaves 368 for the items; at least 1 keeps a tiny view from giving a
    // negative width.
    const int width = qMax(1, viewWidth - margins.left() - margins.right());
    QScrollBar* bar = verticalScrollBar();
    for (int pass = 0; pass < 4; ++pass) {
        std::vector<int> heights;
        heights.reserve(m_placed.size());
        int total = margins.top() + margins.bottom();
        for (Item* placed : m_placed) {
            Item& item = *placed;
            int height;
            auto known = item.heights.find(width);
            // A widget is measured when it is marked dirty or has no height for this width;
            // everything else uses its cached height.
            if (item.widget && (item.dirty || known == item.heights.end())) {
                height = measure(item, width);
                item.dirty = false;
            } else if (known != item.heights.end()) {
                height = known->second;
            } else {
                // Falls back to the height at the largest width measured so far: with 120 at 368
                // and 80 at 700, an item not yet measured at 500 counts as 80.
                height = item.heights.empty() ? kEstimate : item.heights.rbegin()->second;
            }
            heights.push_back(height);
            total += height;
        }
        // Gaps lie between items, so three items add 24; an empty list adds none.
        total += kSpacing * qMax<int>(0, static_cast<int>(m_placed.size()) - 1);
        const int contentHeight = qMax(total, viewHeight);
        if (m_content->width() != viewWidth || m_content->height() != contentHeight) {
            m_content->resize(viewWidth, contentHeight);
            m_restoring = true;
            // A new content height changes the range, so the place is set again from the bottom,
            // under the flag, before the visible span is computed.
            bar->setValue(bar->maximum() - m_bottomDistance);
            m_restoring = false;
        }
        // The span reaches one view above and one below what is shown: at 1000 in a view of 600 it
        // runs from 400 to 2200.
        const int top = bar->value() - viewHeight;
        const int bottom = bar->value() + 2 * viewHeight;
        bool changed = false;
        // Spare height goes above the items: 200 in a view of 600 starts them at 412, so they rest
        // at the bottom.
        int y = contentHeight - total + margins.top();
        for (std::size_t i = 0; i < m_placed.size(); ++i) {
            Item& item = *m_placed[i];
            const int height = heights[i];
            const bool near = y + height >= top && y <= bottom;
            if (near || item.pinned) {
                const bool fresh = !item.widget;
                build(item);
                // The totals of this pass used the estimate, so a different real height asks for
                // another pass. This call also fills heights[width], which setGeometry reads next;
                // widgets that existed before had theirs filled by the loop above.
                if (fresh && measure(item, width) != height) changed = true;
                if (fresh) item.dirty = false;
                item.widget->setGeometry(margins.left(), y, width, item.heights[width]);
                item.widget->show();
            } else if (item.widget && !item.widget->isAncestorOf(QApplication::focusWidget()) &&
                       !(qobject_cast<Appear*>(item.widget) &&
                         qobject_cast<UserBubble*>(static_cast<Appear*>(item.widget)->child()) &&
                         static_cast<UserBubble*>(static_cast<Appear*>(item.widget)->child())->editing())) {
                // Reached for items out of reach that neither contain the focused widget nor hold
                // a user's message being edited, so typing is not lost by scrolling away. The
                // cached heights stay, so the layout does not move.
                drop(item);
            }
            // Uses the measured height where there is a widget, so the items after it are already
            // shifted in this pass.
            y += (item.widget ? item.heights[width] : height) + kSpacing;
        }
        if (!changed) break;
    }
    m_arranging = false;
}

bool MessageList::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_content && event->type() == QEvent::LayoutRequest) {
        // Some item's height may have changed: those with widgets are measured again.
        for (Item* item : m_placed) {
            // The cached height for the current width may be out of date, and the mark makes
            // arrange replace it.
            if (item->widget) item->dirty = true;
        }
        arrange();
    }
    return QScrollArea::eventFilter(watched, event);
}

void MessageList::resizeEvent(QResizeEvent* event) {
    // The base class goes first, so that its scroll bars are up to date when arrange reads them. A
    // new width has no cached heights yet, while those of earlier widths are kept for a return to
    // them.
    QScrollArea::resizeEvent(event);
    arrange();
}

}  // namespace vorblen
