// The program's end of the security channel in a real registry: called as the application calls
// it, through ChannelPlatformSecurity and the unlock methods, with fake devices the test steers
// and with LibFido2Device on the soft authenticator of tests/support.
#include "runner/security_channel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <vector>

#include <gtest/gtest.h>

#include "app/store/platform_security.h"
#include "app/store/testing/unlock_failure.h"
#include "app/store/unlock_methods.h"
#include "runner/libfido2_device.h"
#include "runner/testing/fake_fido2_device.h"
#include "tests/support/qt_loop.h"
#include "tests/support/soft_fido2/soft_fido2.h"

namespace vorblen::runner {
namespace {

using namespace std::chrono_literals;
using test::expectUnlockFailure;
using test::FakeFido2Device;
using test::runTask;
using test::spinUntil;
using test::unlockFailureOf;

QByteArray bytes(char c, int count) {
    return QByteArray(count, c);
}

// A complete keySecret argument map except for the salt, which the caller picks. With a 32-byte
// salt nothing in it is refused, so a test that removes or replaces one entry knows that this
// entry caused the answer.
QVariantMap secretArguments(QByteArray salt) {
    return {{"rpId", "vorblen.app"}, {"credentialId", bytes('i', 16)}, {"salt", salt}, {"challenge", bytes('c', 32)}};
}

// Drives a SecurityChannel on a real registry. The factory records each fake it makes, so
// m_devices[n] belongs to the operation started n-th, counting from 0, and an empty vector proves
// that no operation got as far as asking for a device.
class SecurityChannelTest : public ::testing::Test {
protected:
    explicit SecurityChannelTest(bool hold = false, bool ignoreCancel = false) {
        // The factory captures this and writes to m_devices. m_channel is declared last and
        // therefore destroyed first, while that vector still exists.
        m_channel = std::make_unique<SecurityChannel>(*m_registry, [this, hold, ignoreCancel] {
            auto device = std::make_shared<FakeFido2Device>(hold, ignoreCancel);
            m_devices.push_back(device);
            return device;
        });
    }

    // Hands back the pending call without running the event loop, so a test can have several calls
    // open at once. Tests read m_devices straight after it: the factory has to run before the call
    // first suspends.
    QCoro::Task<MethodReply> start(const QString& method, QVariant argument = {}) {
        return m_registry->call(ChannelSide::program, QString::fromLatin1(kSecurityChannel), method,
                                std::move(argument));
    }
    // Runs the loop until the reply is there. A key operation on a holding device would not finish
    // this way; such tests use start() and release the device themselves.
    MethodReply call(const QString& method, QVariant argument = {}) { return runTask(start(method, argument)); }

