// The throttle over the in-memory secret store with its faults. The delay records what it is asked
// and ends at once, unless a test holds it open.
#include "app/store/password_throttle.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "app/core/errors.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using std::chrono::seconds;
using test::MemorySecretStore;
using test::runTask;
using Operation = MemorySecretStore::Operation;

// Finishes without suspending, so a throttle that has to wait goes on at once and the tests spend
// no real seconds on delays.
QCoro::Task<> endedAtOnce() {
    co_return;
}

class PasswordThrottleTest : public ::testing::Test {
protected:
    // Each throttle made here shares m_secrets, so making a second one plays a program restart:
    // the new object knows only what the store kept. The delay writes into the fixture's m_delays,
    // so the fixture must outlive the throttle.
    std::unique_ptr<PasswordThrottle> makeThrottle() {
        return std::make_unique<PasswordThrottle>(m_secrets, [this](seconds delay) -> QCoro::Task<> {
            m_delays.push_back(delay);
            return endedAtOnce();
        });
    }
    std::optional<std::string> storedCount() const { return m_secrets->value(vault_entry::kPasswordFailures); }

    std::shared_ptr<MemorySecretStore> m_secrets = std::make_shared<MemorySecretStore>();
    std::vector<seconds> m_delays;
};

// From the fifth attempt the delay is 2^(attempt - 5) seconds: attempt 6 gives 2 and attempt 13
// gives 2^8 = 256. Attempt 14 would give 512 and is held at 300. Attempt 1000 shows that the cap
// also holds where the power itself would fit no integer.
TEST(PasswordThrottle, TheDelayDoublesFromTheFifthAttemptUpToFiveMinutes) {
    struct Case {
        int attempt;
        int seconds;
    };
    for (const Case c :
         {Case{1, 0}, Case{4, 0}, Case{5, 1}, Case{6, 2}, Case{13, 256}, Case{14, 300}, Case{1000, 300}}) {
        EXPECT_EQ(PasswordThrottle::attemptDelayFor(c.attempt).count(), c.seconds) << c.attempt;
    }
}

TEST_F(PasswordThrottleTest, EachAttemptIsCountedBeforeItBeginsSoAKillStillCountsIt) {
    {
        auto throttle = makeThrottle();
        for (int attempt = 1; attempt <= 5; ++attempt) {
            // The returned turn is dropped at the end of the statement, which lets the next pass
            // of the loop begin.
            runTask(throttle->beginAttempt());
            EXPECT_EQ(storedCount(), std::to_string(attempt));
        }
        // Five attempts leave one entry: for the first four the delay is zero and the delay
        // function isn't called at all.
        EXPECT_EQ(m_delays, std::vector<seconds>{seconds(1)});
        // The program ends while the sixth attempt derives: its turn is held, nothing is cleared.
        const TurnQueue::Turn sixth = runTask(throttle->beginAttempt());
        EXPECT_EQ(storedCount(), "6");
    }

    auto restarted = makeThrottle();
    // The new throttle finds 6 in the store, so this is the seventh attempt and waits 2^(7 - 5) =
    // 4 seconds. Had the sixth been counted only when it finished, the wait would be 2.
    runTask(restarted->beginAttempt());
    EXPECT_EQ(m_delays.back(), seconds(4));
    EXPECT_EQ(storedCount(), "7");
    runTask(restarted->clear());
    EXPECT_FALSE(m_secrets->contains(vault_entry::kPasswordFailures));
    // After clear() the next attempt is the first again and asks for no delay, so the number of
    // recorded waits must stay as it is.
    const size_t waits = m_delays.size();
    runTask(restarted->beginAttempt());
    EXPECT_EQ(storedCount(), "1");
    EXPECT_EQ(m_delays.size(), waits);
}

