/*
 * Measures, wraps and paints one paragraph, choosing the wrap width by a binary search over trial
 * layouts. Setters store overrides and call invalidate, which drops the cached width; wrapWidth
 * searches again when next asked, and painting and line counting both use its result. Text, font
 * and line height are derived from the surrounding scope on every call, so measuring and painting
 * agree only while both go through preparedText and textFont. A new property that affects wrapping
 * must call invalidate, or the old width stays in use.
 */
#include "app/ui/balanced_text.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>
#include <atomic>
#include <cmath>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"

namespace vorblen {

namespace {

// Has no width and forbids a line break at its place, so it changes wrapping but not the look.
constexpr char16_t kWordJoiner = 0x2060;
// Counts calls of measureLines. Relaxed order is enough, as no other data depends on the number.
std::atomic<int> g_layouts{0};

struct Lines {
    int count = 0;
    double widest = 0;
    double last = 0;
};

QTextOption wrapOption() {
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    return option;
}

// One paragraph layout at the width; released on return.
Lines measureLines(const QString& text, const QFont& font, double width) {
    // Counted here, so a test can tell a cached width from a fresh search.
    g_layouts.fetch_add(1, std::memory_order_relaxed);
    QTextLayout layout(text, font);
    layout.setTextOption(wrapOption());
    layout.beginLayout();
    Lines lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width must be set before the next createLine, because it decides where this line
        // ends and the next one starts.
        line.setLineWidth(width);
        ++lines.count;
        lines.widest = std::max(lines.widest, line.naturalTextWidth());
        // Overwritten on every turn, so after the loop it holds the width of the last line.
        lines.last = line.naturalTextWidth();
    }
    layout.endLayout();
    return lines;
}

bool isHangulSyllable(char32_t code) {
    return code >= 0xAC00 && code <= 0xD7A3;
}

}  // namespace

BalancedText::BalancedText(const QString& text, QWidget* parent) : QWidget(parent), m_text(text) {
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    setAccessibleName(text);
}

void BalancedText::setText(const QString& text) {
    if (text == m_text) return;
    m_text = text;
    setAccessibleName(text);
    invalidate();
}

// Size, weight and height replace the earlier overrides. The colour is taken only if it is valid;
// otherwise the earlier one stays.
void BalancedText::setStyle(const TextStyle& style) {
    m_size = style.size;
    m_weight = style.weight;
    m_height = style.height;
    if (style.color.isValid()) m_color = style.color;
    invalidate();
}

void BalancedText::setMaxLines(std::optional<int> maxLines) {
    m_maxLines = maxLines;
    invalidate();
}

// Changes neither the wrap width nor the height, so a repaint is enough and the measured width is
// kept.
void BalancedText::setElide(bool elide) {
    m_elide = elide;
    update();
}

// Finds the narrowest width, down to 70 % of maxWidth, that still gives as many lines as the full
// width. One layout measures the full width and up to seven more narrow it down.
double BalancedText::balancedWidth(const QString& text, const QFont& font, double maxWidth,
                                   std::optional<int> maxLines) {
    const Lines full = measureLines(text, font, maxWidth);
    // A single line has nothing to balance, and a text that will be cut anyway should use all the
    // room.
    if (full.count < 2 || (maxLines && full.count > *maxLines)) return maxWidth;
    // A last line of at least 30 % of the widest is left alone: with a widest line of 200, a last
    // line of 70 passes the limit of 60 and no search is made.
    if (full.last >= 0.3 * full.widest) return maxWidth;
    double lo = 0.7 * maxWidth;
    double hi = maxWidth;
    // hi is a width known to keep the line count; lo is the lower bound. For 300 the range is 210
    // to 300 and the first try is 255. Seven halvings bring a span of 90 down to about 0.7.
    for (int step = 0; step < 7 && hi - lo > 1; ++step) {
        const double mid = (lo + hi) / 2;
        const Lines at = measureLines(text, font, mid);
        if (at.count == full.count && (!maxLines || at.count <= *maxLines)) {
            hi = mid;
        } else {
            lo = mid;
        }
    }
    // Rounded up, never down: a fraction less than the width that was tried could push a word onto
    // another line.
    return std::ceil(hi);
}

QString BalancedText::keepHangulWords(const QString& text) {
    QString out;
    out.reserve(text.size() + text.size() / 2);
    bool previousHangul = false;
    for (int i = 0; i < text.size(); ++i) {
        char32_t code = text[i].unicode();
        int units = 1;
        // Both halves of a pair are read and copied together, so a joiner can't land between them.
        // A lone surrogate passes through as one unit.
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text[i], text[i + 1]);
            units = 2;
        }
        const bool hangul = isHangulSyllable(code);
        // Placed before the second syllable of a pair. A space or any other character in between
        // resets the flag, so breaks at spaces remain possible.
        if (hangul && previousHangul) out.append(QChar(kWordJoiner));
        out.append(text.mid(i, units));
        previousHangul = hangul;
        // The loop adds one itself; this skips the second half of a pair.
        i += units - 1;
    }
    return out;
}

int BalancedText::layoutCountForTesting() {
    return g_layouts.load(std::memory_order_relaxed);
}

