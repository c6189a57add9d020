/*
 * Runs the host's store against real files in a temporary folder, checking both the values that
 * loads return and the bytes left on disk. Files are planted as raw bytes or sealed under their
 * base name, then read through a store, and what a save wrote is opened again with the same
 * cipher. Overlapping saves are staged by making the cipher hold its seals: a save started then
 * stops at the sealing step until the seals are released, so the test picks the order in which
 * writes finish. Stores made within one test share the folder and the cipher as well as the state
 * kept for the whole process, which is why several checks use a second store.
 */
#include "app/host/host_store.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "tests/support/fake_config_cipher.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::FakeConfigCipher;
using test::runTask;
using test::spinUntil;

// 64 lowercase hex digits, a form that device entries accept; the same digits in upper case are
// rejected below.
const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A file that cannot be opened gives the same empty string as an empty file, so comparisons
// against non-empty bytes also fail when the file is missing.
std::string bytesOf(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll().toStdString() : std::string();
}

// Replaces the whole content, as WriteOnly truncates. A failed ASSERT leaves only this helper: the
// calling test is marked failed but carries on.
void putBytes(const QString& path, const std::string& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes.data(), static_cast<qint64>(bytes.size()));
}

// Hidden entries are included so that a leftover temporary file shows up whatever its name, and
// sorting by name lets callers compare with a fixed list.
QStringList entriesOf(const QString& folder) {
    return QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
}

QStringList recoveryFolders(const QString& folder) {
    return QDir(folder).entryList({QStringLiteral("settings-recovery-*")}, QDir::Dirs);
}

// The default time has to be in the form the store writes itself, because entries built here are
// also compared with what a save produced.
Json deviceEntry(const std::string& key, const char* name, int slot,
                 const char* pairedAt = "2024-05-01T10:20:30.000Z") {
    return Json{{"key", key}, {"name", name}, {"paired_at", pairedAt}, {"slot", slot}};
}

// The path follows from the name: "b" gives "/models/b.gguf". Two models with the same id and name
// therefore compare equal, which the read-back checks rely on.
LocalModel model(const char* id, const char* name) {
    LocalModel m;
    m.id = QString::fromLatin1(id);
    m.name = QString::fromLatin1(name);
    m.path = QStringLiteral("/models/") + m.name + QStringLiteral(".gguf");
    m.source = ModelSource::folder;
    m.size = 1234;
    return m;
}

