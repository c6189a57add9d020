/*
 * Checks which requests start a job and which receive the answer of an earlier run. The table test
 * walks a ledger through steps under a clock moved by hand, holding jobs at gates so that runs can
 * overlap, then compares run counts, answers and the entries left. Two further tests use the
 * default clock: one waits for the removal timer, the other destroys the ledger while a job is
 * still running.
 */
#include "app/host/request_ledger.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

const QString kDeviceA = QString(64, u'a');
const QString kDeviceB = QString(64, u'b');

// The id is pasted in without escaping, so it must hold no quotes or backslashes.
std::string ridBody(const std::string& rid) {
    return R"({"messages":[],"vorblen_rid":")" + rid + R"("})";
}

// Fourteen zeros and two digits: rid(1) ends in 11. The length stays at 16, the shortest accepted,
// for n from 0 to 89, so dropping one character makes an invalid id.
std::string rid(int n) {
    return "00000000000000" + std::to_string(10 + n);  // 16 digits
}

// The defaults make an empty step a successful run of rid(1) from device A, which the table uses
// as its {}. A joined step must repeat the fails flag of its source, because the flag also selects
// what the caller is expected to see.
struct Step {
    enum Kind { Run, Forget, Clear } kind = Run;
    QString device = kDeviceA;
    std::string body = ridBody(rid(1));
    int advanceSeconds = 0;     // the clock moves this far before the step
    bool fails = false;         // the job fails (when it runs)
    bool overlapsNext = false;  // the job still runs when the next step starts
    int answerOf = -1;          // the step whose run answers this one; -1: this one runs
};

Step forget(QString device) {
    Step step;
    step.kind = Step::Forget;
    step.device = std::move(device);
    return step;
}

// The clock callback captures this, so the harness must stay where it was built. Moving now
// affects prune alone: the removal timers follow real time, and 600 s is far longer than a case
// takes.
struct LedgerHarness {
    std::chrono::steady_clock::time_point now{};
    RequestLedger ledger{RequestLedger::kRetention, RequestLedger::kPerDeviceLimit, [this] { return now; }};
    int runs = 0;
};

// Counts the run before waiting at the gate, so the count shows that a job started even while it
// is held back.
QCoro::Task<HostAnswer> job(int* runs, int step, bool fails, Completer<void> gate) {
    ++*runs;
    co_await gate.future();
    if (fails) throw StateError(QStringLiteral("step %1 failed").arg(step));
    co_return HostAnswer{200, QStringLiteral("answer of step %1").arg(step)};
}

struct Outcome {
    std::optional<HostAnswer> answer;
    QString error;
    bool done = false;
};

// Turns the result or an AppError into an Outcome that the test can inspect later. The step is
// taken by value, but the ledger, counter and outcome are raw pointers that must stay valid for as
// long as the coroutine uses them.
QCoro::Task<> runStep(RequestLedger* ledger, Step step, int index, int* runs, Completer<void> gate, Outcome* out) {
    try {
        // Named first: GCC 12 frees a capturing lambda inside a co_await statement twice (see
        // app/core/async/completer.h).
        RequestLedger::Job work = [runs, index, fails = step.fails, gate] { return job(runs, index, fails, gate); };
        auto task = ledger->run(step.device, RequestLedger::idOf(QString::fromStdString(step.body)), std::move(work));
        out->answer = co_await std::move(task);
    } catch (const AppError& error) {
        out->error = error.message();
    }
    out->done = true;
}

