// The secret store against a real gnome-keyring-daemon on a private session bus; secret-tool
// (libsecret's own client) plants and inspects entries the way another program would see them.
#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

#include "app/store/system_secret_store.h"
#include "tests/support/child_process.h"
#include "tests/support/keyring_session.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::KeyringSession;
using test::runTask;

// Copies an inline member defined earlier in this translation unit, so that member is already
// initialised when this runs.
const QString kBackup = SystemSecretStore::kBackupSuffix;

// The stored text of an entry as secret-tool finds it under our service, or nothing.
std::optional<std::string> lookup(const QString& name) {
    // Matches on name and service only, so it finds entries the store wrote as well as planted
    // ones. The output is handed back untrimmed, because the tests compare it whole with the
    // expected text.
    const auto result = test::run_process({"secret-tool", "lookup", "user", name.toStdString(), "server", "Vorblen"});
    if (result.exit_code != 0) return std::nullopt;
    return result.out;
}

// Stores the text as QtKeychain files its entries: its schema, our service, the name as user.
void plant(const QString& name, const std::string& text) {
    // secret-tool store takes the secret from standard input, so the text travels as the last
    // argument of run_process and not on the command line.
    const auto result = test::run_process({"secret-tool", "store", "--label=planted", "xdg:schema", "org.qt.keychain",
                                           "user", name.toStdString(), "server", "Vorblen", "type", "plaintext"},
                                          text);
    // A fatal assertion leaves plant() only; the calling test runs on and fails at its own
    // expectations as well.
    ASSERT_EQ(result.exit_code, 0) << result.err;
}