// Each case runs over the fake sealing and over the application's cipher with the native library.
class HostStoreTest : public ::testing::TestWithParam<FakeConfigCipher::Sealing> {
protected:
    // The native library is one instance for the process, so only the first native case
    // initialises it. This has to be finished before the cipher is used by a test body.
    HostStoreTest() {
        if (GetParam() == FakeConfigCipher::Sealing::native && !NativeLib::instance().isInitialized()) {
            runTask(
                NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
        }
        m_cipher = std::make_shared<FakeConfigCipher>("fake configuration key", GetParam());
    }

    QString path(const char* name) const { return m_dir.filePath(QString::fromLatin1(name)); }
    QString folder() const { return m_dir.path(); }

    // Each call makes a fresh store, as after a restart: it shares files and process-wide state
    // with earlier ones, but not what a store remembers in its own members.
    HostStore store() { return HostStore(folder(), m_cipher); }
    // A file as the store would find it: sealed under its base name.
    void putSealed(const char* name, const Json& json) {
        putBytes(path(name), m_cipher->sealedBytes(QString::fromLatin1(name), json.dump(2)));
    }
    // Text that is not JSON gives a discarded value rather than a parse exception, so the
    // comparison in the test fails instead; a file the cipher cannot open still throws.
    Json opened(const char* name) { return Json::parse(runTask(m_cipher->read(path(name))), nullptr, false); }

    // A new folder for each test also keeps process-wide records apart, since held files and write
    // order go by full path.
    QTemporaryDir m_dir;
    std::shared_ptr<FakeConfigCipher> m_cipher;
};

TEST_P(HostStoreTest, AFirstStartWritesSealedDefaultsThatALaterStartReadsBackEqual) {
    HostStore first = store();
    const HostSettings defaults = runTask(first.loadSettings());
    // The defaults must survive their own JSON form, or the comparison with a later load would
    // fail for reasons unrelated to the store.
    EXPECT_EQ(defaults, HostSettings::fromJson(defaults.toJson()));
    EXPECT_TRUE(FakeConfigCipher::isSealed(bytesOf(path("settings.json"))));
    // The generated key must not be readable in the file, which a seal marker alone would not
    // show.
    EXPECT_EQ(bytesOf(path("settings.json")).find(defaults.localApiKey.toStdString()), std::string::npos);
    EXPECT_EQ(opened("settings.json"), defaults.toJson());
    EXPECT_EQ(entriesOf(folder()), QStringList{QStringLiteral("settings.json")});

    // Equal bytes after the second load show that the stored key was accepted and no new one was
    // generated and written.
    const std::string written = bytesOf(path("settings.json"));
    HostStore later = store();
    EXPECT_EQ(runTask(later.loadSettings()), defaults);
    EXPECT_EQ(bytesOf(path("settings.json")), written);
}

TEST_P(HostStoreTest, ReadsStoredSettingsLeniently) {
    // 41 entries, the first of them empty. The empty one must be dropped before the limit of 32
    // applies: cutting first would keep "" and 0 to 30, leaving only 31 folders.
    Json folders = Json::array({""});
    for (int i = 0; i < 40; ++i) folders.push_back("/models/" + std::to_string(i));
    struct Case {
        const char* name;
        Json stored;
        std::function<void(const HostSettings&)> check;
    };
    // Each case stores only the fields it is about, so the rest also exercise defaults for missing
    // fields. An unlisted reply limit such as 5000 becomes 8192 while 0 is kept as it is, and a
    // null version is accepted where version 2 is refused further down.
    const Case cases[] = {
        {"max_concurrent 7 is automatic",
         {{"max_concurrent", 7}},
         [](const HostSettings& s) { EXPECT_EQ(s.maxConcurrent, std::nullopt); }},
        {"max_reply_tokens 5000",
         {{"max_reply_tokens", 5000}},
         [](const HostSettings& s) { EXPECT_EQ(s.maxReplyTokens, 8192); }},
        {"max_reply_tokens 0",
         {{"max_reply_tokens", 0}},
         [](const HostSettings& s) { EXPECT_EQ(s.maxReplyTokens, 0); }},
        {"an empty folder and 40 more",
         {{"scan_folders", folders}},
         [](const HostSettings& s) {
             ASSERT_EQ(s.scanFolders.size(), 32);
             EXPECT_EQ(s.scanFolders.first(), QStringLiteral("/models/0"));
         }},
        {"ports 1023 and 65536",
         {{"local_api_port", 1023}, {"lan_port", 65536}},
         [](const HostSettings& s) {
             // 1023 and 65536 lie just outside the accepted range at either end; each port falls
             // back to its own default rather than to the nearest limit.
             EXPECT_EQ(s.localApiPort, 18250);
             EXPECT_EQ(s.lanPort, 18251);
         }},
        {"version null",
         {{"version", nullptr}, {"lan_enabled", true}},
         [](const HostSettings& s) { EXPECT_TRUE(s.lanEnabled); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Json stored = c.stored;
        // An accepted key is needed in every case: without one the load would generate a key and
        // rewrite the file, and the last check would fail.
        stored["local_api_key"] = "vb-abcdefghijklmnopqrstuvwxyz";
        putSealed("settings.json", stored);
        HostStore s = store();
        const HostSettings settings = runTask(s.loadSettings());
        c.check(settings);
        EXPECT_EQ(opened("settings.json"), stored);  // a kept key writes nothing back
    }
}

// Of seven entries two survive. Slots 0 and 6, the upper-case key, the time "soon" and the bare 7
// are each dropped alone, without spoiling the rest. "First" shares its key with rejected entries,
// so a rejected entry must not count as a duplicate. The result follows the file, with slot 2
// ahead of slot 1.
TEST_P(HostStoreTest, DropsDeviceEntriesThatAreNotAcceptedAndKeepsTheOrder) {
    const std::string upper = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    const std::string second(64, 'e');
    putSealed(
        "devices.json",
        {{"version", 1},
         {"devices", Json::array({deviceEntry(second, "Second", 2), deviceEntry(kKeyHex, "Zero", 0),
                                  deviceEntry(kKeyHex, "Six", 6), deviceEntry(upper, "Upper", 1),
                                  deviceEntry(kKeyHex, "Bad time", 1, "soon"), 7, deviceEntry(kKeyHex, "First", 1)})}});
    HostStore s = store();
    const auto devices = runTask(s.loadDevices());
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].name, QStringLiteral("Second"));
    EXPECT_EQ(devices[1].name, QStringLiteral("First"));

    // Saving writes only what was loaded, so the dropped entries disappear from the file at this
    // point, not at the load.
    runTask(s.saveDevices(devices));
    EXPECT_EQ(opened("devices.json"),
              Json({{"version", 1},
                    {"devices", Json::array({deviceEntry(second, "Second", 2), deviceEntry(kKeyHex, "First", 1)})}}));
    // The temporary store lives until the end of the full expression, so it outlasts the task that
    // runTask completes inside it.
    EXPECT_EQ(runTask(store().loadDevices()), devices);
}

TEST_P(HostStoreTest, ModelsAndSpeedsReadBackAndBadFilesGiveEmptyResults) {
    HostStore s = store();
    EXPECT_TRUE(runTask(s.loadModels()).empty());
    EXPECT_TRUE(runTask(s.loadSpeeds()).empty());
    // The ids are deliberately not in sorted order: the list must come back as saved.
    const std::vector<LocalModel> models = {model("m-2", "b"), model("m-1", "a")};
    runTask(s.saveModels(models));
    runTask(s.saveSpeeds({{QStringLiteral("m-1"), 12.5}, {QStringLiteral("m-2"), 3}}));
    EXPECT_EQ(runTask(s.loadModels()), models);
    EXPECT_EQ(opened("speeds.json"), Json::parse(R"({"version": 1, "speeds": {"m-1": 12.5, "m-2": 3.0}})"));
    EXPECT_EQ(runTask(s.loadSpeeds()),
              (std::map<QString, double>{{QStringLiteral("m-1"), 12.5}, {QStringLiteral("m-2"), 3}}));

    // Version 9 does not make the model library unusable, unlike a newer version in the settings.
    // The number and the entry with only an id are skipped, leaving m-3.
    putSealed("models.json", Json::parse(R"({"version": 9, "models": [7, {"id": "m-1"}, )" +
                                         model("m-3", "c").toJson().dump() + "]}"));
    putSealed("speeds.json", Json::parse(R"({"speeds": {"a": 1, "b": "fast", "c": 2.5}})"));
    EXPECT_EQ(runTask(s.loadModels()), std::vector<LocalModel>{model("m-3", "c")});
    EXPECT_EQ(runTask(s.loadSpeeds()),
              (std::map<QString, double>{{QStringLiteral("a"), 1}, {QStringLiteral("c"), 2.5}}));

    // Here the container itself has the wrong type, an object in place of an array, so the result
    // is empty as a whole.
    putSealed("models.json", Json::parse(R"({"models": {}})"));
    putBytes(path("speeds.json"), "not json");
    EXPECT_TRUE(runTask(s.loadModels()).empty());
    EXPECT_TRUE(runTask(s.loadSpeeds()).empty());
    EXPECT_TRUE(HostStore::heldFiles().isEmpty());  // they opened: only their content was bad
}

// Loading from an empty folder already writes the file, so no save is needed. The comparison of
// the text also catches a change of layout, which comparing parsed values would miss.
TEST_P(HostStoreTest, WithoutACipherTheFilesArePlainText) {
    HostStore plain(folder(), nullptr);
    const HostSettings settings = runTask(plain.loadSettings());
    const Json json = Json::parse(bytesOf(path("settings.json")));
    EXPECT_EQ(json, settings.toJson());
    EXPECT_EQ(bytesOf(path("settings.json")), settings.toJson().dump(2));  // two-space indentation
}

TEST_P(HostStoreTest, UnusableSettingsGiveDefaultsAndAreKeptAsideBeforeTheNextSave) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The first three open correctly and fail on content; the last carries no seal at all. None of
    // them may be treated as a file that could not be opened, since that would block the saves
    // below.
    const Case cases[] = {
        {"not JSON", m_cipher->sealedBytes(QStringLiteral("settings.json"), "{\"lan_enabled\": tru")},
        {"version 2", m_cipher->sealedBytes(QStringLiteral("settings.json"), R"({"version": 2, "lan_enabled": true})")},
        {"not an object", m_cipher->sealedBytes(QStringLiteral("settings.json"), "[1]")},
        {"plain and not JSON", "lan_enabled=true"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder per case, so that the count of recovery copies starts from zero each time.
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("settings.json"));
        putBytes(file, c.bytes);
        HostStore s(dir.path(), m_cipher);
        // The application's cipher seals a plain file as it reads it: the text stays, not the bytes.
        const bool upgraded = GetParam() == FakeConfigCipher::Sealing::native && !FakeConfigCipher::isSealed(c.bytes);
        // Compares bytes where the file must be untouched, and the opened text where reading has
        // resealed it.
        const auto expectAsFound = [&](const std::string& now) {
            if (upgraded) {
                EXPECT_EQ(runTask(m_cipher->open(QStringLiteral("settings.json"), now)), c.bytes);
            } else {
                EXPECT_EQ(now, c.bytes);
            }
        };
        const HostSettings loaded = runTask(s.loadSettings());
        // The version 2 file says true here, so false shows that an unusable file is ignored as a
        // whole and not read field by field.
        EXPECT_FALSE(loaded.lanEnabled);
        expectAsFound(bytesOf(file));
        // Loading alone makes no copy; the recovery folder appears only with a save.
        EXPECT_EQ(entriesOf(dir.path()), QStringList{QStringLiteral("settings.json")});

        HostSettings first = loaded;
        first.lanEnabled = true;
        HostSettings second = loaded;
        second.localApiEnabled = true;
        // Both saves start while the copy is still due, which is the case where two copies could
        // be made. Turning holding off affects only later seals: the two already waiting stay
        // until they are released.
        m_cipher->setHoldingSeals(true);  // both saves in flight at once
        auto firstSave = s.saveSettings(first);
        auto secondSave = s.saveSettings(second);
        m_cipher->setHoldingSeals(false);
        EXPECT_EQ(m_cipher->heldSeals(), 2);
        m_cipher->releaseSeals();
        runTask(std::move(firstSave));
        runTask(std::move(secondSave));
        const QStringList recovery = recoveryFolders(dir.path());
        ASSERT_EQ(recovery.size(), 1);
        const QString kept = QDir(dir.filePath(recovery[0])).filePath(QStringLiteral("settings.json"));
        expectAsFound(bytesOf(kept));
        // The second save was started last, so its record must be the one on disk, whichever seal
        // completes first.
        EXPECT_EQ(runTask(HostStore(dir.path(), m_cipher).loadSettings()), second);

        runTask(s.saveSettings(first));  // later saves keep no more copies
        EXPECT_EQ(recoveryFolders(dir.path()).size(), 1);
    }
}

