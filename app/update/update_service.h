// The program's own update: checks the manifest on the maker's site, compares its version with
// this build's, downloads the package into the private update folder while counting its bytes
// and hashing it, and hands a verified archive to the installer. It holds no state between
// calls; the archive and its partial file are its only traces, and a verified archive is reused.
//
// The manifest has no signature: its digest is as trustworthy as the TLS channel to the fixed
// hosts, whose checks the HTTP client never turns off. Main thread only.
#pragma once

#include <QCoroTask>
#include <QList>
#include <QString>
#include <QUrl>
#include <compare>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/core/app_scope.h"
#include "app/core/packaged_install.h"
#include "app/update/fetch_over_http.h"
#include "app/update/update_errors.h"
#include "app/update/update_installer.h"

namespace vorblen {

class AppVersion {
public:
    AppVersion() : m_parts{0} {}
    AppVersion(QList<qint64> parts, qint64 build) : m_parts(std::move(parts)), m_build(build) {}

    // A version text ("v1.2.3+4", " 1.2 ") and an optional build value (an integer, or a text
    // that reads as one), used when the text carries no "+build".
    static std::optional<AppVersion> tryParse(const std::optional<QString>& text,
                                              const nlohmann::ordered_json& build = nullptr);

    const QList<qint64>& parts() const { return m_parts; }
    qint64 build() const { return m_build; }
    QString label() const;     // "0.2.38"
    QString toString() const;  // "0.2.38+40"

    // The first four parts (a missing part is 0), then the build.
    std::strong_ordering operator<=>(const AppVersion& other) const;
    bool operator==(const AppVersion& other) const { return (*this <=> other) == 0; }

private:
    QList<qint64> m_parts;
    qint64 m_build = 0;
};

struct UpdatePackage {
    QString kind;  // "full" or "apk"
    QUrl url;
    qint64 size = 0;
    QString sha256;  // 64 lower-case hexadecimal digits
    bool operator==(const UpdatePackage&) const = default;
};

struct UpdateManifest {
    AppVersion version;
    QString notesZh;
    QString notesEn;
    QList<UpdatePackage> packages;  // 1 to 8, in file order
    std::optional<QUrl> page;

    // Checks in a fixed order and fails with the first problem's UpdateFormatException.
    static UpdateManifest parse(const nlohmann::ordered_json& json, const UpdateSettings& settings);
    // The first "full" package.
    std::optional<UpdatePackage> packageFor() const;
};

struct UpdateCheck {
    AppVersion current;
    UpdateManifest manifest;
    std::optional<UpdatePackage> package;  // none unless the manifest is newer
    bool available() const { return package.has_value() && manifest.version > current; }
};

inline constexpr qint64 kManifestLimit = 65536;
inline constexpr std::chrono::milliseconds kCheckTimeLimit{20'000};
inline constexpr std::chrono::milliseconds kCancelPoll{200};
inline constexpr std::chrono::milliseconds kResponseTimeLimit{30'000};
inline constexpr std::chrono::milliseconds kChunkTimeLimit{120'000};

// Where the service keeps its files and which program it updates.
struct UpdatePaths {
    QString updateFolder;  // also the installer's work folder
    QString installDir;    // the running program's folder
    QString executable;    // the running program
    qint64 processId = 0;  // the process the installer waits for

    static UpdatePaths ofThisProcess();
};

class UpdateService {
public:
    UpdateService(UpdateSettings settings, AppVersion current, UpdatePaths paths);

    // This build's version, from the build system.
    static AppVersion buildVersion();

    const AppVersion& current() const { return m_current; }
    const UpdateSettings& settings() const { return m_settings; }
    const UpdatePaths& paths() const { return m_paths; }

    QCoro::Task<UpdateCheck> check();
    // Returns the verified archive's path. cancelRequested is asked every 200 ms and at each
    // chunk; progress gets (bytes so far, package size).
    QCoro::Task<QString> download(UpdatePackage package, std::function<bool()> cancelRequested,
                                  std::function<void(qint64, qint64)> progress);
    QCoro::Task<bool> canWriteInstallDir();
    // Writes the installer's script for a verified archive; fails when it cannot, and nothing has
    // started then.
    QCoro::Task<> prepareInstall(QString archive, QString sha256);
    // Starts the script prepareInstall wrote and returns at once; the caller then quits.
    QCoro::Task<> startInstall(QString archive, QString sha256);

    // "update-" + the first 12 digits of the digest + ".zip" in the update folder.
    QString archivePathFor(const UpdatePackage& package) const;

    // Called in place of starting the script.
    void setScriptLaunchForTesting(std::function<void(const InstallRequest&)> launch) {
        m_launchScript = std::move(launch);
    }

private:
    InstallRequest installRequest(QString archive, QString sha256) const;

    UpdateSettings m_settings;
    AppVersion m_current;
    UpdatePaths m_paths;
    std::function<void(const InstallRequest&)> m_launchScript;  // none: launchInstallScript
};

// Null for a packaged install, which updates through its package's own channel.
inline const Provider<UpdateService> updateServiceProvider{
    "updateService", [](AppScope& scope) -> std::shared_ptr<UpdateService> {
        if (packagedInstall) return nullptr;
        return std::make_shared<UpdateService>(scope.read(updateSettingsProvider), UpdateService::buildVersion(),
                                               UpdatePaths::ofThisProcess());
    }};

}  // namespace vorblen
