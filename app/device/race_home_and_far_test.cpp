/*
 * Plays both routes of a race by hand and checks what the race hands back. ScriptedRoutes supplies
 * the two routes and counts their starts, drive awaits the race and writes its result to an
 * Outcome, and a case table lists the steps to play with the result, remote starts and discarded
 * values they must lead to. The event loop is turned after each step, since completions resume
 * their awaiters on later turns, and the results are compared once the driver has finished.
 */
#include "app/device/race_home_and_far.h"

#include <QCoreApplication>
#include <chrono>
#include <exception>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// A home failure; "unreachable" is the one kind the remote route can cure.
class RouteFailure : public std::exception {
public:
    explicit RouteFailure(std::string kind) : m_kind(std::move(kind)) {}
    const std::string& kind() const { return m_kind; }
    const char* what() const noexcept override { return m_kind.c_str(); }

private:
    std::string m_kind;
};

// An exception_ptr cannot be looked into, so the failure is rethrown and sorted by type.
// "unreachable" gives true; "refused" and any other exception type give false.
bool isUnreachable(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const RouteFailure& route) {
        return route.kind() == "unreachable";
    } catch (...) {
        return false;
    }
}

// Lets posted resumptions run: each completion resumes its awaiter on a later turn.
void settle() {
    // processEvents returns when nothing is pending, so spare turns cost little; several are run
    // because one resumption may post the next.
    for (int turn = 0; turn < 8; ++turn) QCoreApplication::processEvents();
}

// Both routes, each answered when the test says so.
struct ScriptedRoutes {
    Completer<int> home;
    Completer<std::optional<int>> far;
    int homeCalls = 0;
    int farCalls = 0;
    std::vector<int> discarded;
    // Kept so that the test can tell the very exception it raised from another of the same kind.
    std::exception_ptr homeFailure;

    // The callbacks capture this, so the script must stay where it is for as long as the race may
    // call them, which includes a discard after the result is out.
    RaceRoutes<int> routes(std::chrono::milliseconds headStart) {
        return {
            .home =
                [this] {
                    ++homeCalls;
                    return home.future();
                },
            .far =
                [this] {
                    ++farCalls;
                    return far.future();
                },
            .headStart = headStart,
            .shouldTryFar = isUnreachable,
            .discard = [this](int value) { discarded.push_back(value); },
        };
    }
    void failHome(const char* kind) {
        // One exception_ptr goes both to the test and to the completer; a second one made from the
        // same kind would not compare equal.
        homeFailure = std::make_exception_ptr(RouteFailure(kind));
        home.completeError(homeFailure);
    }
};

// Once finished is true, exactly one of value and failure is set.
struct Outcome {
    bool finished = false;
    std::optional<int> value;
    std::exception_ptr failure;
};

// A QCoro task starts running when called, so this goes up to its first suspension without being
// awaited. The caller keeps outcome alive until finished is set.
QCoro::Task<> drive(QCoro::Task<int> race, Outcome* outcome) {
    try {
        outcome->value = co_await std::move(race);
    } catch (...) {
        outcome->failure = std::current_exception();
    }
    // Set last on both paths, so a test that waits for it finds the value or failure already in
    // place.
    outcome->finished = true;
}

enum class Step {
    homeValue,        // home delivers 1
    homeUnreachable,  // home fails in a way the remote route can cure
    homeRefused,      // home fails in a way it cannot
    farValue,         // the remote route delivers 2
    farNothing,
    farFail,
    awaitHeadStart,  // the short head start passes and the remote route starts
    pastHeadStart,   // well past the short head start
};

// Long enough that a remote route started by it could never go unnoticed before the run's deadline.
constexpr auto kLongHeadStart = 600'000ms;
constexpr auto kShortHeadStart = 20ms;

