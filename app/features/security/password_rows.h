// The password rows: set, change or remove the password that opens the lock screen, and reach the
// emergency passwords. askNewPassword asks for a new password twice, in a dialog. Both follow the
// key vault's state; in the decoy view nothing they change is stored. Main thread.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

namespace vorblen {

class AppScope;
class KeyVault;
class SettingRow;
struct VaultState;

// The new password, or none when the dialog was cancelled or dismissed.
QCoro::Task<std::optional<QString>> askNewPassword(QWidget* context, QString title,
                                                   std::optional<QString> note = std::nullopt);

class PasswordRows : public QWidget {
    Q_OBJECT
public:
    PasswordRows(AppScope& scope, QWidget* parent);

    // Opens the emergency passwords page; until it exists the row only checks for a password.
    void setEmergencyOpener(std::function<void()> open) { m_openEmergency = std::move(open); }
    // Draws the separator between the two rows as a thin line (the compact layout's).
    void showDividerLine();

private:
    void render(const VaultState& state);
    QCoro::Task<> onPassword();
    QCoro::Task<> setPassword(QString title);
    QCoro::Task<> removePassword();
    void onEmergency();

    std::shared_ptr<KeyVault> m_vault;
    SettingRow* m_password;
    QWidget* m_divider;
    SettingRow* m_emergency;
    std::function<void()> m_openEmergency;
};

}  // namespace vorblen
