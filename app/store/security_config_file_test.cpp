// The stored configuration over the real native library's sealing, real files in a temporary
// folder and the in-memory secret store with its faults.
#include "app/store/security_config_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "app/bridge/storage.h"
#include "app/core/errors.h"
#include "tests/support/file_bytes.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

using test::fileBytes;
using test::putFile;

using test::MemorySecretStore;
using test::runTask;
using Operation = MemorySecretStore::Operation;

// As a coroutine, it reports a missing key through the returned task, so the StateError surfaces
// where the task is awaited, inside load() or save(), and not at the call. The key is taken by
// value, so the coroutine owns its copy.
QCoro::Task<std::string> keyOrFailure(std::optional<std::string> key) {
    if (!key) throw StateError(QStringLiteral("key missing"));
    co_return *key;
}

class SecurityConfigFileTest : public ::testing::Test {
public:  // the case tables arrange through the fixture
    // A fixture object is built for each test, but the native library is process-wide, so it is
    // initialized only when no earlier test has done so.
    SecurityConfigFileTest() {
        if (!NativeLib::instance().isInitialized()) {
            runTask(
                NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
        }
    }

    QString folder() const { return QString::fromStdString(m_dir.file("support").string()); }
    QString filePath() const { return QDir(folder()).filePath(kSecurityFileName); }
    // The store pointer is copied here while the key is looked up at each request. A case that
    // swaps m_secrets must do so before calling this; a change to m_key also reaches a file object
    // that already exists.
    std::unique_ptr<SecurityConfigFile> makeFile(const QString& directory) {
        return std::make_unique<SecurityConfigFile>(m_secrets, directory, [this] { return keyOrFailure(m_key); });
    }

    // Dereferences m_key, as fileConfig() does, so both may be called only while the key is
    // present. Their label must match too, or the bytes written by one side would not open on the
    // other.
    std::string sealed(const SecurityConfig& config) const {
        return sealFile({.key = *m_key, .label = "security", .plain = config.toText()});
    }
    std::optional<SecurityConfig> fileConfig() const {
        const auto bytes = fileBytes(filePath());
        if (!bytes) return std::nullopt;
        return SecurityConfig::fromText(openFile({.key = *m_key, .label = "security", .sealed = *bytes}));
    }
    std::optional<SecurityConfig> copyConfig() const {
        const auto text = m_secrets->value(vault_entry::kConfigCopy);
        return text ? SecurityConfig::fromText(*text) : std::nullopt;
    }
    // The entry holds the text in its encoded form, so the JSON has to pass through
    // encodeSecretText before it is planted as raw text.
    void plantCopy(const SecurityConfig& config) {
        m_secrets->setText(vault_entry::kConfigCopy, encodeSecretText(config.toText()));
    }
    // The pattern needs the suffix after the full name, so "security.json" itself never matches. A
    // folder that does not exist yields an empty list.
    QStringList keptAside() const {
        return QDir(folder()).entryList({kSecurityFileName + QStringLiteral(".unreadable-*")}, QDir::Files);
    }

    test::TempDir m_dir;
    std::shared_ptr<MemorySecretStore> m_secrets = std::make_shared<MemorySecretStore>();
    std::optional<std::string> m_key = randomBytes(32);  // none: the key cannot be had
};

// Each case goes through load, save and save again. The first save must move the unreadable bytes
// aside unchanged, and the second must not move anything more.
TEST_F(SecurityConfigFileTest, AFileThatDoesNotOpenIsRefusedAndKeptAsideByTheNextWrite) {
    SecurityConfig copy;
    copy.revision = 2;
    copy.idleMinutes = 15;
    const std::string whole = sealed(copy);
    struct Case {
        const char* name;
        std::string bytes;
        bool secretCopy;  // the store holds `copy` beside the file
    };
    // The bytes fail at different stages: a wrong key, a truncated seal, valid JSON that is an
    // array, and an object that is never closed. The cases without a secret copy show that the
    // result is then the empty configuration instead of an error.
    const Case cases[] = {
        {"sealed under another key", sealFile({.key = randomBytes(32), .label = "security", .plain = copy.toText()}),
         true},
        {"cut short", whole.substr(0, whole.size() / 2), true},
        {"no JSON object", "[1, 2, 3]", true},
        {"sealed under another key, no copy",
         sealFile({.key = randomBytes(32), .label = "security", .plain = copy.toText()}), false},
        {"no JSON object, no copy", "{\"level\": 1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Store and folder start afresh for each case, otherwise the file kept aside by the
        // previous one would spoil the count below.
        m_secrets = std::make_shared<MemorySecretStore>();
        QDir(folder()).removeRecursively();
        ASSERT_NO_FATAL_FAILURE(putFile(filePath(), c.bytes));
        if (c.secretCopy) plantCopy(copy);
        auto file = makeFile(folder());

        const SecurityConfigFile::Loaded loaded = runTask(file->load());
        EXPECT_EQ(loaded.config, c.secretCopy ? copy : SecurityConfig{});
        // Only a copy that won has to be written back; when neither copy is usable there is
        // nothing to restore, so the flag stays false.
        EXPECT_EQ(loaded.writeBack, c.secretCopy);
        // Loading alone must leave the unreadable file where it is; the rename belongs to the
        // save.
        EXPECT_EQ(fileBytes(filePath()), c.bytes);

        SecurityConfig next = loaded.config;
        next.level = 2;
        const SecurityConfig saved = runTask(file->save(next, loaded.config));
        // With the planted copy the revision goes from 2 to 3, without it from 0 to 1.
        EXPECT_EQ(saved.revision, loaded.config.revision + 1);
        EXPECT_EQ(fileConfig(), saved);
        EXPECT_EQ(copyConfig(), saved);
        const QStringList aside = keptAside();
        ASSERT_EQ(aside.size(), 1);
        EXPECT_EQ(fileBytes(QDir(folder()).filePath(aside[0])), c.bytes);

        // The file that replaced it opens: the next write replaces it in place.
        runTask(file->save(saved, saved));
        EXPECT_EQ(keptAside().size(), 1);
    }
}

// The two cases break the write on either side of storing the secret copy: the first before the
// file is replaced, the second after the copy has already changed and must be put back.
TEST_F(SecurityConfigFileTest, AFailedWriteLeavesBothCopiesAsTheyWere) {
    struct Case {
        const char* name;
        // Arranges the fault and answers what both copies hold before the write.
        std::function<SecurityConfig(SecurityConfigFileTest&, SecurityConfigFile&)> arrange;
        const char* error;
    };
    const Case cases[] = {
        {"the secret copy is not stored",
         [](SecurityConfigFileTest& t, SecurityConfigFile& file) {
             SecurityConfig first;
             first.idleMinutes = 5;
             const SecurityConfig stored = runTask(file.save(first, SecurityConfig{}));
             // Set only after the first save has gone through, since that save needs the same
             // operation to fill both places.
             t.m_secrets->failOn(Operation::Write);
             return stored;
         },
         "SecretStoreError"},
        {"the file cannot take its place",
         [](SecurityConfigFileTest& t, SecurityConfigFile&) {
             // The failing save first stores revision 5 in the secret copy, so finding revision 4
             // afterwards proves the rollback.
             SecurityConfig stored;
             stored.revision = 4;
             stored.idleMinutes = 5;
             t.plantCopy(stored);
             QDir().mkpath(t.filePath());  // a folder where the file goes: the rename fails
             return stored;
         },
         "FileSystemException"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_secrets = std::make_shared<MemorySecretStore>();
        QDir(folder()).removeRecursively();
        auto file = makeFile(folder());
        const SecurityConfig stored = c.arrange(*this, *file);
        // Both snapshots come after the arrangement, because it is what creates the state that
        // must survive.
        const auto bytesBefore = fileBytes(filePath());
        const auto copyBefore = m_secrets->text(vault_entry::kConfigCopy);

        SecurityConfig next = stored;
        next.idleMinutes = 30;
        // The exception is kept so that its text can be matched: each case has to fail with its
        // own kind of error, not just with any.
        std::exception_ptr failure;
        try {
            runTask(file->save(next, stored));
        } catch (...) {
            failure = std::current_exception();
        }
        ASSERT_TRUE(failure);
        EXPECT_TRUE(errorText(failure).contains(QString::fromLatin1(c.error))) << errorText(failure).toStdString();
        EXPECT_EQ(fileBytes(filePath()), bytesBefore);
        EXPECT_EQ(m_secrets->text(vault_entry::kConfigCopy), copyBefore);
        EXPECT_EQ(copyConfig(), stored);
        // Neither a waiting temporary file nor one renamed aside may remain. Folders are listed as
        // well, because in the second case the target is one.
        EXPECT_EQ(QDir(folder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{kSecurityFileName});
    }
}

TEST_F(SecurityConfigFileTest, WithoutTheKeyOrAFolderOnlyTheSecretCopyIsWritten) {
    struct Case {
        const char* name;
        bool keyAvailable;
        bool folder;
    };
    const Case cases[] = {{"no key", false, true}, {"no folder", true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_secrets = std::make_shared<MemorySecretStore>();
        QDir(folder()).removeRecursively();
        // The key belongs to the fixture and outlives the case, so it is saved here and put back
        // at the end; the "no folder" case needs it again.
        const std::optional<std::string> key = m_key;
        if (!c.keyAvailable) m_key.reset();
        auto file = makeFile(c.folder ? folder() : QString());

        SecurityConfig next;
        next.level = 1;
        const SecurityConfig saved = runTask(file->save(next, SecurityConfig{}));
        // A missing key does not make the save fail: the revision still advances from 0 to 1 and
        // the copy is stored.
        EXPECT_EQ(saved.revision, 1);
        EXPECT_EQ(copyConfig(), saved);
        EXPECT_FALSE(QFileInfo::exists(filePath()));
        EXPECT_FALSE(QFileInfo::exists(filePath() + QStringLiteral(".tmp")));
        if (c.keyAvailable) {
            EXPECT_EQ(runTask(file->load()).config, saved);
        } else {
            EXPECT_THROW(runTask(file->load()), StateError);  // loading needs the key
        }
        m_key = key;
    }
}

}  // namespace
}  // namespace vorblen
