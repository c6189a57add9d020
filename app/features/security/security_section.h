// The "Privacy and lock" section: the privacy shield, the lock and its keys, the auto-lock delay.
// A view of the key vault's state with nothing of its own: every change is a vault operation and
// the section is rebuilt from the state the vault then publishes. desktop: the host's Privacy tab;
// otherwise the compact rows of the device settings. Main thread.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/store/security_config.h"

class QVBoxLayout;

namespace vorblen {

class AppScope;
class KeyVault;
class OptionRow;

// The auto-lock choice row over the configuration.
OptionRow* idleLockRow(QWidget* parent, const std::shared_ptr<KeyVault>& vault, const SecurityConfig& config,
                       bool desktop);
// The lock confirmation; true only when the user confirms.
QCoro::Task<bool> confirmLockEnable(QWidget* context, QString body);

class SecuritySection : public QWidget {
    Q_OBJECT
public:
    SecuritySection(AppScope& scope, bool desktop, QWidget* parent);

    bool desktop() const { return m_desktop; }
    // The last answer of the capture shield, when the section is told one: a false one adds a line.
    void setCaptureShieldAnswer(std::optional<bool> answer);
    // Builds the rows again from the vault's state, as after a change.
    void refresh();

private:
    void render();
    void renderNow();
    QWidget* buildDesktop(const SecurityConfig& config);
    QWidget* buildCompact(const SecurityConfig& config);
    QCoro::Task<> askHello();

    AppScope& m_scope;
    std::shared_ptr<KeyVault> m_vault;
    bool m_desktop;
    QVBoxLayout* m_column;
    QWidget* m_content = nullptr;
    std::optional<bool> m_shieldAnswer;
    bool m_helloAvailable = false;  // asked once; Linux has no such facility
    bool m_renderedLoaded = false;
    bool m_rendering = false;
    bool m_renderAgain = false;
    std::optional<SecurityConfig> m_renderedConfig;
};

}  // namespace vorblen
