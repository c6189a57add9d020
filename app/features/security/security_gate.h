// The lock gate round the screens. Until the key vault has loaded a neutral cover hides the child
// (with what keeps the vault from loading, when something does), so nothing shows before the vault
// has decided. Once loaded, the lock layer with the lock screen covers the child while the stored
// lock is on and no unlock has followed; the child stays built but hidden. It also applies the
// privacy level of the configuration in use: 1 or 2 turn the capture shield on and route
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
    // Whether the child is hidden: by the cover while loading or by the lock layer.
    bool isCovered() const;
    // Whether the lock layer with the lock screen is up.
    bool isLocked() const { return m_lockLayer != nullptr; }

private:
    void render(const VaultState& state);
    void applyPrivacy(int level);

    AppScope& m_scope;
    std::shared_ptr<KeyVault> m_vault;
    std::shared_ptr<PlatformSecurity> m_platform;
    QWidget* m_child;
    bool m_desktop;
    QStackedLayout* m_layers = nullptr;
    QWidget* m_cover = nullptr;
    QLabel* m_coverText = nullptr;
    QLabel* m_error = nullptr;
    QPointer<QWidget> m_lockLayer;
    std::optional<bool> m_shieldSent;  // none before the first load
};

}  // namespace vorblen
