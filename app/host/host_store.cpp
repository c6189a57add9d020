/*
 * Loads and saves the host's JSON files in one folder, through a cipher if there is one. Loads go
 * through readFile, which marks a file that exists but cannot be read as held. Saves go through
 * writeFile, which refuses held files and otherwise renames a synced temporary file over the
 * target. Settings take one more step: after a load that found them unreadable or unusable, the
 * old file is copied to a recovery folder before a save replaces it.
 */
#include "app/host/host_store.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "app/core/durable_file.h"
#include "app/core/random_token.h"

namespace vorblen {

namespace {

// The file names are fixed; so are the rename retries.
const char* const kSettingsFile = "settings.json";
const char* const kModelsFile = "models.json";
const char* const kDevicesFile = "devices.json";
const char* const kSpeedsFile = "speeds.json";
const QString kRecoveryPrefix = QStringLiteral("settings-recovery-");
constexpr int kRenameAttempts = 21;
// 21 attempts have 20 waits between them, so a rename that keeps failing gives up after about half
// a second.
constexpr std::chrono::milliseconds kRenameRetryDelay{25};
constexpr int kJsonIndent = 2;
constexpr int kRecoveryNameAttempts = 16;

// Shared by every store of the process: two stores on one folder must not clash on a temporary
// name, and a newer write wins whichever store started it.
struct ProcessWide {
    std::map<QString, quint64> writeSeq;  // full target path -> newest write started
    quint64 temporaryCounter = 0;
    std::map<QString, QString> held;  // full path -> why it could not be read
    int renameAttempts = 0;
};

// Created on first use and kept until the process ends. Nothing here locks, so all stores must be
// used from one thread.
ProcessWide& processWide() {
    static ProcessWide state;
    return state;
}

QString baseName(const QString& path) {
    return QFileInfo(path).fileName();
}

// The result is ignored, so that a failed cleanup does not hide the error the caller is about to
// rethrow.
void removeQuietly(const QString& path) {
    ::unlink(QFile::encodeName(path).constData());
}

std::string readPlain(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Cannot open file"), path);
    const QByteArray bytes = file.readAll();
    // readAll returns what it has even when reading breaks off; without this check a shortened
    // file would pass as complete.
    if (file.error() != QFileDevice::NoError) throw FileSystemError(QStringLiteral("Cannot read file"), path);
    return bytes.toStdString();
}

void checkNotHeld(const QString& path) {
    const auto& held = processWide().held;
    if (const auto it = held.find(path); it != held.end()) throw HostStoreError(baseName(path), it->second);
}

// A present file's decoded JSON, or a discarded value when the text is not JSON.
Json parsed(const std::string& text) {
    return Json::parse(text, nullptr, false);
}

// A discarded value is not an object, so text that is not JSON fails here too. A missing or null
// version is accepted like 1; a version of 2 makes the file unusable, and it is then kept aside.
bool isUsableSettings(const Json& json) {
    if (!json.is_object()) return false;
    const auto version = json.find("version");
    return version == json.end() || version->is_null() || *version == 1;
}

void makeFolder(const QString& folder) {
    if (!QDir().mkpath(folder)) throw FileSystemError(QStringLiteral("Cannot create folder"), folder);
}

}  // namespace

// The base class is initialised before the members, so the message is built before the two strings
// are moved from.
HostStoreError::HostStoreError(QString fileName, QString cause)
    : AppError(QStringLiteral("HostStoreError: "),
               fileName + QStringLiteral(" is kept as it is: it could not be read (") + cause + QLatin1Char(')')),
      m_fileName(std::move(fileName)),
      m_cause(std::move(cause)) {}

HostStore::HostStore(QString directory, std::shared_ptr<ConfigCipher> cipher)
    : m_directory(std::move(directory)), m_cipher(std::move(cipher)) {}

// The result is also the key into writeSeq and held, which is how stores on the same directory
// text share their entries.
QString HostStore::filePath(const char* name) const {
    return QDir(m_directory).filePath(QString::fromLatin1(name));
}

QStringList HostStore::heldFiles() {
    QStringList paths;
    for (const auto& [path, cause] : processWide().held) paths << path;
    return paths;
}

int HostStore::renameAttemptsForTesting() {
    return processWide().renameAttempts;
}

// An empty result means there is no file; an exception means there is one that could not be read.
// loadSettings depends on the difference: it writes first settings only in the first case.
QCoro::Task<std::optional<std::string>> HostStore::readFile(QString path) {
    if (!QFileInfo::exists(path)) co_return std::nullopt;
    // The local copy keeps the cipher alive while the read is suspended. After this line no member
    // is used, so the store may be destroyed meanwhile.
    const std::shared_ptr<ConfigCipher> cipher = m_cipher;
    std::exception_ptr failure;
    try {
        std::string text;
        if (cipher) {
            auto reading = cipher->read(path);
            text = co_await std::move(reading);
        } else {
            text = readPlain(path);
        }
        // A successful read lifts the hold, and saves to this path work again.
        processWide().held.erase(path);
        co_return text;
    } catch (...) {
        failure = std::current_exception();
    }
    // Gone meanwhile: that is a missing file, not one that failed to open.
    if (!QFileInfo::exists(path)) co_return std::nullopt;
    const QString cause = errorText(failure);
    // Recorded before the exception leaves, so a caller that swallows it, as loadModels does,
    // still cannot save an empty list over the unread file.
    processWide().held.insert_or_assign(path, cause);
    qWarning("%s could not be read and is kept as it is: %s", qUtf8Printable(baseName(path)), qUtf8Printable(cause));
    std::rethrow_exception(failure);
}

QCoro::Task<> HostStore::writeFile(QString path, Json content) {
    checkNotHeld(path);
    ProcessWide& shared = processWide();
    // Numbered before the first suspension, so numbers follow the order of the calls, not the time
    // sealing takes. If write 1 is still sealing when write 2 starts, the count is 2 and write 1
    // ends below without touching the file.
    const quint64 seq = ++shared.writeSeq[path];
    const std::shared_ptr<ConfigCipher> cipher = m_cipher;
    const QString folder = m_directory;

    // Sealed before anything is made on disk: a sealing failure leaves the folder untouched.
    std::string bytes = content.dump(kJsonIndent);
    if (cipher) {
        auto sealing = cipher->seal(baseName(path), std::move(bytes));
        bytes = co_await std::move(sealing);
    }
    if (shared.writeSeq[path] != seq) co_return;  // a newer write delivers the file
    // Checked again because a read of the same path may have failed while sealing was suspended.
    checkNotHeld(path);

    makeFolder(folder);
    // The name is like settings.json.7.tmp. It lies beside the target because a rename replaces a
    // file in one step only within one file system.
    const QString temporary =
        path + QLatin1Char('.') + QString::number(++shared.temporaryCounter) + QStringLiteral(".tmp");
    // The content must be on disk before the rename; otherwise a power cut could leave the real
    // name on incomplete data.
    writeFileSynced(temporary, QByteArray::fromStdString(bytes));
    for (int attempt = 1;; ++attempt) {
        // A newer write may have started during the wait. Without this check a late retry could
        // put older content over newer.
        if (shared.writeSeq[path] != seq) {
            removeQuietly(temporary);
            co_return;
        }
        try {
            ++shared.renameAttempts;
            renameFile(temporary, path);
            break;
        } catch (const FileSystemError&) {
            if (attempt == kRenameAttempts) {
                removeQuietly(temporary);
                throw;
            }
        }
        // The wait stands after the handler because co_await is not allowed inside a catch block.
        co_await QCoro::sleepFor(kRenameRetryDelay);
    }
    // Syncing the temporary file covered its content; the rename is a change to the folder and
    // needs its own sync.
    syncFolder(folder);
}

QCoro::Task<HostSettings> HostStore::loadSettings() {
    const QString path = filePath(kSettingsFile);
    // The store may be destroyed while the read is suspended, so members are touched afterwards
    // only if this token still holds.
    const LivenessToken alive = m_guard.token();
    std::optional<std::string> text;
    try {
        auto reading = readFile(path);
        text = co_await std::move(reading);
    } catch (...) {
        // Held: saves fail until it opens again, so the defaults cannot replace it.
        if (alive) m_recover = true;
        co_return HostSettings{};
    }
    if (!alive) co_return text ? HostSettings::fromJson(parsed(*text)) : HostSettings{};

    if (!text) {
        // Saving at once makes the generated API key permanent; otherwise each start would come up
        // with another one until something was saved.
        const HostSettings defaults;
        try {
            auto saving = saveSettings(defaults);
            co_await std::move(saving);
        } catch (const std::exception& error) {
            qWarning("first settings not saved: %s", error.what());
        }
        co_return defaults;
    }

    Json json = parsed(*text);
    if (!isUsableSettings(json)) {
        qWarning("settings.json is unusable; it is kept aside before the next save");
        // Only a flag is set here; the copy is made by the save that would replace the file.
        m_recover = true;
        co_return HostSettings{};
    }
    m_recover = false;
    const HostSettings settings = HostSettings::fromJson(json);
    const std::string key = utf8(settings.localApiKey);
    const auto stored = json.find("local_api_key");
    // True when the stored key was missing, not text, or refused by fromJson. With "abc" stored,
    // settings holds a new key, the two differ, and the new one is written so that the next start
    // finds it.
    if (stored == json.end() || !stored->is_string() || stored->get_ref<const std::string&>() != key) {
        // Only the key is replaced: keys this version does not know stay as they were.
        json["local_api_key"] = key;
        try {
            auto writing = writeFile(path, std::move(json));
            co_await std::move(writing);
        } catch (const std::exception& error) {
            qWarning("new local API key not saved: %s", error.what());
        }
    }
    co_return settings;
}

// Copies the raw bytes, so a sealed file stays sealed in the copy. If anything throws, m_recover
// stays set and saveSettings ends before writing, which leaves the original in place.
void HostStore::preserveSettings() {
    const QString source = filePath(kSettingsFile);
    if (!QFileInfo::exists(source)) {
        m_recover = false;  // nothing left to keep
        return;
    }
    QFile file(source);
    if (!file.open(QIODevice::ReadOnly)) throw FileSystemError(QStringLiteral("Cannot open file"), source);
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) throw FileSystemError(QStringLiteral("Cannot read file"), source);

