// One assistant reply in the conversation: its reasoning (collapsed), its text as markdown and a
// row of small actions (copy, regenerate, fork, speed). Everything comes in through its inputs;
// the touch look wraps it in a card and shows the reasoning under a header of its own. Main thread.
#pragma once

#include <QToolButton>
#include <QWidget>
#include <functional>

#include "app/core/conversation_record.h"
#include "app/ui/app_icons.h"

class QLabel;
class QVBoxLayout;

namespace vorblen {

class ChatMarkdown;

// "12.3 tok/s": one decimal, always.
QString replySpeedText(double tokensPerSecond);

// A small icon button named by its tooltip; disabled without an action.
class MiniAction : public QToolButton {
    Q_OBJECT
public:
    MiniAction(AppIcon icon, const QString& tooltip, std::function<void()> onPressed, QWidget* parent);

protected:
    void changeEvent(QEvent* event) override;

private:
    void paintIcon();
    AppIcon m_icon;
};

// The reasoning behind a header that opens and closes it; starts closed. The desktop form is a
// dense row; the touch form a taller header with a turning chevron.
class SeaThoughts : public QWidget {
    Q_OBJECT
public:
    SeaThoughts(const QString& reasoning, bool touch, QWidget* parent);
    bool isOpen() const { return m_open; }
    void setOpen(bool open);

private:
    QToolButton* m_header;
    QLabel* m_text;
    bool m_open = false;
    bool m_touch;
};

class Answer : public QWidget {
    Q_OBJECT
public:
    Answer(const ChatMessage& message, std::function<void()> onRegenerate, std::function<void()> onFork,
           bool showActions, QWidget* parent);

    const ChatMessage& message() const { return m_message; }
    ChatMarkdown* markdown() const { return m_markdown; }
    SeaThoughts* thoughts() const { return m_thoughts; }
    // A streamed reply's newer text: the markdown lays out again only what changed.
    void setMessage(const ChatMessage& message);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void copyText();

    ChatMessage m_message;
    QVBoxLayout* m_column;
    ChatMarkdown* m_markdown = nullptr;
    SeaThoughts* m_thoughts = nullptr;
    bool m_touch = false;
};

}  // namespace vorblen
