#include "app/features/update/update_startup.h"

#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "app/core/async/detach.h"
#include "app/update/update_controller.h"

namespace vorblen {

UpdateStartup::UpdateStartup(QWidget* child, UpdateController* controller, QWidget* parent) : QWidget(parent) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(child);
    if (!controller || !controller->hasService()) return;
    // After the current build, not awaited: start-up never fails and shows nothing when silent.
    QTimer::singleShot(0, controller, [controller = QPointer<UpdateController>(controller)] {
        if (controller) detach(controller->startup(), QStringLiteral("update start-up check"));
    });
}

}  // namespace vorblen
