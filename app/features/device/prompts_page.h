// The host's shared prompts through the nearest chat source's controller, and the editor of one.
// The list is the controller's state, never a copy: loaded once after the first show, again on a
// pull past the top; a row opens its actions (use, edit, restore, delete). "use" hands the prompt
// to the opener and closes the page. Pages closed during a wait change nothing. Main thread.
#pragma once

#include <QDateTime>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>

#include "app/chat/device_state.h"
#include "app/core/app_scope.h"
#include "app/core/shared_prompt.h"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace vorblen {

class ChatFollower;
class DeviceController;

// The local-time date in the locale's medium form (ICU's "yMMMd" skeleton).
QString promptDateText(const QDateTime& time, const QString& localeTag);

class PromptsPage : public QWidget {
    Q_OBJECT
public:
    using OnUse = std::function<void(const SharedPrompt&)>;
    PromptsPage(AppScope& scope, OnUse onUse, QWidget* parent);
    void render(const DeviceState& state);
    // The actions of the prompt, as a tap on its row opens them.
    void openActions(const SharedPrompt& prompt);

private:
    friend struct PromptsPageFlows;
    void renewNewPrompt();
    DeviceController& controller() const;

    AppScope& m_scope;
    OnUse m_onUse;
    ChatFollower* m_follower = nullptr;
    QWidget* m_content;
    QVBoxLayout* m_column;
    QPointer<QWidget> m_body;
    QWidget* m_floating;
    QPointer<QWidget> m_newPrompt;
    QString m_shownKey = QStringLiteral("\x01");
};

class PromptEditorPage : public QWidget {
    Q_OBJECT
public:
    PromptEditorPage(AppScope& scope, std::optional<SharedPrompt> prompt, QWidget* parent);
    void save();
    bool saving() const { return m_saving; }
    bool failed() const { return m_failed; }

private:
    friend struct PromptsPageFlows;
    void showState();

    AppScope& m_scope;
    std::optional<SharedPrompt> m_prompt;
    QLineEdit* m_name;
    QLineEdit* m_description;
    QPlainTextEdit* m_system;
    QPushButton* m_save;
    QWidget* m_banner;
    bool m_saving = false;
    bool m_failed = false;
};

// Opens the prompts page over the context under a copy of its chat source.
void openPromptsPage(QWidget* context, AppScope& scope, PromptsPage::OnUse onUse);
void openPromptEditor(QWidget* context, AppScope& scope, std::optional<SharedPrompt> prompt);

}  // namespace vorblen
