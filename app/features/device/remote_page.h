// What the paired host offers beyond the home network (remote access and its shared library):
// each with a pill "On" or "Off" from the last "host.info", none before one came. Read-only; the
// switches live on the host. Main thread.
#pragma once

#include <QPointer>
#include <QWidget>

#include "app/chat/device_state.h"
#include "app/core/app_scope.h"

class QVBoxLayout;

namespace vorblen {

class DeviceController;

class RemotePage : public QWidget {
    Q_OBJECT
public:
    RemotePage(AppScope& scope, QWidget* parent);
    void render(const DeviceState& state);

private:
    void follow();
    AppScope& m_scope;
    QPointer<DeviceController> m_watched;
    QVBoxLayout* m_column;
    QWidget* m_body = nullptr;
    int m_shown = -2;  // the pills drawn: -1 none, else remote + 2 * library
};

}  // namespace vorblen
