// One paired device on the Devices page: its name, when it paired (local date of the locale) and
// "Remove" behind a confirmation. Main thread.
#pragma once

#include <QCoroTask>
#include <QWidget>
#include <functional>

#include "app/host/lan/paired_device.h"

namespace vorblen {

class DeviceRow : public QWidget {
    Q_OBJECT
public:
    // onRemove gets the device's key in lower-case hex once the owner confirmed.
    DeviceRow(const PairedDevice& device, std::function<void(QString keyHex)> onRemove, QWidget* parent);

private:
    QCoro::Task<> confirmRemove();

    PairedDevice m_device;
    std::function<void(QString)> m_onRemove;
};

}  // namespace vorblen
