/*
 * Checks that a liveness token tells a suspended coroutine whether its object still exists. Loader
 * follows the pattern under test: it takes a token, awaits, then checks the token before touching
 * a member. One test destroys the loader during the wait or keeps it, and the other checks tokens
 * across copying, assignment and destruction of the guards.
 */
#include "app/core/async/liveness_guard.h"

#include <memory>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::spinUntil;

enum class Outcome { Pending, Stored, Skipped };

// A plain class whose coroutine outlives it when it is destroyed mid-wait.
class Loader {
public:
    // The token, the response and the outcome pointer live in the coroutine frame, not in the
    // loader, so they stay usable after the loader is gone. The outcome itself belongs to the
    // caller and must outlive the coroutine.
    QCoro::Task<> load(QCoro::Task<int> response, Outcome* outcome) {
        const LivenessToken alive = m_guard.token();
        const int value = co_await std::move(response);
        if (!alive) {
            *outcome = Outcome::Skipped;
            co_return;
        }
        m_value = value;  // under ASan, a write into a destroyed loader fails the test
        *outcome = Outcome::Stored;
    }
    int value() const { return m_value; }

private:
    int m_value = 0;
    LivenessGuard m_guard;
};

TEST(LivenessGuard, AnObjectDestroyedWhileItsCoroutineAwaitsIsNotTouched) {
    struct Case {
        const char* name;
        bool destroyWhileWaiting;
        Outcome outcome;
    };
    const Case cases[] = {{"kept", false, Outcome::Stored}, {"destroyed", true, Outcome::Skipped}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Completer<int> response;
        auto loader = std::make_unique<Loader>();
        Outcome outcome = Outcome::Pending;
        auto task = loader->load(response.future(), &outcome);
        // The coroutine is already suspended with its token taken, so the later completion resumes
        // it without a loader and it reports Skipped.
        if (c.destroyWhileWaiting) loader.reset();
        response.complete(42);
        ASSERT_TRUE(spinUntil([&] { return outcome != Outcome::Pending; }));
        EXPECT_EQ(outcome, c.outcome);
        if (loader) {
            EXPECT_EQ(loader->value(), 42);
        }
    }
}

TEST(LivenessGuard, TokensFollowTheObjectTheyWereTakenFrom) {
    auto original = std::make_unique<LivenessGuard>();
    const LivenessToken ofOriginal = original->token();
    LivenessGuard copy = *original;
    const LivenessToken ofCopy = copy.token();
    *original = copy;  // assignment does not hand over the copy's life either
    // Only the original's life ends here; the copy made its own when constructed.
    original.reset();
    EXPECT_FALSE(ofOriginal.alive());
    EXPECT_TRUE(ofCopy.alive());
    EXPECT_FALSE(LivenessToken().alive());
}

}  // namespace
}  // namespace vorblen
