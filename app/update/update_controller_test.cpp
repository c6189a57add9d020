/*
 * Drives the real controller and the real update service against a loopback site, from the check
 * through the download to the running installer script. The fixture fixes the clock and keeps
 * preferences, downloads and the program folder in a temporary folder. The recording host and the
 * quit function write into one list of steps, so a test can compare the exact order of stops,
 * script start and quitting. Other tests look at the stage, the problem, the site's hit counts and
 * the files left behind.
 */
#include "app/update/update_controller.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/child_process.h"
#include "tests/support/qt_loop.h"
#include "tests/support/update_site.h"

namespace vorblen {
namespace {

using ordered_json = nlohmann::ordered_json;
using test::runTask;
using test::spinUntil;
using namespace std::chrono_literals;

// Equal to the default manifestPath of UpdateSettings; if that changes, this must follow, or the
// routes and hit counts miss the check.
constexpr const char* kManifestPath = "/updates/vorblen/linux.json";

QByteArray readFile(const QString& path) {
    QFile file(path);
    // A file that is missing reads as empty, which lets a test poll for one that the script has
    // yet to write.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

QString sha256(const QByteArray& bytes) {
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

qint64 endedProcess() {
    // The child ends at once and is reaped, so the id handed out belongs to a process that has
    // already gone and not to the test itself.
    const pid_t pid = ::fork();
    // Leaves without running the exit handlers or flushing the buffers that the child inherited
    // from the test.
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

// Notes each stop in the steps; a stop of serving fails when asked to.
class RecordingLifecycle : public HostLifecycle {
public:
    explicit RecordingLifecycle(std::vector<std::string>& steps) : m_steps(steps) {}

    CloseBehavior closeBehavior() const override { return CloseBehavior::ask; }
    QCoro::Task<> setCloseBehavior(CloseBehavior) override { co_return; }
    QCoro::Task<> stopServing() override {
        // Noted before the failure is thrown, so an attempted stop shows in the steps even when it
        // fails.
        m_steps.push_back("stop serving");
        if (failServing) throw StateError(QStringLiteral("engine stuck"));
        co_return;
    }
    QCoro::Task<> stopImages() override {
        m_steps.push_back("stop images");
        co_return;
    }

    bool failServing = false;

private:
    // Refers to the fixture's list, which must outlive this object.
    std::vector<std::string>& m_steps;
};

// A controller over the real service and the loopback site, its clock fixed.
struct ControllerFixture {
    // The order of these members matters: the service and the controller are built from the site,
    // the folder and the host above them, and are destroyed before them.
    test::UpdateSite site;
    QTemporaryDir dir;
    QDateTime now = QDateTime(QDate(2025, 3, 10), QTime(12, 0, 0));
    std::vector<std::string> shutdownSteps;
    std::shared_ptr<RecordingLifecycle> host = std::make_shared<RecordingLifecycle>(shutdownSteps);
    // Version 0.2.38 is older than the 0.3.0 that offer() announces, so a check finds an update.
    std::shared_ptr<UpdateService> service =
        std::make_shared<UpdateService>(site.settings(), AppVersion({0, 2, 38}, 40), paths());
    UpdateController controller{service, prefsFile(), [](const QUrl&) { return true; }, host, quit()};

    ControllerFixture() {
        // Reads the member at each call, so the controller's time is the fixture's fixed one.
        controller.setClockForTesting([this] { return now; });
    }

    QString prefsPath() const { return dir.filePath(QStringLiteral("support/update.json")); }
    UpdatePrefsFile prefsFile() const {
        return [path = prefsPath()] { return path; };
    }
    UpdatePaths paths() const {
        UpdatePaths paths;
        paths.updateFolder = dir.filePath(QStringLiteral("update"));
        paths.installDir = dir.filePath(QStringLiteral("program"));
        paths.executable = paths.installDir + QStringLiteral("/vorblen");
        // Each call of paths() makes a new ended process, also when a test only wants the name of
        // a folder.
        paths.processId = endedProcess();
        return paths;
    }
    UpdateQuit quit() {
        return [this] { shutdownSteps.push_back("quit"); };
    }
    // A missing or broken file gives a discarded value and does not throw.
    ordered_json prefs() const { return ordered_json::parse(readFile(prefsPath()).toStdString(), nullptr, false); }

    // A newer manifest whose full package is `content`, served by the site.
    void offer(const QByteArray& content) {
        const QString served = dir.filePath(QStringLiteral("served.zip"));
        writeFile(served, content);
        site.peer.route({{"path", "/pkg.zip"}, {"file", served.toStdString()}});
        // Size and hash are taken from the content itself, so the download matches its manifest
        // whatever bytes a test offers.
        const ordered_json manifest = {{"schema", 1},
                                       {"product", "vorblen"},
                                       {"version", "0.3.0"},
                                       {"page", site.peer.url("/en/download")},
                                       {"packages",
                                        {{{"kind", "full"},
                                          {"url", site.peer.url("/pkg.zip")},
                                          {"size", content.size()},
                                          {"sha256", sha256(content).toStdString()}}}}};
        site.peer.route({{"path", kManifestPath}, {"body", manifest.dump()}});
    }
};

TEST(UpdateController, WithoutUpdateJsonNothingIsFetchedAtStartup) {
    ControllerFixture f;
    f.offer("package");
    // An update is on offer, but without the file the automatic check is off and start-up returns
    // before asking the site.
    runTask(f.controller.startup());
    EXPECT_FALSE(f.controller.state().autoCheck);
    EXPECT_EQ(f.controller.state().stage, UpdateStage::idle);
    EXPECT_EQ(f.site.peer.hits(kManifestPath), 0);
}

TEST(UpdateController, WeeklyCheckRunsOnceSevenDaysHavePassed) {
    struct Case {
        const char* name;
        qint64 secondsAgo;
        bool checks;
    };
    // The first case is 601200 seconds, below the limit of 604800; the second meets it exactly.
    // The -1 stands for a file without a last time.
    const Case cases[] = {
        {"6 days 23 hours", 6 * 86400 + 23 * 3600, false},
        {"exactly 7 days", kWeekSeconds, true},
        {"never checked", -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new fixture for each case, so that hits and preferences start from nothing.
        ControllerFixture f;
        f.offer("package");
        ordered_json prefs = {{"auto", true}};
        if (c.secondsAgo >= 0) prefs["last"] = f.now.addSecs(-c.secondsAgo).toString(Qt::ISODateWithMs).toStdString();
        writeFile(f.prefsPath(), QByteArray::fromStdString(prefs.dump()));
        runTask(f.controller.startup());
        EXPECT_TRUE(f.controller.state().autoCheck);
        EXPECT_EQ(f.site.peer.hits(kManifestPath), c.checks ? 1 : 0);
        EXPECT_EQ(f.controller.state().stage, c.checks ? UpdateStage::available : UpdateStage::idle);
        if (c.checks) {
            // A successful check stores the fixed clock's time, and the line after it shows that
            // the switch survived the rewrite.
            EXPECT_EQ(QDateTime::fromString(QString::fromStdString(f.prefs().at("last").get<std::string>()),
                                            Qt::ISODateWithMs),
                      f.now);
            EXPECT_EQ(f.prefs().at("auto"), true);
        }
    }
}

TEST(UpdateController, SilentFailureShowsNothingAndKeepsNoLastCheck) {
    ControllerFixture f;
    f.site.peer.route({{"path", kManifestPath}, {"status", 500}, {"body", "down"}});
    writeFile(f.prefsPath(), R"({"auto": true})");
    std::vector<UpdateStage> seen;
    // Connected before start-up to see the stages in between: checking may appear, but the last
    // notice has to be idle again.
    QObject::connect(&f.controller, &NotifierBase::changed, [&] { seen.push_back(f.controller.state().stage); });
    runTask(f.controller.startup());
    EXPECT_EQ(f.site.peer.hits(kManifestPath), 1);
    EXPECT_EQ(f.controller.state().stage, UpdateStage::idle);
    EXPECT_FALSE(f.controller.state().problem.has_value());
    EXPECT_EQ(seen.back(), UpdateStage::idle);
    // With no time stored, the next start would check again.
    EXPECT_FALSE(f.prefs().contains("last"));
}

TEST(UpdateController, AFailedCheckShowsItsProblem) {
    ControllerFixture f;
    struct Case {
        const char* name;
        ordered_json route;
        UpdateProblem problem;
    };
    const Case cases[] = {
        {"HTTP 503", {{"status", 503}, {"body", "later"}}, UpdateProblem::unavailable},
        {"schema 2", {{"body", R"({"schema": 2})"}}, UpdateProblem::invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ordered_json route = c.route;
        route["path"] = kManifestPath;
        f.site.peer.route(route);
        // Both cases share one controller, so the second check also shows that a failed stage does
        // not block another try.
        runTask(f.controller.check());
        EXPECT_EQ(f.controller.state().stage, UpdateStage::failed);
        EXPECT_EQ(f.controller.state().problem, c.problem);
    }

    // A site whose certificate is not trusted counts as unreachable.
    test::HttpPeer impostor(f.site.certificates.untrusted());
    // Same settings except for the port, which leads to a peer whose certificate the settings do
    // not trust.
    UpdateSettings settings = f.site.settings();
    settings.manifestPort = impostor.port();
    UpdateController controller(std::make_shared<UpdateService>(settings, AppVersion({0, 1}, 0), f.paths()),
                                f.prefsFile(), {}, {}, {});
    runTask(controller.check());
    EXPECT_EQ(controller.state().stage, UpdateStage::failed);
    EXPECT_EQ(controller.state().problem, UpdateProblem::offline);
}

TEST(UpdateController, CancelledDownloadOffersTheUpdateAgain) {
    ControllerFixture f;
    f.offer("the package");
    runTask(f.controller.check());
    ASSERT_EQ(f.controller.state().stage, UpdateStage::available);

    // The request arrives but gets no answer, which keeps the download open long enough to cancel
    // it.
    f.site.peer.route({{"path", "/pkg.zip"}, {"hold", true}});
    // The task runs up to its first wait as soon as it is called, so the stage can be tested
    // before the event loop turns.
    auto download = f.controller.download();
    EXPECT_EQ(f.controller.state().stage, UpdateStage::downloading);
    // "the package" has 11 bytes; the number comes from the manifest, as nothing has been received
    // yet.
    EXPECT_EQ(f.controller.state().total, 11);
    // Makes sure the cancel meets a download whose request has already reached the site.
    ASSERT_TRUE(spinUntil([&] { return f.site.peer.hits("/pkg.zip") == 1; }));
    f.controller.cancelDownload();
    runTask(std::move(download));
    EXPECT_EQ(f.controller.state().stage, UpdateStage::available);
    EXPECT_FALSE(f.controller.state().problem.has_value());

    // Puts the answering route back. The second download also shows that the earlier cancel no
    // longer counts.
    f.offer("the package");
    runTask(f.controller.download());
    EXPECT_EQ(f.controller.state().stage, UpdateStage::ready);
    EXPECT_EQ(f.controller.state().received, 11);
}

TEST(UpdateController, InstallNeedsAWritableProgramFolder) {
    ControllerFixture f;
    f.offer("the package");
    runTask(f.controller.check());
    runTask(f.controller.download());
    ASSERT_EQ(f.controller.state().stage, UpdateStage::ready);
    // The program folder does not exist: nothing can be written there.
    EXPECT_FALSE(runTask(f.controller.install()));
    // Only the problem changes, so the downloaded archive can still be installed later.
    EXPECT_EQ(f.controller.state().stage, UpdateStage::ready);
    EXPECT_EQ(f.controller.state().problem, UpdateProblem::notWritable);
    EXPECT_TRUE(f.shutdownSteps.empty());
}

TEST(UpdateController, AScriptThatCannotBeWrittenKeepsTheProgramRunning) {
    ControllerFixture f;
    f.offer("the package");
    // Creates the program folder, so that install() gets past the test for a writable folder and
    // fails at the script instead.
    writeFile(f.paths().installDir + "/vorblen", "old");
    runTask(f.controller.check());
    runTask(f.controller.download());
    ASSERT_EQ(f.controller.state().stage, UpdateStage::ready);
    // A folder where the script belongs: it cannot be written.
    ASSERT_TRUE(QDir().mkpath(f.paths().updateFolder + "/apply-update.sh"));
    EXPECT_FALSE(runTask(f.controller.install()));
    EXPECT_EQ(f.controller.state().stage, UpdateStage::failed);
    EXPECT_EQ(f.controller.state().problem, UpdateProblem::other);
    // The script is prepared before anything is stopped, so the host has seen no call.
    EXPECT_TRUE(f.shutdownSteps.empty());
}

TEST(UpdateController, InstallStopsTheHostStartsTheInstallerAndQuits) {
    ControllerFixture f;
    // A real archive of a new program for a real program folder.
    const QString source = f.dir.filePath(QStringLiteral("source"));
    const QString starts = f.dir.filePath(QStringLiteral("starts"));
    // The new program is a small shell script that adds a line to a file, which makes its start
    // visible to the test.
    const QByteArray stub = "#!/bin/sh\necho started >> '" + starts.toUtf8() + "'\n";
    writeFile(source + "/Vorblen/vorblen", stub);
    // It must be executable before it is packed, or the installed copy could not be started.
    QFile(source + "/Vorblen/vorblen").setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    writeFile(f.paths().installDir + "/vorblen", "old");
    const QString zip = f.dir.filePath(QStringLiteral("new.zip"));
    // With -a the archive format follows from the .zip suffix, and -C makes the paths inside begin
    // at Vorblen.
    ASSERT_EQ(
        test::run_process({"bsdtar", "-a", "-cf", zip.toStdString(), "-C", source.toStdString(), "Vorblen"}).exit_code,
        0);
    f.offer(readFile(zip));
    runTask(f.controller.check());
    runTask(f.controller.download());
    ASSERT_EQ(f.controller.state().stage, UpdateStage::ready);

    // Notes the moment and then launches the real script, so its place among the steps is known
    // and the installation still happens.
    f.service->setScriptLaunchForTesting([&f](const InstallRequest& request) {
        f.shutdownSteps.push_back("start script");
        launchInstallScript(request);
    });
    EXPECT_TRUE(runTask(f.controller.install()));
    // The quit function only records its call, so the controller lives on and its last stage can
    // be read.
    EXPECT_EQ(f.controller.state().stage, UpdateStage::installing);
    EXPECT_EQ(f.shutdownSteps, (std::vector<std::string>{"stop serving", "stop images", "start script", "quit"}));
    // The script runs on its own: it installs the new program and starts it.
    EXPECT_TRUE(spinUntil([&] { return readFile(starts) == "started\n"; }));
    EXPECT_EQ(readFile(f.paths().installDir + "/vorblen"), stub);
}

TEST(UpdateController, AFailingHostStopSkipsTheImageStopButStillQuits) {
    ControllerFixture f;
    f.host->failServing = true;
    writeFile(f.paths().installDir + "/vorblen", "old");
    // The bytes match their own size and hash, so the download succeeds and the trouble starts
    // only when the script unpacks them.
    f.offer("not a zip, the script gives up and restarts");
    runTask(f.controller.check());
    runTask(f.controller.download());
    EXPECT_TRUE(runTask(f.controller.install()));
    // The failed stop is listed because it was tried; the image stop is missing because it was
    // skipped.
    EXPECT_EQ(f.shutdownSteps, (std::vector<std::string>{"stop serving", "quit"}));
    // Waiting for the log also keeps the temporary folder in place until the script has come that
    // far.
    EXPECT_TRUE(spinUntil(
        [&] { return readFile(f.paths().updateFolder + "/apply-update.log").contains("failed: tar exit code"); }));
}

TEST(UpdateController, AScriptThatDoesNotStartAfterTheStopsKeepsTheProgramRunning) {
    ControllerFixture f;
    f.offer("the package");
    writeFile(f.paths().installDir + "/vorblen", "old");
    runTask(f.controller.check());
    runTask(f.controller.download());
    // Preparing the script works and only its launch throws, which happens after both stops.
    f.service->setScriptLaunchForTesting(
        [](const InstallRequest&) { throw StateError(QStringLiteral("the installer did not start")); });
    EXPECT_FALSE(runTask(f.controller.install()));
    EXPECT_EQ(f.controller.state().stage, UpdateStage::failed);
    EXPECT_EQ(f.controller.state().problem, UpdateProblem::other);
    // The list ends without "quit": the program stays open to show the failure, with serving and
    // images already stopped.
    EXPECT_EQ(f.shutdownSteps, (std::vector<std::string>{"stop serving", "stop images"}));
}

}  // namespace
}  // namespace vorblen