    QString folder;
    for (int attempt = 0; attempt < kRecoveryNameAttempts && folder.isEmpty(); ++attempt) {
        const QString candidate = QDir(m_directory).filePath(kRecoveryPrefix + randomToken(6));
        // mkdir tests and creates in one step. EEXIST means the random name is taken, and another
        // is tried, up to 16 in all; any other error is thrown at once. Mode 0700 keeps other
        // users out, since settings contain the API key.
        if (::mkdir(QFile::encodeName(candidate).constData(), 0700) == 0) {
            folder = candidate;
        } else if (errno != EEXIST) {
            throw FileSystemError(
                QStringLiteral("Cannot create folder: ") + QString::fromLocal8Bit(std::strerror(errno)), candidate);
        }
    }
    if (folder.isEmpty()) throw FileSystemError(QStringLiteral("Cannot create folder"), m_directory);
    writeFileSynced(QDir(folder).filePath(QString::fromLatin1(kSettingsFile)), bytes);
    syncFolder(folder);
    // The recovery folder's own entry is in the parent, so both folders are synced before the flag
    // is cleared.
    syncFolder(m_directory);
    m_recover = false;
}

QCoro::Task<> HostStore::saveSettings(HostSettings settings) {
    const QString path = filePath(kSettingsFile);
    // Checked before preserveSettings, so that no recovery copy is attempted for a file that is
    // still held.
    checkNotHeld(path);
    // Done before the first suspension, so saves started together share one copy.
    if (m_recover) preserveSettings();
    auto writing = writeFile(path, settings.toJson());
    co_await std::move(writing);
}

