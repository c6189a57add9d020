// One message the user sent: the plain-text bubble at the end edge, its copy and edit actions
// (a menu on right click) and the inline editor that replaces the bubble until "Send" or
// "Cancel". Main thread.
#pragma once

#include <QWidget>
#include <functional>

#include "app/core/conversation_record.h"

class QPlainTextEdit;
class QVBoxLayout;

namespace vorblen {

class UserBubble : public QWidget {
    Q_OBJECT
public:
    // onEdit takes the edited text; editing is offered only while allowed.
    UserBubble(const ChatMessage& message, bool editable, std::function<void(QString)> onEdit, QWidget* parent);

    const ChatMessage& message() const { return m_message; }
    bool editing() const { return m_editor != nullptr; }
    void openEditor();
    void closeEditor();
    void submit();
    void copyText();

protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    void renderView();

    ChatMessage m_message;
    bool m_editable;
    std::function<void(QString)> m_onEdit;
    QVBoxLayout* m_column;
    QWidget* m_view = nullptr;
    QPlainTextEdit* m_editor = nullptr;
};

}  // namespace vorblen
