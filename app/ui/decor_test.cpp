// Decor and balanced text, laid out with the pinned fonts of the theme.
#include "app/ui/decor.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QTextLayout>
#include <cmath>

#include <gtest/gtest.h>

#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/balanced_text.h"

namespace vorblen {
namespace {

// No widget is at hand here, so the theme is asked for without one.
QFont bodyFont() {
    const AppTheme& theme = appThemeOf(nullptr);
    return theme.fontFor(theme.text.bodyMedium);
}

// Counts the lines by laying the text out with plain word wrapping, independently of BalancedText,
// so the tests can check its widths against a second measurement. The width must be set on a line
// before the next is created, since it decides how much text the line takes. Once the text is used
// up, createLine returns an invalid line and the loop ends.
int linesAt(const QString& text, const QFont& font, double width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    int count = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ++count;
    }
    layout.endLayout();
    return count;
}

TEST(Gigabytes, OneDecimal) {
    EXPECT_EQ(gigabytes(static_cast<qint64>(7.5 * 1073741824.0)), QStringLiteral("7.5"));
    EXPECT_EQ(gigabytes(0), QStringLiteral("0.0"));
    EXPECT_EQ(gigabytes(1073741824LL * 64), QStringLiteral("64.0"));
}

TEST(Decor, SparklinesWithoutAShapeDrawNothingAndBarsClamp) {
    QWidget window;
    auto* line = new Sparkline(&window);
    // The window is never shown and has no layout, so the size is given by hand; drawsSomething is
    // false at width 0.
    line->resize(160, 24);
    struct Case {
        const char* name;
        std::vector<double> values;
        bool draws;
    };
    // The first three cases cover the two reasons to draw nothing: too few points for a line, and
    // a maximum that gives no scale.
    const Case cases[] = {
        {"none", {}, false}, {"one value", {3}, false}, {"all zero", {0, 0, 0}, false}, {"two", {1, 2}, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        line->setValues(c.values);
        EXPECT_EQ(line->drawsSomething(), c.draws);
        QImage image(line->size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        // Empty render flags leave out the window background, which the default flags would paint,
        // so a pixel with any alpha comes from the sparkline itself. This ties the predicate to
        // what is really painted.
        line->render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        bool painted = false;
        for (int y = 0; y < image.height() && !painted; ++y) {
            for (int x = 0; x < image.width() && !painted; ++x) painted = qAlpha(image.pixel(x, y)) > 0;
        }
        EXPECT_EQ(painted, c.draws);
    }
    // Declared after the window, so it is destroyed first and leaves its parent before the window
    // deletes its children.
    UsageBar bar(&window, 1.4);
    EXPECT_EQ(bar.fraction(), 1.0);
    bar.setUsage(-0.2, true);
    EXPECT_EQ(bar.fraction(), 0.0);
}

class Balance : public ::testing::Test {};

TEST_F(Balance, OneLineStaysAtItsNaturalWidth) {
    const QFont font = bodyFont();
    // A text that fits on one line has nothing to balance, so the given width of 300 comes back
    // unchanged.
    EXPECT_EQ(BalancedText::balancedWidth(QStringLiteral("Short"), font, 300, std::nullopt), 300);
    QWidget window;
    BalancedText text(QStringLiteral("Short"), &window);
    const double natural = QFontMetricsF(text.textFont()).horizontalAdvance(QStringLiteral("Short"));
    // The hint is in whole pixels while the text advance is fractional, hence the rounding up and
    // one pixel of slack.
    EXPECT_LE(text.sizeHint().width(), std::ceil(natural) + 1);
}

TEST_F(Balance, ALonelyLastWordIsNarrowedButNeverBelowSeventyPercent) {
    const QFont font = bodyFont();
    const double full = 320;
    // Find a text that wraps to two lines with a short second line at this width.
    QString text = QStringLiteral("Models load faster from a solid state drive than from");
    // Where the text wraps depends on font metrics, so short endings are tried until one gives two
    // lines. If none does, the text stays without an ending and the assertion below stops the
    // test.
    for (const char* tail : {" a", " it", " so", " ok"}) {
        const QString candidate = text + QString::fromLatin1(tail);
        if (linesAt(candidate, font, full) == 2) {
            text = candidate;
            break;
        }
    }
    ASSERT_EQ(linesAt(text, font, full), 2);
    // The counter keeps running between calls, so the cost of one call is the difference.
    const int before = BalancedText::layoutCountForTesting();
    const double width = BalancedText::balancedWidth(text, font, full, std::nullopt);
    EXPECT_LE(BalancedText::layoutCountForTesting() - before, 8);
    EXPECT_LT(width, full);
    // The floor is 0.7 * 320 = 224 px. Narrowing must also not push a word onto a third line,
    // which the last check covers.
    EXPECT_GE(width, 0.7 * full);
    EXPECT_EQ(linesAt(text, font, width), 2);
}

TEST_F(Balance, MoreLinesThanMaxLinesStayAtFullWidth) {
    const QFont font = bodyFont();
    const QString text =
        QStringLiteral("A long description that needs three or more lines at this narrow width to be shown whole a");
    // Checks the premise: without more than two lines at 200 px, the limit of 2 passed below would
    // not be exceeded.
    ASSERT_GT(linesAt(text, font, 200), 2);
    EXPECT_EQ(BalancedText::balancedWidth(text, font, 200, 2), 200);
}

TEST_F(Balance, KoreanWordsStayWholeAndSurrogatePairsCountOnce) {
    // U+2060 is the word joiner: it has no width and forbids a line break where it stands.
    const QString joiner(QChar(0x2060));
    // Joiners go between neighbouring syllables but not beside the space: two in the first word,
    // one in the second. The space stays the one place to break.
    EXPECT_EQ(BalancedText::keepHangulWords(QStringLiteral("한국어 문장")),
              QStringLiteral("한") + joiner + QStringLiteral("국") + joiner + QStringLiteral("어 문") + joiner +
                  QStringLiteral("장"));
    // An emoji between syllables is one code point, not two units: no joiner beside it.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    EXPECT_EQ(BalancedText::keepHangulWords(QStringLiteral("가") + emoji + QStringLiteral("나")),
              QStringLiteral("가") + emoji + QStringLiteral("나"));

    QWidget window;
    // Language and theme are set on the window before the text is created under it.
    setLocalizationScope(&window, AppLocale(QStringLiteral("ko")));
    setThemeScope(&window, Brightness::light);
    const QString sentence = QStringLiteral("모델파일을불러오는중입니다 잠시만기다려주세요");
    auto* text = new BalancedText(sentence, &window);
    const double first =
        QFontMetricsF(text->textFont()).horizontalAdvance(QStringLiteral("모델파일을불러오는중입니다"));
    // Narrower than the whole line, wider than its first word: the break comes at the space.
    text->resize(static_cast<int>(first + 30), 200);
    EXPECT_EQ(text->lineCount(), 2);
    // Lays the prepared text out once more by hand, with the same font and width, to see which
    // characters the first line holds; lineCount alone would not tell where the break fell.
    const QString prepared = BalancedText::keepHangulWords(sentence);
    QTextLayout layout(prepared, text->textFont());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLineWidth(first + 30);
    layout.endLayout();
    // The line's range can include the space it broke at, and the joiners are still in it; both
    // are removed before comparing with the plain word.
    EXPECT_EQ(prepared.mid(line.textStart(), line.textLength()).trimmed().remove(joiner),
              QStringLiteral("모델파일을불러오는중입니다"));
}

}  // namespace
}  // namespace vorblen