// Only the key "abc" may change in the file. The unknown "future" field, the 5000 that loads as
// another value and the empty folder must all remain, so the rewrite has to work on the stored
// JSON and not on the parsed settings.
TEST_P(HostStoreTest, ARejectedKeyIsRewrittenAtLoadAndEverythingElseStaysAsFound) {
    const Json stored = Json::parse(R"({"lan_port": 20001, "local_api_key": "abc", "future": {"x": [1, 2]},
        "max_reply_tokens": 5000, "scan_folders": [""]})");
    putSealed("settings.json", stored);
    HostStore s = store();
    const HostSettings settings = runTask(s.loadSettings());
    EXPECT_TRUE(isAcceptedLocalApiKey(settings.localApiKey));
    Json expected = stored;
    expected["local_api_key"] = settings.localApiKey.toStdString();
    // Comparing the printed text is stricter than comparing values: 5000 and 5000.0 are equal as
    // JSON numbers but print differently.
    EXPECT_EQ(opened("settings.json").dump(), expected.dump());
    EXPECT_EQ(runTask(store().loadSettings()), settings);

    // Each file is sealed under its own name: a copy under another does not open.
    QFile::copy(path("settings.json"), path("models.json"));
    EXPECT_THROW(runTask(m_cipher->read(path("models.json"))), std::exception);
}

