// The interface's theme: the application palette (AppColors), the few scheme colours the kit
// reads, the Qt palette and font built from them. buildAppTheme makes one for a brightness; the
// root sets it on its widget tree (setThemeScope) and components find it with appThemeOf. This
// is the desktop look only: the touch look's palette is not built here.
#pragma once

#include <QColor>
#include <QFont>
#include <QPalette>

class QWidget;

namespace vorblen {

enum class Brightness { light, dark };

// The 17 colours screens read by role.
struct AppColors {
    QColor sidebar, line, muted, selected, accent, tint, onTint, danger, onDanger, warning, raised, success,
        successFill, onSuccessFill, highlight, highlightFill, highlightLine;

    static AppColors light();
    static AppColors dark();
};

struct AppTheme {
    Brightness brightness = Brightness::light;
    bool touchLook = false;
    AppColors colors;
    QColor surface;
    QColor onSurface;
    QColor onSurfaceVariant;
    QColor outline;
    QColor error;
    QColor onError;
    QColor onAccent;  // text on the accent fill
    QColor dialogBackground;
    QColor barrier;  // the dimming behind a dialog
    QPalette palette;
    QFont font;
};

// touchLook is accepted for the callers' sake; the desktop look is built either way.
AppTheme buildAppTheme(Brightness brightness, bool touchLook = false);

// The application's text factor for a platform text factor: 4 % larger.
double desktopTextScaler(double platformScale);

// The theme of the nearest ancestor (or the widget itself) that a theme scope was set on; the
// light theme outside every scope.
const AppTheme& appThemeOf(const QWidget* context);

// Sets the theme's palette and font on the widget and makes it the theme appThemeOf finds there.
void setThemeScope(QWidget* scope, Brightness brightness);

}  // namespace vorblen
