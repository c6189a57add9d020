/*
 * Moves the update through its stages by publishing changed copies of the state. Start-up may run
 * a silent check; a check leaves a result, a download needs that result's package and leaves an
 * archive, and installing needs both that archive and the ready stage. The long steps copy what
 * they need, wait for the service, and look whether the controller still exists before they touch
 * it again. Failures of a check or a download are caught and turned into a stage and a problem,
 * while trouble with the preferences file only falls back to defaults or skips the write.
 */
#include "app/update/update_controller.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <QStandardPaths>

#include "app/core/async/timeout.h"

namespace vorblen {

using json = nlohmann::ordered_json;

namespace {

// True when the stop finished well within the limit. A late stop runs on by itself.
QCoro::Task<bool> stoppedWithin(std::shared_ptr<HostLifecycle> host, bool images, std::chrono::milliseconds limit) {
    if (!host) co_return true;  // nothing to stop
    try {
        // The host is held by value in this coroutine, so it stays alive for the whole wait even
        // if the controller goes.
        auto stopping = withTimeout(images ? host->stopImages() : host->stopServing(), limit,
                                    QStringLiteral("stopping before the update"));
        co_await std::move(stopping);
    } catch (...) {
        co_return false;  // installing goes on regardless
    }
    co_return true;
}

}  // namespace

// Rethrows the failure to sort it by type, so it must not be null. Socket, TLS, protocol and
// timeout errors all show as offline, since to the user each means that the site could not be
// reached properly.
UpdateProblem classifyUpdateFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const UpdateUnavailable&) {
        return UpdateProblem::unavailable;
    } catch (const UpdateFormatException&) {
        return UpdateProblem::invalid;
    } catch (const SocketError&) {
        return UpdateProblem::offline;
    } catch (const TlsError&) {
        return UpdateProblem::offline;
    } catch (const HttpProtocolError&) {
        return UpdateProblem::offline;
    } catch (const TimeoutError&) {
        return UpdateProblem::offline;
    } catch (...) {
        return UpdateProblem::other;
    }
}

QUrl localizedSitePage(const QUrl& page, const QString& languageCode, const UpdateSettings& settings) {
    const QString host = page.host().toLower();
    if (host != settings.siteDomain.toLower() && host != settings.webHost.toLower()) return page;
    QStringList segments = page.path().split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (!segments.isEmpty() && (segments.first() == QLatin1String("zh") || segments.first() == QLatin1String("en"))) {
        segments.removeFirst();
    }
    segments.prepend(languageCode == QLatin1String("zh") ? QStringLiteral("zh") : QStringLiteral("en"));
    QUrl localized = page;
    localized.setHost(settings.siteDomain);
    // Splitting drops the empty last part, so a closing slash has to be put back. A bare "/" is
    // left out and gives "/en", not "/en/".
    const bool trailingSlash = page.path().endsWith(QLatin1Char('/')) && page.path().size() > 1;
    localized.setPath(QLatin1Char('/') + segments.join(QLatin1Char('/')) +
                      (trailingSlash ? QStringLiteral("/") : QString()));
    return localized;
}

QString defaultUpdatePrefsFile() {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/update.json");
}

bool openUrlInBrowser(const QUrl& address) {
    return QDesktopServices::openUrl(address);
}

void quitForUpdate() {
    QCoreApplication::quit();
}

// ---------------------------------------------------------------------------------------------

UpdateController::UpdateController(std::shared_ptr<UpdateService> service, UpdatePrefsFile prefsFile, OpenUrl openUrl,
                                   std::shared_ptr<HostLifecycle> host, UpdateQuit quit)
    : Notifier<UpdateState>(UpdateState{}),
      m_service(std::move(service)),
      m_prefsFile(std::move(prefsFile)),
      m_openUrl(std::move(openUrl)),
      m_host(std::move(host)),
      m_quit(std::move(quit)),
      m_now([] { return QDateTime::currentDateTime(); }) {}

// Only builds the new state; the caller publishes it with setState, so fields that belong together
// change in one step.
UpdateState UpdateController::with(const std::function<void(UpdateState&)>& change) const {
    UpdateState next = state();
    change(next);
    return next;
}

// A missing file, broken JSON or a value of the wrong type gives the defaults: no automatic check
// and no last time. The parser is told not to throw and returns a value that is not an object
// instead.
UpdateController::Prefs UpdateController::readPrefs() const {
    Prefs prefs;
    QFile file(m_prefsFile ? m_prefsFile() : QString());
    if (!file.open(QIODevice::ReadOnly)) return prefs;
    const json root = json::parse(file.readAll().toStdString(), nullptr, false);
    if (!root.is_object()) return prefs;
    const auto autoValue = root.find("auto");
    // Only a JSON true switches the check on; the number 1 or the string "true" counts as off.
    prefs.autoCheck = autoValue != root.end() && autoValue->is_boolean() && autoValue->get<bool>();
    const auto last = root.find("last");
    if (last != root.end() && last->is_string()) {
        const QDateTime when =
            QDateTime::fromString(QString::fromStdString(last->get<std::string>()), Qt::ISODateWithMs);
        if (when.isValid()) prefs.last = when;
    }
    return prefs;
}

