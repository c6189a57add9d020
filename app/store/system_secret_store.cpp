/*
 * Stores secrets as encoded text entries in the system keyring, running one QtKeychain job per
 * entry operation. A read that finds no entry falls back to a companion entry, named with the
 * backup suffix, and tries to move its text back under the proper name. Removing a name clears the
 * companion as well, while writing touches only the entry named. Job errors pass through one
 * classification and are thrown as SecretStoreError; a missing entry is no error for reading or
 * removing.
 */
#include "app/store/system_secret_store.h"

#include <QCoroSignal>
#include <QtGlobal>
#include <utility>

namespace vorblen {

namespace {

struct DeleteLater {
    // A job may still be inside its own finished() emission when the coroutine resumes.
    void operator()(QObject* object) const { object->deleteLater(); }
};
template <typename Job>
using JobPtr = std::unique_ptr<Job, DeleteLater>;

template <typename Job>
JobPtr<Job> makeJob(const QString& name) {
    JobPtr<Job> job(new Job(SystemSecretStore::kService));
    // The JobPtr owns the job, and its error and text are read after finished(); a job deleting
    // itself would be gone or deleted twice.
    job->setAutoDelete(false);
    // Without a keyring the job must fail instead of falling back to unencrypted storage.
    job->setInsecureFallback(false);
    job->setKey(name);
    return job;
}

// Starts the job and waits for its end; returns its error, NoError included.
QCoro::Task<QKeychain::Error> finish(QKeychain::Job* job) {
    job->start();  // queued: finished() cannot fire before we wait for it
    co_await qCoro(job, &QKeychain::Job::finished);
    co_return job->error();
}

[[noreturn]] void throwFailure(SecretStoreError::Kind kind, const QKeychain::Job& job) {
    throw SecretStoreError(kind, job.errorString());
}

class QtKeychainEntries : public KeyringEntries {
public:
    QCoro::Task<std::optional<QString>> readEntry(QString name) override {
        auto job = makeJob<QKeychain::ReadPasswordJob>(name);
        const QKeychain::Error error = co_await finish(job.get());
        // Has to be checked here, since the classification below does not treat a missing entry as
        // a failure and the job's empty text would be returned as a value.
        if (error == QKeychain::EntryNotFound) co_return std::nullopt;
        if (auto kind = keychainFailureKind(error, job->errorString())) throwFailure(*kind, *job);
        co_return job->textData();
    }

    QCoro::Task<> writeEntry(QString name, QString text) override {
        auto job = makeJob<QKeychain::WritePasswordJob>(name);
        job->setTextData(text);
        const QKeychain::Error error = co_await finish(job.get());
        if (auto kind = keychainFailureKind(error, job->errorString())) throwFailure(*kind, *job);
        // For a write, a missing entry means that nothing was stored, so the result the
        // classification lets pass is turned into a failure.
        if (error == QKeychain::EntryNotFound) throwFailure(SecretStoreError::Kind::Failed, *job);
    }