// The older save is stopped at its seal while the newer one runs to the end. When released it must
// finish without an error, leave the newer content alone and leave no temporary file.
TEST_P(HostStoreTest, ANewerSaveWinsOverAnOlderOneStillSealing) {
    HostStore s = store();
    const std::vector<LocalModel> older = {model("m-1", "older")};
    const std::vector<LocalModel> newer = {model("m-2", "newer")};
    m_cipher->setHoldingSeals(true);
    auto first = s.saveModels(older);
    m_cipher->setHoldingSeals(false);
    EXPECT_EQ(m_cipher->heldSeals(), 1);
    runTask(s.saveModels(newer));
    m_cipher->releaseSeals();
    runTask(std::move(first));
    EXPECT_EQ(runTask(s.loadModels()), newer);
    EXPECT_EQ(entriesOf(folder()), QStringList{QStringLiteral("models.json")});

    // The same with settings, from two stores on one folder.
    HostStore other = store();
    HostSettings a;
    a.lanPort = 30000;
    HostSettings b;
    b.lanPort = 30001;
    m_cipher->setHoldingSeals(true);
    // Started first, so it counts as the older write although it finishes last. The order has to
    // be shared between stores, as the newer save comes from the other one.
    auto held = s.saveSettings(a);
    m_cipher->setHoldingSeals(false);
    runTask(other.saveSettings(b));
    m_cipher->releaseSeals();
    runTask(std::move(held));
    EXPECT_EQ(runTask(store().loadSettings()), b);
    EXPECT_EQ(entriesOf(folder()), (QStringList{QStringLiteral("models.json"), QStringLiteral("settings.json")}));
}