    std::shared_ptr<MethodChannels> m_registry = std::make_shared<MethodChannels>();
    ChannelPlatformSecurity m_platform{m_registry, QStringLiteral("vorblen.app")};
    std::vector<std::shared_ptr<FakeFido2Device>> m_devices;
    std::unique_ptr<SecurityChannel> m_channel;
};

// Devices here keep their operation waiting until release() or a cancel, which lets a test choose
// the order in which operations end.
class HeldSecurityChannelTest : public SecurityChannelTest {
protected:
    HeldSecurityChannelTest() : SecurityChannelTest(true) {}
    ~HeldSecurityChannelTest() override {
        // Runs before the base class destroys the channel, so a worker is let go even when an
        // ASSERT left the test early. Devices the test already released get a second release()
        // here.
        for (const auto& device : m_devices) device->release();
    }
};

void expectFailure(const MethodReply& reply, const char* code, const char* message) {
    EXPECT_EQ(reply.kind, MethodReply::Kind::error);
    EXPECT_EQ(reply.code, QString::fromLatin1(code));
    EXPECT_EQ(reply.message, QString::fromLatin1(message));
}

TEST_F(SecurityChannelTest, ASaltThatIsNot32BytesIsRefusedWithoutAskingTheKey) {
    // Too short, empty and one byte too long. The empty salt gets the length message too, not "bad
    // arguments": an empty byte array counts as an entry that is present.
    for (const int length : {16, 0, 33}) {
        SCOPED_TRACE(length);
        expectFailure(call("keySecret", secretArguments(bytes('s', length))), kFailed, "salt must be 32 bytes");
    }
    EXPECT_TRUE(m_devices.empty());
}

TEST_F(SecurityChannelTest, AMissingOrMistypedEntryIsBadArgumentsAndStartsNothing) {
    QVariantMap noRpId = secretArguments(bytes('s', 32));
    noRpId.remove("rpId");
    QVariantMap textCredential = secretArguments(bytes('s', 32));
    // A string where bytes are expected. QVariant could convert it to a QByteArray, so the channel
    // has to check the stored type and not whether a conversion works.
    textCredential.insert("credentialId", "id");
    const QVariantMap create{{"rpId", "vorblen.app"},
                             {"rpName", "Vorblen"},
                             {"userName", "me"},
                             {"userId", bytes('u', 16)},
                             {"challenge", bytes('c', 32)}};
    QVariantMap createWithoutRpId = create;
    createWithoutRpId.remove("rpId");
    QVariantMap createWithEmptyRpId = create;
    createWithEmptyRpId.insert("rpId", "");
    struct Case {
        const char* name;
        const char* method;
        QVariant argument;
    };
    // Covers absent entries, wrong types, an argument that is no map at all, and entries of the
    // right type that are empty. The Hello methods are included because their arguments are
    // checked before the "unavailable" answer is given.
    const Case cases[] = {
        {"shield with the text on", "setCaptureShield", QVariantMap{{"on", "on"}}},
        {"shield without a map", "setCaptureShield", true},
        {"copy of a number", "copySensitive", QVariantMap{{"text", 12}}},
        {"wrap of empty data", "helloWrap", QVariantMap{{"name", "k"}, {"data", QByteArray()}}},
        {"unwrap without a message", "helloUnwrap", QVariantMap{{"name", "k"}, {"data", bytes('d', 4)}}},
        {"create with an empty name", "helloCreate", QVariantMap{{"name", ""}, {"message", "m"}}},
        {"probe without a name", "helloProbe", QVariantMap{}},
        {"key without rpId", "keyCreate", createWithoutRpId},
        {"key with an empty rpId", "keyCreate", createWithEmptyRpId},
        {"secret without rpId", "keySecret", noRpId},
        {"secret with a text credential", "keySecret", textCredential},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectFailure(call(c.method, c.argument), kFailed, "bad arguments");
    }
    EXPECT_TRUE(m_devices.empty());
    // The control for the two keyCreate cases above: the unchanged map succeeds, so their refusal
    // came from rpId alone.
    EXPECT_TRUE(call("keyCreate", create).isValue()) << "the same map with every entry";
}

TEST_F(SecurityChannelTest, TheSystemMethodsAndUnknownOnesAreNotImplemented) {
    // "KeyCreate" differs from a real method only in its first letter, which pins down that names
    // are matched case-sensitively.
    for (const char* method : {"systemKeyCreate", "systemKeyWrap", "systemKeyUnwrap", "systemKeyDelete",
                               "systemAuthenticate", "KeyCreate", "nothing"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(call(method, QVariantMap{{"alias", "a"}}).kind, MethodReply::Kind::notImplemented);
    }
}

TEST_F(SecurityChannelTest, TheApplicationSeesNoShieldNoHelloAndTheWebAuthnLevelOfSecrets) {
    EXPECT_FALSE(runTask(m_platform.setCaptureShield(true)));
    EXPECT_FALSE(runTask(m_platform.helloAvailable()));
    EXPECT_EQ(runTask(m_platform.keyApiVersion()), 4);
    // helloProbe reports "unavailable" as an ordinary value, whereas enrolling below has to end in
    // a failure.
    EXPECT_EQ(call("helloProbe", QVariantMap{{"name", "unlock-1"}}).value, QVariant(QStringLiteral("unavailable")));

    // The empty deleter is needed because m_platform is a member of the fixture and must not be
    // deleted through this pointer.
    HelloUnlock hello(std::shared_ptr<PlatformSecurity>(&m_platform, [](PlatformSecurity*) {}));
    expectUnlockFailure(unlockFailureOf(hello.enroll("1", UnlockPrompt{"Vorblen", "Unlock"}, std::nullopt)),
                        UnlockError::unavailable, "windows hello");
}

TEST_F(SecurityChannelTest, ASensitiveCopyLeavesTheTextAndTheHintOnTheClipboard) {
    PrivateClipboard::setPlatform(std::shared_ptr<PlatformSecurity>(&m_platform, [](PlatformSecurity*) {}));
    runTask(PrivateClipboard::copy(QStringLiteral("correct horse")));
    // The platform is set statically and would outlive this test, while m_platform goes with the
    // fixture, so it is taken out again before the test ends.
    PrivateClipboard::setPlatform(nullptr);
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->text(), QStringLiteral("correct horse"));
    EXPECT_EQ(data->data(QStringLiteral("x-kde-passwordManagerHint")), QByteArray("secret"));
}

TEST_F(HeldSecurityChannelTest, TwoOperationsBackToBackEachAnswerTheirOwnCall) {
    auto first = start("keySecret", secretArguments(bytes('a', 32)));
    auto second = start("keySecret", secretArguments(bytes('b', 32)));
    ASSERT_EQ(m_devices.size(), 2u);
    // Both workers must be inside their devices before either is released; otherwise the
    // operations might run one after the other and prove nothing about mixing.
    ASSERT_TRUE(spinUntil([&] { return m_devices[0]->entered() && m_devices[1]->entered(); }));
    // Ends the operations in the reverse of their starting order. Each fake answers with the salt
    // it was given, so replies matched by order instead of by operation would show 'b' where 'a'
    // is expected.
    m_devices[1]->release();
    const MethodReply secondReply = runTask(std::move(second));
    m_devices[0]->release();
    const MethodReply firstReply = runTask(std::move(first));
    EXPECT_EQ(firstReply.value.toByteArray(), bytes('a', 32));
    EXPECT_EQ(secondReply.value.toByteArray(), bytes('b', 32));
}

TEST_F(HeldSecurityChannelTest, KeyCancelReachesTheNewestOperationEvenAfterAnOlderOneEnded) {
    EXPECT_TRUE(call("keyCancel").isValue()) << "nothing started";
    auto older = start("keySecret", secretArguments(bytes('a', 32)));
    auto newer = start("keySecret", secretArguments(bytes('b', 32)));
    ASSERT_EQ(m_devices.size(), 2u);
    // The older operation ends while the newer one is still held. If its end cleared the
    // cancellable operation without comparing ids, the keyCancel below would reach nothing and the
    // newer call would stay open.
    m_devices[0]->release();
    EXPECT_TRUE(runTask(std::move(older)).isValue());

    EXPECT_TRUE(call("keyCancel").isValue());
    expectFailure(runTask(std::move(newer)), kCanceled, "canceled");
    EXPECT_EQ(m_devices[0]->cancels(), 0);
    EXPECT_EQ(m_devices[1]->cancels(), 1);
    call("keyCancel");
    EXPECT_EQ(m_devices[1]->cancels(), 1) << "an operation that ended is not cancelled again";
}

// Devices that hold and also ignore a cancel, so that an operation can outlive the channel that
// started it.
class IgnoringSecurityChannelTest : public SecurityChannelTest {
protected:
    IgnoringSecurityChannelTest() : SecurityChannelTest(true, true) {}
};

TEST_F(IgnoringSecurityChannelTest, AnOperationThatEndsAfterTheChannelWentAnswersNothingLate) {
    auto waiting = start("keyCreate", QVariantMap{{"rpId", "vorblen.app"},
                                                  {"rpName", "Vorblen"},
                                                  {"userName", "me"},
                                                  {"userId", bytes('u', 16)},
                                                  {"challenge", bytes('c', 32)}});
    ASSERT_EQ(m_devices.size(), 1u);
    // Without this wait the channel could go before the worker had reached the device, and the
    // late outcome would not be exercised.
    ASSERT_TRUE(spinUntil([&] { return m_devices[0]->entered(); }));
    // Destroying the channel has to answer the open call by itself, since this device does not
    // react to the cancel.
    m_channel.reset();
    expectFailure(runTask(std::move(waiting)), kUnavailable, "closed");
    EXPECT_EQ(m_devices[0]->cancels(), 1) << "asked to stop";
    EXPECT_FALSE(m_registry->hasHandler(ChannelSide::program, QString::fromLatin1(kSecurityChannel)));

    // The device finishes anyway; its outcome has nowhere to go.
    m_devices[0]->release();
    ASSERT_TRUE(spinUntil([&] { return m_devices[0]->returned(); }));
    // returned() only says that the device call is over. Running the loop a little longer gives an
    // outcome queued after that the chance to arrive, where a touch of the destroyed channel could
    // show.
    test::spinFor(50ms);
}

// The whole way from the application's unlock method to the soft key and back.
class SoftKeySecurityChannelTest : public ::testing::Test {
protected:
    SoftKeySecurityChannelTest() {
        // Each operation gets a new LibFido2Device, but all of them open the same m_key, so a
        // credential made by one is found by the next.
        m_channel = std::make_unique<SecurityChannel>(*m_registry, [this] {
            LibFido2Device::Options options;
            options.open = [this] { return m_key.open(); };
            return std::make_shared<LibFido2Device>(options);
        });
    }