// Takes the language from the part of the tag before the underscore, so "ko_KR" counts as "ko".
// Without a locale scope the text is left unchanged.
QString BalancedText::preparedText() const {
    const std::optional<AppLocale> locale = scopeLocaleOf(this);
    const QString language = locale ? localeTagOf(*locale).section(QLatin1Char('_'), 0, 0) : QString();
    return language == QLatin1String("ko") ? keepHangulWords(m_text) : m_text;
}

namespace {

TextStyle mergedStyle(const AppTheme& theme, std::optional<double> size, std::optional<int> weight,
                      std::optional<double> height) {
    TextStyle style = theme.text.bodyMedium;
    if (size) style.size = *size;
    if (weight) style.weight = *weight;
    if (height) style.height = *height;
    return style;
}

}  // namespace

QFont BalancedText::textFont() const {
    const AppTheme& theme = appThemeOf(this);
    return theme.fontFor(mergedStyle(theme, m_size, m_weight, m_height));
}

double BalancedText::lineHeight() const {
    const AppTheme& theme = appThemeOf(this);
    return mergedStyle(theme, m_size, m_weight, m_height).lineHeight() * theme.textScale;
}

QColor BalancedText::textColor() const {
    return m_color.value_or(appThemeOf(this).onSurface);
}

// Const, yet it fills the mutable cache. The key is the width alone; whatever else affects the
// result has to reset the key through invalidate. A width of zero or less is returned before the
// cache is touched.
double BalancedText::wrapWidth() const {
    const double available = width();
    if (!std::isfinite(available) || available <= 0) return available;
    if (m_measuredFor != available) {
        m_measuredFor = available;
        m_wrap = balancedWidth(preparedText(), textFont(), available, m_maxLines);
    }
    return m_wrap;
}

int BalancedText::lineCount() const {
    const double wrap = wrapWidth();
    if (wrap <= 0) return 0;
    QTextLayout layout(preparedText(), textFont());
    layout.setTextOption(wrapOption());
    layout.beginLayout();
    int count = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(wrap);
        ++count;
    }
    layout.endLayout();
    return m_maxLines ? std::min(count, *m_maxLines) : count;
}

// Reserves at least one line. With three lines, a limit of two and a line height of 20.8 the
// result is 41.6, rounded up to 42 so that the last line is not clipped.
int BalancedText::heightForWidth(int width) const {
    const Lines lines = measureLines(preparedText(), textFont(), width);
    // The balanced width keeps the count of lines, so the full width's count gives the height.
    const int count = m_maxLines ? std::min(lines.count, *m_maxLines) : lines.count;
    return static_cast<int>(std::ceil(std::max(1, count) * lineHeight()));
}

QSize BalancedText::sizeHint() const {
    const QFontMetricsF metrics(textFont());
    const int natural = static_cast<int>(std::ceil(metrics.horizontalAdvance(preparedText())));
    const int width = std::min(natural, 480);
    return {width, heightForWidth(width)};
}

// A minimum width of 0 lets a layout squeeze the paragraph freely; the height still follows the
// current width.
QSize BalancedText::minimumSizeHint() const {
    return {0, heightForWidth(std::max(1, width()))};
}

void BalancedText::paintEvent(QPaintEvent*) {
    const double wrap = wrapWidth();
    if (wrap <= 0) return;
    const QFont font = textFont();
    const QFontMetricsF metrics(font);
    QTextLayout layout(preparedText(), font);
    layout.setTextOption(wrapOption());
    layout.beginLayout();
    // The lines refer to data inside the layout, so they may be used only while it is alive.
    std::vector<QTextLine> lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(wrap);
        lines.push_back(line);
    }
    layout.endLayout();
    const double step = lineHeight();
    QPainter painter(this);
    painter.setPen(textColor());
    painter.setFont(font);
    const size_t shown = m_maxLines ? std::min<size_t>(lines.size(), *m_maxLines) : lines.size();
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    for (size_t i = 0; i < shown; ++i) {
        // Centres the glyphs in their line: with a step of 20 and a font height of 16, the second
        // line starts at 20 + 2 = 22.
        const double y = i * step + (step - metrics.height()) / 2;
        // In right-to-left the whole block moves to the right edge: a width of 300 with a wrap of
        // 240 starts at 60.
        const double x = rtl ? width() - wrap : 0;
        if (m_elide && i + 1 == shown && shown < lines.size()) {
            // Takes everything from the start of the last shown line to the end of the text, so
            // the ellipsis stands for the hidden lines. The position belongs to the prepared text,
            // where joiners may have shifted it against m_text.
            const QString rest = preparedText().mid(lines[i].textStart());
            painter.drawText(QRectF(x, y, wrap, metrics.height()), Qt::AlignLeft | Qt::AlignTop,
                             metrics.elidedText(rest, Qt::ElideRight, wrap));
        } else {
            lines[i].draw(&painter, QPointF(x, y));
        }
    }
}

void BalancedText::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // The font comes from the theme, not from the widget. A palette change can mean that the theme
    // around it has changed, so it must also drop the measured width.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LanguageChange ||
        event->type() == QEvent::PaletteChange) {
        invalidate();
    }
}

void BalancedText::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The cached width is keyed by the available width, so a resize needs no reset.
    update();
}

void BalancedText::invalidate() {
    // No usable width is negative, so the next wrapWidth is sure to measure again.
    m_measuredFor = -1;
    updateGeometry();
    update();
}

}  // namespace vorblen
