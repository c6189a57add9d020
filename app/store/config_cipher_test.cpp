// The configuration cipher over the real native library and real files.
#include "app/store/config_cipher.h"

#include <QFile>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "app/bridge/storage.h"
#include "app/core/errors.h"
#include "app/store/security_config.h"
#include "tests/support/legacy_seal.h"
#include "tests/support/qt_loop.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

using test::runTask;
using test::sealVersion1;

// The library object is shared by the whole process, so only the first test to get here
// initializes it. VORBLEN_FFI_LIBRARY must be defined by the build.
void useRealCipherLibrary() {
    if (!NativeLib::instance().isInitialized()) {
        runTask(NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
    }
}

class ConfigCipherTest : public ::testing::Test {
protected:
    ConfigCipherTest() { useRealCipherLibrary(); }

    QString path(const char* name) const { return QString::fromStdString(m_dir.file(name).string()); }
    void put(const char* name, const std::string& bytes) const {
        QFile file(path(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
    }
    // Gives an empty string when the file cannot be opened, so a missing file shows up as a failed
    // comparison in the test.
    std::string bytesOf(const char* name) const {
        QFile file(path(name));
        if (!file.open(QIODevice::ReadOnly)) return {};
        return file.readAll().toStdString();
    }
    // Opens the bytes with the library directly, past the cipher, so that a test can choose the
    // label itself.
    std::string openAs(const char* label, const std::string& bytes) const {
        return openFile({.key = m_key, .label = label, .sealed = bytes});
    }

    // Key source: the key, or a failure while m_keyFails.
    NativeConfigCipher cipher() {
        // The lambda is no coroutine: it passes `this` to a static one as a parameter, which is
        // kept in the coroutine's frame. The captures of a coroutine lambda would live in the
        // lambda object instead.
        return NativeConfigCipher([this]() -> QCoro::Task<std::string> { return keySource(this); });
    }
    // Looks at m_keyFails when the key is requested, so a test can switch it after making the
    // cipher.
    static QCoro::Task<std::string> keySource(ConfigCipherTest* test) {
        if (test->m_keyFails) throw StateError(QStringLiteral("key damaged"));
        const std::string copy = test->m_key;  // co_return of a member would move out of it
        co_return copy;
    }
    // Stands in for another writer that gets in while the key is awaited.
    static QCoro::Task<std::string> changeThenKey(ConfigCipherTest* test) {
        test->put("settings.json", "{\"a\":2}");
        const std::string copy = test->m_key;
        co_return copy;
    }

    test::TempDir m_dir;
    std::string m_key = randomBytes(32);
    bool m_keyFails = false;
};

// Both older forms must give their text back and leave a version 2 file behind. The loop uses one
// file name for both cases; put() truncates what the case before left.
TEST_F(ConfigCipherTest, ReadUpgradesPlainAndVersion1FilesUnderTheirBaseName) {
    const std::string text = R"({"port":8080})";
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {{"plain", text}, {"version 1", sealVersion1(m_key, text)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("settings.json", c.bytes);
        NativeConfigCipher reader = cipher();
        auto reading = reader.read(path("settings.json"));
        EXPECT_EQ(runTask(std::move(reading)), text);
        const std::string now = bytesOf("settings.json");
        EXPECT_EQ(sealedFileVersion(now), 2u);
        EXPECT_EQ(openAs("settings.json", now), text);
        // The same bytes under another label must fail, which shows that the base name was sealed
        // in and not ignored.
        EXPECT_THROW(openAs("proxy.json", now), std::exception);
    }
    EXPECT_FALSE(std::filesystem::exists(m_dir.file("settings.json.cc1.tmp")));
}

// read() checks the head before it asks for a key or writes, so a damaged file fails and keeps its
// bytes.
TEST_F(ConfigCipherTest, DamagedHeadsFailAndStay) {
    struct Case {
        const char* name;
        std::string bytes;
        bool plain;
    };
    // The first two are one byte short: 4 + 59 = 63 of the 64 needed, and 4 + 27 = 31 of 32.
    // "VBN3" is long enough at 84 bytes but has no known version digit. "VB" is shorter than the
    // prefix and so counts as plain text.
    const Case cases[] = {
        {"63 bytes of VBN2", "VBN2" + std::string(59, 'x'), false},
        {"31 bytes of VBN1", "VBN1" + std::string(27, 'x'), false},
        {"VBN3", "VBN3" + std::string(80, 'x'), false},
        {"VB", "VB", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        put("host.json", c.bytes);
        NativeConfigCipher reader = cipher();
        auto reading = reader.read(path("host.json"));
        if (c.plain) {
            EXPECT_EQ(runTask(std::move(reading)), c.bytes);
            // Being plain, the two bytes were also upgraded to a sealed file by the read.
            EXPECT_EQ(sealedFileVersion(bytesOf("host.json")), 2u);
            continue;
        }
        try {
            runTask(std::move(reading));
            ADD_FAILURE() << "read";
        } catch (const FormatError& error) {
            EXPECT_EQ(error.message(), "Unsupported or incomplete encrypted configuration");
        }
        EXPECT_EQ(bytesOf("host.json"), c.bytes);
    }
}

// The bytes are intact and the key is right; only the label differs. The failure comes before the
// upgrade step, so the copied file is not rewritten.
TEST_F(ConfigCipherTest, AFileSealedUnderAnotherNameDoesNotOpen) {
    NativeConfigCipher c = cipher();
    auto writing = c.write(path("proxy.json"), "{}");
    runTask(std::move(writing));
    const std::string sealed = bytesOf("proxy.json");
    put("settings.json", sealed);
    auto reading = c.read(path("settings.json"));
    EXPECT_THROW(runTask(std::move(reading)), std::exception);
    EXPECT_EQ(bytesOf("settings.json"), sealed);
}

// write() seals before it touches the disk, so a missing key must leave the earlier sealed file
// byte for byte as it was.
TEST_F(ConfigCipherTest, WithoutAKeyNothingIsStoredInTheClear) {
    put("settings.json", sealFile({.key = m_key, .label = "settings.json", .plain = "old"}));
    const std::string before = bytesOf("settings.json");
    m_keyFails = true;
    NativeConfigCipher c = cipher();
    auto sealing = c.seal("settings.json", R"({"apiKey":"secret"})");
    EXPECT_THROW(runTask(std::move(sealing)), StateError);
    auto writing = c.write(path("settings.json"), R"({"apiKey":"secret"})");
    EXPECT_THROW(runTask(std::move(writing)), StateError);
    EXPECT_EQ(bytesOf("settings.json"), before);

    // A plain file is still read; it stays plain until a key is there.
    put("plain.json", "{}");
    // Plain bytes open without a key. The upgrade then asks for one, and its StateError is caught
    // inside read() and only logged.
    auto reading = c.read(path("plain.json"));
    EXPECT_EQ(runTask(std::move(reading)), "{}");
    EXPECT_EQ(bytesOf("plain.json"), "{}");
}

// The read takes {"a":1}, and the key request made for the upgrade changes the file to {"a":2}.
// The second look at the file no longer matches, so nothing is written. The caller still gets the
// text that was read first, and the other writer's text stays.
TEST_F(ConfigCipherTest, NoUpgradeOverAFileChangedMeanwhile) {
    put("settings.json", "{\"a\":1}");
    // The key arrives only after another writer replaced the file.
    NativeConfigCipher late([this]() -> QCoro::Task<std::string> { return changeThenKey(this); });
    auto reading = late.read(path("settings.json"));
    EXPECT_EQ(runTask(std::move(reading)), "{\"a\":1}");
    EXPECT_EQ(bytesOf("settings.json"), "{\"a\":2}");
}

TEST_F(ConfigCipherTest, EachWriteHasItsOwnTemporaryFile) {
    const uint64_t before = NativeConfigCipher::writeCountForTesting();
    NativeConfigCipher c = cipher();
    // Both writes are begun before either is awaited, in a folder that the cipher has to create.
    // The counter must grow by two, one name for each write.
    auto first = c.write(path("a/b/settings.json"), "1");
    auto second = c.write(path("a/b/settings.json"), "2");
    runTask(std::move(first));
    runTask(std::move(second));
    EXPECT_EQ(NativeConfigCipher::writeCountForTesting(), before + 2);
    EXPECT_EQ(openAs("settings.json", bytesOf("a/b/settings.json")), "2");
    // One entry in the folder: the settings file itself, with neither temporary file left over.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(m_dir.file("a/b")), {}), 1);
}

}  // namespace
}  // namespace vorblen
