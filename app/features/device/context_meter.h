// The context meter between the conversation and the composer: how much room is left before the
// conversation is compacted on its own, and "Compact now". The usage is estimated by building the
// request, so the chat page keeps it until one of the five values it depends on changes. Main
// thread.
#pragma once

#include <QWidget>
#include <functional>
#include <optional>

#include "app/chat/device_state.h"

class QLabel;
class QPushButton;

namespace vorblen {

// The share of room left before automatic compaction: one minus usage over three quarters,
// within 0 and 1.
double contextLeft(double usage);
// Whether the meter shows at all.
bool showsContextLeft(double left);
// "Compact now" is offered: connected, not sending, at least two messages to fold.
bool offersCompaction(const DeviceState& state, const Conversation& conversation);

// The last usage and the five values it was computed for.
class ContextUsageCache {
public:
    // The cached usage while the five values are the same, else compute()'s, kept.
    double usage(const Conversation& conversation, const DeviceState& state, const std::function<double()>& compute);

private:
    struct Key {
        QString id;
        qsizetype messages = 0;
        std::optional<int> summaryUpto;
        qsizetype memories = 0;
        qsizetype skills = 0;
        bool operator==(const Key&) const = default;
    };
    std::optional<Key> m_key;
    double m_usage = 0;
};

// The meter's text, cut with an ellipsis when the row is narrow.
class MeterText : public QWidget {
    Q_OBJECT
public:
    MeterText(QString text, QWidget* parent);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_text;
};

class ContextLeft : public QWidget {
    Q_OBJECT
public:
    // An empty action offers no button.
    ContextLeft(double left, std::function<void()> compact, QWidget* parent);

    bool warning() const { return m_warning; }
    QString text() const { return m_fullText; }

private:
    MeterText* m_text;
    QString m_fullText;
    bool m_warning;
};

}  // namespace vorblen