// A missing or unreadable file and a wrong structure all give an empty list, while a single entry
// that LocalModel refuses is skipped without losing the others.
QCoro::Task<std::vector<LocalModel>> HostStore::loadModels() {
    std::vector<LocalModel> models;
    try {
        auto reading = readFile(filePath(kModelsFile));
        const auto text = co_await std::move(reading);
        if (!text) co_return models;
        const Json json = parsed(*text);
        const Json& list = jsonMember(json, "models");
        if (!list.is_array()) co_return models;
        for (const Json& entry : list) {
            if (auto model = LocalModel::fromJson(entry)) models.push_back(std::move(*model));
        }
    } catch (const std::exception&) {
        // Drops entries already read, so a failure halfway never looks like a shorter list.
        models.clear();
    }
    co_return models;
}

QCoro::Task<> HostStore::saveModels(std::vector<LocalModel> models) {
    Json list = Json::array();
    for (const LocalModel& model : models) list.push_back(model.toJson());
    auto writing = writeFile(filePath(kModelsFile), Json{{"version", 1}, {"models", std::move(list)}});
    co_await std::move(writing);
}

QCoro::Task<std::vector<PairedDevice>> HostStore::loadDevices() {
    std::vector<PairedDevice> devices;
    try {
        auto reading = readFile(filePath(kDevicesFile));
        const auto text = co_await std::move(reading);
        if (!text) co_return devices;
        const Json json = parsed(*text);
        // A reference, so json has to stay alive for the whole loop.
        const Json& list = jsonMember(json, "devices");
        if (!list.is_array()) co_return devices;
        for (const Json& entry : list) {
            if (auto device = PairedDevice::fromJson(entry)) devices.push_back(std::move(*device));
        }
    } catch (const std::exception&) {
        devices.clear();
    }
    co_return devices;
}

