// What the user sees of the program's own update, as state: the stage it stands at, the last
// check, download progress and the problem to show. Every failure becomes a stage and a problem;
// nothing escapes. Remembers in "update.json" whether the weekly check at start-up is on and when
// the last successful check was. Without an update service (a packaged install) it does nothing.
//
// Main thread only. Results that arrive after the controller is gone are dropped.
#pragma once

#include <QCoroTask>
#include <QDateTime>
#include <QString>
#include <QUrl>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/host_lifecycle.h"
#include "app/core/notifier.h"
#include "app/update/update_service.h"

namespace vorblen {

enum class UpdateStage { idle, checking, upToDate, available, downloading, ready, installing, failed };
enum class UpdateProblem { unavailable, invalid, offline, other, notWritable, browser };

struct UpdateState {
    UpdateStage stage = UpdateStage::idle;
    std::optional<UpdateCheck> result;  // the last successful check
    std::optional<UpdateProblem> problem;
    qint64 received = 0;
    qint64 total = 0;
    bool autoCheck = false;
};

// The problem a failure of a check or a download shows as.
UpdateProblem classifyUpdateFailure(std::exception_ptr failure);

// The download page in the interface's language: on the maker's domain or web host the first
// path segment becomes "zh" (for "zh") or "en", and the host the domain; other pages unchanged.
QUrl localizedSitePage(const QUrl& page, const QString& languageCode, const UpdateSettings& settings);

// "update.json" in the application-support folder.
QString defaultUpdatePrefsFile();
// QDesktopServices::openUrl.
bool openUrlInBrowser(const QUrl& address);

// The "update.json" file.
using UpdatePrefsFile = std::function<QString()>;
inline const Provider<UpdatePrefsFile> updatePrefsFileProvider{
    "updatePrefsFile", [](AppScope&) { return std::make_shared<UpdatePrefsFile>(&defaultUpdatePrefsFile); }};

// Opens an address in the system's browser; answers whether that worked.
using OpenUrl = std::function<bool(const QUrl&)>;
inline const Provider<OpenUrl> openUrlProvider{"openUrl",
                                               [](AppScope&) { return std::make_shared<OpenUrl>(&openUrlInBrowser); }};

// How the application ends once the installer runs on its own: QCoreApplication::quit by
// default. Before that, installing stops serving and the image server through the scope's
// HostLifecycle (each given at most 5 seconds, failures ignored).
using UpdateQuit = std::function<void()>;
void quitForUpdate();
inline const Provider<UpdateQuit> updateQuitProvider{
    "updateQuit", [](AppScope&) { return std::make_shared<UpdateQuit>(&quitForUpdate); }};

inline constexpr qint64 kWeekSeconds = 604800;
inline constexpr std::chrono::milliseconds kStopTimeLimit{5'000};

class UpdateController : public Notifier<UpdateState> {
public:
    // Without a host nothing is stopped before installing.
    UpdateController(std::shared_ptr<UpdateService> service, UpdatePrefsFile prefsFile, OpenUrl openUrl,
                     std::shared_ptr<HostLifecycle> host, UpdateQuit quit);

    bool hasService() const { return m_service != nullptr; }
    const UpdateService* service() const { return m_service.get(); }

    // Reads "update.json" and runs a silent check when the weekly check is due.
    QCoro::Task<> startup();
    QCoro::Task<> check(bool silent = false);
    QCoro::Task<> download();
    void cancelDownload();
    // Writes the installer's script, stops serving and then the image server, starts the script and
    // quits. True when the application is quitting into the installer.
    QCoro::Task<bool> install();
    void openPackage();
    QCoro::Task<> setAutoCheck(bool on);
    // Opens an address (the download page) in the system's browser.
    bool openAddress(const QUrl& address);

    void setClockForTesting(std::function<QDateTime()> now) { m_now = std::move(now); }
    void setStateForTesting(UpdateState next) { setState(std::move(next)); }

private:
    struct Prefs {
        bool autoCheck = false;
        std::optional<QDateTime> last;
    };
    Prefs readPrefs() const;
    void writePrefs(std::optional<bool> autoCheck, std::optional<QDateTime> last) const;
    UpdateState with(const std::function<void(UpdateState&)>& change) const;
    UpdateState failedInstall() const;

    std::shared_ptr<UpdateService> m_service;
    UpdatePrefsFile m_prefsFile;
    OpenUrl m_openUrl;
    std::shared_ptr<HostLifecycle> m_host;
    UpdateQuit m_quit;
    std::function<QDateTime()> m_now;
    std::optional<QString> m_archive;  // the verified archive, once downloaded
    bool m_cancelRequested = false;
};

inline const Provider<UpdateController> updateControllerProvider{
    "updateController", [](AppScope& scope) {
        return std::make_shared<UpdateController>(scope.shared(updateServiceProvider),
                                                  scope.read(updatePrefsFileProvider), scope.read(openUrlProvider),
                                                  scope.shared(hostLifecycleProvider), scope.read(updateQuitProvider));
    }};

}  // namespace vorblen
