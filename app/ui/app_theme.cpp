#include "app/ui/app_theme.h"

#include <QVariant>
#include <QWidget>

namespace vorblen {

namespace {

constexpr char kScopeProperty[] = "vorblenBrightness";

QColor argb(unsigned value) {
    return QColor::fromRgba(value);
}

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

}  // namespace

AppColors AppColors::light() {
    return {argb(0xFFF7F7F5), argb(0xFFE6E6E3), argb(0xFF73736E), argb(0xFFEBEBE8), argb(0xFF1F1F1F), argb(0xFFF0F0EE),
            argb(0xFF1F1F1F), argb(0xFFFCEBEA), argb(0xFF8C1D18), argb(0xFFA86100), argb(0xFFFFFFFF), argb(0xFF1E9E6A),
            argb(0xFFE2F4EC), argb(0xFF13704A), argb(0xFF6B3FD0), argb(0xFFF1ECFE), argb(0xFFDACDFB)};
}

AppColors AppColors::dark() {
    return {argb(0xFF181818), argb(0xFF333333), argb(0xFF9B9B9B), argb(0xFF2C2C2C), argb(0xFFECECEC), argb(0xFF2A2A2A),
            argb(0xFFECECEC), argb(0xFF3A1F1D), argb(0xFFF9C9C5), argb(0xFFE3A64F), argb(0xFF262626), argb(0xFF5BD39A),
            argb(0xFF173A2B), argb(0xFFA8E8C8), argb(0xFFC4B0FF), argb(0xFF2B2340), argb(0xFF4B3F73)};
}

AppTheme buildAppTheme(Brightness brightness, bool touchLook) {
    const bool dark = brightness == Brightness::dark;
    AppTheme theme;
    theme.brightness = brightness;
    theme.touchLook = touchLook;
    theme.colors = dark ? AppColors::dark() : AppColors::light();
    theme.surface = argb(dark ? 0xFF1F1F1F : 0xFFFFFFFF);
    theme.onSurface = argb(dark ? 0xFFECECEC : 0xFF1A1A1A);
    theme.onSurfaceVariant = argb(dark ? 0xFFC4C4C4 : 0xFF55554F);
    theme.outline = argb(dark ? 0xFF4A4A4A : 0xFFC9C9C5);
    theme.error = argb(dark ? 0xFFF2827B : 0xFFC5221F);
    theme.onError = argb(dark ? 0xFF3A0B08 : 0xFFFFFFFF);
    theme.onAccent = argb(dark ? 0xFF1A1A1A : 0xFFFFFFFF);
    theme.dialogBackground = argb(dark ? 0xFF2A2A2A : 0xFFFFFFFF);
    theme.barrier = withAlpha(Qt::black, dark ? 0.55 : 0.28);

    QPalette& palette = theme.palette;
    palette.setColor(QPalette::Window, theme.surface);
    palette.setColor(QPalette::WindowText, theme.onSurface);
    palette.setColor(QPalette::Base, theme.surface);
    palette.setColor(QPalette::AlternateBase, theme.colors.sidebar);
    palette.setColor(QPalette::Text, theme.onSurface);
    palette.setColor(QPalette::PlaceholderText, theme.colors.muted);
    palette.setColor(QPalette::Button, theme.surface);
    palette.setColor(QPalette::ButtonText, theme.onSurface);
    palette.setColor(QPalette::Highlight, withAlpha(theme.colors.accent, 0.25));
    palette.setColor(QPalette::HighlightedText, theme.onSurface);
    palette.setColor(QPalette::ToolTipBase, argb(dark ? 0xFF0D0D0D : 0xFF1F1F1F));
    palette.setColor(QPalette::ToolTipText, argb(0xFFF2F2F2));
    palette.setColor(QPalette::Mid, theme.colors.line);
    palette.setColor(QPalette::Dark, theme.outline);
    palette.setColor(QPalette::Light, theme.colors.raised);

    // Fonts of the platform stand in for the Windows families the design names.
    theme.font = QFont(
        QStringList{QStringLiteral("Noto Sans"), QStringLiteral("DejaVu Sans"), QStringLiteral("Noto Sans CJK SC")});
    theme.font.setPixelSize(14);
    return theme;
}

double desktopTextScaler(double platformScale) {
    return platformScale * 1.04;
}

const AppTheme& appThemeOf(const QWidget* context) {
    static const AppTheme light = buildAppTheme(Brightness::light);
    static const AppTheme dark = buildAppTheme(Brightness::dark);
    for (const QWidget* widget = context; widget; widget = widget->parentWidget()) {
        const QVariant value = widget->property(kScopeProperty);
        if (value.isValid()) return value.toInt() == static_cast<int>(Brightness::dark) ? dark : light;
    }
    return light;
}

void setThemeScope(QWidget* scope, Brightness brightness) {
    scope->setProperty(kScopeProperty, static_cast<int>(brightness));
    const AppTheme& theme = appThemeOf(scope);
    scope->setPalette(theme.palette);
    scope->setFont(theme.font);
    scope->setAutoFillBackground(true);
}

}  // namespace vorblen