TEST(RequestLedger, RepeatsJoinOrRunAsTheirIdDeviceAndAgeSay) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        int entriesAfter;
    };
    // Ids 0 to 8 finish one second apart, so the ninth pushes out id 0. Running id 0 again then
    // pushes out id 1, which leaves id 2 as the oldest entry still kept.
    std::vector<Step> nineThenOldest;
    for (int n = 0; n < 9; ++n) {
        Step step;
        step.body = ridBody(rid(n));
        step.advanceSeconds = 1;
        nineThenOldest.push_back(step);
    }
    nineThenOldest.push_back({.body = ridBody(rid(0))});                 // pruned: runs again
    nineThenOldest.push_back({.body = ridBody(rid(2)), .answerOf = 2});  // still kept
    const std::string upper = "ABCDEF0123456789";
    // The invalid ids miss a single condition each: the numeric one has 16 digits but the wrong
    // type, and the upper-case one has a valid length. In the case forgotten while running, the
    // forget step itself opens the gates, so the first job finishes with its entry already gone.
    const Case cases[] = {
        {"a repeat while the first runs joins it", {{.overlapsNext = true}, {.answerOf = 0}}, 1},
        {"a failing run fails every joined caller",
         {{.fails = true, .overlapsNext = true}, {.fails = true, .answerOf = 0}},
         0},
        {"599 s after success the stored answer", {{}, {.advanceSeconds = 599, .answerOf = 0}}, 1},
        {"600 s after success a new run", {{}, {.advanceSeconds = 600}}, 1},
        {"after a failure a new run", {{.fails = true}, {}}, 1},
        {"the same id from another device runs", {{}, {.device = kDeviceB}}, 2},
        {"the 8 newest of a device stay", nineThenOldest, 8},
        {"upper-case hex is no id", {{.body = ridBody(upper)}, {.body = ridBody(upper)}}, 0},
        {"15 characters are no id", {{.body = ridBody(rid(1).substr(1))}, {.body = ridBody(rid(1).substr(1))}}, 0},
        {"65 characters are no id",
         {{.body = ridBody(std::string(65, 'f'))}, {.body = ridBody(std::string(65, 'f'))}},
         0},
        {"64 characters are an id",
         {{.body = ridBody(std::string(64, 'f'))}, {.body = ridBody(std::string(64, 'f')), .answerOf = 0}},
         1},
        {"a body that is not JSON has no id",
         {{.body = "{\"vorblen_rid\":\"" + rid(1)}, {.body = "{\"vorblen_rid\":\"" + rid(1)}},
         0},
        {"a numeric id is no id",
         {{.body = R"({"vorblen_rid":1000000000000000})"}, {.body = R"({"vorblen_rid":1000000000000000})"}},
         0},
        {"forget drops only that device",
         {{}, {.device = kDeviceB}, forget(kDeviceA), {}, {.device = kDeviceB, .answerOf = 1}},
         2},
        {"forgotten while running: answers, records nothing", {{.overlapsNext = true}, forget(kDeviceA), {}}, 1},
        {"cleared: every device runs again",
         {{}, {.device = kDeviceB}, {.kind = Step::Clear}, {}, {.device = kDeviceB}},
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LedgerHarness h;
        // Sized once up front, because the running coroutines hold pointers to these elements and
        // growth would move them.
        std::vector<Outcome> outcomes(c.steps.size());
        std::vector<Completer<void>> gates(c.steps.size());
        std::vector<QCoro::Task<>> running;
        int expectedRuns = 0;
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            h.now += std::chrono::seconds(step.advanceSeconds);
            if (step.kind == Step::Forget) {
                h.ledger.forget(step.device);
            } else if (step.kind == Step::Clear) {
                h.ledger.clear();
            } else {
                if (step.answerOf < 0) ++expectedRuns;
                running.push_back(runStep(&h.ledger, step, static_cast<int>(i), &h.runs, gates[i], &outcomes[i]));
            }
            // Can be checked without spinning the loop, since a task runs up to its first
            // suspension when it is called.
            EXPECT_EQ(h.runs, expectedRuns) << "after step " << i;
            if (!step.overlapsNext) {
                // Opens the gates of later steps too, so overlapsNext has an effect only before
                // the first step that does not set it. The wait then covers the earlier
                // overlapping runs as well.
                for (auto& gate : gates) gate.complete();
                ASSERT_TRUE(spinUntil([&] {
                    for (size_t k = 0; k <= i; ++k) {
                        if (c.steps[k].kind == Step::Run && !outcomes[k].done) return false;
                    }
                    return true;
                }));
            }
        }
        for (size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            if (step.kind != Step::Run) continue;
            SCOPED_TRACE("step " + std::to_string(i));
            // A joined caller sees the text of the step that ran: step 1 with answerOf 0 expects
            // "answer of step 0" or "step 0 failed".
            const int source = step.answerOf < 0 ? static_cast<int>(i) : step.answerOf;
            if (step.fails) {
                EXPECT_EQ(outcomes[i].error, QStringLiteral("step %1 failed").arg(source));
            } else {
                ASSERT_TRUE(outcomes[i].answer.has_value()) << outcomes[i].error.toStdString();
                EXPECT_EQ(*outcomes[i].answer, (HostAnswer{200, QStringLiteral("answer of step %1").arg(source)}));
            }
        }
        EXPECT_EQ(h.ledger.sizeForTesting(), c.entriesAfter);
    }
}

TEST(RequestLedger, FinishedEntryLeavesWhenItsTimeIsUp) {
    // The real clock and a short retention: the removal timer, not a later prune, drops it.
    RequestLedger ledger(50ms);
    int runs = 0;
    Completer<void> gate;
    // Opened in advance, so the job ends without waiting and the retention time starts at once.
    gate.complete();
    const auto answer = runTask(
        ledger.run(kDeviceA, QString::fromStdString(rid(1)), [&runs, gate] { return job(&runs, 0, false, gate); }));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(ledger.sizeForTesting(), 1);
    EXPECT_TRUE(spinUntil([&] { return ledger.sizeForTesting() == 0; }));
}

TEST(RequestLedger, JobStillRunningWhenTheLedgerGoesAnswersItsCaller) {
    Completer<void> gate;
    int runs = 0;
    Outcome outcome;
    // Declared outside the inner scope so that the task outlives the ledger.
    QCoro::Task<> running;
    {
        RequestLedger ledger;
        Step step;
        running = runStep(&ledger, step, 0, &runs, gate, &outcome);
    }
    gate.complete();
    ASSERT_TRUE(spinUntil([&] { return outcome.done; }));
    ASSERT_TRUE(outcome.answer.has_value());
    EXPECT_EQ(outcome.answer->body, QStringLiteral("answer of step 0"));
}

}  // namespace
}  // namespace vorblen
