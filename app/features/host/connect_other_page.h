// The host shell's page for using this computer as a device of another host: the device-side
// pairing form while unpaired; once paired, a banner for a link problem with "Retry", the paired
// host's section and the local forwarding API card (ProxySection). It renders the device and
// proxy controllers' published state and keeps none of its own. Main thread.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include "app/chat/host_link.h"

class QLabel;
class QVBoxLayout;

namespace vorblen {

class AppScope;
class DeviceController;
class ProxyController;
class SwitchRow;

// The forwarding API card: nothing until proxy.json is read, then the switch, the port-busy
// line, and while on the base URL, the masked key, the model names and "Regenerate key".
class ProxySection : public QWidget {
    Q_OBJECT
public:
    ProxySection(AppScope& scope, QWidget* parent);

private:
    void render();

    QPointer<ProxyController> m_proxy;
    SwitchRow* m_switch;
    QLabel* m_portBusy;
    QVBoxLayout* m_detailsSlot;
    QWidget* m_details = nullptr;
    struct Shown {
        bool loaded, enabled, portBusy;
        int port;
        QString key;
        bool operator==(const Shown&) const = default;
    };
    std::optional<Shown> m_shown;
};

class ConnectOtherPage : public QWidget {
    Q_OBJECT
public:
    ConnectOtherPage(AppScope& scope, QWidget* parent);

private:
    void render();
    void orderFocus();

    AppScope& m_scope;
    QPointer<DeviceController> m_device;
    QVBoxLayout* m_column;
    QWidget* m_body = nullptr;
    QVBoxLayout* m_bannerSlot = nullptr;
    QWidget* m_banner = nullptr;
    QPointer<QWidget> m_hostLink;
    QPointer<ProxySection> m_proxySection;
    struct Shown {
        bool loaded, paired;
        bool operator==(const Shown&) const = default;
    };
    std::optional<Shown> m_shown;
    std::optional<LinkProblem> m_shownProblem;
};

}  // namespace vorblen