// A folder with something inside stands where the file should go, so renaming a file onto it fails
// each time. The failed save must leave that folder alone and remove its temporary file.
TEST_P(HostStoreTest, ARenameThatKeepsFailingIsTried21TimesThenTheErrorSurfaces) {
    HostStore s = store();
    ASSERT_TRUE(QDir().mkpath(path("models.json") + QStringLiteral("/inside")));
    // The counter covers the whole process, including earlier tests, so only the difference means
    // anything.
    const int before = HostStore::renameAttemptsForTesting();
    EXPECT_THROW(runTask(s.saveModels({model("m-1", "a")})), FileSystemError);
    EXPECT_EQ(HostStore::renameAttemptsForTesting() - before, 21);
    EXPECT_EQ(entriesOf(folder()), QStringList{QStringLiteral("models.json")});
    EXPECT_TRUE(QFileInfo(path("models.json")).isDir());

    // The folder goes away while the retries run: the write lands.
    QTimer::singleShot(100, [this] { QDir(path("models.json")).removeRecursively(); });
    // The timer can fire because the event loop keeps running between attempts. 21 attempts 25 ms
    // apart span about 500 ms, so removing the folder at 100 ms leaves many attempts to succeed.
    runTask(s.saveModels({model("m-1", "a")}));
    EXPECT_EQ(runTask(s.loadModels()), std::vector<LocalModel>{model("m-1", "a")});
    EXPECT_EQ(entriesOf(folder()), QStringList{QStringLiteral("models.json")});
}

// The store's folder does not exist yet, which makes visible whether a save creates anything
// before its sealing has failed.
TEST_P(HostStoreTest, ASealingFailureFailsTheSaveAndMakesNothing) {
    const QString inner = m_dir.filePath(QStringLiteral("host"));
    HostStore s(inner, m_cipher);
    m_cipher->setKeyFailing(true);
    EXPECT_THROW(runTask(s.saveModels({model("m-1", "a")})), StateError);
    EXPECT_FALSE(QFileInfo::exists(inner));

    // At a first start the defaults come back unsaved.
    const HostSettings defaults = runTask(s.loadSettings());
    EXPECT_TRUE(isAcceptedLocalApiKey(defaults.localApiKey));
    EXPECT_FALSE(QFileInfo::exists(inner));

    // An old file stays as it was.
    ASSERT_TRUE(QDir().mkpath(inner));
    const QString devices = QDir(inner).filePath(QStringLiteral("devices.json"));
    putBytes(devices, R"({"version": 1, "devices": []})");
    // Nothing has loaded this file, so it is not held: the error is the sealing failure itself and
    // not HostStoreError.
    EXPECT_THROW(runTask(s.saveDevices({})), StateError);
    EXPECT_EQ(bytesOf(devices), R"({"version": 1, "devices": []})");
    EXPECT_EQ(entriesOf(inner), QStringList{QStringLiteral("devices.json")});
}

