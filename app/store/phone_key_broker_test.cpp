/*
 * Drives the broker and the phone unlock method without a real device: the test itself plays the
 * phone by calling offer(). Waits are started through keep(), which turns their end into an
 * Outcome that can be checked later. runTask() then runs a started task to its end, which also
 * lets the timer of a short wait fire.
 */
#include "app/store/phone_key_broker.h"

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

const QString kPhone = QStringLiteral("aa11");
const QString kOther = QStringLiteral("bb22");

struct Outcome {
    std::optional<std::string> key;
    std::optional<UnlockError> error;
    QString message;
    bool done = false;
};

// Catches the error inside the coroutine, so a wait that ends early can be looked at after others
// have run or the broker is gone. Other exceptions pass through and leave done false. The outcome
// is written through a pointer and must outlive the task.
QCoro::Task<> keep(QCoro::Task<std::string> task, Outcome* outcome) {
    try {
        outcome->key = co_await std::move(task);
    } catch (const UnlockException& error) {
        outcome->error = error.error();
        outcome->message = error.message();
    }
    outcome->done = true;
}

TEST(PhoneKeyBroker, OnlyTheAwaitedDevicePurposeAndLengthAreTaken) {
    PhoneKeyBroker broker;
    Outcome outcome;
    auto waiting = keep(broker.wait(kPhone, kPhonePurposeUnlock, 60s), &outcome);
    // Checked without running the event loop: the wait is registered by the time wait() returns
    // its task.
    EXPECT_EQ(broker.waitingFor(kPhone), kPhonePurposeUnlock);
    EXPECT_EQ(broker.waitingFor(kOther), std::nullopt);
    struct Case {
        const char* name;
        QString device;
        QString purpose;
        size_t bytes;
    };
    // Each case differs from the awaited offer in one point, so each condition in offer() is
    // tested alone. The two lengths lie directly on either side of 32.
    const Case refused[] = {{"another device", kOther, kPhonePurposeUnlock, 32},
                            {"another purpose", kPhone, kPhonePurposeEnroll, 32},
                            {"31 bytes", kPhone, kPhonePurposeUnlock, 31},
                            {"33 bytes", kPhone, kPhonePurposeUnlock, 33}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(broker.offer(c.device, c.purpose, std::string(c.bytes, 'k')));
    }
    EXPECT_EQ(broker.waitingFor(kPhone), kPhonePurposeUnlock) << "the wait goes on";
    EXPECT_TRUE(broker.offer(kPhone, kPhonePurposeUnlock, std::string(32, 'k')));
    // The first offer has emptied m_wait, so the same key finds nobody waiting, even though the
    // waiting task hasn't been run to its end yet.
    EXPECT_FALSE(broker.offer(kPhone, kPhonePurposeUnlock, std::string(32, 'k'))) << "once";
    runTask(std::move(waiting));
    EXPECT_EQ(outcome.key, std::string(32, 'k'));
    EXPECT_EQ(broker.waitingFor(kPhone), std::nullopt);
}

TEST(PhoneKeyBroker, AWaitEndsCanceledWhenReplacedCancelledTimedOutOrTheBrokerGoes) {
    auto broker = std::make_unique<PhoneKeyBroker>();
    Outcome replaced, cancelled, timedOut, orphaned;
    auto first = keep(broker->wait(kPhone, kPhonePurposeUnlock, 60s), &replaced);
    // Another device and another purpose still replace the first wait, because the broker holds
    // just one.
    auto second = keep(broker->wait(kOther, kPhonePurposeEnroll, 60s), &cancelled);
    runTask(std::move(first));
    // Ending the first wait must not have ended the second along with it.
    EXPECT_EQ(broker->waitingFor(kOther), kPhonePurposeEnroll);
    broker->cancel();
    runTask(std::move(second));
    // The only short timeout here: the wait ends by its timer while runTask() runs the loop. The
    // 60-second waits end by other means long before theirs.
    auto third = keep(broker->wait(kPhone, kPhonePurposeUnlock, 20ms), &timedOut);
    runTask(std::move(third));
    EXPECT_EQ(broker->waitingFor(kPhone), std::nullopt);
    auto fourth = keep(broker->wait(kPhone, kPhonePurposeUnlock, 60s), &orphaned);
    // Destroys the broker while the fourth wait is suspended. The task must still finish, with the
    // error its completer got from the destructor.
    broker.reset();
    runTask(std::move(fourth));
    // The four endings can't be told apart by the caller: same error, empty message, no key.
    for (const Outcome* outcome : {&replaced, &cancelled, &timedOut, &orphaned}) {
        EXPECT_EQ(outcome->error, UnlockError::canceled);
        EXPECT_TRUE(outcome->message.isEmpty());
        EXPECT_EQ(outcome->key, std::nullopt);
    }
}

TEST(PhoneUnlock, EnrollingWithoutADeviceIsUnavailableAndTheSlotKeepsTheDevice) {
    auto broker = std::make_shared<PhoneKeyBroker>();
    PhoneUnlock method(broker, 60s);
    try {
        // The optional does hold a value here, an empty string, so this takes the isEmpty() check
        // and not the one for a missing id.
        runTask(method.enroll(QStringLiteral("0011"), UnlockPrompt{}, QString()));
        ADD_FAILURE() << "no error";
    } catch (const UnlockException& error) {
        EXPECT_EQ(error.error(), UnlockError::unavailable);
        EXPECT_EQ(error.message(), QStringLiteral("no device"));
    }
    auto enrolling = method.enroll(QStringLiteral("0011"), UnlockPrompt{}, kPhone);
    // Taken straight away, which shows that enroll() has its wait registered before it returns to
    // the caller.
    EXPECT_TRUE(broker->offer(kPhone, kPhonePurposeEnroll, std::string(32, 'e')));
    const Enrollment enrollment = runTask(std::move(enrolling));
    EXPECT_EQ(enrollment.secret, std::string(32, 'e'));
    // An assertion that stops the test, because the next line indexes the first element.
    ASSERT_EQ(enrollment.params.size(), 1u);
    EXPECT_EQ(enrollment.params[0], std::make_pair(QStringLiteral("device"), kPhone));
}

}  // namespace
}  // namespace vorblen
