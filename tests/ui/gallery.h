// The kit's gallery: families of controls drawn the way screenshot tests and people look at them.
// A family is one widget holding every case of it, in a theme and a language.
#pragma once

#include <QString>
#include <QStringList>

#include "app/ui/app_theme.h"

class QWidget;

namespace vorblen::gallery {

QStringList families();

// A window-sized widget of the family ("controls", "type"); null for an unknown one. state picks
// a case where the family has several ("" for its default).
QWidget* buildFamily(const QString& family, Brightness brightness, const QString& locale, const QString& state);

}  // namespace vorblen::gallery