// An argument left empty keeps what the file already holds, so a finished check can store its time
// without touching the switch, and the switch without touching the time. The object is built
// afresh, so other keys in the file are not carried over.
void UpdateController::writePrefs(std::optional<bool> autoCheck, std::optional<QDateTime> last) const {
    try {
        const Prefs current = readPrefs();
        const QString path = m_prefsFile ? m_prefsFile() : QString();
        if (path.isEmpty() || !QDir().mkpath(QFileInfo(path).absolutePath())) return;
        json root;
        root["auto"] = autoCheck.value_or(current.autoCheck);
        const std::optional<QDateTime> when = last ? last : current.last;
        if (when) root["last"] = when->toString(Qt::ISODateWithMs).toStdString();
        // Whole or not at all: a temporary file beside it, flushed, renamed over it.
        QSaveFile file(path);
        if (!file.open(QIODevice::WriteOnly)) return;
        file.write(QByteArray::fromStdString(root.dump()));
        file.commit();
    } catch (...) {
        // The next start may simply check again.
    }
}

QCoro::Task<> UpdateController::startup() {
    const Prefs prefs = readPrefs();
    setState(with([&](UpdateState& s) { s.autoCheck = prefs.autoCheck; }));
    if (!prefs.autoCheck) co_return;
    // Exactly 604800 seconds after the last check it runs again; at 604799 it still waits. Without
    // a last time it runs at once.
    if (prefs.last && prefs.last->secsTo(m_now()) < kWeekSeconds) co_return;
    co_await check(true);
}

QCoro::Task<> UpdateController::check(bool silent) {
    if (!m_service) co_return;
    // Kept for a silent failure, which puts this stage back. The busy stages return early, so two
    // checks never overlap and a check cannot disturb a download or an installation.
    const UpdateStage previous = state().stage;
    if (previous == UpdateStage::checking || previous == UpdateStage::downloading ||
        previous == UpdateStage::installing) {
        co_return;
    }
    setState(with([](UpdateState& s) {
        s.stage = UpdateStage::checking;
        s.problem.reset();
    }));
    // The pointer turns null if the controller is destroyed during the wait, and the copy below
    // keeps the service alive until its task ends.
    QPointer<UpdateController> self = this;
    auto service = m_service;
    std::optional<UpdateCheck> result;
    std::exception_ptr failure;
    try {
        result = co_await service->check();
    } catch (...) {
        // Stored rather than handled here, so that the test for a vanished controller comes before
        // either outcome is used.
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        if (silent) {
            // No time is written on this path, so the next start finds the check still due.
            setState(with([&](UpdateState& s) { s.stage = previous; }));
        } else {
            const UpdateProblem problem = classifyUpdateFailure(failure);
            setState(with([&](UpdateState& s) {
                s.stage = UpdateStage::failed;
                s.problem = problem;
            }));
        }
        co_return;
    }
    // Reached only after a successful check; the empty argument leaves the automatic switch as it
    // is.
    writePrefs(std::nullopt, m_now());
    setState(with([&](UpdateState& s) {
        // Has to read the check before the next line moves it into the state.
        s.stage = result->available() ? UpdateStage::available : UpdateStage::upToDate;
        s.result = std::move(result);
    }));
}