// Replaces the stored list as a whole: a device missing from the argument is gone from the file.
QCoro::Task<> HostStore::saveDevices(std::vector<PairedDevice> devices) {
    Json list = Json::array();
    for (const PairedDevice& device : devices) list.push_back(device.toJson());
    auto writing = writeFile(filePath(kDevicesFile), Json{{"version", 1}, {"devices", std::move(list)}});
    co_await std::move(writing);
}

QCoro::Task<std::map<QString, double>> HostStore::loadSpeeds() {
    std::map<QString, double> speeds;
    try {
        auto reading = readFile(filePath(kSpeedsFile));
        const auto text = co_await std::move(reading);
        if (!text) co_return speeds;
        const Json json = parsed(*text);
        const Json& entries = jsonMember(json, "speeds");
        if (!entries.is_object()) co_return speeds;
        for (const auto& [id, speed] : entries.items()) {
            // An entry that is not a number is skipped, not read as zero: {"a": 12.5, "b": "x"}
            // gives only a.
            if (speed.is_number()) speeds.insert_or_assign(QString::fromStdString(id), speed.get<double>());
        }
    } catch (const std::exception&) {
        speeds.clear();
    }
    co_return speeds;
}

QCoro::Task<> HostStore::saveSpeeds(std::map<QString, double> speeds) {
    Json entries = Json::object();
    for (const auto& [id, speed] : speeds) {
        // JSON has no form for NaN or infinity, so such a speed is left out of the file.
        if (std::isfinite(speed)) entries[utf8(id)] = speed;
    }
    auto writing = writeFile(filePath(kSpeedsFile), Json{{"version", 1}, {"speeds", std::move(entries)}});
    co_await std::move(writing);
}

}  // namespace vorblen
