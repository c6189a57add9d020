// Answers' costs in one run: reading a 1 MB answer into blocks against md4c's own HTML renderer
// on the same bytes, its first paint at 860 px, and highlighting 20,000 hostile characters against
// 20,000 ordinary ones. Prints "figure NAME VALUE" lines and the summary line.
#include <QApplication>
#include <QElapsedTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>
#include <md4c-html.h>

#include "app/features/device/chat_markdown.h"
#include "app/features/device/code_highlight.h"
#include "app/features/device/markdown_blocks.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"

namespace vorblen {
namespace {

// Takes a copy, so sorting leaves the caller's order alone. Five rounds give index 2, the true
// middle; an empty vector has no element to return.
double answerMedian(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Goes through nanoseconds to keep fractions of a millisecond, which QElapsedTimer::elapsed()
// would drop.
double msOf(const QElapsedTimer& clock) {
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// The length is tested before a part is added, so the text ends with a whole part and runs
// slightly past 1,000,000 UTF-16 units. It is the same on every run.
QString megabyteAnswer() {
    QString text;
    int block = 0;
    while (text.size() < 1'000'000) {
        text += QStringLiteral(
                    "## Part %1\n\nThe **cache** keeps recent answers in memory and writes *older* ones to disk; "
                    "see [the guide](https://example.org/%1) and `--cache-dir`.\nA second line follows.\n\n")
                    .arg(block);
        text += QStringLiteral("- first point %1\n- second point\n  - nested\n- [x] done\n\n").arg(block);
        text +=
            QStringLiteral("| a | b | c |\n|---|---|---|\n| %1 | two | three |\n| four | five | six |\n\n").arg(block);
        // Only parts 0 to 199 carry a code fence; after that the text goes on with headings, lists
        // and tables alone.
        if (block < 200)
            text += QStringLiteral("```python\ndef f%1(x):\n    return x * %1  # twice\n\nprint(f%1(2))\n```\n\n")
                        .arg(block);
        ++block;
    }
    return text;
}

TEST(AnswersBench, MarkdownPaintAndHighlight) {
    const QString text = megabyteAnswer();
    const QByteArray utf8 = text.toUtf8();
    std::vector<double> ours, html;
    // Both readers run in each round, so a slow spell of the machine is likely to touch both sides
    // of the ratio.
    for (int round = 0; round < 5; ++round) {
        QElapsedTimer clock;
        clock.start();
        const auto blocks = parseMarkdown(text);
        ours.push_back(msOf(clock));
        // Guards the figure: a parse that stopped early would look fast. The clock restarts below,
        // so this check is not timed.
        ASSERT_GT(blocks.size(), 1000u);
        QByteArray out;
        clock.restart();
        // md4c takes a C callback, so the lambda captures nothing and reaches the output array
        // through the user pointer.
        md_html(
            utf8.constData(), static_cast<MD_SIZE>(utf8.size()),
            [](const MD_CHAR* data, MD_SIZE size, void* sink) {
                static_cast<QByteArray*>(sink)->append(data, static_cast<qsizetype>(size));
            },
            &out, MD_DIALECT_GITHUB | MD_FLAG_NOHTML, 0);
        html.push_back(msOf(clock));
    }
    const double buildRatio = answerMedian(ours) / answerMedian(html);

    installAppStyle();
    QWidget root;
    setThemeScope(&root, Brightness::light);
    setMotionScope(&root, true);
    setLocalizationScope(&root, AppLocale::fromTag(QStringLiteral("en")));
    root.resize(860, 800);
    // Starts after the style and scopes are in place, so the figure covers building the view,
    // finding its height at 860 px and drawing the top 800 rows.
    QElapsedTimer paint;
    paint.start();
    auto* view = new ChatMarkdown(text, &root);
    view->resize(860, view->heightForWidth(860));
    QImage image(860, 800, QImage::Format_ARGB32_Premultiplied);
    view->render(&image, QPoint(), QRegion(0, 0, 860, 800));
    const double paintMs = msOf(paint);

    QString ordinary, hostile;
    while (ordinary.size() < kHighlightMaxChars)
        ordinary += QStringLiteral("def area(r):\n    \"\"\"Circle.\"\"\"\n    return 3.14159 * r ** 2  # square\n");
    // Cut to the exact limit, both texts have equal length and are still short enough to be
    // highlighted.
    ordinary.truncate(kHighlightMaxChars);
    while (hostile.size() < kHighlightMaxChars) hostile += QStringLiteral("\"\\'/*${[(\\\\\"\"\"'''");
    hostile.truncate(kHighlightMaxChars);
    const TextStyle style{.size = 13.8, .weight = 400, .height = 1.45, .color = QColor(Qt::black)};
    std::vector<double> plainTimes, hostileTimes;
    for (int round = 0; round < 5; ++round) {
        // The same two texts return in every round; without this, rounds two to five would measure
        // cache hits.
        clearHighlightCache();
        QElapsedTimer clock;
        clock.start();
        (void)highlightCode(ordinary, QStringLiteral("python"), style, false);
        plainTimes.push_back(msOf(clock));
        clock.restart();
        (void)highlightCode(hostile, QStringLiteral("python"), style, false);
        hostileTimes.push_back(msOf(clock));
    }
    const double highlightRatio = answerMedian(hostileTimes) / answerMedian(plainTimes);
    std::printf("1 MB answer: blocks %.2f ms, md_html %.2f ms\n", answerMedian(ours), answerMedian(html));
    std::printf("highlight 20000 chars: hostile %.2f ms, ordinary %.2f ms\n", answerMedian(hostileTimes),
                answerMedian(plainTimes));
    // The two ratios compare times from one run and so depend less on the machine's speed than the
    // paint time, which is absolute.
    std::printf("figure markdown_build_ratio %.3f\n", buildRatio);
    std::printf("figure markdown_first_paint_ms %.1f\n", paintMs);
    std::printf("figure highlight_hostile_ratio %.3f\n", highlightRatio);
    std::printf("markdown build ratio %.2f paint ms %.1f highlight hostile ratio %.2f\n", buildRatio, paintMs,
                highlightRatio);
}

}  // namespace
}  // namespace vorblen
