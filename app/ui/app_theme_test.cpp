// The theme's table and its scopes, on real widgets under the offscreen platform.
#include "app/ui/app_theme.h"

#include <QWidget>

#include <gtest/gtest.h>

namespace vorblen {
namespace {

// Packs the colour into one 0xAARRGGBB number, so that a failure prints as hex-friendly integers
// and two QColors of the same shade but a different internal spec still compare equal.
QRgb rgba(const QColor& color) {
    return color.rgba();
}

// Pins literal colours for both brightnesses, so a changed table entry fails here even if the
// theme stays consistent in itself.
TEST(AppTheme, ErrorAndPrimaryFollowTheBrightness) {
    const AppTheme light = buildAppTheme(Brightness::light);
    const AppTheme dark = buildAppTheme(Brightness::dark);
    EXPECT_EQ(rgba(dark.scheme.error), 0xFFF2827Bu);
    EXPECT_EQ(rgba(light.scheme.error), 0xFFC5221Fu);
    // The primary is the near-black or near-white accent, not a hue the seed would give.
    EXPECT_EQ(rgba(light.scheme.primary), 0xFF1F1F1Fu);
    EXPECT_EQ(rgba(dark.scheme.primary), 0xFFECECECu);
    // Zero HSV saturation means red, green and blue are equal: the primary is a pure grey.
    EXPECT_EQ(light.scheme.primary.hsvSaturation(), 0);
    EXPECT_EQ(rgba(dark.scheme.onPrimary), 0xFF1A1A1Au);
    EXPECT_EQ(rgba(light.scheme.outlineVariant), rgba(light.colors.line));
    EXPECT_EQ(rgba(dark.components.dialog.background), 0xFF2A2A2Au);
}

// Compares the desktop and touch themes of the same brightness field by field. Ten colours must be
// identical in both; seven must come from the touch palette. Those seven draw on six palette
// colours, because tint and selected share the wash.
TEST(AppTheme, TouchLookReplacesExactlySevenColours) {
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        SCOPED_TRACE(brightness == Brightness::dark ? "dark" : "light");
        const AppTheme desktop = buildAppTheme(brightness, false);
        const AppTheme touch = buildAppTheme(brightness, true);
        // Asserted rather than expected, because the next line dereferences the optional.
        ASSERT_TRUE(touch.sea.has_value());
        const SeaStyle& sea = *touch.sea;
        const AppColors& a = desktop.colors;
        const AppColors& b = touch.colors;
        const std::pair<QColor, QColor> kept[] = {
            {a.sidebar, b.sidebar},
            {a.danger, b.danger},
            {a.onDanger, b.onDanger},
            {a.warning, b.warning},
            {a.success, b.success},
            {a.successFill, b.successFill},
            {a.onSuccessFill, b.onSuccessFill},
            {a.highlight, b.highlight},
            {a.highlightFill, b.highlightFill},
            {a.highlightLine, b.highlightLine},
        };
        for (const auto& [before, after] : kept) EXPECT_EQ(rgba(before), rgba(after));
        EXPECT_EQ(rgba(b.accent), rgba(sea.ink));
        EXPECT_EQ(rgba(b.tint), rgba(sea.wash));
        EXPECT_EQ(rgba(b.selected), rgba(sea.wash));
        EXPECT_EQ(rgba(b.raised), rgba(sea.card));
        EXPECT_EQ(rgba(b.line), rgba(sea.line));
        EXPECT_EQ(rgba(b.onTint), rgba(sea.onWash));
        EXPECT_EQ(rgba(b.muted), rgba(sea.muted));
        // The touch palette also reaches past AppColors: the scheme's surface and the page
        // background follow it too.
        EXPECT_EQ(rgba(touch.scheme.surface), rgba(sea.card));
        EXPECT_EQ(rgba(touch.pageBackground), rgba(sea.background));
    }
}

// Goes through one scope twice, first with the desktop theme and then with the touch theme, so it
// also shows that a second setThemeScope replaces the first for a child that already exists.
TEST(AppTheme, DesktopLookHasNoTouchPaletteSplashOrTransition) {
    const AppTheme desktop = buildAppTheme(Brightness::dark, false);
    EXPECT_FALSE(desktop.sea.has_value());
    EXPECT_FALSE(desktop.splashEffect);
    EXPECT_EQ(desktop.splash.alpha(), 0);
    EXPECT_FALSE(desktop.pageTransition.smooth);
    EXPECT_EQ(desktop.pageTransition.duration.count(), 0);
    QWidget scope;
    setThemeScope(&scope, desktop);
    // Declared after its parent, so it is destroyed first and takes itself off the parent's list.
    // In the other order the parent would delete a stack object.
    QWidget child(&scope);
    EXPECT_EQ(SeaStyle::of(&child), nullptr);

    const AppTheme touch = buildAppTheme(Brightness::dark, true);
    EXPECT_TRUE(touch.splashEffect);
    EXPECT_EQ(touch.pageTransition.duration.count(), 320);
    setThemeScope(&scope, touch);
    // Stops the test on null, since the next line reads through the pointer.
    ASSERT_NE(SeaStyle::of(&child), nullptr);
    EXPECT_EQ(rgba(SeaStyle::of(&child)->background), 0xFF121416u);
}

// A widget with no scope above it and a null widget both resolve to the light palette. The lookup
// follows the current parent chain, so it gives a new answer once a widget is moved.
TEST(AppTheme, WithoutScopeTheLightPalette) {
    QWidget orphan;
    EXPECT_EQ(AppThemeContext::appColors(&orphan), AppColors::light());
    EXPECT_EQ(AppThemeContext::appColors(nullptr), AppColors::light());
    QWidget scope;
    setThemeScope(&scope, Brightness::dark);
    QWidget inner(&scope);
    EXPECT_EQ(AppThemeContext::appColors(&inner), AppColors::dark());
    // Leaving the scope leaves its theme.
    inner.setParent(nullptr);
    EXPECT_EQ(AppThemeContext::appColors(&inner), AppColors::light());
}

// The style does not blend: below 0.5 the result is the first style whole, from 0.5 on it is the
// second. With no other style to go to, it stays itself even at 0.9.
TEST(AppTheme, SeaStyleInterpolationIsAStep) {
    const SeaStyle a = SeaStyle::dark();
    const SeaStyle b = SeaStyle::light();
    EXPECT_EQ(a.lerp(&b, 0.49), a);
    EXPECT_EQ(a.lerp(&b, 0.5), b);
    EXPECT_EQ(a.lerp(nullptr, 0.9), a);
}

TEST(AppTheme, AppColorsCopyAndInterpolate) {
    const AppColors light = AppColors::light();
    const AppColors dark = AppColors::dark();
    // Fields left out of the braces keep the value of the original; the two checked below, sidebar
    // and highlightFill, are among them.
    const AppColors changed = light.copyWith({.accent = QColor(Qt::red), .highlightLine = QColor(Qt::blue)});
    EXPECT_EQ(changed.accent, QColor(Qt::red));
    EXPECT_EQ(changed.highlightLine, QColor(Qt::blue));
    EXPECT_EQ(changed.sidebar, light.sidebar);
    EXPECT_EQ(changed.highlightFill, light.highlightFill);

    // The end points must be exact, with no rounding drift, and a null target leaves the colours
    // as they are.
    EXPECT_EQ(light.lerp(&dark, 0), light);
    EXPECT_EQ(light.lerp(&dark, 1), dark);
    EXPECT_EQ(light.lerp(nullptr, 0.5), light);
    // Halfway between 0xFFFFFFFF and 0xFF262626 (raised), per channel.
    const QColor half = light.lerp(&dark, 0.5).raised;
    // The exact middle is (255 + 38) / 2 = 146.5. The added 1 makes the integer division round it
    // up to 147.
    EXPECT_EQ(half.red(), (255 + 0x26 + 1) / 2);
    EXPECT_EQ(half.alpha(), 255);
}

TEST(AppTheme, TextScaleAndStyles) {
    // Both values fit a factor of 1.04 on the given scale: 1.25 × 1.04 = 1.3.
    EXPECT_DOUBLE_EQ(desktopTextScaler(1.25), 1.3);
    EXPECT_DOUBLE_EQ(desktopTextScaler(1.0), 1.04);
    AppTheme theme = buildAppTheme(Brightness::light);
    EXPECT_DOUBLE_EQ(theme.text.titleSmall.size, 13.5);
    EXPECT_EQ(theme.text.headlineLarge.weight, 600);
    EXPECT_EQ(rgba(theme.text.bodySmall.color), rgba(theme.scheme.onSurfaceVariant));
    EXPECT_EQ(rgba(theme.text.labelSmall.color), rgba(theme.scheme.onSurfaceVariant));
    EXPECT_EQ(rgba(theme.text.bodyMedium.color), rgba(theme.scheme.onSurface));
    // Set by hand on the built theme, which is why this theme is not const. fontFor reads the
    // scale when it is called.
    theme.textScale = 1.3;
    // Fractions survive into the font: 13.5 px at 1.3 is 17.55 px, in points at 96 DPI.
    EXPECT_NEAR(theme.fontFor(theme.text.titleSmall).pointSizeF(), 13.5 * 1.3 * 0.75, 1e-6);
    EXPECT_EQ(theme.fontFor(theme.text.titleSmall).weight(), QFont::DemiBold);
}

// The face order matters for Han characters, which share code points between languages but are
// drawn differently in each.
TEST(AppTheme, EachLanguageTriesItsOwnFaceFirst) {
    struct Case {
        const char* tag;
        const char* first;
    };
    // Traditional Chinese is reached both by a script tag with a hyphen and by a region tag with
    // an underscore; plain "zh" gives the simplified face.
    const Case cases[] = {
        {"en", "DejaVu Sans"},           {"ru", "DejaVu Sans"},         {"vi", "DejaVu Sans"},
        {"ja", "Noto Sans CJK JP"},      {"ko", "Noto Sans CJK KR"},    {"zh", "Noto Sans CJK SC"},
        {"zh-Hant", "Noto Sans CJK TC"}, {"zh_TW", "Noto Sans CJK TC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const QStringList families = fontFamiliesFor(QString::fromLatin1(c.tag));
        ASSERT_FALSE(families.isEmpty());
        EXPECT_EQ(families.first(), QString::fromLatin1(c.first));
        // The general face stays in the list even when a CJK face leads it.
        EXPECT_TRUE(families.contains(QStringLiteral("DejaVu Sans")));
    }
}

// No state gives a fully transparent overlay. Hover and focus weigh the same, and pressed together
// with hovered gives 0.12. The tolerance leaves room for an eight-bit alpha: 0.06 × 255 = 15.3 is
// stored as 15, which reads back as about 0.059.
TEST(AppTheme, OverlayRule) {
    const QColor base(Qt::black);
    EXPECT_EQ(overlayColor(base, {}).alpha(), 0);
    EXPECT_NEAR(overlayColor(base, {.hovered = true}).alphaF(), 0.06, 0.005);
    EXPECT_NEAR(overlayColor(base, {.focused = true}).alphaF(), 0.06, 0.005);
    EXPECT_NEAR(overlayColor(base, {.pressed = true, .hovered = true}).alphaF(), 0.12, 0.005);
}

TEST(AppTheme, ScopeChangeReachesDescendants) {
    QWidget scope;
    setThemeScope(&scope, Brightness::light);
    QWidget child(&scope);
    EXPECT_EQ(child.palette().color(QPalette::WindowText).rgba(), 0xFF1A1A1Au);
    // No events are processed between this call and the checks, so the new theme and palette have
    // to reach the existing child within the call itself.
    setThemeScope(&scope, Brightness::dark);
    EXPECT_EQ(appThemeOf(&child).brightness, Brightness::dark);
    EXPECT_EQ(child.palette().color(QPalette::WindowText).rgba(), 0xFFECECECu);
}

}  // namespace
}  // namespace vorblen
