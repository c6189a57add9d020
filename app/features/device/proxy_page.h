// The forwarding API of a device: on or off, and while on its loopback address and key for other
// programs. The key is never shown, only copied (through PrivateClipboard). Shows the proxy
// controller's state and calls it; redraws on its changed(). Main thread.
#pragma once

#include <QPointer>
#include <QWidget>

#include "app/core/app_scope.h"
#include "app/device/proxy_controller.h"

class QVBoxLayout;

namespace vorblen {

class FadeSizeSwitcher;
class SwitchRow;

class ProxyPage : public QWidget {
    Q_OBJECT
public:
    ProxyPage(AppScope& scope, QWidget* parent);
    void render(const ProxyState& state);

private:
    void copy(const QString& text);

    AppScope& m_scope;
    SwitchRow* m_switch;
    FadeSizeSwitcher* m_area;
    std::optional<ProxyState> m_shown;
};

}  // namespace vorblen