TEST_P(HostStoreTest, FilesThatDoNotOpenAreHeldUntilTheyOpenAgain) {
    // lan_enabled is true here and false in the defaults, which tells a real load from a fallback.
    const Json settingsJson =
        Json::parse(R"({"version": 1, "lan_enabled": true, "local_api_key": "vb-abcdefghijklmnopqrstu"})");
    const std::vector<LocalModel> models = {model("m-1", "a")};
    Json modelsJson{{"version", 1}, {"models", Json::array({models[0].toJson()})}};
    FakeConfigCipher otherKey("another key", GetParam());
    putBytes(path("settings.json"), otherKey.sealedBytes(QStringLiteral("settings.json"), settingsJson.dump(2)));
    putBytes(path("models.json"), otherKey.sealedBytes(QStringLiteral("models.json"), modelsJson.dump(2)));
    // This file is never loaded in the test, so it must not appear among the held ones.
    putSealed("devices.json", Json::parse(R"({"version": 1, "devices": []})"));
    const std::string settingsBytes = bytesOf(path("settings.json"));
    const std::string modelsBytes = bytesOf(path("models.json"));

    // Two causes with the same outcome: a seal made with a different key, then no key at all. The
    // files are already held when the second round starts, and a failed load must keep them so.
    for (const bool keyFails : {false, true}) {
        SCOPED_TRACE(keyFails ? "failing key source" : "another key");
        m_cipher->setKeyFailing(keyFails);
        HostStore s = store();
        EXPECT_FALSE(runTask(s.loadSettings()).lanEnabled);
        EXPECT_TRUE(runTask(s.loadModels()).empty());
        EXPECT_EQ(HostStore::heldFiles(), (QStringList{path("models.json"), path("settings.json")}));

        // Caught by hand because the error's contents are checked too: it has to name the file and
        // carry a cause for the user.
        try {
            runTask(s.saveSettings(HostSettings{}));
            ADD_FAILURE() << "saved over a held file";
        } catch (const HostStoreError& error) {
            EXPECT_EQ(error.fileName(), QStringLiteral("settings.json"));
            EXPECT_FALSE(error.cause().isEmpty());
            EXPECT_TRUE(error.text().contains(QStringLiteral("settings.json")));
        }
        // This store has loaded nothing itself, so the refusal must come from the state shared by
        // the process.
        EXPECT_THROW(runTask(store().saveModels({})), HostStoreError);
        EXPECT_EQ(bytesOf(path("settings.json")), settingsBytes);
        EXPECT_EQ(bytesOf(path("models.json")), modelsBytes);
        // Recovery copies are for settings that open but are unusable; a file that does not open
        // is protected by refusing the save.
        EXPECT_TRUE(recoveryFolders(folder()).isEmpty());
    }

    // The right key reads both, and saving works again.
    m_cipher->setKeyFailing(false);
    // The key changes and the files do not. The two loads that follow are what lift the hold, and
    // they also leave the process-wide list empty for other tests.
    m_cipher->setKey("another key");
    HostStore s = store();
    EXPECT_TRUE(runTask(s.loadSettings()).lanEnabled);
    EXPECT_EQ(runTask(s.loadModels()), models);
    EXPECT_TRUE(HostStore::heldFiles().isEmpty());
    // Even an empty list may now replace the file, since its content has been read.
    runTask(s.saveModels({}));
    EXPECT_TRUE(runTask(s.loadModels()).empty());
    EXPECT_EQ(entriesOf(folder()), (QStringList{QStringLiteral("devices.json"), QStringLiteral("models.json"),
                                                QStringLiteral("settings.json")}));
}

INSTANTIATE_TEST_SUITE_P(Sealing, HostStoreTest,
                         ::testing::Values(FakeConfigCipher::Sealing::fake, FakeConfigCipher::Sealing::native),
                         [](const ::testing::TestParamInfo<FakeConfigCipher::Sealing>& info) {
                             // The returned text becomes the end of the test's name, where
                             // GoogleTest accepts only letters, digits and underscores.
                             return info.param == FakeConfigCipher::Sealing::native ? "Native" : "Fake";
                         });

}  // namespace
}  // namespace vorblen
