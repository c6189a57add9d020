// The message list's costs in one run at 1280 x 720 over a 2,000-message conversation: streaming a
// 2,000-token answer with code and a table, one token per millisecond as the chat screen passes
// them on (the loop's longest stall against an idle loop, and the last flush window's stall over
// the first), and scrolling bottom to top in 120 px wheel steps against a QListView of 2,000 plain
// rows (the 95th percentile per step). Prints "figure NAME VALUE" lines and the summary line.
#include <QApplication>
#include <QElapsedTimer>
#include <QListView>
#include <QScrollBar>
#include <QStringListModel>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "app/features/device/message_list.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/support/loop_stall_probe.h"

// The fixtures name only the fields that matter; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace vorblen {
namespace {

double listPercentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(share * static_cast<double>(values.size())))];
}

QStringList streamedTokens() {
    QStringList tokens;
    const QString intro = QStringLiteral(
        "## Moving the cache\n\nThe **cache** keeps recent answers in memory and writes older ones to "
        "disk; each step below is safe to repeat. ");
    for (const QString& word : intro.split(QLatin1Char(' '))) tokens << word + QLatin1Char(' ');
    tokens << QStringLiteral("\n\n```python\n");
    for (int i = 0; tokens.size() < 900; ++i)
        tokens << QStringLiteral("def step_%1(path):\n").arg(i) << QStringLiteral("    return path / ")
               << QStringLiteral("\"part-%1\"\n").arg(i);
    tokens << QStringLiteral("```\n\n| step | size | note |\n|---|---|---|\n");
    for (int i = 0; tokens.size() < 1500; ++i)
        tokens << QStringLiteral("| %1 ").arg(i) << QStringLiteral("| %1 MB ").arg(i * 3)
               << QStringLiteral("| moved |\n");
    tokens << QStringLiteral("\n");
    while (tokens.size() < 2000) tokens << QStringLiteral("word%1 ").arg(tokens.size());
    return tokens;
}

Conversation longConversation() {
    Conversation c{.id = QStringLiteral("c-00000000000000b1"),
                   .createdAt = QDateTime::currentDateTimeUtc().addDays(-3)};
    for (int i = 0; i < 2000; ++i) {
        const bool user = i % 2 == 0;
        c.messages.push_back(
            {.role = user ? QStringLiteral("user") : QStringLiteral("assistant"),
             .text = user
                         ? QStringLiteral("Question %1: where does the cache go?").arg(i)
                         : QStringLiteral("Answer %1 with **bold** and `code`.\n\n- one point\n- another point").arg(i),
             .at = c.createdAt.at.addSecs(i)});
    }
    return c;
}

TEST(MessageListBench, StreamAndScroll) {
    installAppStyle();
    QWidget root;
    setThemeScope(&root, Brightness::light);
    setMotionScope(&root, true);
    setLocalizationScope(&root, AppLocale::fromTag(QStringLiteral("en")));
    root.resize(1280, 720);
    auto* column = new QVBoxLayout(&root);
    column->setContentsMargins(0, 0, 0, 0);
    auto* list = new MessageList(LiveTime::system(), &root);
    column->addWidget(list);
    root.show();
    const Conversation conversation = longConversation();
    list->setInputs(conversation, {}, {}, {});
    QApplication::processEvents();

    // The idle loop's own longest stall over the same length of time.
    const QStringList tokens = streamedTokens();
    const double idleMs = test::LoopStallProbe::during([&] {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < tokens.size()) QApplication::processEvents(QEventLoop::AllEvents, 5);
    });

    // One token per millisecond, each passed on as a new state; windows of 120 ms (one take each).
    DeviceState state;
    state.sending.insert(conversation.id);
    std::vector<double> windows;
    auto window = std::make_unique<test::LoopStallProbe>();
    QElapsedTimer windowClock;
    int next = 0;
    QString text;
    QTimer feed;
    feed.setInterval(1);
    feed.setTimerType(Qt::PreciseTimer);
    const double streamMs = test::LoopStallProbe::during([&] {
        QObject::connect(&feed, &QTimer::timeout, [&] {
            if (next >= tokens.size()) return;
            text += tokens[next++];
            state.live[conversation.id] = LiveReply{.text = text};
            list->setInputs(conversation, state, {}, {});
            if (windowClock.elapsed() >= 120) {
                window->stop();
                windows.push_back(window->longestMs());
                window = std::make_unique<test::LoopStallProbe>();
                windowClock.restart();
            }
        });
        windowClock.start();
        feed.start();
        QElapsedTimer clock;
        clock.start();
        while (next < tokens.size() && clock.elapsed() < 60'000) QApplication::processEvents();
        feed.stop();
        // The last take lands within 120 ms of the last token.
        QElapsedTimer tail;
        tail.start();
        while (tail.elapsed() < 200) QApplication::processEvents();
        window->stop();
        windows.push_back(window->longestMs());
    });
    ASSERT_EQ(next, tokens.size());
    ASSERT_GE(windows.size(), 3u);
    // The first window holds the live reply's first take; compare it with the last, the longest answer.
    const double flushRatio = windows.back() / std::max(0.05, windows.front());

    // Bottom to top in wheel steps, each step painted.
    list->setInputs(conversation, {}, {}, {});
    QApplication::processEvents();
    auto scrollSteps = [](QAbstractScrollArea* area) {
        std::vector<double> steps;
        QScrollBar* bar = area->verticalScrollBar();
        bar->setValue(bar->maximum());
        QApplication::processEvents();
        for (int guard = 0; guard < 100'000 && bar->value() > 0; ++guard) {
            QElapsedTimer clock;
            clock.start();
            bar->setValue(std::max(0, bar->value() - 120));
            QApplication::processEvents();
            area->viewport()->repaint();
            steps.push_back(static_cast<double>(clock.nsecsElapsed()) / 1e6);
        }
        return steps;
    };
    const std::vector<double> listSteps = scrollSteps(list);
    QWidget plainRoot;
    plainRoot.resize(1280, 720);
    QStringList rows;
    for (const ChatMessage& message : conversation.messages) rows << message.text.left(80);
    QStringListModel model(rows);
    auto* plain = new QListView(&plainRoot);
    plain->setModel(&model);
    plain->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    plain->resize(1280, 720);
    plainRoot.show();
    QApplication::processEvents();
    const std::vector<double> plainSteps = scrollSteps(plain);
    const double scrollP95 = listPercentile(listSteps, 0.95);
    const double plainP95 = listPercentile(plainSteps, 0.95);
    EXPECT_EQ(list->verticalScrollBar()->value(), 0);
    EXPECT_LT(list->widgetCount(), 100);

    std::printf("stream windows %zu, first %.2f ms, last %.2f ms; scroll steps %zu (list view %zu)\n", windows.size(),
                windows.front(), windows.back(), listSteps.size(), plainSteps.size());
    std::printf("figure message_list_stream_stall_ms %.2f\n", streamMs);
    std::printf("figure message_list_idle_ms %.2f\n", idleMs);
    std::printf("figure message_list_flush_ratio %.3f\n", flushRatio);
    std::printf("figure message_list_scroll_p95_ms %.3f\n", scrollP95);
    std::printf("figure message_list_list_view_p95_ms %.3f\n", plainP95);
    std::printf("figure message_list_scroll_ratio %.3f\n", scrollP95 / std::max(0.001, plainP95));
    std::printf("message-list stream stall ms %.2f idle ms %.2f ratio %.2f scroll p95 ms %.3f\n", streamMs, idleMs,
                flushRatio, scrollP95);
}

}  // namespace
}  // namespace vorblen
