// What the gate's lock layer shows while the key vault is locked: the password, one button per
// other unlock method, the waiting form of a phone or security key, and the erase for when no key
// works. Reads the stored configuration also in the decoy view. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/store/security_config.h"

class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace vorblen {

class AppScope;
class KeyVault;
class UnlockException;
struct AppLocalizations;

// The line an unlock failure shows; none for a cancel.
std::optional<QString> unlockErrorText(const AppLocalizations& l10n, const UnlockException& error);

class LockScreen : public QWidget {
    Q_OBJECT
public:
    LockScreen(AppScope& scope, bool desktop, QWidget* parent = nullptr);
    ~LockScreen() override;

    bool isInteractive() const { return !m_pending && !m_busy; }

protected:
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void rebuild();
    void unlockPassword();
    void unlockSlot(const KeySlot& slot);
    void reset();
    void finish(std::optional<QString> error, bool clearField);

    AppScope& m_scope;
    std::shared_ptr<KeyVault> m_vault;
    bool m_desktop;
    QWidget* m_column = nullptr;
    QVBoxLayout* m_columnLayout = nullptr;
    QWidget* m_body = nullptr;
    QPointer<QLineEdit> m_field;
    std::optional<KeySlot> m_pending;
    bool m_busy = false;
    bool m_resetting = false;
    std::optional<QString> m_error;
    QString m_password;
    bool m_shown = false;
};

}  // namespace vorblen
