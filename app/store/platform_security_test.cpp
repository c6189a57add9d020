// The application's end of the security channel: without anyone answering it, and against a
// program end that the test scripts.
#include "app/store/platform_security.h"

#include <QClipboard>
#include <QGuiApplication>

#include <gtest/gtest.h>

#include "app/store/testing/scripted_security_program.h"
#include "app/store/testing/unlock_failure.h"
#include "app/store/unlock_method.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::expectUnlockFailure;
using test::runTask;
using test::ScriptedSecurityProgram;
using test::unlockFailureOf;

// Each test gets a new fixture, so answers scripted on one registry can't reach another test.
// m_registry must stay declared before m_platform: members are initialised in declaration order,
// and m_platform's initialiser already passes the registry on.
class PlatformSecurityTest : public ::testing::Test {
protected:
    std::shared_ptr<MethodChannels> m_registry = std::make_shared<MethodChannels>();
    ChannelPlatformSecurity m_platform{m_registry, QStringLiteral("keys.example")};
};

// With no program end on the registry, questions about features answer false or 0, while the
// operations that have to produce a key or an identity fail as unavailable with the message "no
// channel". Cancelling completes without a failure, so callers can cancel without first finding
// out whether anyone listens.
TEST_F(PlatformSecurityTest, WithNobodyAnsweringTheFeaturesAreOffAndACopyStillCopies) {
    EXPECT_FALSE(runTask(m_platform.setCaptureShield(true)));
    EXPECT_FALSE(runTask(m_platform.helloAvailable()));
    EXPECT_EQ(runTask(m_platform.keyApiVersion()), 0);
    expectUnlockFailure(unlockFailureOf(m_platform.keyCreate("me", "id", "challenge")), UnlockError::unavailable,
                        "no channel");
    expectUnlockFailure(unlockFailureOf(m_platform.systemAuthenticate("title", "subtitle")), UnlockError::unavailable,
                        "no channel");
    EXPECT_FALSE(unlockFailureOf(m_platform.keyCancel()).has_value());

    // Cleared first, so the text read at the end can only have come from this copy.
    QGuiApplication::clipboard()->clear();
    // The deleter does nothing because m_platform is a member of the fixture; an ordinary
    // shared_ptr would delete memory it does not own.
    PrivateClipboard::setPlatform(std::shared_ptr<PlatformSecurity>(&m_platform, [](PlatformSecurity*) {}));
    runTask(PrivateClipboard::copy(QStringLiteral("the recovery code")));
    // setPlatform is called on the class, not on an object, so the pointer is taken back here
    // before the fixture that holds m_platform is destroyed.
    PrivateClipboard::setPlatform(nullptr);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("the recovery code"));
}

// The code of the reply picks the UnlockError, and the text of the reply must arrive unchanged as
// the failure's message. One operation, helloUnwrap, stands for the mapping.
TEST_F(PlatformSecurityTest, APlatformErrorBecomesTheUnlockErrorOfItsCodeWithItsMessage) {
    ScriptedSecurityProgram program(*m_registry);
    struct Case {
        const char* code;
        UnlockError error;
    };
    // Four codes have an error of their own name. "timeout" has none in this table and is expected
    // as failed, the same as the code "failed" itself.
    const Case cases[] = {{"canceled", UnlockError::canceled},
                          {"unavailable", UnlockError::unavailable},
                          {"not_authenticated", UnlockError::notAuthenticated},
                          {"invalidated", UnlockError::invalidated},
                          {"timeout", UnlockError::failed},
                          {"failed", UnlockError::failed}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The lambda holds c by reference. That works because it is called within the same turn of
        // the loop and is replaced in the next one.
        program.answer = [&](const QString&, const QVariantMap&) {
            return MethodReply::failure(QString::fromLatin1(c.code), QStringLiteral("said the platform"));
        };
        expectUnlockFailure(unlockFailureOf(m_platform.helloUnwrap("k", "blob", "m")), c.error, "said the platform");
    }
}

