// The unlock methods over the application's end of the security channel, against a program end
// that the test scripts (the real program's answers are tested in runner/).
#include "app/store/unlock_methods.h"

#include <gtest/gtest.h>

#include "app/store/phone_key_broker.h"
#include "app/store/testing/scripted_security_program.h"
#include "app/store/testing/unlock_failure.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::expectUnlockFailure;
using test::runTask;
using test::ScriptedSecurityProgram;
using test::unlockFailureOf;

// The two strings differ so that a test can tell which one reached the program: "Vorblen" arrives
// as userName and title, "Unlock Vorblen" as message and subtitle.
const UnlockPrompt kPrompt{QStringLiteral("Vorblen"), QStringLiteral("Unlock Vorblen")};

// Rebuilds a slot from an enrollment's params alone and leaves its secret behind, so a later
// secret() call has to get the secret back through the program. The id is the "7" that the tests
// pass to enroll.
KeySlot slotOf(const QString& kind, const Enrollment& enrollment) {
    KeySlot slot;
    slot.id = QStringLiteral("7");
    slot.kind = kind;
    slot.params = enrollment.params;
    return slot;
}

// Takes the length from the array instead of stopping at a terminator: a salt may hold zero bytes,
// and they have to survive the comparison.
std::string bytesOf(const QVariant& value) {
    const QByteArray bytes = value.toByteArray();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// A platform whose device has a screen lock; everything else goes over the channel.
class LockedPhone : public ChannelPlatformSecurity {
public:
    using ChannelPlatformSecurity::ChannelPlatformSecurity;
    // Answers here without a channel call, so the call lists expected below hold nothing for this
    // question.
    QCoro::Task<bool> deviceSecure() override { co_return true; }
};

class UnlockMethodsTest : public ::testing::Test {
protected:
    // Declared first because the two members below are built from it, and members are initialised
    // in the order of declaration.
    std::shared_ptr<MethodChannels> m_registry = std::make_shared<MethodChannels>();
    ScriptedSecurityProgram m_program{*m_registry};
    std::shared_ptr<ChannelPlatformSecurity> m_platform =
        std::make_shared<ChannelPlatformSecurity>(m_registry, QStringLiteral("vorblen.app"));
};

// A key at the WebAuthn level `version` whose credentials have hmac-secret as `hmacSecret` says,
// and whose secret is the salt followed by the credential id, cut to 32 bytes.
MethodReply securityKey(const QString& method, const QVariantMap& arguments, int version, bool hmacSecret) {
    if (method == QLatin1String("keyApiVersion")) return MethodReply::success(version);
    if (method == QLatin1String("keyCreate")) {
        return MethodReply::success(
            QVariantMap{{"credentialId", QByteArray("credential-1")}, {"hmacSecret", hmacSecret}});
    }
    if (method == QLatin1String("keySecret")) {
        // A 32-byte salt fills the whole result: 32 + 12 bytes of "credential-1" are cut back to
        // the salt itself. A shorter salt would let part of the credential id into the secret.
        return MethodReply::success(
            (arguments.value("salt").toByteArray() + arguments.value("credentialId").toByteArray()).left(32));
    }
    if (method == QLatin1String("keyCancel")) return MethodReply::success();
    // A method that the script does not expect gets no success, so a stray call cannot pass as a
    // working one.
    return MethodReply::notImplemented();
}

// Enrolls once, then unlocks from the stored params, and compares what the program was asked each
// time. The salt must stay the same between the two, while the challenge must change.
TEST_F(UnlockMethodsTest, ASecurityKeyEnrollsACredentialAndGivesItsSecretForTheSlotsSalt) {
    m_program.answer = [](const QString& method, const QVariantMap& arguments) {
        return securityKey(method, arguments, 4, true);
    };
    SecurityKeyUnlock method(m_platform);
    const Enrollment enrollment = runTask(method.enroll(QStringLiteral("7"), kPrompt, std::nullopt));
    // The order matters: the version is checked before a credential is made, and the secret can
    // only be asked for once keyCreate has returned the credential id.
    EXPECT_EQ(m_program.methods(), (std::vector<QString>{"keyApiVersion", "keyCreate", "keySecret"}));
    const QVariantMap create = m_program.argumentsOf("keyCreate");
    EXPECT_EQ(create.value("userName"), QVariant(QStringLiteral("Vorblen")));
    EXPECT_EQ(create.value("userId").toByteArray().size(), 16);
    EXPECT_EQ(create.value("challenge").toByteArray().size(), 32);
    const QVariantMap secret = m_program.argumentsOf("keySecret");
    EXPECT_EQ(secret.value("credentialId").toByteArray(), QByteArray("credential-1"));
    const std::string salt = bytesOf(secret.value("salt"));
    // Stops the test here on another length, because the next comparison of secret and salt only
    // holds when the salt is exactly 32 bytes.
    ASSERT_EQ(salt.size(), 32u);
    EXPECT_EQ(enrollment.secret, salt);
    // The slot keeps the credential id and the salt as base64 text. The vectors are compared
    // whole, so a further param or another order fails too.
    EXPECT_EQ(enrollment.params, (std::vector<std::pair<QString, QString>>{
                                     {"credential", QString::fromLatin1(QByteArray("credential-1").toBase64())},
                                     {"hsalt", QString::fromLatin1(QByteArray::fromStdString(salt).toBase64())}}));

    EXPECT_EQ(runTask(method.secret(slotOf(slot_kind::kFido, enrollment), kPrompt)), enrollment.secret);
    // Index 1 is the second keySecret call, the one made by secret(); the call at index 0 came
    // from enroll.
    const QVariantMap again = m_program.argumentsOf("keySecret", 1);
    EXPECT_EQ(bytesOf(again.value("salt")), salt);
    EXPECT_NE(again.value("challenge"), secret.value("challenge")) << "a fresh challenge";
    runTask(method.cancel());
    EXPECT_EQ(m_program.methods().back(), QStringLiteral("keyCancel"));
}

// Each case gives the calls that may be made before enrollment gives up. Version 3 must stop after
// keyApiVersion, so no credential is created; a missing hmac-secret only shows in the keyCreate
// reply, so it stops one call later.
TEST_F(UnlockMethodsTest, ASecurityKeyEnrollmentStopsAtAnOldApiOrACredentialWithoutHmacSecret) {
    struct Case {
        const char* name;
        int version;
        bool hmacSecret;
        const char* message;
        std::vector<QString> asked;
    };
    const Case cases[] = {
        {"version 3", 3, true, "api", {"keyApiVersion"}},
        {"no version", 0, true, "api", {"keyApiVersion"}},
        {"no hmac-secret", 4, false, "no hmac-secret", {"keyApiVersion", "keyCreate"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The program is shared by the cases; without this the calls of the case before would
        // still be in the list compared below.
        m_program.calls.clear();
        m_program.answer = [&](const QString& method, const QVariantMap& arguments) {
            return securityKey(method, arguments, c.version, c.hmacSecret);
        };
        SecurityKeyUnlock method(m_platform);
        expectUnlockFailure(unlockFailureOf(method.enroll(QStringLiteral("7"), kPrompt, std::nullopt)),
                            UnlockError::unavailable, c.message);
        EXPECT_EQ(m_program.methods(), c.asked);
    }
}

// The script wraps by putting "wrapped:" in front of the data, so unwrapping gives back the
// enrolled secret only if the stored params carry the wrapped bytes unchanged.
TEST_F(UnlockMethodsTest, HelloWrapsARandomSecretUnderAKeyOfTheSlotsOwn) {
    m_program.answer = [](const QString& method, const QVariantMap& arguments) {
        if (method == QLatin1String("helloWrap"))
            return MethodReply::success("wrapped:" + arguments.value("data").toByteArray());
        // Drops the 8 characters of "wrapped:".
        if (method == QLatin1String("helloUnwrap"))
            return MethodReply::success(arguments.value("data").toByteArray().mid(8));
        if (method == QLatin1String("helloDelete")) return MethodReply::failure("unavailable", "no key");
        return MethodReply::success();
    };
    HelloUnlock method(m_platform);
    const Enrollment enrollment = runTask(method.enroll(QStringLiteral("7"), kPrompt, std::nullopt));
    // The key's name is built from the slot id, "7" giving "unlock-7", so each slot has a key of
    // its own.
    EXPECT_EQ(m_program.argumentsOf("helloCreate"), (QVariantMap{{"name", "unlock-7"}, {"message", "Unlock Vorblen"}}));
    EXPECT_EQ(enrollment.secret.size(), 32u);
    const KeySlot slot = slotOf(slot_kind::kHello, enrollment);
    // The name is kept in the slot's params; the forget call below must delete the key of that
    // same name.
    EXPECT_EQ(slot.param("key"), QStringLiteral("unlock-7"));
    EXPECT_EQ(runTask(method.secret(slot, kPrompt)), enrollment.secret);
    EXPECT_EQ(m_program.argumentsOf("helloUnwrap").value("message"), QVariant(QStringLiteral("Unlock Vorblen")));
    EXPECT_FALSE(unlockFailureOf(method.forget(slot)).has_value()) << "a failed delete is ignored";
    EXPECT_EQ(m_program.argumentsOf("helloDelete"), (QVariantMap{{"name", "unlock-7"}}));
}

// Uses the plain platform instead of LockedPhone. The refusal has to come before any call reaches
// the program, so no key is left behind by a failed enrollment.
TEST_F(UnlockMethodsTest, TheSystemMethodNeedsAScreenLock) {
    SystemUnlock method(m_platform);
    expectUnlockFailure(unlockFailureOf(method.enroll(QStringLiteral("7"), kPrompt, std::nullopt)),
                        UnlockError::unavailable, "no screen lock");
    EXPECT_TRUE(m_program.calls.empty());
}

// Covers enrollment and two failing unwraps: "not_authenticated" leads to one authentication and a
// second try, while "canceled" goes to the caller with no further call.
TEST_F(UnlockMethodsTest, TheSystemMethodAuthenticatesOnceWhenTheStoreAsksAndOtherwisePassesFailuresOn) {
    // How many of the next unwraps fail. The script reads this and unwrapFailure by reference, so
    // each step below can set them anew without replacing the script.
    int refusals = 0;
    QString unwrapFailure = QStringLiteral("not_authenticated");
    m_program.answer = [&](const QString& method, const QVariantMap& arguments) {
        if (method == QLatin1String("systemKeyWrap"))
            return MethodReply::success("sealed:" + arguments.value("data").toByteArray());
        if (method == QLatin1String("systemKeyUnwrap")) {
            // With refusals at 1 the first unwrap fails and leaves 0; the second finds 0, succeeds
            // and leaves -1, and later ones succeed as well.
            if (refusals-- > 0) return MethodReply::failure(unwrapFailure, "first");
            // Drops the 7 characters of "sealed:".
            return MethodReply::success(arguments.value("data").toByteArray().mid(7));
        }
        if (method == QLatin1String("systemAuthenticate")) return MethodReply::success(QStringLiteral("ok"));
        return MethodReply::success();
    };
    SystemUnlock method(std::make_shared<LockedPhone>(m_registry, QStringLiteral("vorblen.app")));
    const Enrollment enrollment = runTask(method.enroll(QStringLiteral("7"), kPrompt, std::nullopt));
    // Enrollment authenticates between creating the key and wrapping with it, without waiting for
    // a refusal first.
    EXPECT_EQ(m_program.methods(), (std::vector<QString>{"systemKeyCreate", "systemAuthenticate", "systemKeyWrap"}));
    EXPECT_EQ(m_program.argumentsOf("systemKeyCreate"), (QVariantMap{{"alias", "vorblen_unlock_7"}}));
    EXPECT_EQ(m_program.argumentsOf("systemAuthenticate"),
              (QVariantMap{{"title", "Vorblen"}, {"subtitle", "Unlock Vorblen"}}));

    const KeySlot slot = slotOf(slot_kind::kSystem, enrollment);
    m_program.calls.clear();
    refusals = 1;
    EXPECT_EQ(runTask(method.secret(slot, kPrompt)), enrollment.secret);
    EXPECT_EQ(m_program.methods(), (std::vector<QString>{"systemKeyUnwrap", "systemAuthenticate", "systemKeyUnwrap"}));

    m_program.calls.clear();
    // Only one refusal is set, so a wrong second try would succeed and be noticed here.
    refusals = 1;
    unwrapFailure = QStringLiteral("canceled");
    expectUnlockFailure(unlockFailureOf(method.secret(slot, kPrompt)), UnlockError::canceled, "first");
    EXPECT_EQ(m_program.methods(), (std::vector<QString>{"systemKeyUnwrap"}));
}

// Reads the methods through the provider, with an empty channel registry in place of the app's.
// The casts check that each kind maps to its own class and not just that an entry exists; at()
// throws for a kind that is absent.
TEST(DefaultUnlockMethods, EveryKindHasItsMethod) {
    AppScope scope;
    scope.overrideWithValue(methodChannelsProvider, std::make_shared<MethodChannels>());
    const UnlockMethods& methods = scope.read(unlockMethodsProvider);
    EXPECT_EQ(methods.size(), 4u);
    EXPECT_NE(dynamic_cast<HelloUnlock*>(methods.at(slot_kind::kHello).get()), nullptr);
    EXPECT_NE(dynamic_cast<SecurityKeyUnlock*>(methods.at(slot_kind::kFido).get()), nullptr);
    EXPECT_NE(dynamic_cast<SystemUnlock*>(methods.at(slot_kind::kSystem).get()), nullptr);
    EXPECT_NE(dynamic_cast<PhoneUnlock*>(methods.at(slot_kind::kPhone).get()), nullptr);
    scope.dispose();
}

}  // namespace
}  // namespace vorblen
