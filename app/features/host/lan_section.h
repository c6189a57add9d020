// The LAN service card of the Settings page's Connections tab: the service switch (usable once
// the LAN controller has read its devices), the model-switch and keep-awake switches, the start
// failure line, and while the server runs with a key the shared-prompt count, the host
// fingerprint, the port and the identity reset behind a question. It renders the LAN and host
// controllers' published state and keeps none of its own. Main thread.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

class QLabel;
class QVBoxLayout;

namespace vorblen {

class AppScope;
class HostController;
class LanController;
class SwitchRow;

class LanSection : public QWidget {
    Q_OBJECT
public:
    LanSection(AppScope& scope, QWidget* parent);

private:
    void render();
    QCoro::Task<> confirmReset();

    QPointer<HostController> m_host;
    QPointer<LanController> m_lan;
    SwitchRow* m_switch;
    SwitchRow* m_modelSwitch;
    SwitchRow* m_keepAwake;
    QLabel* m_error;
    QVBoxLayout* m_identitySlot;
    QWidget* m_identity = nullptr;
    struct Shown {
        bool loaded, enabled, modelSwitch, keepAwake;
        std::optional<int> errorPort;
        std::optional<std::string> key;  // only while the server runs
        std::optional<int> port;
        int prompts;
        bool operator==(const Shown&) const = default;
    };
    std::optional<Shown> m_shown;
};

}  // namespace vorblen
