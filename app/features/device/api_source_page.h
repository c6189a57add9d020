// The phone build's external API source: the address and key form with its save-and-test button,
// then what the last save or test left (a problem or the count of models, the model and image
// settings, the way into the chat, removal). The state is the API source controller's, never a
// copy; the key field is a password field and empties once saved. Pages closed during a wait
// change nothing. Main thread.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <QWidget>

#include "app/core/app_scope.h"
#include "app/features/device/chat_source.h"
#include "app/phone/api_source_controller.h"

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace vorblen {

class CheckIcon;

// "Save and test" with its icon: a turning circle ("busy") while testing, else the link mark
// ("idle"), the two crossing over in 200 ms.
class ApiCheckButton : public QPushButton {
    Q_OBJECT
public:
    explicit ApiCheckButton(QWidget* parent);
    void setChecking(bool checking, const QString& label);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void place();
    CheckIcon* m_icon;
};

class ApiSourcePage : public QWidget {
    Q_OBJECT
public:
    ApiSourcePage(AppScope& scope, QWidget* parent);
    void render(const ApiSourceState& state);
    // Saves the typed address (and the key when one is typed), then tests it.
    void saveAndTest();
    void remove();

private:
    friend struct ApiSourceFlows;

    AppScope& m_scope;
    QPointer<ApiSourceController> m_controller;
    QLineEdit* m_address;
    QLineEdit* m_key;
    QLabel* m_keySaved;
    ApiCheckButton* m_check;
    QWidget* m_sectionParent;
    QVBoxLayout* m_section;
    QPointer<QWidget> m_sectionBody;
    QString m_sectionKey = QStringLiteral("\x01");
    bool m_filled = false;
};

// The chat screen over the API chat controller: local, outside the sidebar, without MCP servers.
class ApiChatScreen : public ChatSource {
    Q_OBJECT
public:
    ApiChatScreen(AppScope& scope, QWidget* parent);
};

}  // namespace vorblen
