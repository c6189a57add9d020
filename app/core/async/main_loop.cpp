/*
 * Queues a function as an event for the application object, so it runs once control returns to the
 * event loop.
 */
#include "app/core/async/main_loop.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace vorblen::detail {

void postToMainLoop(std::function<void()> function) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        return;
    }
    QMetaObject::invokeMethod(app, std::move(function), Qt::QueuedConnection);
}

}  // namespace vorblen::detail