// Each case runs with fresh routes. A missing value means the race must throw, and the exception
// must be the home one even when the remote route failed last.
TEST(RaceHomeAndFar, DecidesByTheFirstValueAndReportsOnlyTheHomeFailure) {
    struct Case {
        const char* name;
        std::chrono::milliseconds headStart;
        std::vector<Step> steps;
        std::optional<int> value;  // else the race fails with the home failure
        int farCalls;
        std::vector<int> discarded;
    };
    const Case cases[] = {
        {"home before the head start", kLongHeadStart, {Step::homeValue}, 1, 0, {}},
        {"home before a head start that then passes",
         kShortHeadStart,
         {Step::homeValue, Step::pastHeadStart},
         1,
         0,
         {}},
        {"an unreachable home starts the remote route at once",
         kLongHeadStart,
         {Step::homeUnreachable, Step::farValue},
         2,
         1,
         {}},
        {"a refused home ends the race", kLongHeadStart, {Step::homeRefused, Step::pastHeadStart}, std::nullopt, 0, {}},
        // The driver has finished before the late value comes: the race outlives its task.
        {"remote wins, the late home value is discarded",
         kShortHeadStart,
         {Step::awaitHeadStart, Step::farValue, Step::homeValue},
         2,
         1,
         {1}},
        {"remote has nothing, then home is unreachable",
         kShortHeadStart,
         {Step::awaitHeadStart, Step::farNothing, Step::homeUnreachable},
         std::nullopt,
         1,
         {}},
        {"remote fails, then home succeeds",
         kShortHeadStart,
         {Step::awaitHeadStart, Step::farFail, Step::homeValue},
         1,
         1,
         {}},
        {"remote has nothing while home still runs",
         kShortHeadStart,
         {Step::awaitHeadStart, Step::farNothing, Step::homeValue},
         1,
         1,
         {}},
        {"both fail: the home failure", kLongHeadStart, {Step::homeUnreachable, Step::farFail}, std::nullopt, 1, {}},
        {"home unreachable while the remote route runs, remote then wins",
         kShortHeadStart,
         {Step::awaitHeadStart, Step::homeUnreachable, Step::farValue},
         2,
         1,
         {}},
        {"home unreachable while the remote route runs, remote then has nothing",
         kShortHeadStart,
         {Step::awaitHeadStart, Step::homeUnreachable, Step::farNothing},
         std::nullopt,
         1,
         {}},
        {"a refusal while the remote route runs wins; the late remote value is discarded",
         kShortHeadStart,
         {Step::awaitHeadStart, Step::homeRefused, Step::farValue},
         std::nullopt,
         1,
         {2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRoutes script;
        Outcome outcome;
        auto race = raceHomeAndFar(script.routes(c.headStart));
        auto driver = drive(std::move(race), &outcome);
        // No event has been processed yet, so the home route must be called during the race's own
        // start.
        EXPECT_EQ(script.homeCalls, 1) << "home starts at once";
        for (const Step step : c.steps) {
            switch (step) {
                case Step::homeValue:
                    script.home.complete(1);
                    break;
                case Step::homeUnreachable:
                    script.failHome("unreachable");
                    break;
                case Step::homeRefused:
                    script.failHome("refused");
                    break;
                case Step::farValue:
                    script.far.complete(2);
                    break;
                case Step::farNothing:
                    script.far.complete(std::nullopt);
                    break;
                case Step::farFail:
                    script.far.completeError(RouteFailure("far"));
                    break;
                case Step::awaitHeadStart:
                    EXPECT_EQ(script.farCalls, 0);
                    // Waits for the start itself and not for 20 ms, so a slow machine does not
                    // upset it.
                    EXPECT_TRUE(test::spinUntil([&] { return script.farCalls == 1; }));
                    break;
                case Step::pastHeadStart:
                    // 100 ms against a 20 ms head start, time enough for a remote start that
                    // should not happen to show in farCalls.
                    test::spinFor(kShortHeadStart * 5);
                    break;
            }
            settle();
            // Holds in both orders: home's failure starts the remote route (0 to 1), or the head
            // start already did and it must not start twice (still 1).
            if (step == Step::homeUnreachable) {
                EXPECT_EQ(script.farCalls, 1) << "the remote route runs as soon as home is unreachable";
            }
        }
        ASSERT_TRUE(test::spinUntil([&] { return outcome.finished; }));
        // A late value may be discarded after the driver has finished.
        settle();
        EXPECT_EQ(outcome.value, c.value);
        if (!c.value) {
            EXPECT_TRUE(outcome.failure == script.homeFailure) << "the home route's own exception";
        }
        EXPECT_EQ(script.farCalls, c.farCalls);
        EXPECT_EQ(script.discarded, c.discarded);
        // Anything still open is answered so that no route stays suspended.
        script.home.complete(9);
        script.far.complete(std::nullopt);
        settle();
    }
}

}  // namespace
}  // namespace vorblen