    QCoro::Task<> removeEntry(QString name) override {
        auto job = makeJob<QKeychain::DeletePasswordJob>(name);
        const QKeychain::Error error = co_await finish(job.get());
        if (auto kind = keychainFailureKind(error, job->errorString())) throwFailure(*kind, *job);
    }
};

// Keeps the fallback one level deep: a companion has no companion of its own.
bool isBackupName(const QString& name) {
    return name.endsWith(SystemSecretStore::kBackupSuffix);
}

// Copies the companion's text back under the name and removes the companion once the name reads
// back equal. The value is already in hand, so a failure here only leaves the companion in place.
QCoro::Task<> restoreFromCompanion(std::shared_ptr<KeyringEntries> entries, QString name, QString text) {
    try {
        co_await entries->writeEntry(name, text);
        const auto back = co_await entries->readEntry(name);
        // If the entry does not read back equal, the companion may be the only good copy and must
        // stay.
        if (back != text) co_return;
        co_await entries->removeEntry(name + SystemSecretStore::kBackupSuffix);
    } catch (const std::exception& error) {
        qWarning("secret store: restoring a backup entry failed: %s", error.what());
    }
}

QCoro::Task<std::optional<QString>> readWithCompanion(std::shared_ptr<KeyringEntries> entries, QString name) {
    auto text = co_await entries->readEntry(name);
    // An entry that exists with empty text still counts as found; only an absent one leads to the
    // companion.
    if (text || isBackupName(name)) co_return text;
    auto companion = co_await entries->readEntry(name + SystemSecretStore::kBackupSuffix);
    if (!companion) co_return std::nullopt;
    co_await restoreFromCompanion(entries, name, *companion);
    co_return companion;
}

// Both entries have to go, or a later read would bring the removed secret back from the companion.
// If the first removal throws, the companion is not touched.
QCoro::Task<> removeWithCompanion(std::shared_ptr<KeyringEntries> entries, QString name) {
    co_await entries->removeEntry(name);
    if (!isBackupName(name)) {
        co_await entries->removeEntry(name + SystemSecretStore::kBackupSuffix);
    }
}

// A coroutine of its own so that its frame holds the entries pointer until the write has ended,
// even if the store is destroyed meanwhile.
QCoro::Task<> writeEncoded(std::shared_ptr<KeyringEntries> entries, QString name, QString text) {
    co_await entries->writeEntry(std::move(name), std::move(text));
}

QCoro::Task<std::optional<std::string>> readDecoded(std::shared_ptr<KeyringEntries> entries, QString name) {
    const auto text = co_await readWithCompanion(std::move(entries), std::move(name));
    if (!text) co_return std::nullopt;
    co_return decodeSecretText(*text);
}

}  // namespace

// An empty result means no failure. It includes a missing entry, whose meaning is left to each
// caller.
std::optional<SecretStoreError::Kind> keychainFailureKind(QKeychain::Error error, const QString& errorText) {
    switch (error) {
        case QKeychain::NoError:
        case QKeychain::EntryNotFound:
            return std::nullopt;
        case QKeychain::AccessDeniedByUser:
        case QKeychain::AccessDenied:
            return SecretStoreError::Kind::Denied;
        case QKeychain::NoBackendAvailable:
        case QKeychain::NotImplemented:
            return SecretStoreError::Kind::Unavailable;
        case QKeychain::OtherError:
            // dbus-daemon's text for a name that nothing owns and nothing can start.
            if (errorText.contains(QLatin1String("org.freedesktop.secrets")) &&
                errorText.contains(QLatin1String("not provided by any .service files"))) {
                return SecretStoreError::Kind::Unavailable;
            }
            // Any other text under this general error is an ordinary failure; both phrases must
            // match before the keyring is reported as unavailable.
            break;
        case QKeychain::CouldNotDeleteEntry:
            break;
    }
    return SecretStoreError::Kind::Failed;
}

SystemSecretStore::SystemSecretStore() : m_entries(std::make_shared<QtKeychainEntries>()) {}

SystemSecretStore::SystemSecretStore(std::shared_ptr<KeyringEntries> entriesForTesting)
    : m_entries(std::move(entriesForTesting)) {}

// Each operation runs on a copy of the entries pointer, so the store may go while one is waiting.
QCoro::Task<std::optional<std::string>> SystemSecretStore::read(QString name) {
    return readDecoded(m_entries, std::move(name));
}

QCoro::Task<> SystemSecretStore::write(QString name, std::string value) {
    return writeEncoded(m_entries, std::move(name), encodeSecretText(value));
}

QCoro::Task<> SystemSecretStore::remove(QString name) {
    return removeWithCompanion(m_entries, std::move(name));
}

// Gives the entry's text as stored, without the decoding that read() applies, but with the same
// companion fallback.
QCoro::Task<std::optional<QString>> SystemSecretStore::readText(QString name) {
    return readWithCompanion(m_entries, std::move(name));
}

std::shared_ptr<SecretStore> makeSystemSecretStore() {
    return std::make_shared<SystemSecretStore>();
}

}  // namespace vorblen