// A successful reply is not enough where bytes are expected: an empty array, no value at all and a
// text in place of bytes must each fail with "empty", for helloUnwrap and keySecret alike.
TEST_F(PlatformSecurityTest, BytesMustBeThere) {
    ScriptedSecurityProgram program(*m_registry);
    const QVariant answers[] = {QByteArray(), QVariant(), QStringLiteral("bytes")};
    for (const QVariant& value : answers) {
        // An invalid QVariant has no type name and gives a null pointer here, so the trace needs
        // its own word for that case.
        SCOPED_TRACE(value.typeName() ? value.typeName() : "null");
        program.answer = [&](const QString&, const QVariantMap&) { return MethodReply::success(value); };
        expectUnlockFailure(unlockFailureOf(m_platform.helloUnwrap("k", "blob", "m")), UnlockError::failed, "empty");
        expectUnlockFailure(unlockFailureOf(m_platform.keySecret("id", std::string(32, 's'), "c")), UnlockError::failed,
                            "empty");
    }
    // The counterpart to the loop: five bytes of the right type come back as they are, so
    // helloUnwrap is not held to a key's length of 32.
    program.answer = [](const QString&, const QVariantMap&) { return MethodReply::success(QByteArray("plain")); };
    EXPECT_EQ(runTask(m_platform.helloUnwrap("k", "blob", "m")), "plain");
}

