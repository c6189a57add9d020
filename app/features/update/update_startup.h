// Wraps the host shell: shows it unchanged and, once, right after it is built, runs the
// controller's start-up (the weekly check when it is due). A packaged install has no update
// service, and then nothing runs.
#pragma once

#include <QWidget>

namespace vorblen {

class UpdateController;

class UpdateStartup : public QWidget {
public:
    UpdateStartup(QWidget* child, UpdateController* controller, QWidget* parent = nullptr);
};

}  // namespace vorblen
