// The interface's one theme: the application palette (AppColors), the touch look's palette
// (SeaStyle, carried only when the touch look is on), the colour scheme, the 15 text styles, the
// general colours and the settings of every standard control. buildAppTheme makes one for a
// brightness; the root sets it on its widget tree (setThemeScope) and every widget below finds it
// with appThemeOf. Screens take colours, sizes and fonts only from here. Sizes are logical pixels;
// fractions are kept until a font is made. Main thread.
#pragma once

#include <QColor>
#include <QEasingCurve>
#include <QFont>
#include <QMarginsF>
#include <QPalette>
#include <QPointF>
#include <QSizeF>
#include <QStringList>
#include <array>
#include <chrono>
#include <memory>
#include <optional>

class QWidget;
class QLinearGradient;
class QRectF;

namespace vorblen {

enum class Brightness { light, dark };

// The replacements of AppColors::copyWith, by field; an absent field keeps its colour. Written
// with designated initialisers in field order: copyWith({.accent = ink, .tint = wash}).
struct AppColorsChange {
    std::optional<QColor> sidebar{}, line{}, muted{}, selected{}, accent{}, tint{}, onTint{}, danger{}, onDanger{},
        warning{}, raised{}, success{}, successFill{}, onSuccessFill{}, highlight{}, highlightFill{}, highlightLine{};
};

// The 17 colours screens read by role.
struct AppColors {
    QColor sidebar, line, muted, selected, accent, tint, onTint, danger, onDanger, warning, raised, success,
        successFill, onSuccessFill, highlight, highlightFill, highlightLine;

    static AppColors light();
    static AppColors dark();

    AppColors copyWith(const AppColorsChange& change) const;
    // Each colour linearly in ARGB; without another, this one unchanged.
    AppColors lerp(const AppColors* other, double t) const;

    bool operator==(const AppColors&) const = default;
};

// Two colours along a direction given in the unit square of the area filled (0,0 top left).
struct SeaGradient {
    QColor from, to;
    QPointF start{0, 0}, end{1, 1};

    QLinearGradient in(const QRectF& area) const;
    bool operator==(const SeaGradient&) const = default;
};

// The palette of the touch look. Never carried by a desktop theme: SeaStyle::of answers null there,
// and every component then draws its desktop form.
struct SeaStyle {
    SeaGradient accentGradient;
    QColor shadow, background;
    std::array<QColor, 2> mist;
    QColor card, glass, glassLine, ink, wash, onWash, line, title, muted;
    SeaGradient tileGradient;
    QColor tileIcon, glassShadow, trackFaint, seal, nodeFill, outline, nodeIcon, amber, red, onAccent, onBubble;

    static SeaStyle light();
    static SeaStyle dark();
    // A step: the other one from t = 0.5 on, this one before and without another.
    SeaStyle lerp(const SeaStyle* other, double t) const;

    // The touch look's palette of the context's theme; null when the touch look is off.
    static const SeaStyle* of(const QWidget* context);

    bool operator==(const SeaStyle&) const = default;
};

// The colour scheme's roles (Material 3 names). The roles the design leaves to the seed are
// derived from `accent` here: its tones, neutral as the accent is.
struct ColorScheme {
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, onSurfaceVariant;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh, surfaceContainerHighest;
    QColor surfaceDim, surfaceBright;
    QColor outline, outlineVariant;
    QColor inverseSurface, onInverseSurface, inversePrimary;
    QColor surfaceTint, shadow, scrim;
};

// One text style: size in logical pixels, CSS weight (100..900), line height as a factor of the
// size, and its colour. Letter spacing is 0 everywhere.
struct TextStyle {
    double size = 14;
    int weight = 400;
    double height = 1.3;
    QColor color;

