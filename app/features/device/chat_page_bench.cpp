// A 2,000-token answer streamed from the scripted host, one state publication per piece, with the
// chat page shown against the same publications with no screen, in the same run: the time per
// change the screen adds, and the loop's longest stall against an idle loop's.
#include <QElapsedTimer>
#include <cstdio>

#include <gtest/gtest.h>

#include "app/core/async/detach.h"
#include "app/features/device/chat_page.h"
#include "tests/support/chat_screen_fixture.h"
#include "tests/support/loop_stall_probe.h"
#include "tests/support/qt_loop.h"
#include "tests/support/run_task.h"

namespace vorblen {
namespace {

constexpr int kTokens = 2000;

struct StreamRun {
    double ms = 0;
    double stallMs = 0;
    int publications = 0;
};

class ChatPageBench : public test::ChatScreenFixture {
protected:
    // One answer of `tokens` pieces in a new conversation; each piece reaches the state alone, as
    // the controller's flush timer fires between pieces.
    StreamRun stream(int tokens) {
        host->byHand = true;
        const QString id = test::runTask(chat().newConversation());
        chat().select(id);
        const size_t before = host->handChats.size();
        detach(chat().send(id, QStringLiteral("Tell me a long story")), QStringLiteral("bench send"));
        EXPECT_TRUE(test::spinUntil([&] { return host->handChats.size() == before + 1; }));
        StreamProducer<ChatChunk>& producer = host->handChats.back();
        StreamRun run;
        const auto counting = QObject::connect(&chat(), &NotifierBase::changed, [&run] { ++run.publications; });
        std::string whole;
        QElapsedTimer clock;
        clock.start();
        test::LoopStallProbe probe;
        for (int i = 0; i < tokens; ++i) {
            ChatChunk piece;
            piece.content = i % 40 == 39 ? "\n\n" : (i % 7 == 0 ? " the" : " word");
            whole += piece.content;
            producer.add(std::move(piece));
            time.advance(std::chrono::milliseconds(80));
        }
        probe.stop();
        run.ms = double(clock.nsecsElapsed()) / 1e6;
        run.stallMs = probe.longestMs();
        QObject::disconnect(counting);
        ChatChunk last;
        last.done = true;
        last.status = 200;
        last.text = replyOf(whole);
        producer.add(std::move(last));
        producer.close();
        EXPECT_TRUE(test::spinUntil([&] { return idle(); }));
        return run;
    }
};

TEST_F(ChatPageBench, AStreamedAnswerWithAndWithoutTheScreen) {
    test::runTask(chat().setLiveText(true));
    test::runTask(chat().connect());
    stream(100);  // warms the controller's paths
    const StreamRun bare = stream(kTokens);
    start();
    stream(100);
    const StreamRun shown = stream(kTokens);
    const double idleMs = test::LoopStallProbe::during([] { test::spinFor(std::chrono::milliseconds(500)); });
    EXPECT_GE(bare.publications, kTokens);
    EXPECT_GE(shown.publications, kTokens);

    const double usPerChange = std::max(0.0, (shown.ms - bare.ms) * 1000.0 / shown.publications);
    const double ratio = shown.stallMs / std::max(idleMs, 0.001);
    std::printf("figure chat_page_us_per_change %.3f\n", usPerChange);
    std::printf("figure chat_page_stall_ms %.3f\n", shown.stallMs);
    std::printf("figure chat_page_idle_ms %.3f\n", idleMs);
    std::printf("figure chat_page_stall_ratio %.3f\n", ratio);
    std::printf("chat-page bare ms %.1f shown ms %.1f publications %d\n", bare.ms, shown.ms, shown.publications);
    std::printf("chat-page us-per-change %.3f stall ms %.3f idle ms %.3f ratio %.3f\n", usPerChange, shown.stallMs,
                idleMs, ratio);
}

}  // namespace
}  // namespace vorblen
