// Short confirmations at the bottom of the window: showToast puts a snack bar (520 wide at most)
// into the context's overlay host for 4 seconds. A new toast replaces the one shown at once; there
// is no queue. Without a context nothing shows. Main thread.
#pragma once

#include <QString>

#include "app/ui/app_icons.h"

class QWidget;

namespace vorblen {

void showToast(QWidget* context, const QString& message, AppIcon icon = AppIcon::checkCircle);

// The toast shown in the context's overlay host, or null.
QWidget* shownToast(QWidget* context);

}  // namespace vorblen