    // Declared first so that it is destroyed last: the device options reach it through this.
    test::SoftFido2 m_key;
    std::shared_ptr<MethodChannels> m_registry = std::make_shared<MethodChannels>();
    std::shared_ptr<PlatformSecurity> m_platform =
        std::make_shared<ChannelPlatformSecurity>(m_registry, QStringLiteral("vorblen.app"));
    SecurityKeyUnlock m_method{m_platform};
    std::unique_ptr<SecurityChannel> m_channel;
};

TEST_F(SoftKeySecurityChannelTest, EnrollThenSecretGiveTheSameBytesAndKeyCancelEndsAWait) {
    const UnlockPrompt prompt{"Vorblen", "Touch your key"};
    const Enrollment enrollment = runTask(m_method.enroll(QStringLiteral("1"), prompt, std::nullopt));
    EXPECT_EQ(enrollment.secret.size(), 32u);
    // Only the kind and the params are carried over, which shows that the params from enrolling
    // are enough to get the secret again.
    KeySlot slot;
    slot.kind = slot_kind::kFido;
    slot.params = enrollment.params;
    EXPECT_EQ(runTask(m_method.secret(slot, prompt)), enrollment.secret);
    EXPECT_EQ(m_key.requests().front().rpName, "Vorblen");
    EXPECT_EQ(m_key.requests().front().userName, "Vorblen") << "the prompt's title";

    m_key.setWaitUntilCancelled(true);
    auto waiting = m_method.secret(slot, prompt);
    // The zero timeout makes this a mere poll; the waiting is left to spinUntil, which keeps the
    // event loop running meanwhile.
    ASSERT_TRUE(spinUntil([&] { return m_key.waitForPendingTouch(0ms); }));
    runTask(m_method.cancel());
    expectUnlockFailure(unlockFailureOf(std::move(waiting)), UnlockError::canceled, "canceled");
    // The worker may close its handle on its own thread after the reply has arrived, so the count
    // is waited for and not checked at once.
    ASSERT_TRUE(spinUntil([&] { return m_key.openHandles() == 0; }));
}

}  // namespace
}  // namespace vorblen::runner
