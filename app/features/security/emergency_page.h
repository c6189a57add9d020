// The emergency passwords page: sets, changes or turns off the destroy and the decoy password and
// previews the decoy conversations in the interface's language. It keeps no state: the cards follow
// the vault's password roles. Main thread.
#pragma once

#include <QCoroTask>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/store/security_config.h"

class QVBoxLayout;

namespace vorblen {

class AppScope;
class KeyVault;

class EmergencyPage : public QWidget {
    Q_OBJECT
public:
    EmergencyPage(AppScope& scope, QWidget* parent);

protected:
    void changeEvent(QEvent* event) override;

private:
    void render();
    QWidget* card(const QString& key, bool on, std::optional<bool> was, bool decoy);
    QWidget* stateText(const QString& key, bool on, std::optional<bool> was, QWidget* card);
    QCoro::Task<> set(bool decoy);
    QCoro::Task<> clear(bool decoy);

    std::shared_ptr<KeyVault> m_vault;
    QVBoxLayout* m_list;
    QWidget* m_content = nullptr;
    std::optional<PasswordRoles> m_rendered;
    bool m_renderedOnce = false;
};

// Opens the page on the navigator above the context; nothing without one.
void openEmergencyPage(AppScope& scope, QWidget* context);

}  // namespace vorblen
