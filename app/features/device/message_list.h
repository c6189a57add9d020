// The scrolling body of a conversation: the prompt pill, the messages (user bubbles, answers),
// the compaction marker, the request indicator or live reply and the error banner. Items carry
// keys; a new state reuses the widget of every key whose inputs stayed, so a streamed chunk
// touches only the live reply. Only items in view and a margin of one view above and below have
// widgets; the others keep the height they were measured at (per width) and are made again when
// scrolled to. The view keeps its distance from the bottom as content grows. Main thread.
#pragma once

#include <QPointer>
#include <QScrollArea>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "app/chat/device_state.h"
#include "app/features/device/live_answer.h"

class QVBoxLayout;

namespace vorblen {

class FadeSizeSwitcher;

// "<conversation>-<index>-<microseconds since the epoch>".
QString messageKey(const QString& conversationId, int index, const ChatTime& at);
// The last message's index when it is not the user's; none otherwise.
std::optional<int> regenerableIndex(const Conversation& conversation);

// The controller's actions the list calls, bound by the chat screen.
struct MessageListActions {
    std::function<void(const QString&)> retry = {};
    std::function<void(const QString&)> regenerate = {};
    std::function<void(const QString&, int, const QString&)> editAndResend = {};
    std::function<void(ApprovalChoice, int)> answerApproval = {};
    std::function<void(int)> fork = {};  // leading messages to keep
};

// A line, "Conversation compacted", a line.
class CompactedMarker : public QWidget {
    Q_OBJECT
public:
    explicit CompactedMarker(QWidget* parent);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// An item's box: it enters with a 320 ms fade and rise when its message is new and motion is on.
class Appear : public QWidget {
    Q_OBJECT
public:
    Appear(QString key, QWidget* child, bool animate, QWidget* parent);
    const QString& key() const { return m_key; }
    QWidget* child() const { return m_child; }
    bool animated() const { return m_animated; }

private:
    QString m_key;
    QWidget* m_child;
    bool m_animated;
};

class MessageList : public QScrollArea {
    Q_OBJECT
public:
    MessageList(LiveTime time, QWidget* parent);

    void setInputs(const Conversation& conversation, const DeviceState& state, MessageListActions actions,
                   QString shellTitle);
    // The item of a key, or null.
    QWidget* item(const QString& key) const;
    // The keys top to bottom.
    QStringList keys() const;
    // How far the view is from the bottom end.
    int distanceFromBottom() const;
    // Items made since the list was (not those reused, including those made again in view).
    int builds() const { return m_builds; }
    // Items that have a widget now.
    int widgetCount() const;
    // Heights measured for the key, by width.
    std::map<int, int> cachedHeights(const QString& key) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Item {
        QString signature;  // the inputs it was made of
        QWidget* widget = nullptr;
        std::function<QWidget*()> make = {};
        bool pinned = false;  // the request's item: never dropped
        std::map<int, int> heights = {};
        bool dirty = true;  // its widget may have another height than the one kept
    };
    // The item of the key when its inputs are the same; its widget, or null for one not in view.
    Item* take(const QString& key, const QString& signature);
    void place(const QString& key, const QString& signature, std::function<QWidget*()> make, bool pinned = false);
    QWidget* build(Item& item);
    int measure(Item& item, int width);
    void arrange();
    void drop(Item& item);

    LiveTime m_time;
    QWidget* m_content;
    QPointer<FadeSizeSwitcher> m_indicator;
    std::map<QString, Item> m_items;
    std::map<QString, Item> m_source;  // while setting inputs: the items that may be reused
    QStringList m_order;
    std::vector<Item*> m_placed;  // m_order's items
    QString m_stableKey;          // what the messages' part was made of
    int m_messageCount = 0;       // items of m_order before the request's and the banner
    int m_builds = 0;
    int m_bottomDistance = 0;
    bool m_restoring = false;
    bool m_arranging = false;
};

}  // namespace vorblen