QCoro::Task<> UpdateController::download() {
    if (!m_service || !state().result || !state().result->package) co_return;
    if (state().stage == UpdateStage::downloading) co_return;
    // A copy, because the state may be replaced while the download is running.
    const UpdatePackage package = *state().result->package;
    // A cancel left over from an earlier download would otherwise end this one at once.
    m_cancelRequested = false;
    setState(with([&](UpdateState& s) {
        s.stage = UpdateStage::downloading;
        s.problem.reset();
        s.received = 0;
        // The size from the manifest stands in until the first progress report brings its own
        // total.
        s.total = package.size;
    }));
    QPointer<UpdateController> self = this;
    auto service = m_service;
    QString archive;
    std::exception_ptr failure;
    // A controller that is gone counts as a cancel, so the service need not finish a download
    // nobody waits for.
    std::function<bool()> cancelRequested = [self] { return !self || self->m_cancelRequested; };
    std::function<void(qint64, qint64)> progress = [self](qint64 received, qint64 total) {
        if (!self) return;
        self->setState(self->with([&](UpdateState& s) {
            s.received = received;
            s.total = total;
        }));
    };
    try {
        // The lambdas are named above: GCC 12 frees a capturing lambda inside a co_await statement
        // twice (see app/core/async/completer.h).
        auto downloading = service->download(package, std::move(cancelRequested), std::move(progress));
        archive = co_await std::move(downloading);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (!failure) {
        // Stored before the stage changes, because install() refuses a ready stage without an
        // archive and a listener may call it straight away.
        m_archive = archive;
        setState(with([](UpdateState& s) { s.stage = UpdateStage::ready; }));
        co_return;
    }
    bool cancelled = false;
    try {
        std::rethrow_exception(failure);
    } catch (const UpdateCancelled&) {
        // Cancelling is the user's choice and not a problem: the stage returns to available, and
        // the same package can be downloaded again.
        cancelled = true;
    } catch (...) {
    }
    const UpdateProblem problem = classifyUpdateFailure(failure);
    setState(with([&](UpdateState& s) {
        if (cancelled) {
            s.stage = UpdateStage::available;
        } else {
            s.stage = UpdateStage::failed;
            s.problem = problem;
        }
    }));
}

void UpdateController::cancelDownload() {
    // Only raises a flag that the running download asks for; the stage changes once that task has
    // ended. Outside a download it has no effect, as the next one clears it.
    m_cancelRequested = true;
}

QCoro::Task<bool> UpdateController::install() {
    if (!m_service || !m_archive || state().stage != UpdateStage::ready || !state().result ||
        !state().result->package) {
        co_return false;
    }
    // All that the later steps use is copied here. Once the folder has proved writable, the
    // installation carries on to the end even if the controller is destroyed, and only the state
    // changes are skipped.
    QPointer<UpdateController> self = this;
    auto service = m_service;
    const QString archive = *m_archive;
    const QString sha256 = state().result->package->sha256;
    const std::shared_ptr<HostLifecycle> host = m_host;
    const UpdateQuit quit = m_quit;
    const bool writable = co_await service->canWriteInstallDir();
    if (!self) co_return false;
    if (!writable) {
        // The stage stays ready, so the user can make the folder writable and install again
        // without a new download.
        setState(with([](UpdateState& s) { s.problem = UpdateProblem::notWritable; }));
        co_return false;
    }
    setState(with([](UpdateState& s) { s.stage = UpdateStage::installing; }));
    bool prepared = true;
    try {
        // Comes before the stops, so that a failure here leaves serving and the image server
        // running.
        co_await service->prepareInstall(archive, sha256);
    } catch (...) {
        prepared = false;
    }
    if (!prepared) {
        if (self) setState(failedInstall());
        co_return false;
    }
    // The script replaces the program folder, where the engines may run from: it starts once they
    // are stopped. A stop that fails or takes too long ends this step; the other is then skipped.
    auto stoppingHost = stoppedWithin(host, false, kStopTimeLimit);
    if (co_await std::move(stoppingHost)) {
        auto stoppingImages = stoppedWithin(host, true, kStopTimeLimit);
        // The answer is not looked at, since the installer is started whether or not this stop
        // succeeded.
        co_await std::move(stoppingImages);
    }
    bool started = true;
    try {
        co_await service->startInstall(archive, sha256);
    } catch (...) {
        started = false;
    }
    if (!started) {
        // Serving stays stopped: the person sees the failure and starts it again.
        if (self) setState(failedInstall());
        co_return false;
    }
    // The last step, after the script has started; the stage stays at installing.
    if (quit) quit();
    co_return true;
}

// Builds the state without publishing it, so callers can first check that the controller still
// exists.
UpdateState UpdateController::failedInstall() const {
    return with([](UpdateState& s) {
        s.stage = UpdateStage::failed;
        s.problem = UpdateProblem::other;
    });
}

void UpdateController::openPackage() {
    if (!state().result || !state().result->package) return;
    bool opened = false;
    try {
        // Without an opener this counts as not opened, just like an opener that answers false or
        // throws.
        opened = m_openUrl && m_openUrl(state().result->package->url);
    } catch (...) {
        opened = false;
    }
    // Only the problem is set; the stage stays, so the update is still on offer.
    if (!opened) setState(with([](UpdateState& s) { s.problem = UpdateProblem::browser; }));
}

bool UpdateController::openAddress(const QUrl& address) {
    try {
        // Unlike openPackage(), a failure goes back to the caller and leaves the state unchanged.
        return m_openUrl && m_openUrl(address);
    } catch (...) {
        return false;
    }
}

QCoro::Task<> UpdateController::setAutoCheck(bool on) {
    // Switching it on starts no check by itself; startup() reads the stored value the next time.
    setState(with([&](UpdateState& s) { s.autoCheck = on; }));
    writePrefs(on, std::nullopt);
    co_return;
}

}  // namespace vorblen
