/*
 * Keeps the vault's configuration in two places, a sealed file and a copy in the secret store, and
 * decides which one counts. Loading reads both and compares revisions; saving raises the revision,
 * prepares a temporary file, writes the secret copy and only then puts the file in place, undoing
 * the copy if that last step fails. Loading also remembers whether the file was unreadable, which
 * the next save uses to set it aside, so load should come before save. After a wait, load and save
 * check that the object still exists before they touch its members.
 */
#include "app/store/security_config_file.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "app/bridge/storage.h"
#include "app/core/durable_file.h"
#include "app/core/errors.h"

namespace vorblen {

namespace {

[[noreturn]] void throwConfigFileGone() {
    throw StateError(QStringLiteral("key vault closed"));
}

// A missing file is an ordinary case and gives nothing; a file that exists but can't be read
// throws, so it is not mistaken for a first start.
std::optional<std::string> readSecurityFile(const QString& path) {
    QFile file(path);
    if (!file.exists()) return std::nullopt;
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Cannot open file"), path);
    const QByteArray bytes = file.readAll();
    // readAll returns what it got before an error, so without this check a half-read file would
    // pass for a damaged configuration.
    if (file.error() != QFileDevice::NoError) throw FileSystemError(QStringLiteral("Cannot read file"), path);
    return bytes.toStdString();
}

// A copy of the configuration: opened with the key when sealed, parsed leniently. Nothing when it
// does not open or is no JSON object.
std::optional<SecurityConfig> readConfigCopy(const std::string& bytes, const std::string& key) {
    if (isSealedFile(bytes)) {
        try {
            const std::string text =
                openFile({.key = key, .label = security_label::kConfig.toStdString(), .sealed = bytes});
            return SecurityConfig::fromText(text);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return SecurityConfig::fromText(bytes);
}

}  // namespace

SecurityConfigFile::SecurityConfigFile(std::shared_ptr<SecretStore> secrets, QString directory, ConfigKeySource key)
    : m_secrets(std::move(secrets)), m_directory(std::move(directory)), m_key(std::move(key)) {}

// An empty directory means that there is no file at all. Loading and saving then work with the
// secret store alone.
QString SecurityConfigFile::path() const {
    return m_directory.isEmpty() ? QString() : QDir(m_directory).filePath(kSecurityFileName);
}

QCoro::Task<SecurityConfigFile::Loaded> SecurityConfigFile::load() {
    // The token and the store are taken before the first wait. Afterwards this object may be gone,
    // while the shared pointer keeps the store usable.
    const LivenessToken alive = m_guard.token();
    const std::shared_ptr<SecretStore> secrets = m_secrets;
    auto keyRequest = m_key();
    const std::string key = co_await std::move(keyRequest);
    if (!alive) throwConfigFileGone();

    std::optional<SecurityConfig> sealedFile;
    std::optional<SecurityConfig> plainFile;
    bool unreadable = false;
    const QString file = path();
    if (!file.isEmpty()) {
        if (const auto bytes = readSecurityFile(file)) {
            auto copy = readConfigCopy(*bytes, key);
            if (!copy) {
                // The file is only marked here. Loading goes on, because the secret copy may still
                // hold a good configuration.
                unreadable = true;
            } else if (isSealedFile(*bytes)) {
                sealedFile = std::move(copy);
            } else {
                plainFile = std::move(copy);
            }
        }
    }

    auto copyReading = secrets->readText(vault_entry::kConfigCopy);
    const std::optional<QString> copyText = co_await std::move(copyReading);
    if (!alive) throwConfigFileGone();
    std::optional<SecurityConfig> secretCopy;
    if (copyText) {
        // A copy that does not decode or open counts as absent, so the file can still be used.
        if (const auto bytes = decodeSecretText(*copyText)) secretCopy = readConfigCopy(*bytes, key);
    }

    Loaded loaded;
    bool secretWon = false;
    // A secret copy of revision 7 beats a sealed file of revision 6, but at 7 against 7 the file
    // is taken. An unsealed file counts only when there is no secret copy, whatever its revision.
    if (!secretCopy) {
        loaded.config = sealedFile ? *sealedFile : plainFile ? *plainFile : SecurityConfig{};
    } else if (!sealedFile || secretCopy->revision > sealedFile->revision) {
        loaded.config = *secretCopy;
        secretWon = true;
    } else {
        loaded.config = *sealedFile;
    }
    // Asks for a save when the stored places should be brought into line: the configuration came
    // from an unsealed file, or the secret copy won and there is a file to update.
    loaded.writeBack = (!secretCopy && plainFile) || (secretWon && !file.isEmpty());
    m_keepAside = unreadable;
    co_return loaded;
}

QCoro::Task<SecurityConfig> SecurityConfigFile::save(SecurityConfig next, SecurityConfig stored) {
    const LivenessToken alive = m_guard.token();
    const std::shared_ptr<SecretStore> secrets = m_secrets;
    // The number is built on the stored configuration, so whatever revision next carried is
    // ignored: stored 4 gives 5.
    next.revision = stored.revision + 1;
    const std::string text = next.toText();
    std::optional<std::string> sealed;
    try {
        auto keyRequest = m_key();
        const std::string key = co_await std::move(keyRequest);
        sealed = sealFile({.key = key, .label = security_label::kConfig.toStdString(), .plain = text});
    } catch (const std::exception& error) {
        // Without a key or a seal the save still goes on, with the secret copy as its only target;
        // the higher revision lets that copy win at the next load.
        qWarning("key vault: the configuration is saved without its sealed file: %s", error.what());
    }
    if (!alive) throwConfigFileGone();

    const QString file = sealed ? path() : QString();
    const QString temporary = file.isEmpty() ? QString() : file + QStringLiteral(".tmp");
    if (!file.isEmpty()) {
        if (!QDir().mkpath(m_directory)) throw FileSystemError(QStringLiteral("Cannot create folder"), m_directory);
        // The temporary file is written before the secret store is touched, so a full disk or a
        // missing right ends the save with both stored copies as they were.
        writeFileSynced(temporary, QByteArray::fromStdString(*sealed));
    }
    std::exception_ptr failure;
    try {
        auto writing = secrets->write(vault_entry::kConfigCopy, text);
        co_await std::move(writing);
    } catch (...) {
        failure = std::current_exception();
    }
    // The new file is not put in place if the store refused the copy or the object went away in
    // the meantime; in both cases the temporary file is removed.
    if (failure || !alive) {
        if (!temporary.isEmpty()) QFile::remove(temporary);
        if (failure) std::rethrow_exception(failure);
        throwConfigFileGone();
    }
    if (file.isEmpty()) co_return next;
    try {
        // A file that load could not read is renamed, with the time in its name, and so survives
        // instead of being replaced by the new one.
        if (m_keepAside && QFileInfo(file).exists()) {
            const QString aside =
                file + QStringLiteral(".unreadable-") + QString::number(QDateTime::currentMSecsSinceEpoch());
            renameFile(file, aside);
        }
        m_keepAside = false;
        renameFile(temporary, file);
        syncFolder(m_directory);
    } catch (...) {
        // The exception is kept for later because co_await is not allowed inside a catch handler,
        // and the restoring below has to wait.
        failure = std::current_exception();
    }
    if (failure) {
        QFile::remove(temporary);
        // Put the secret copy back to what the file still says.
        try {
            // Without this the copy would hold revision 5 against the file's 4 and win at the next
            // load, although the save was reported as failed.
            auto restoring = secrets->write(vault_entry::kConfigCopy, stored.toText());
            co_await std::move(restoring);
        } catch (const std::exception& error) {
            qWarning("key vault: restoring the configuration copy failed: %s", error.what());
        }
        // The caller gets the error that stopped the save; a failed restore is only logged.
        std::rethrow_exception(failure);
    }
    co_return next;
}

// Asks only whether something is there, not whether it can be read, so a damaged file or copy
// counts too. No key is needed.
QCoro::Task<bool> SecurityConfigFile::anyStored() {
    const QString file = path();
    const bool fileExists = !file.isEmpty() && QFileInfo(file).exists();
    const std::shared_ptr<SecretStore> secrets = m_secrets;
    auto reading = secrets->readText(vault_entry::kConfigCopy);
    const std::optional<QString> copy = co_await std::move(reading);
    co_return fileExists || copy.has_value();
}

// Removes the secret copy alone; the file stays where it is. The local pointer keeps the store
// alive until the removal is done.
QCoro::Task<> SecurityConfigFile::removeCopy() {
    const std::shared_ptr<SecretStore> secrets = m_secrets;
    auto removing = secrets->remove(vault_entry::kConfigCopy);
    co_await std::move(removing);
}

}  // namespace vorblen
