// The memory of the nearest chat source's controller: a notice when it could not be read or
// written, the switch that sends it to the model, a field to add an item (Enter adds, Shift+Enter
// breaks the line; 500 characters at most), the usage line, and one card per item with edit and
// delete. Follows the controller's state live. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>

#include "app/chat/device_state.h"
#include "app/core/app_scope.h"

class QPlainTextEdit;
class QVBoxLayout;

namespace vorblen {
class SwitchRow;
}

namespace vorblen {

class ChatFollower;
class DeviceController;

inline constexpr int kMemoryItemLimit = 500;

class MemoryPage : public QWidget {
    Q_OBJECT
public:
    MemoryPage(AppScope& scope, QWidget* parent);
    void render(const DeviceState& state);
    // Adds the field's text, trimmed; blank text does nothing.
    void add();
    QPlainTextEdit* input() const { return m_input; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    DeviceController& controller() const;

    AppScope& m_scope;
    ChatFollower* m_follower = nullptr;
    QVBoxLayout* m_column;
    QPointer<QWidget> m_body;
    QWidget* m_noticeSlot;
    SwitchRow* m_memoryOn;
    QPlainTextEdit* m_input;
    QWidget* m_add = nullptr;
    QString m_shownKey = QStringLiteral("\x01");
};

}  // namespace vorblen
