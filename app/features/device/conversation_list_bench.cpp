// The conversation list's costs in the same run: building the rows of 5,000 conversations in 50
// groups with fork families against sorting the same ids by time; a list of 1,000 conversations,
// its first paint and the longest main-loop stall while it scrolls to its end in wheel steps,
// against an idle loop's; and how many row widgets a streamed chunk changes. Prints "figure NAME
// VALUE" lines and one summary line.
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimeZone>
#include <QWheelEvent>
#include <algorithm>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/features/device/conversation_list.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/support/loop_stall_probe.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

// The count is odd, so the median is a measured sample: of seven sorted values it is the one at
// index 3.
constexpr int kRounds = 7;

// Sorts its own copy, so the caller's samples keep their order. It needs at least one value; with
// an even count it gives the upper of the two middle ones.
double listMedian(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double msSince(const QElapsedTimer& clock) {
    return static_cast<double>(clock.nsecsElapsed()) / 1e6;
}

// Every fifth conversation is a fork of the one before it, every tenth a fork of a fork; groups
// take them in turn, the last fiftieth of them under Recent.
std::vector<Conversation> library(int count, int groups) {
    std::vector<Conversation> out;
    out.reserve(static_cast<size_t>(count));
    const QDateTime start(QDate(2026, 1, 1), QTime(0, 0), QTimeZone::utc());
    for (int i = 0; i < count; ++i) {
        Conversation c;
        c.id = QStringLiteral("c-%1").arg(i, 16, 16, QLatin1Char('0'));
        c.createdAt = ChatTime(start.addSecs(i * 7L));
        const int family = i / 5;
        // Conversations 1, 2 and 3 of a family of five fork its first, and 4 forks 3, so i = 9
        // gets index 5 + 3 = 8 as its parent and lies at depth 2. The parent's index is below i,
        // so it is already in `out`.
        if (i % 5 != 0) c.parent = out[static_cast<size_t>(family * 5 + (i % 5 == 4 ? 3 : 0))].id;
        // The group hangs on the family, not on i, so forks stay in their parent's section and are
        // nested there. With 50 groups the remainder runs from 0 to 50, and family 50 is the first
        // without a group.
        c.group = (family % (groups + 1) == groups)
                      ? std::nullopt
                      : std::optional<QString>(QStringLiteral("Group %1").arg(family % (groups + 1)));
        // The offset scatters the message times, so the input isn't already in time order: i = 1
        // lands at 7 + 7919 = 7926 seconds, i = 7 at 49 + 5433 = 5482.
        c.messages.push_back({.role = "user",
                              .text = QStringLiteral("Question number %1 about the garden").arg(i),
                              .at = ChatTime(start.addSecs(i * 7L + (i * 7919) % 50000))});
        out.push_back(std::move(c));
    }
    return out;
}

// The names must match those `library` gives out, and the count must be the same, or conversations
// would name groups that do not exist.
ChatGroups groupsOf(int count) {
    ChatGroups groups;
    for (int g = 0; g < count; ++g) {
        ChatGroup group;
        group.name = QStringLiteral("Group %1").arg(g);
        groups.groups.push_back(group);
    }
    return groups;
}

TEST(ConversationListBench, RowsAgainstASortByTime) {
    const auto conversations = library(5000, 50);
    const ChatGroups groups = groupsOf(50);
    std::vector<double> rows;
    std::vector<double> sorts;
    size_t made = 0;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer clock;
        clock.start();
        made += conversationRows(conversations, groups).size();
        rows.push_back(msSince(clock));
        // The second measurement includes filling the vector of time and id pairs, not the sort
        // alone. Both parts run in the same round, so the printed ratio depends less on the
        // machine than the times do.
        clock.restart();
        std::vector<std::pair<qint64, QString>> ids;
        ids.reserve(conversations.size());
        for (const Conversation& c : conversations) ids.emplace_back(c.updatedAt().at.toMSecsSinceEpoch(), c.id);
        std::sort(ids.begin(), ids.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
        sorts.push_back(msSince(clock));
        made += ids.size() > 0 ? 0 : 1;
    }
    EXPECT_GT(made, 0u);
    const double r = listMedian(rows);
    const double s = listMedian(sorts);
    std::printf("5000 conversations in 50 groups: rows %.2f ms, sort by time %.2f ms\n", r, s);
    std::printf("figure conversation_rows_ratio %.3f\n", r / s);
}

class BenchController : public DeviceController {
public:
    using DeviceController::DeviceController;
    using DeviceController::updateState;
};

TEST(ConversationListBench, AThousandRowsPaintScrollAndStream) {
    installAppStyle();
    test::ChatVault vault;
    AppScope scope;
    scope.overrideWithValue(keyVaultProvider, vault.vault);
    scope.overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
    scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
    // The cast to BenchController below holds only because this factory makes one. The subclass is
    // needed for `updateState`, which it opens to the benchmark.
    scope.overrideWith(deviceControllerProvider, [](AppScope& s) -> std::shared_ptr<DeviceController> {
        auto controller = std::make_shared<BenchController>(s);
        controller->build();
        return controller;
    });
    auto& chat = static_cast<BenchController&>(scope.read(deviceControllerProvider));
    // Waits for the load to end, so that none is still under way when the library replaces the
    // state.
    ASSERT_TRUE(test::spinUntil([&] { return chat.state().loaded; }));
    auto conversations = library(1000, 9);
    chat.updateState([&](DeviceState& s) {
        s.conversations = conversations;
        s.groups = groupsOf(9);
    });

    // Declared after the scope, so it is destroyed first and takes the list with it; the list
    // keeps a reference to the scope.
    QWidget root;
    setThemeScope(&root, buildAppTheme(Brightness::light, false));
    setMotionScope(&root, true);
    setLocalizationScope(&root, AppLocale::fromTag(QStringLiteral("en")));
    setOverlayHost(&root);
    root.resize(320, 700);
    // Started before the list is constructed, so the figure covers building the rows, the layout
    // and the first pass of the event loop.
    QElapsedTimer clock;
    clock.start();
    auto* list = new ConversationList(scope, {.sidebar = true}, &root);
    list->resize(root.size());
    root.show();
    QApplication::processEvents();
    const double firstPaint = msSince(clock);

    auto* scroll = list->findChild<QScrollArea*>(QStringLiteral("conversation-rows"));
    ASSERT_TRUE(scroll);
    QWidget* viewport = scroll->viewport();
    int steps = 0;
    const double stall = test::LoopStallProbe::during([&] {
        // The maximum is read again on each turn, since it may change while scrolling. The limit
        // of 5000 steps ends the loop if the bar stops moving, and the check after it then fails.
        while (scroll->verticalScrollBar()->value() < scroll->verticalScrollBar()->maximum() && steps < 5000) {
            const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
            // An angle delta of -120 is one wheel notch downwards. The events are processed after
            // each notch, so the painting it causes falls inside the measured stall.
            QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(viewport, &wheel);
            QApplication::processEvents();
            ++steps;
        }
    });
    EXPECT_EQ(scroll->verticalScrollBar()->value(), scroll->verticalScrollBar()->maximum());
    // The same number of event loop turns without wheel events, as the baseline for the stall.
    const double idle = test::LoopStallProbe::during([&] {
        for (int i = 0; i < steps; ++i) QApplication::processEvents();
    });

    const int before = list->rowChanges();
    const QString id = conversations.front().id;
    chat.updateState([&](DeviceState& s) { s.live[id].text = QStringLiteral("a streamed chunk"); });
    // Read straight after the update without turning the event loop, so it counts the changes made
    // during `updateState` itself.
    const int chunkChanges = list->rowChanges() - before;
    EXPECT_EQ(chunkChanges, 0);

    std::printf("1000 conversations: first paint %.1f ms, %d wheel steps, longest stall %.2f ms, idle %.2f ms\n",
                firstPaint, steps, stall, idle);
    std::printf("figure conversation_list_first_paint_ms %.1f\n", firstPaint);
    std::printf("figure conversation_list_stall_ms %.2f\n", stall);
    std::printf("figure conversation_list_idle_ms %.2f\n", idle);
    std::printf("figure conversation_list_chunk_row_changes %d\n", chunkChanges);
}

}  // namespace
}  // namespace vorblen