    TextStyle withWeight(int w) const;
    TextStyle withColor(QColor c) const;
    // The line height in logical pixels.
    double lineHeight() const { return size * height; }
};

struct TextTheme {
    TextStyle displayLarge, displayMedium, displaySmall;
    TextStyle headlineLarge, headlineMedium, headlineSmall;
    TextStyle titleLarge, titleMedium, titleSmall;
    TextStyle bodyLarge, bodyMedium, bodySmall;
    TextStyle labelLarge, labelMedium, labelSmall;
};

// The shared overlay of buttons, tabs and segments over a base colour: pressed 0.12, hovered or
// focused 0.06, otherwise none.
struct ControlStates {
    bool pressed = false;
    bool hovered = false;
    bool focused = false;
};
QColor overlayColor(const QColor& base, ControlStates states);

// Step 7, as data: the settings of every standard control. Radii, paddings and sizes in logical
// pixels; a padding's width is left and right, its height top and bottom.
struct ButtonStyle {
    double radius = 12;
    QSizeF padding;
    QSizeF minimumSize;
    TextStyle label;
    QColor foreground;
    QColor background;  // none: transparent
    QColor border;      // none: invalid
    double borderWidth = 0;
    QColor overlayBase;
};

struct FilledButtonStyle : ButtonStyle {
    QColor shadow;
    double elevationHovered = 3, elevation = 1;  // 0 when disabled or pressed
    QColor gradientTop;                          // accent lightened towards white; bottom is accent
};

struct ComponentThemes {
    struct AppBar {
        QColor background, foreground, icon;
        double iconSize = 22, toolbarHeight = 60;
        TextStyle title;
    } appBar;
    FilledButtonStyle filledButton;
    ButtonStyle outlinedButton, textButton, iconButton;
    struct CheckBox {
        double radius = 5, borderWidth = 1.5;
        QColor border, fill, check;
    } checkBox;
    struct Radio {
        QColor selected, unselected;
    } radio;
    struct Switch {
        QColor thumbSelected, thumbUnselected, trackSelected, trackSelectedDisabled, trackUnselected,
            trackUnselectedDisabled;
    } switchControl;
    struct Segmented {
        TextStyle label;
        QSizeF padding{14, 8};
        double borderWidth = 1;
        QColor border, selectedBackground, selectedForeground, foreground, overlayBase;
    } segmented;
    struct Slider {
        double trackHeight = 3, thumbRadius = 6, overlayRadius = 14;
        QColor active, inactive, thumb, overlay;
    } slider;
    struct Progress {
        QColor color, linearTrack, circularTrack;
    } progress;
    struct Chip {
        QColor background, border;
        QSizeF padding{6, 4};
        double radius = 10, borderWidth = 1;
        TextStyle label;
    } chip;
    struct Tabs {
        QColor indicator, indicatorShadow, selectedLabel, unselectedLabel, overlayBase;
        double indicatorRadius = 999, shadowBlur = 4;
        QPointF shadowOffset{0, 1};
        TextStyle label;
    } tabs;
    struct Card {
        QColor background, border;
        double radius = 16, borderWidth = 1;
    } card;
    struct Dialog {
        QColor background;
        double elevation = 12, radius = 20, minWidth = 280, maxWidth = 480;
        TextStyle title, content;
        QMarginsF actionsPadding{20, 4, 20, 20};
    } dialog;
    struct BottomSheet {
        QColor background, handle;
        double topRadius = 24;
        QSizeF handleSize{36, 4};
    } bottomSheet;
    struct Menu {
        QColor background, border, shadow, foreground, icon;
        double radius = 12, borderWidth = 1, verticalPadding = 6, elevation = 8;
        TextStyle text;
    } menu;
    struct Tooltip {
        QColor background, foreground;
        QSizeF padding{10, 6};
        double radius = 8;
        std::chrono::milliseconds wait{400};
        TextStyle text;
    } tooltip;
    struct SnackBar {
        QColor background, action, foreground;
        double width = 520, elevation = 6;
        TextStyle text;
    } snackBar;
    struct TextField {
        QColor fill, label, floatingLabel, hint, prefixIcon, focusedBorder, error;
        QMarginsF padding{14, 14, 14, 12};  // left, top, right, bottom
        double radius = 12, focusedBorderWidth = 2, errorBorderWidth = 1.5, focusedErrorBorderWidth = 2;
        TextStyle labelStyle, floatingLabelStyle, hintStyle;
    } textField;
    struct TextSelection {
        QColor cursor, selection, handle;
    } textSelection;
    struct Divider {
        QColor color;
        double thickness = 1, space = 1;
    } divider;
    struct ListTile {
        double radius = 12;
        QColor icon;
        TextStyle title, subtitle;
    } listTile;
    struct NavigationBar {
        double height = 68, indicatorRadius = 12;
        QColor background, indicator;
        TextStyle label;
    } navigationBar;
    struct Drawer {
        QColor background;
        double rightRadius = 20;
    } drawer;
    struct ScrollBar {
        double thickness = 6, radius = 8;
        QColor thumb;
    } scrollBar;
    struct DropDown {
        TextStyle text;
    } dropDown;
};

// Page transitions: with the touch look off none (zero, the new page replaces the old); on, 320 ms.
struct PageTransitionStyle {
    bool smooth = false;
    std::chrono::milliseconds duration{0};
};

struct AppTheme {
    Brightness brightness = Brightness::light;
    bool touchLook = false;
    AppColors colors;
    std::optional<SeaStyle> sea;  // only with the touch look
    ColorScheme scheme;
    TextTheme text;
    // The fonts: the families in the order tried; the language's own CJK family goes first for
    // Chinese, Japanese and Korean (fontFamiliesFor).
    QStringList fontFamilies;
    QString monospaceFamily;

    // General colours (step 5).
    QColor pageBackground, canvas, divider, hover, focus, highlight, splash;
    bool splashEffect = false;  // an ink ripple: the touch look only

    ComponentThemes components;
    PageTransitionStyle pageTransition;

    // The roles most read, the same values as the scheme's.
    QColor surface, onSurface, onSurfaceVariant, outline, error, onError;
    QColor onAccent;  // text on the accent fill
    QColor dialogBackground;
    QColor barrier;  // the dimming behind a dialog
    QPalette palette;
    QFont font;  // body medium

    // The factor every text size is drawn at (the root's desktopTextScaler of the desktop's).
    double textScale = 1.0;

    // A font of the theme's families for a style, at the theme's text scale.
    QFont fontFor(const TextStyle& style) const;
};

AppTheme buildAppTheme(Brightness brightness, bool touchLook = false);

// The application's text factor for the platform's: every text 4 % larger.
double desktopTextScaler(double platformScale);

// The families to try for a language tag ("ja", "zh-Hant", ...): the language's CJK face first.
QStringList fontFamiliesFor(const QString& languageTag);

// A pixel size as a font's point size, fractions kept (a point is 4/3 of a logical pixel at the
// 96 DPI that logical pixels are measured in).
QFont fontOfPixelSize(const QStringList& families, double pixels, int weight);

// The theme of the nearest ancestor (or the widget itself) that a theme scope was set on; the
// light theme outside every scope.
const AppTheme& appThemeOf(const QWidget* context);

struct AppThemeContext {
    // The palette of the context's theme; the light constant outside every scope.
    static const AppColors& appColors(const QWidget* context);
};

// Makes the theme the one appThemeOf finds at and below the widget, and sets its palette and
// font there. Descendants hear QEvent::PaletteChange when it changes.
void setThemeScope(QWidget* scope, AppTheme theme);
void setThemeScope(QWidget* scope, Brightness brightness);

// Qt's palette for a theme (the standard widgets' colours).
QPalette paletteOf(const AppTheme& theme);

}  // namespace vorblen
