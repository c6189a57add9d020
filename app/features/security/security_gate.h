// The lock gate round the screens. While the key vault has not loaded, or its lock is on and the
// interface locked, a plain lock placeholder covers the child (with the vault's load error when
// there is one); the lock screen itself comes with the security screens. It also applies the
// privacy level of the configuration on show: 1 or 2 turn the capture shield on and route
// PrivateClipboard through the platform, 0 undoes both.
//
// Not done here: idle locking and recreating screens when the vault's epoch rises. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

class QLabel;
class QStackedLayout;

namespace vorblen {

class AppScope;
class KeyVault;
class PlatformSecurity;
struct VaultState;

class SecurityGate : public QWidget {
    Q_OBJECT
public:
    // Takes the child. desktop: the desktop form of the lock screen.
    SecurityGate(AppScope& scope, QWidget* child, bool desktop, QWidget* parent = nullptr);
    ~SecurityGate() override;

    QWidget* child() const { return m_child; }
    bool isDesktop() const { return m_desktop; }
    // Whether the lock placeholder covers the child.
    bool isCovered() const;

private:
    void render(const VaultState& state);
    void applyPrivacy(bool on);

    std::shared_ptr<KeyVault> m_vault;
    std::shared_ptr<PlatformSecurity> m_platform;
    QWidget* m_child;
    bool m_desktop;
    QStackedLayout* m_layers = nullptr;
    QWidget* m_lock = nullptr;
    QLabel* m_error = nullptr;
    std::optional<bool> m_privacyOn;  // last applied; none before the first load
};

}  // namespace vorblen
