// The host's four files in its data folder: settings.json (HostSettings), models.json (the model
// library), devices.json (paired devices) and speeds.json (remembered reply speeds). Each is read
// leniently, written whole and sealed with the configuration cipher.
//
// Guarantees:
// - Loading never fails: a missing file gives the defaults (settings.json is then written with a
//   new key) or an empty result; a settings.json that opens but is unusable gives the defaults and
//   is copied to a new "settings-recovery-" folder before the next save replaces it.
// - A file that exists but cannot be read or opened (I/O error, key unavailable, wrong key or
//   label, damaged seal) is held: every later save of it fails with HostStoreError and it stays
//   byte for byte until a load opens it again. Held files are shared by all stores of the process.
// - A write seals before it touches the folder (a sealing failure creates nothing), syncs the
//   temporary file before renaming it over the target and the folder after: the target is the
//   old file or the new one, never empty or a part. A rename is tried 21 times, 25 ms apart.
// - A newer write of a path supersedes an older one still in flight (sequence numbers shared by
//   all stores of the process); the older drops its temporary file.
// Not guaranteed: anything against another process writing the same files.
// Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/core/async/liveness_guard.h"
#include "app/core/config_cipher.h"
#include "app/core/errors.h"
#include "app/host/host_settings.h"
#include "app/host/lan/paired_device.h"
#include "app/models/local_model.h"

namespace vorblen {

// A save refused because the file on disk could not be read and must not be replaced.
class HostStoreError : public AppError {
public:
    HostStoreError(QString fileName, QString cause);
    const QString& fileName() const { return m_fileName; }
    const QString& cause() const { return m_cause; }

private:
    QString m_fileName;
    QString m_cause;
};

class HostStore {
public:
    // Without a cipher the files are read and written as plain text.
    HostStore(QString directory, std::shared_ptr<ConfigCipher> cipher);

    QCoro::Task<HostSettings> loadSettings();
    QCoro::Task<> saveSettings(HostSettings settings);
    QCoro::Task<std::vector<LocalModel>> loadModels();
    QCoro::Task<> saveModels(std::vector<LocalModel> models);
    QCoro::Task<std::vector<PairedDevice>> loadDevices();
    QCoro::Task<> saveDevices(std::vector<PairedDevice> devices);
    QCoro::Task<std::map<QString, double>> loadSpeeds();
    QCoro::Task<> saveSpeeds(std::map<QString, double> speeds);

    const QString& directory() const { return m_directory; }

    // Full paths of the files held in this process because they could not be read, for the
    // screens to name.
    static QStringList heldFiles();

    // Rename attempts made by all stores of the process.
    static int renameAttemptsForTesting();

private:
    QString filePath(const char* name) const;
    // The file's text; nullopt for a file that is not there. Throws when it exists but does not
    // read or open, after holding it.
    QCoro::Task<std::optional<std::string>> readFile(QString path);
    QCoro::Task<> writeFile(QString path, Json content);
    void preserveSettings();

    QString m_directory;
    std::shared_ptr<ConfigCipher> m_cipher;
    bool m_recover = false;  // the current settings.json must be copied before the next save
    LivenessGuard m_guard;
};

}  // namespace vorblen