TEST_F(PlatformSecurityTest, ACredentialNeedsItsIdAndHmacSecretCountsOnlyWhenExactlyTrue) {
    ScriptedSecurityProgram program(*m_registry);
    // This reply is a proper map with the flag set but without "credentialId", so the flag alone
    // must not make a credential.
    program.answer = [](const QString&, const QVariantMap&) {
        return MethodReply::success(QVariantMap{{"hmacSecret", true}});
    };
    expectUnlockFailure(unlockFailureOf(m_platform.keyCreate("me", "id", "c")), UnlockError::failed, "no credential");

    struct Case {
        const char* name;
        QVariant flag;
        bool counts;
    };
    // The text "true" and the number 1 are the telling rows: QVariant::toBool would turn both into
    // true, so they pass only if the value's type is checked and not merely converted.
    const Case cases[] = {{"true", true, true},
                          {"false", false, false},
                          {"the text true", QStringLiteral("true"), false},
                          {"one", 1, false},
                          {"missing", QVariant(), false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        program.answer = [&](const QString&, const QVariantMap&) {
            QVariantMap answer{{"credentialId", QByteArray("cred")}};
            // An invalid flag stands for the missing row. The key is then left out of the map
            // altogether, instead of being present with a null value.
            if (c.flag.isValid()) answer.insert("hmacSecret", c.flag);
            return MethodReply::success(answer);
        };
        // The id comes through in each row, so a flag that does not count lowers hmacSecret to
        // false without failing the creation.
        const KeyCredential credential = runTask(m_platform.keyCreate("me", "id", "c"));
        EXPECT_EQ(credential.id, "cred");
        EXPECT_EQ(credential.hmacSecret, c.counts);
    }
}

TEST_F(PlatformSecurityTest, KeyCallsNameTheRelyingPartyAndPassTheBytes) {
    ScriptedSecurityProgram program(*m_registry);
    // The two operations need replies of different shape: keyCreate reads a map, and keySecret
    // reads bare bytes, here 32 of them so that the result can be compared in full.
    program.answer = [](const QString& method, const QVariantMap&) {
        if (method == QLatin1String("keyCreate")) {
            return MethodReply::success(QVariantMap{{"credentialId", QByteArray("cred")}, {"hmacSecret", true}});
        }
        return MethodReply::success(QByteArray(32, 'x'));
    };
    // The length is given because the id starts with a zero byte; built from the literal alone the
    // string would end there and be empty. It shows that ids travel as bytes and not as C text.
    runTask(m_platform.keyCreate("Owner", std::string("\0id", 3), "challenge"));
    // The whole map is compared, so an argument that is added, dropped or renamed fails the test.
    // The rpId is the one the fixture gave the constructor.
    EXPECT_EQ(program.argumentsOf("keyCreate"), (QVariantMap{{"rpId", "keys.example"},
                                                             {"rpName", "Vorblen"},
                                                             {"userName", "Owner"},
                                                             {"userId", QByteArray("\0id", 3)},
                                                             {"challenge", QByteArray("challenge")}}));
    EXPECT_EQ(runTask(m_platform.keySecret("cred", std::string(32, 's'), "c2")), std::string(32, 'x'));
    EXPECT_EQ(program.argumentsOf("keySecret"), (QVariantMap{{"rpId", "keys.example"},
                                                             {"credentialId", QByteArray("cred")},
                                                             {"salt", QByteArray(32, 's')},
                                                             {"challenge", QByteArray("c2")}}));
}

// A reply of the wrong type and a failed reply are treated alike here: flags become false and the
// version 0, and nothing is thrown to the caller.
TEST_F(PlatformSecurityTest, FlagsAndTheVersionReadAnythingElseAsFalseAndZero) {
    ScriptedSecurityProgram program(*m_registry);
    QVariant value;
    // The script reads value by reference, so assigning to value below changes the next reply
    // without installing a new script.
    program.answer = [&](const QString&, const QVariantMap&) { return MethodReply::success(value); };
    value = true;
    EXPECT_TRUE(runTask(m_platform.setCaptureShield(true)));
    EXPECT_EQ(program.argumentsOf("setCaptureShield"), (QVariantMap{{"on", true}}));
    value = QStringLiteral("yes");
    EXPECT_FALSE(runTask(m_platform.setCaptureShield(true)));
    EXPECT_FALSE(runTask(m_platform.helloAvailable()));
    EXPECT_EQ(runTask(m_platform.keyApiVersion()), 0);
    value = 7;
    EXPECT_EQ(runTask(m_platform.keyApiVersion()), 7);
    // From here on the program reports an error instead of an odd value, which for these calls
    // must read the same as "no".
    program.answer = [](const QString&, const QVariantMap&) { return MethodReply::failure("failed", "no"); };
    EXPECT_FALSE(runTask(m_platform.setCaptureShield(true)));
    EXPECT_EQ(runTask(m_platform.keyApiVersion()), 0);
    EXPECT_FALSE(unlockFailureOf(m_platform.keyCancel()).has_value()) << "a failed cancel is ignored";
}

// These operations have fixed results on this platform: false, an empty list, or simply
// completing. The program is attached only to prove that it is not consulted.
TEST_F(PlatformSecurityTest, ThePhoneBuildsOperationsAreAnsweredHereWithoutAsking) {
    ScriptedSecurityProgram program(*m_registry);
    EXPECT_FALSE(runTask(m_platform.deviceSecure()));
    EXPECT_TRUE(runTask(m_platform.installedApps()).empty());
    EXPECT_TRUE(runTask(m_platform.screenReaders()).empty());
    EXPECT_TRUE(runTask(m_platform.firewallBlocked()).empty());
    EXPECT_FALSE(runTask(m_platform.firewallPrepare()));
    runTask(m_platform.firewallStart({QStringLiteral("com.example")}));
    runTask(m_platform.firewallStop());
    // The recorded calls cover the whole test, so a single request sent by one of the operations
    // above would show here.
    EXPECT_TRUE(program.calls.empty());
}

// Checks the wiring of the providers rather than the channel itself: which registry and which
// relying party the provided object ends up with.
TEST(PlatformSecurityProvider, TheChannelOverTheScopesRegistryWithTheConfiguredRelyingParty) {
    auto registry = std::make_shared<MethodChannels>();
    ScriptedSecurityProgram program(*registry);
    program.answer = [](const QString&, const QVariantMap&) { return MethodReply::success(QByteArray(32, 'x')); };
    {
        // The default is read in a scope of its own, so the overrides below start from a scope in
        // which nothing has been read.
        AppScope defaults;
        EXPECT_EQ(defaults.read(relyingPartyIdProvider), QStringLiteral("vorblen.app"));
    }
    AppScope scope;
    // Both overrides are set before platformSecurityProvider is read, so the object is built from
    // them.
    scope.overrideWithValue(methodChannelsProvider, registry);
    scope.overrideWithValue(relyingPartyIdProvider, std::make_shared<QString>(QStringLiteral("other.example")));
    runTask(scope.read(platformSecurityProvider).keySecret("cred", std::string(32, 's'), "c"));
    // One value proves both: the call is recorded only if it went through the overridden registry,
    // and it carries "other.example" only if the overridden id was used.
    EXPECT_EQ(program.argumentsOf("keySecret").value("rpId"), QVariant(QStringLiteral("other.example")));
    scope.dispose();
}

}  // namespace
}  // namespace vorblen
