// The device rows of the compact security section: the lock with the system's own verification
// (PhoneLockRows), that verification as an extra key beside a password (BiometricRow), and this
// device as an unlock key of the host it is paired with (HostKeyRow). None keeps state: the first
// two follow the vault's configuration, the last the presence of a pairing. This build has no
// system verification: the first two end in their refusals, the host key goes without a check.
// Main thread.
#pragma once

#include <QCoroTask>
#include <QWidget>
#include <memory>

#include "app/store/security_config.h"

namespace vorblen {

class AppScope;
class DeviceController;
class KeyVault;
class SwitchRow;

class PhoneLockRows : public QWidget {
    Q_OBJECT
public:
    // divider: placed before the auto-lock row while the lock is on; taken.
    PhoneLockRows(AppScope& scope, const SecurityConfig& config, QWidget* divider, QWidget* parent);

private:
    QCoro::Task<> toggle(bool on);

    std::shared_ptr<KeyVault> m_vault;
    SwitchRow* m_switch;
};

class BiometricRow : public QWidget {
    Q_OBJECT
public:
    BiometricRow(AppScope& scope, const SecurityConfig& config, QWidget* parent);

private:
    QCoro::Task<> change(bool on);

    std::shared_ptr<KeyVault> m_vault;
    SwitchRow* m_switch;
};

class HostKeyRow : public QWidget {
    Q_OBJECT
public:
    HostKeyRow(AppScope& scope, QWidget* parent);

private:
    void render();
    QCoro::Task<> run();
    QCoro::Task<bool> authenticate();

    AppScope& m_scope;
    std::shared_ptr<DeviceController> m_controller;
    QWidget* m_content = nullptr;
    bool m_paired = false;
};

}  // namespace vorblen
