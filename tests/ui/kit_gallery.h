// The kit's own families in the gallery: dialogs, toast, caption buttons, furniture, decor,
// balanced text, menus, setting rows, the touch look, the route diagram and a settings page.
// Overlays (dialogs, menus, drop-downs) open once the family is first shown.
#pragma once

#include <QString>
#include <QStringList>

#include "app/ui/app_theme.h"

class QWidget;

namespace vorblen::gallery {

QStringList kitFamilies();
// Null for a family that is not the kit's.
QWidget* buildKitFamily(const QString& family, Brightness brightness, const QString& locale, const QString& state);

}  // namespace vorblen::gallery