TEST_F(PasswordThrottleTest, AStoredCountThatIsNoCountCountsAsNone) {
    struct Case {
        const char* name;
        QString stored;  // the entry's text as the store keeps it
        const char* counted;
        std::optional<int> waited;  // seconds
    };
    // A stored 7 makes the next attempt the eighth, which waits 2^3 = 8 seconds. The other entries
    // read as zero, so the attempt is the first and overwrites them with 1. Were -40 taken as a
    // number, dozens of attempts would pass before the first wait. The last entry is set without
    // encodeSecretText, so it is the decoding that fails and not the number.
    const Case cases[] = {
        {"a count", encodeSecretText("7"), "8", 8},
        {"words", encodeSecretText("seven"), "1", std::nullopt},
        {"negative", encodeSecretText("-40"), "1", std::nullopt},
        {"empty", encodeSecretText(""), "1", std::nullopt},
        {"no base64", QStringLiteral("*7*"), "1", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture lives through all the cases, so the waits of the case before must go before
        // they are compared.
        m_delays.clear();
        m_secrets->setText(vault_entry::kPasswordFailures, c.stored);
        auto throttle = makeThrottle();
        runTask(throttle->beginAttempt());
        EXPECT_EQ(storedCount(), c.counted);
        EXPECT_EQ(m_delays, c.waited ? std::vector<seconds>{seconds(*c.waited)} : std::vector<seconds>{});
    }
}

TEST_F(PasswordThrottleTest, AttemptsTakeTurnsInTheOrderAskedAndAreCountedInTheirTurn) {
    auto throttle = makeThrottle();
    TurnQueue::Turn first = runTask(throttle->beginAttempt());
    // Both are asked for while the first turn is held, so they queue behind it.
    auto second = throttle->beginAttempt();
    auto third = throttle->beginAttempt();
    // Gives the event loop time to run the queued attempts, so that one which didn't wait for its
    // turn would show up in the checks below.
    test::spinFor(std::chrono::milliseconds(30));
    EXPECT_FALSE(second.isReady());
    EXPECT_FALSE(third.isReady());
    // A queued attempt hasn't touched the store yet. It reads and writes the count in its own
    // turn, otherwise two attempts could read the same number and count as one.
    EXPECT_EQ(storedCount(), "1");

    first.release();
    // The turn is kept in a variable because dropping it would let the third attempt go before the
    // check that it still waits.
    TurnQueue::Turn secondTurn = runTask(std::move(second));
    EXPECT_EQ(storedCount(), "2");
    EXPECT_FALSE(third.isReady());
    secondTurn.release();
    runTask(std::move(third));
    EXPECT_EQ(storedCount(), "3");
}

TEST_F(PasswordThrottleTest, AFailingStoreFailsTheAttemptUncountedAndPassesTheTurnOn) {
    auto throttle = makeThrottle();
    runTask(throttle->beginAttempt());
    // An attempt both reads the old count and writes the new one, and a failure of either must
    // reach the caller with the count unchanged.
    for (const Operation operation : {Operation::Read, Operation::Write}) {
        m_secrets->failOn(operation);
        EXPECT_THROW(runTask(throttle->beginAttempt()), SecretStoreError);
        m_secrets->clearFailure(operation);
        EXPECT_EQ(storedCount(), "1");
    }
    // Would never finish if one of the failed attempts had kept its turn.
    runTask(throttle->beginAttempt());
    EXPECT_EQ(storedCount(), "2");

    // Unlike beginAttempt(), clear() swallows the store's failure. The count then stays, and later
    // attempts go on from it.
    m_secrets->failOn(Operation::Remove);
    EXPECT_NO_THROW(runTask(throttle->clear()));
    EXPECT_EQ(storedCount(), "2");
}

TEST_F(PasswordThrottleTest, AnAttemptWhoseThrottleGoesDuringItsWaitIsNotCounted) {
    // With 4 stored the next attempt is the fifth, the first one that calls the delay function and
    // can be caught waiting.
    m_secrets->setText(vault_entry::kPasswordFailures, encodeSecretText("4"));
    Completer<void> waitOver;
    auto throttle = std::make_unique<PasswordThrottle>(
        m_secrets, [waitOver](seconds) -> QCoro::Task<> { return waitOver.future(); });
    auto attempt = throttle->beginAttempt();
    EXPECT_FALSE(attempt.isReady());
    // The attempt is suspended in its delay here. Once the delay ends it must notice that its
    // throttle is gone and fail with StateError instead of writing 5.
    throttle.reset();
    waitOver.complete();
    EXPECT_THROW(runTask(std::move(attempt)), StateError);
    EXPECT_EQ(storedCount(), "4");
}

}  // namespace
}  // namespace vorblen