// The result may hold NUL and bytes above 0x7f, so it is a byte container measured by size(),
// never a C string.
std::string randomBytes(size_t count) {
    std::string bytes(count, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

TEST(SystemSecretStore, BinaryValuesRoundTripAsBase64Text) {
    KeyringSession session;
    SystemSecretStore store;
    struct Case {
        const char* name;
        std::string value;
    };
    // The literal that begins with NUL needs its explicit length 5, or the string would come out
    // empty. The single byte 0xfb is "+w==" in standard base64, so it covers a symbol of the
    // alphabet and two pads. The large value of 49152 bytes becomes 65536 characters without
    // padding.
    const Case cases[] = {
        {"key", randomBytes(32)},
        {"zeros and high bytes", std::string("\0\0\xff\x80\x01", 5)},
        {"one byte", std::string("\xfb", 1)},
        {"text", "decimal 12345"},
        {"large", randomBytes(48 * 1024)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Some case names contain spaces, so entry names do too. The first case yields
        // "vorblen_test_key", the entry that is overwritten after the loop.
        const QString name = QStringLiteral("vorblen_test_") + QString::fromUtf8(c.name);
        runTask(store.write(name, c.value));
        EXPECT_EQ(runTask(store.read(name)), c.value);
        // A round trip alone would also pass with some other symmetrical encoding; the outside
        // view pins down the stored form.
        EXPECT_EQ(lookup(name), encodeSecretText(c.value).toStdString());
    }
    // A second write replaces the first.
    runTask(store.write(QStringLiteral("vorblen_test_key"), "new"));
    EXPECT_EQ(runTask(store.read(QStringLiteral("vorblen_test_key"))), "new");
}

// Absence is an empty optional, not an empty string and not an exception. The removal meets
// neither the entry nor a companion and still has to succeed.
TEST(SystemSecretStore, AbsentNameReadsAsNothingAndRemovesQuietly) {
    KeyringSession session;
    SystemSecretStore store;
    EXPECT_EQ(runTask(store.read(QStringLiteral("never_written"))), std::nullopt);
    EXPECT_EQ(runTask(store.readText(QStringLiteral("never_written"))), std::nullopt);
    EXPECT_NO_THROW(runTask(store.remove(QStringLiteral("never_written"))));
}

TEST(SystemSecretStore, ValueOnlyUnderTheBackupNameIsRestored) {
    KeyringSession session;
    SystemSecretStore store;
    const std::string value = randomBytes(32);
    const std::string text = encodeSecretText(value).toStdString();
    plant(QStringLiteral("vorblen_config_key_v1") + kBackup, text);

    // This read performs the restore, so both lookups have to come after it: the text has moved to
    // the main name and the companion is gone.
    EXPECT_EQ(runTask(store.read(QStringLiteral("vorblen_config_key_v1"))), value);
    EXPECT_EQ(lookup(QStringLiteral("vorblen_config_key_v1")), text);
    EXPECT_EQ(lookup(QStringLiteral("vorblen_config_key_v1") + kBackup), std::nullopt);
}

// The name already ends in the suffix, so its would-be companion carries the suffix twice. Neither
// a read nor a remove may touch that doubled name.
TEST(SystemSecretStore, BackupNamesGetNoCompanionHandling) {
    KeyringSession session;
    SystemSecretStore store;
    const QString name = QStringLiteral("entry") + kBackup;
    plant(name + kBackup, "AAAA");

    EXPECT_EQ(runTask(store.read(name)), std::nullopt);
    // Planted so that the removal has something to delete; otherwise the lookup below would find
    // nothing in any case.
    plant(name, "AQID");
    runTask(store.remove(name));
    EXPECT_EQ(lookup(name), std::nullopt);
    EXPECT_EQ(lookup(name + kBackup), "AAAA");
}

TEST(SystemSecretStore, WriteLeavesTheCompanionAndRemoveTakesBoth) {
    KeyringSession session;
    SystemSecretStore store;
    // "b2xk" is base64 for "old", which shows apart from the "new" written next.
    plant(QStringLiteral("entry") + kBackup, "b2xk");

    runTask(store.write(QStringLiteral("entry"), "new"));
    EXPECT_EQ(lookup(QStringLiteral("entry") + kBackup), "b2xk");
    // The main entry exists, so the older companion is not consulted. If the removal below left
    // the companion behind, the next read would bring "old" back.
    EXPECT_EQ(runTask(store.read(QStringLiteral("entry"))), "new");

    runTask(store.remove(QStringLiteral("entry")));
    EXPECT_EQ(lookup(QStringLiteral("entry")), std::nullopt);
    EXPECT_EQ(lookup(QStringLiteral("entry") + kBackup), std::nullopt);
}

TEST(SystemSecretStore, TextThatIsNotBase64ReadsAsNothing) {
    KeyringSession session;
    SystemSecretStore store;
    // The spaces and the exclamation mark lie outside the base64 alphabet. read() decodes and
    // yields nothing, while readText() hands out the text as stored.
    plant(QStringLiteral("damaged"), "not base64!");

    EXPECT_EQ(runTask(store.read(QStringLiteral("damaged"))), std::nullopt);
    EXPECT_EQ(runTask(store.readText(QStringLiteral("damaged"))), QStringLiteral("not base64!"));
}

TEST(SystemSecretStore, BusWithoutSecretServiceFailsEveryOperation) {
    KeyringSession session(KeyringSession::Keyring::None);
    SystemSecretStore store;
    // The task is created before this function is entered, but a coroutine keeps its exception
    // until it is awaited, so the failure surfaces inside the try.
    const auto kindOf = [](QCoro::Task<> task) -> std::optional<SecretStoreError::Kind> {
        try {
            runTask(std::move(task));
        } catch (const SecretStoreError& error) {
            return error.kind();
        }
        return std::nullopt;  // answered as if the store were there
    };
    // These wrappers drop the results so that one kindOf fits all four operations. They capture
    // nothing and take the store as a parameter, so their coroutines do not depend on the lambda
    // objects staying alive.
    const auto read = [](SystemSecretStore& s) -> QCoro::Task<> { co_await s.read(QStringLiteral("entry")); };
    const auto readText = [](SystemSecretStore& s) -> QCoro::Task<> { co_await s.readText(QStringLiteral("entry")); };
    const auto write = [](SystemSecretStore& s) -> QCoro::Task<> { co_await s.write(QStringLiteral("entry"), "x"); };
    const auto remove = [](SystemSecretStore& s) -> QCoro::Task<> { co_await s.remove(QStringLiteral("entry")); };
    // A missing service must not look like an absent entry, which would come back as an empty
    // optional without any error.
    EXPECT_EQ(kindOf(read(store)), SecretStoreError::Kind::Unavailable);
    EXPECT_EQ(kindOf(readText(store)), SecretStoreError::Kind::Unavailable);
    EXPECT_EQ(kindOf(write(store)), SecretStoreError::Kind::Unavailable);
    EXPECT_EQ(kindOf(remove(store)), SecretStoreError::Kind::Unavailable);
}

}  // namespace
}  // namespace vorblen
