/*
 * Builds the whole look of the interface as one AppTheme value and hands it to the widgets.
 * buildAppTheme picks the light or dark AppColors, swaps in SeaStyle colours for the touch look,
 * then derives the scheme, text styles, general colours, control settings, palette and font; later
 * steps read earlier results, so their order matters. setThemeScope keeps the result behind a
 * shared pointer in a dynamic property of a widget and gives that widget the palette and font.
 * appThemeOf walks up the parents to the nearest such property and falls back on one shared light
 * theme.
 */
#include "app/ui/app_theme.h"

#include <QGuiApplication>
#include <QLinearGradient>
#include <QRectF>
#include <QVariant>
#include <QWidget>

namespace vorblen {

namespace {

// The scope's theme rides on the widget as a dynamic property holding a shared pointer.
constexpr char kScopeProperty[] = "vorblenTheme";

// The fonts standing in for the design's Windows families: DejaVu for Segoe UI, Noto CJK for the
// YaHei, Yu Gothic and Malgun faces, DejaVu Sans Mono for Consolas.
constexpr const char* kLatinFamily = "DejaVu Sans";
constexpr const char* kChineseSimplifiedFamily = "Noto Sans CJK SC";
constexpr const char* kChineseTraditionalFamily = "Noto Sans CJK TC";
constexpr const char* kJapaneseFamily = "Noto Sans CJK JP";
constexpr const char* kKoreanFamily = "Noto Sans CJK KR";
constexpr const char* kMonospaceFamily = "DejaVu Sans Mono";

using ThemePointer = std::shared_ptr<const AppTheme>;

// The top byte is the alpha, which fromRgba keeps; QColor's constructor from a QRgb would ignore
// it and make every translucent constant opaque. 0x5C000000 becomes black at alpha 92 of 255.
QColor argb(unsigned value) {
    return QColor::fromRgba(value);
}

// Replaces the colour's alpha and does not multiply it: a colour that comes in at alpha 0x14
// leaves with exactly the alpha given. The colour is taken by value, so the caller's stays as it
// was.
QColor themeAlpha(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// Moves each channel, alpha included, by the fraction t from a to b and rounds to 8 bits. The
// clamp keeps a t outside 0..1 from producing an invalid QColor. From 0x1F (31) to 0xEC (236) at
// 0.12: 31 + 205 * 0.12 = 55.6, so 56.
QColor mix(const QColor& a, const QColor& b, double t) {
    const auto channel = [t](int x, int y) { return qBound(0, qRound(x + (y - x) * t), 255); };
    return QColor(channel(a.red(), b.red()), channel(a.green(), b.green()), channel(a.blue(), b.blue()),
                  channel(a.alpha(), b.alpha()));
}

// The light value comes before the dark one. Both are plain unsigned numbers, so swapped arguments
// compile and exchange the two themes.
QColor pick(bool dark, unsigned light, unsigned darkValue) {
    return argb(dark ? darkValue : light);
}

TextStyle textStyle(double size, int weight, double height, QColor color) {
    return TextStyle{size, weight, height, std::move(color)};
}

// Built on the first call and kept until the program ends, so appThemeOf can return a reference to
// it when no scope is found. It has no touch look and a text scale of 1.0.
const AppTheme& lightTheme() {
    static const AppTheme theme = buildAppTheme(Brightness::light);
    return theme;
}

// The colours in c must already include the touch look's replacements, because the accent,
// container and line roles are copied straight from them. The sea argument then only adjusts the
// surfaces, the variant text and the outline.
ColorScheme buildScheme(bool dark, const AppColors& c, const std::optional<SeaStyle>& sea) {
    const QColor text = pick(dark, 0xFF1A1A1A, 0xFFECECEC);
    const QColor onAccent = pick(dark, 0xFFFFFFFF, 0xFF1A1A1A);
    ColorScheme s;
    s.primary = c.accent;
    s.onPrimary = onAccent;
    s.primaryContainer = c.selected;
    s.onPrimaryContainer = text;
    s.secondary = text;
    s.onSecondary = pick(dark, 0xFFFFFFFF, 0xFF1A1A1A);
    s.secondaryContainer = c.selected;
    s.onSecondaryContainer = text;
    s.tertiary = c.accent;
    s.onTertiary = onAccent;
    s.tertiaryContainer = c.tint;
    s.onTertiaryContainer = c.onTint;
    s.error = pick(dark, 0xFFC5221F, 0xFFF2827B);
    s.onError = pick(dark, 0xFFFFFFFF, 0xFF3A0B08);
    s.errorContainer = c.danger;
    s.onErrorContainer = c.onDanger;
    s.surface = pick(dark, 0xFFFFFFFF, 0xFF1F1F1F);
    s.onSurface = text;
    s.onSurfaceVariant = pick(dark, 0xFF55554F, 0xFFC4C4C4);
    s.surfaceContainerLowest = pick(dark, 0xFFFFFFFF, 0xFF1F1F1F);
    s.surfaceContainerLow = pick(dark, 0xFFFAFAF9, 0xFF232323);
    s.surfaceContainer = pick(dark, 0xFFF4F4F2, 0xFF282828);
    s.surfaceContainerHigh = pick(dark, 0xFFEDEDEA, 0xFF2E2E2E);
    s.surfaceContainerHighest = pick(dark, 0xFFE3E3E0, 0xFF383838);
    s.outline = pick(dark, 0xFFC9C9C5, 0xFF4A4A4A);
    s.outlineVariant = c.line;
    s.inverseSurface = pick(dark, 0xFF1F1F1F, 0xFFECECEC);
    s.onInverseSurface = pick(dark, 0xFFFFFFFF, 0xFF1A1A1A);
    s.surfaceTint = Qt::transparent;
    s.shadow = Qt::black;
    // Left to the seed: the neutral accent's own tones.
    s.surfaceDim = mix(s.surface, c.accent, 0.12);
    s.surfaceBright = dark ? mix(s.surface, Qt::white, 0.12) : s.surface;
    // The accent moved 70 % towards the opposite end: the light theme's 0x1F becomes 188 (0xBC),
    // the dark theme's 0xEC becomes 71 (0x47).
    s.inversePrimary = mix(c.accent, pick(dark, 0xFFFFFFFF, 0xFF000000), 0.7);
    s.scrim = Qt::black;
    // Runs after the neutral values are assigned, or they would overwrite these. buildText reads
    // onSurfaceVariant from the finished scheme, so the sea's muted colour also reaches bodySmall
    // and labelSmall.
    if (sea) {
        s.surface = sea->card;
        s.surfaceContainerLowest = sea->card;
        s.onSurfaceVariant = sea->muted;
        s.surfaceContainerLow = pick(dark, 0xFFF0F2F4, 0xFF1A1D20);
        s.surfaceContainer = pick(dark, 0xFFEAEDEF, 0xFF212528);
        s.surfaceContainerHigh = pick(dark, 0xFFE3E6E9, 0xFF282C30);
        s.surfaceContainerHighest = pick(dark, 0xFFDADEE2, 0xFF31363A);
        s.outline = pick(dark, 0xFFC3C8CC, 0xFF474D52);
    }
    return s;
}

// The styles are matched to TextTheme's fields by position: one row for display and headline sizes
// each, then title, body and label, large to small. Moving an entry compiles but gives its size to
// another role. The two smallest running texts, bodySmall and labelSmall, take the variant colour.
TextTheme buildText(const ColorScheme& s) {
    const QColor on = s.onSurface;
    const QColor variant = s.onSurfaceVariant;
    return TextTheme{
        textStyle(56, 300, 1.1, on),    textStyle(44, 300, 1.15, on),  textStyle(34, 400, 1.2, on),
        textStyle(30, 600, 1.25, on),   textStyle(26, 600, 1.3, on),   textStyle(22, 600, 1.35, on),
        textStyle(18, 600, 1.4, on),    textStyle(15, 600, 1.45, on),  textStyle(13.5, 600, 1.45, on),
        textStyle(15.5, 400, 1.65, on), textStyle(14, 400, 1.55, on),  textStyle(13, 400, 1.45, variant),
        textStyle(14, 500, 1.3, on),    textStyle(12.5, 500, 1.3, on), textStyle(11.5, 500, 1.3, variant),
    };
}

// Reads t while it is still being built: scheme, colors, text, sea, pageBackground and
// dialogBackground must be set by now, or the controls would copy invalid colours. Settings not
// assigned here, such as most radii and elevations, keep the defaults of their struct's
// declaration.
ComponentThemes buildComponents(const AppTheme& t, bool dark) {
    const ColorScheme& s = t.scheme;
    const AppColors& c = t.colors;
    const TextTheme& text = t.text;
    const QColor textColor = s.onSurface;
    const QColor onAccent = s.onPrimary;
    ComponentThemes k;

    k.appBar.background = t.pageBackground;
    k.appBar.foreground = textColor;
    k.appBar.icon = s.onSurfaceVariant;
    k.appBar.title = text.titleLarge;

    // A reference to the ButtonStyle part of the filled button, so these writes land in k. The
    // shadow and the gradient belong to FilledButtonStyle itself and have to go through
    // k.filledButton.
    ButtonStyle& filled = k.filledButton;
    filled.padding = {18, 12};
    filled.minimumSize = {64, 42};
    filled.label = text.labelLarge.withWeight(600).withColor(onAccent);
    filled.foreground = onAccent;
    filled.background = c.accent;
    filled.overlayBase = onAccent;
    k.filledButton.shadow = themeAlpha(c.accent, dark ? 0.5 : 0.35);
    // In the light desktop theme the accent's 31 rises by 224 * 0.14 to 62, a visible sheen; in
    // the dark one 236 rises by 19 * 0.1 to 238, as there is little room left up to white.
    k.filledButton.gradientTop = mix(c.accent, Qt::white, dark ? 0.1 : 0.14);

    ButtonStyle& outlined = k.outlinedButton;
    outlined.padding = {18, 12};
    outlined.minimumSize = {64, 42};
    outlined.label = text.labelLarge.withWeight(600).withColor(textColor);
    outlined.foreground = textColor;
    outlined.background = s.surface;
    outlined.border = dark ? s.outline : argb(0xFFD5DAE1);
    outlined.borderWidth = 1;
    outlined.overlayBase = textColor;

    // No background is assigned, which leaves the colour invalid and stands for a transparent
    // button. No minimum size is assigned either, so it stays at QSizeF's default of -1 by -1,
    // which isValid reports as false.
    ButtonStyle& textButton = k.textButton;
    textButton.radius = 10;
    textButton.padding = {14, 10};
    textButton.label = text.labelLarge.withWeight(600).withColor(c.accent);
    textButton.foreground = c.accent;
    textButton.overlayBase = c.accent;

    ButtonStyle& icon = k.iconButton;
    icon.radius = 10;
    icon.padding = {8, 8};
    icon.minimumSize = {40, 40};
    icon.label = text.labelLarge.withColor(s.onSurfaceVariant);
    icon.foreground = s.onSurfaceVariant;
    icon.overlayBase = textColor;

    k.checkBox.border = s.outline;
    k.checkBox.fill = c.accent;
    k.checkBox.check = onAccent;
    k.radio.selected = c.accent;
    k.radio.unselected = s.outline;

    k.switchControl.thumbSelected = onAccent;
    // With the touch look the thumb takes the sea's muted colour, and the track below a
    // translucent constant in place of the scheme's text colour at 0.2.
    k.switchControl.thumbUnselected = t.sea ? t.sea->muted : pick(dark, 0xFFFFFFFF, 0xFFD2D2CE);
    k.switchControl.trackSelected = c.accent;
    k.switchControl.trackSelectedDisabled = themeAlpha(c.accent, 0.4);
    k.switchControl.trackUnselected = t.sea ? pick(dark, 0x2616191C, 0x29FFFFFF) : themeAlpha(s.onSurface, 0.2);
    k.switchControl.trackUnselectedDisabled = themeAlpha(s.onSurface, 0.08);

    k.segmented.label = text.labelMedium;
    k.segmented.border = s.outline;
    k.segmented.selectedBackground = c.selected;
    k.segmented.selectedForeground = textColor;
    k.segmented.foreground = s.onSurfaceVariant;
    k.segmented.overlayBase = textColor;

    k.slider.active = c.accent;
    k.slider.thumb = c.accent;
    k.slider.inactive = s.surfaceContainerHighest;
    k.slider.overlay = themeAlpha(c.accent, 0.12);

    k.progress.color = c.accent;
    k.progress.linearTrack = s.surfaceContainerHigh;
    k.progress.circularTrack = Qt::transparent;

    k.chip.background = s.surfaceContainerLow;
    k.chip.border = c.line;
    k.chip.label = text.labelLarge;

    k.tabs.indicator = dark ? s.surfaceContainerHighest : QColor(Qt::white);
    // The light indicator is white and gets a faint shadow to stand out; the dark one already
    // differs from the page by its lighter fill and gets none.
    k.tabs.indicatorShadow = dark ? QColor(Qt::transparent) : themeAlpha(Qt::black, 0.08);
    k.tabs.selectedLabel = textColor;
    k.tabs.unselectedLabel = s.onSurfaceVariant;
    k.tabs.overlayBase = textColor;
    k.tabs.label = text.labelLarge.withWeight(600);

    k.card.background = s.surface;
    k.card.border = c.line;

    k.dialog.background = t.dialogBackground;
    k.dialog.title = text.titleLarge;
    k.dialog.content = text.bodyMedium.withColor(s.onSurfaceVariant);

    k.bottomSheet.background = t.dialogBackground;
    k.bottomSheet.handle = s.outline;

    k.menu.background = t.dialogBackground;
    k.menu.border = c.line;
    k.menu.shadow = themeAlpha(Qt::black, dark ? 0.6 : 0.25);
    k.menu.foreground = textColor;
    k.menu.icon = s.onSurfaceVariant;
    k.menu.text = text.bodyMedium;

    k.tooltip.background = pick(dark, 0xFF1F1F1F, 0xFF0D0D0D);
    k.tooltip.foreground = argb(0xFFF2F2F2);
    k.tooltip.text = text.labelMedium.withColor(argb(0xFFF2F2F2));

    k.snackBar.background = s.inverseSurface;
    k.snackBar.action = c.accent;
    k.snackBar.foreground = s.onInverseSurface;
    k.snackBar.text = text.bodyMedium.withColor(s.onInverseSurface);

    k.textField.fill = s.surfaceContainer;
    k.textField.label = s.onSurfaceVariant;
    k.textField.floatingLabel = c.accent;
    k.textField.hint = c.muted;
    k.textField.prefixIcon = s.onSurfaceVariant;
    k.textField.focusedBorder = c.accent;
    k.textField.error = s.error;
    k.textField.labelStyle = text.bodyMedium.withColor(s.onSurfaceVariant);
    k.textField.floatingLabelStyle = text.labelMedium.withColor(c.accent);
    k.textField.hintStyle = text.bodyMedium.withColor(c.muted);

    k.textSelection.cursor = textColor;
    // paletteOf takes its Highlight role from here, so selections in standard widgets follow this
    // value as well.
    k.textSelection.selection = themeAlpha(c.accent, 0.25);
    k.textSelection.handle = c.accent;

    k.divider.color = c.line;

    k.listTile.icon = s.onSurfaceVariant;
    // A copy, so that the shorter line height stays with list tiles: 15.5 px text goes from 15.5 *
    // 1.65 = 25.6 px a line to 15.5 * 1.4 = 21.7 px, while text.bodyLarge keeps its own.
    TextStyle tileTitle = text.bodyLarge;
    tileTitle.height = 1.4;
    k.listTile.title = tileTitle;
    k.listTile.subtitle = text.bodySmall;

    k.navigationBar.background = c.sidebar;
    k.navigationBar.indicator = c.selected;
    k.navigationBar.label = text.labelMedium;

    k.drawer.background = c.sidebar;

    k.scrollBar.thumb = themeAlpha(textColor, 0.18);

    k.dropDown.text = text.bodyMedium;
    return k;
}

}  // namespace

// The values follow the field order of AppColors, sidebar first and highlightLine last. As every
// field is a QColor, a value put in or left out in the middle still compiles and shifts all those
// after it, leaving the last field invalid if one is missing. The same holds for dark() and
// lerp().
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

// Works on a copy and overwrites the fields whose optional holds a value. A colour added to
// AppColors needs its own line here, or a replacement given for it would be silently ignored.
AppColors AppColors::copyWith(const AppColorsChange& change) const {
    AppColors next = *this;
    const auto apply = [](QColor& field, const std::optional<QColor>& value) {
        if (value) field = *value;
    };
    apply(next.sidebar, change.sidebar);
    apply(next.line, change.line);
    apply(next.muted, change.muted);
    apply(next.selected, change.selected);
    apply(next.accent, change.accent);
    apply(next.tint, change.tint);
    apply(next.onTint, change.onTint);
    apply(next.danger, change.danger);
    apply(next.onDanger, change.onDanger);
    apply(next.warning, change.warning);
    apply(next.raised, change.raised);
    apply(next.success, change.success);
    apply(next.successFill, change.successFill);
    apply(next.onSuccessFill, change.onSuccessFill);
    apply(next.highlight, change.highlight);
    apply(next.highlightFill, change.highlightFill);
    apply(next.highlightLine, change.highlightLine);
    return next;
}

// t is not limited to 0..1: beyond that range the colours keep moving along the same line until
// mix clamps each channel.
AppColors AppColors::lerp(const AppColors* other, double t) const {
    if (!other) return *this;
    const AppColors& o = *other;
    return {mix(sidebar, o.sidebar, t),
            mix(line, o.line, t),
            mix(muted, o.muted, t),
            mix(selected, o.selected, t),
            mix(accent, o.accent, t),
            mix(tint, o.tint, t),
            mix(onTint, o.onTint, t),
            mix(danger, o.danger, t),
            mix(onDanger, o.onDanger, t),
            mix(warning, o.warning, t),
            mix(raised, o.raised, t),
            mix(success, o.success, t),
            mix(successFill, o.successFill, t),
            mix(onSuccessFill, o.onSuccessFill, t),
            mix(highlight, o.highlight, t),
            mix(highlightFill, o.highlightFill, t),
            mix(highlightLine, o.highlightLine, t)};
}

// Scales the unit-square direction to the area and shifts it to the area's corner. For an area at
// (10, 20) of 200 by 100, start (0, 0.5) and end (1, 0.5) become (10, 70) and (210, 70). The
// result is in absolute coordinates, so it fits this one rectangle and must be made again when the
// area moves or changes size.
QLinearGradient SeaGradient::in(const QRectF& area) const {
    QLinearGradient gradient(area.left() + start.x() * area.width(), area.top() + start.y() * area.height(),
                             area.left() + end.x() * area.width(), area.top() + end.y() * area.height());
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    return gradient;
}

// Designated initialisers must follow the order in which SeaStyle declares its fields. Gradients
// given as two colours keep the default direction, top left to bottom right. The tile gradient
// names the same colour twice, so it paints a flat fill whatever its direction.
SeaStyle SeaStyle::dark() {
    const QPointF centreLeft(0, 0.5), centreRight(1, 0.5);
    return SeaStyle{
        .accentGradient = {argb(0xFFECEFF2), argb(0xFFCDD3D8)},
        .shadow = argb(0x5C000000),
        .background = argb(0xFF121416),
        .mist = {argb(0x2E7892A8), argb(0x385A6878)},
        .card = argb(0xFF1C1F22),
        .glass = argb(0x0FFFFFFF),
        .glassLine = argb(0x1AFFFFFF),
        .ink = argb(0xFFE4E7EA),
        .wash = argb(0x14FFFFFF),
        .onWash = argb(0xFFECECEC),
        .line = argb(0x12FFFFFF),
        .title = argb(0xFFECECEC),
        .muted = argb(0xFFA0A6AB),
        .tileGradient = {argb(0x0FFFFFFF), argb(0x0FFFFFFF), centreLeft, centreRight},
        .tileIcon = argb(0xFFD6D9DC),
        .glassShadow = argb(0x52000000),
        .trackFaint = argb(0x52ECECEC),
        .seal = argb(0xFF8CC4E6),
        .nodeFill = argb(0x0FFFFFFF),
        .outline = argb(0x2EFFFFFF),
        .nodeIcon = argb(0xFFD6D9DC),
        .amber = argb(0xFFF0A73A),
        .red = argb(0xFFF07466),
        .onAccent = argb(0xFF141618),
        .onBubble = argb(0xFF141618),
    };
}

SeaStyle SeaStyle::light() {
    const QPointF centreLeft(0, 0.5), centreRight(1, 0.5);
    return SeaStyle{
        .accentGradient = {argb(0xFF1F2328), argb(0xFF3A4148)},
        .shadow = argb(0x2E16191C),
        .background = argb(0xFFF5F6F7),
        .mist = {argb(0x57AAC4D6), argb(0x57C4CED8)},
        .card = argb(0xFFFFFFFF),
        .glass = argb(0xB8FFFFFF),
        .glassLine = argb(0xF2FFFFFF),
        .ink = argb(0xFF1F2328),
        .wash = argb(0x0F16191C),
        .onWash = argb(0xFF16191C),
        .line = argb(0x1216191C),
        .title = argb(0xFF16191C),
        .muted = argb(0xFF5B6268),
        .tileGradient = {argb(0x0D16191C), argb(0x0D16191C), centreLeft, centreRight},
        .tileIcon = argb(0xFF2B3036),
        .glassShadow = argb(0x1016191C),
        .trackFaint = argb(0x4D16191C),
        .seal = argb(0xFF3A86B8),
        .nodeFill = argb(0x0D16191C),
        .outline = argb(0x2E16191C),
        .nodeIcon = argb(0xFF2B3036),
        .amber = argb(0xFFD9861A),
        .red = argb(0xFFCC4B3F),
        .onAccent = argb(0xFFFFFFFF),
        .onBubble = argb(0xFFFFFFFF),
    };
}

SeaStyle SeaStyle::lerp(const SeaStyle* other, double t) const {
    // The null test comes first, so other is dereferenced only when it exists.
    return other && t >= 0.5 ? *other : *this;
}

// The pointer leads into the theme that the scope holds. Fetch it again after setThemeScope
// instead of keeping it, as the old theme may be gone by then.
const SeaStyle* SeaStyle::of(const QWidget* context) {
    const AppTheme& theme = appThemeOf(context);
    return theme.sea ? &*theme.sea : nullptr;
}

TextStyle TextStyle::withWeight(int w) const {
    TextStyle next = *this;
    next.weight = w;
    return next;
}

TextStyle TextStyle::withColor(QColor c) const {
    TextStyle next = *this;
    next.color = std::move(c);
    return next;
}

// Pressed is tested first and wins when several states are on. The alpha replaces the base's own,
// so a translucent base gives the same strength of overlay as an opaque one.
QColor overlayColor(const QColor& base, ControlStates states) {
    if (states.pressed) return themeAlpha(base, 0.12);
    if (states.hovered || states.focused) return themeAlpha(base, 0.06);
    return Qt::transparent;
}

QFont fontOfPixelSize(const QStringList& families, double pixels, int weight) {
    QFont font(families);
    // Set in points because setPixelSize takes a whole number and would lose fractions: 13.5 px
    // becomes 10.125 pt.
    font.setPointSizeF(pixels * 72.0 / 96.0);
    // Qt 6 weights run on the same scale as CSS ones, so 600 can be cast as it is and equals
    // DemiBold.
    font.setWeight(static_cast<QFont::Weight>(weight));
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    font.setHintingPreference(QFont::PreferNoHinting);
    return font;
}

// The scale is applied before the conversion to points: 14 px at a text scale of 1.04 is 14.56 px,
// or 10.92 pt.
QFont AppTheme::fontFor(const TextStyle& style) const {
    return fontOfPixelSize(fontFamilies, style.size * textScale, style.weight);
}

// "ja" gives Japanese, Simplified Chinese, Korean, Latin; "zh_TW" gives Traditional, Simplified,
// Japanese, Korean, Latin. An empty tag or another language gives Latin first, then the CJK faces
// in their default order, so that CJK text still finds glyphs.
QStringList fontFamiliesFor(const QString& languageTag) {
    QStringList families{QString::fromLatin1(kLatinFamily)};
    // Lower case and hyphens make "zh_TW", "zh-TW" and "zh-tw" the same for the tests below.
    const QString tag = languageTag.toLower().replace(QLatin1Char('_'), QLatin1Char('-'));
    QStringList cjk{QString::fromLatin1(kChineseSimplifiedFamily), QString::fromLatin1(kJapaneseFamily),
                    QString::fromLatin1(kKoreanFamily)};
    // Removing before prepending moves a family that is already listed instead of listing it
    // twice. The Traditional face is not in the default list, so for it this is a plain insertion.
    const auto first = [&cjk](const char* family) {
        cjk.removeAll(QString::fromLatin1(family));
        cjk.prepend(QString::fromLatin1(family));
    };
    if (tag.startsWith(QLatin1String("ja"))) {
        first(kJapaneseFamily);
    } else if (tag.startsWith(QLatin1String("ko"))) {
        first(kKoreanFamily);
    } else if (tag.startsWith(QLatin1String("zh")) &&
               (tag.contains(QLatin1String("hant")) || tag.endsWith(QLatin1String("-tw")) ||
                tag.endsWith(QLatin1String("-hk")) || tag.endsWith(QLatin1String("-mo")))) {
        // Other Chinese tags, such as "zh" or "zh-cn", need no branch, since the Simplified face
        // already leads the list.
        first(kChineseTraditionalFamily);
    }
    // A CJK language's own face goes before the Latin one, so that its punctuation and its
    // shared ideographs take the language's forms.
    if (tag.startsWith(QLatin1String("ja")) || tag.startsWith(QLatin1String("ko")) ||
        tag.startsWith(QLatin1String("zh"))) {
        return cjk + families;
    }
    return families + cjk;
}

// Reads the page background, the colours, the scheme and the components, so the theme must have
// all of them filled in. Roles not set here keep what a default QPalette holds.
QPalette paletteOf(const AppTheme& theme) {
    QPalette palette;
    const ColorScheme& s = theme.scheme;
    const auto all = [&palette](QPalette::ColorRole role, const QColor& color) {
        palette.setColor(QPalette::All, role, color);
    };
    all(QPalette::Window, theme.pageBackground);
    all(QPalette::WindowText, s.onSurface);
    all(QPalette::Base, s.surfaceContainer);
    all(QPalette::AlternateBase, theme.colors.sidebar);
    all(QPalette::Text, s.onSurface);
    all(QPalette::PlaceholderText, theme.colors.muted);
    all(QPalette::Button, s.surface);
    all(QPalette::ButtonText, s.onSurface);
    all(QPalette::BrightText, s.onPrimary);
    all(QPalette::Highlight, theme.components.textSelection.selection);
    // The highlight is the accent at a quarter of full opacity, so selected text keeps its normal
    // colour over it.
    all(QPalette::HighlightedText, s.onSurface);
    all(QPalette::ToolTipBase, theme.components.tooltip.background);
    all(QPalette::ToolTipText, theme.components.tooltip.foreground);
    all(QPalette::Link, theme.colors.accent);
    all(QPalette::LinkVisited, theme.colors.accent);
    all(QPalette::Mid, theme.colors.line);
    all(QPalette::Midlight, theme.colors.line);
    all(QPalette::Dark, s.outline);
    all(QPalette::Shadow, s.shadow);
    all(QPalette::Light, theme.colors.raised);
    // Disabled text at the muted colour: Fusion's own derivation would tint it.
    const QColor disabled = themeAlpha(s.onSurface, 0.38);
    // Has to come after the calls above: they write the Disabled group too and would put the
    // full-strength text colour back.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    return palette;
}

// Returns a theme for text scale 1.0 and no particular language; both can be changed on the result
// before it goes to setThemeScope, which makes the font anew.
AppTheme buildAppTheme(Brightness brightness, bool touchLook) {
    const bool dark = brightness == Brightness::dark;
    AppTheme theme;
    theme.brightness = brightness;
    theme.touchLook = touchLook;

    // 1. The palette; the touch look takes seven colours of its own.
    theme.colors = dark ? AppColors::dark() : AppColors::light();
    if (touchLook) {
        // sea holds a value exactly when touchLook is true. The later steps rely on this when they
        // test one and dereference the other.
        theme.sea = dark ? SeaStyle::dark() : SeaStyle::light();
        const SeaStyle& sea = *theme.sea;
        // Done before buildScheme, so the sea's ink and wash spread from here into the scheme, the
        // controls and the palette. The ten colours not named keep their light or dark values.
        theme.colors = theme.colors.copyWith({.line = sea.line,
                                              .muted = sea.muted,
                                              .selected = sea.wash,
                                              .accent = sea.ink,
                                              .tint = sea.wash,
                                              .onTint = sea.onWash,
                                              .raised = sea.card});
    }
    // 2 and 3. The local colours and the scheme.
    theme.dialogBackground = pick(dark, 0xFFFFFFFF, 0xFF2A2A2A);
    theme.scheme = buildScheme(dark, theme.colors, theme.sea);
    const ColorScheme& s = theme.scheme;

    // 4. Type.
    theme.fontFamilies = fontFamiliesFor(QString());
    theme.monospaceFamily = QString::fromLatin1(kMonospaceFamily);
    theme.text = buildText(s);

    // 5. General colours.
    theme.pageBackground = theme.sea ? theme.sea->background : s.surface;
    theme.canvas = s.surface;
    theme.divider = theme.colors.line;
    theme.hover = themeAlpha(s.onSurface, 0.05);
    theme.focus = themeAlpha(s.onSurface, 0.08);
    theme.highlight = touchLook ? themeAlpha(theme.sea->ink, 0.05) : themeAlpha(s.onSurface, 0.08);
    theme.splash = touchLook ? themeAlpha(theme.sea->ink, 0.12) : QColor(Qt::transparent);
    theme.splashEffect = touchLook;

    theme.surface = s.surface;
    theme.onSurface = s.onSurface;
    theme.onSurfaceVariant = s.onSurfaceVariant;
    theme.outline = s.outline;
    theme.error = s.error;
    theme.onError = s.onError;
    theme.onAccent = s.onPrimary;
    theme.barrier = themeAlpha(Qt::black, dark ? 0.55 : 0.28);

    // 7. The controls; 8. page transitions.
    theme.components = buildComponents(theme, dark);
    theme.pageTransition =
        touchLook ? PageTransitionStyle{true, std::chrono::milliseconds(320)} : PageTransitionStyle{};

    // Comes after the components, because the palette takes its selection and tooltip colours from
    // them.
    theme.palette = paletteOf(theme);
    theme.font = theme.fontFor(theme.text.bodyMedium);
    return theme;
}

// A platform scale of 1.25 gives 1.3. The result suits AppTheme::textScale; passing it through
// here again would enlarge the text twice.
double desktopTextScaler(double platformScale) {
    return platformScale * 1.04;
}

// A null context skips the loop and gets the light theme. The walk goes on past window borders, so
// a dialog with a parent finds its parent's theme. The reference stays good while the scope's
// property holds that theme; the local QVariant is just a second owner that goes away on return.
const AppTheme& appThemeOf(const QWidget* context) {
    for (const QWidget* widget = context; widget; widget = widget->parentWidget()) {
        const QVariant value = widget->property(kScopeProperty);
        if (value.isValid()) {
            // The cast does not check the stored type. It holds because setThemeScope stores
            // exactly a ThemePointer under this name, so nothing of another type may be put there.
            const auto* theme = static_cast<const ThemePointer*>(value.constData());
            // A scope holding a null pointer counts as none, and the search goes on with its
            // parent.
            if (*theme) return **theme;
        }
    }
    return lightTheme();
}

const AppColors& AppThemeContext::appColors(const QWidget* context) {
    return appThemeOf(context).colors;
}

// The theme is taken by value, finished here and then frozen as const, since all widgets below
// share the one object. Its palette is used as it came: a caller who changes colours after
// buildAppTheme has to run paletteOf again.
void setThemeScope(QWidget* scope, AppTheme theme) {
    // Made again because the caller may have changed the font families or the text scale since
    // buildAppTheme.
    theme.font = theme.fontFor(theme.text.bodyMedium);
    auto shared = std::make_shared<const AppTheme>(std::move(theme));
    // The palette and font first, then the scope: widgets repainting on the change read the new
    // theme either way, as Qt delivers the change events after the property is set below.
    scope->setProperty(kScopeProperty, QVariant::fromValue(shared));
    scope->setPalette(shared->palette);
    scope->setFont(shared->font);
    // Makes Qt fill the widget with its background role, normally Window, which paletteOf sets to
    // the page background.
    scope->setAutoFillBackground(true);
}

// Replaces the whole theme with a desktop one: a touch look, text scale or language fonts set on
// this scope before are not carried over.
void setThemeScope(QWidget* scope, Brightness brightness) {
    setThemeScope(scope, buildAppTheme(brightness));
}

}  // namespace vorblen
