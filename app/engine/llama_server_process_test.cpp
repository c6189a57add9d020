// The process owner against the fake engine, for what the real one cannot be made to do.
#include "app/engine/llama_server_process.h"

#include <QDir>
#include <QFileInfo>
#include <csignal>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/engine_test_helpers.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/qt_loop.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::FakeLlamaServer;
using test::FakeWrapper;
using test::processGone;
using test::runTask;
using test::spinUntil;

// Every start in these tests serves the model under this alias, so the session, the command line
// and the models listing can be compared with one value.
const QString kProcessAlias = QStringLiteral("m-00000000000000ab");
const QString kModel = QStringLiteral("/models/tiny.gguf");

// A plain function, not a coroutine: it uses its references only before it returns, and start
// takes its arguments by value, so the returned task may be kept and awaited later while only
// `process` must outlive it.
QCoro::Task<EngineSession> startOn(LlamaServerProcess& process, const FakeLlamaServer& fake, int context = 2048,
                                   RuntimeTuning tuning = test::oneThread()) {
    return process.start(context, fake.executable(), kProcessAlias, kModel, std::move(tuning));
}

// The pid the fake engine wrote in its journal at its start number `index`, counted from 0. It is
// 0 while no such start is recorded, so a caller can poll until it is not 0.
qint64 startedLlamaPid(const FakeLlamaServer& fake, std::size_t index = 0) {
    const auto starts = fake.events("start");
    return starts.size() > index ? starts[index]["pid"].get<qint64>() : 0;
}

// This process's resident memory in KiB, or 0 when it can't be read. "VmRSS:" has 6 characters, so
// a line "VmRSS:   5120 kB" is cut to "5120 kB" and gives 5120.
long residentKib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return 0;
}

TEST(LlamaServerProcess, ReadyAfterASlowLoadWithTheTokenOffTheCommandLine) {
    FakeLlamaServer fake(json{{"loadMs", 2000}});
    LlamaServerProcess process;
    const EngineSession session = runTask(startOn(process, fake));
    EXPECT_EQ(session.model, kProcessAlias);
    EXPECT_FALSE(session.vision);
    EXPECT_EQ(session.token.size(), 43);
    EXPECT_EQ(session.baseUrl(), QStringLiteral("http://127.0.0.1:%1/v1").arg(session.port));
    ASSERT_TRUE(process.hasProcess());

    const auto requests = fake.events("request");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front()["path"], "/health");  // polled through the 503s of the load

    // The journal holds the arguments as the child received them, so this checks what was really
    // passed. The port and the folder differ with each start and are taken from the session and
    // the owner.
    const auto argv = fake.events("start").front()["argv"].get<std::vector<std::string>>();
    const QString folder = process.privateFolderForTesting();
    const std::vector<std::string> fixed{"-m",
                                         kModel.toStdString(),
                                         "--host",
                                         "127.0.0.1",
                                         "--port",
                                         std::to_string(session.port),
                                         "--alias",
                                         kProcessAlias.toStdString(),
                                         "--api-key-file",
                                         (folder + "/key").toStdString(),
                                         "--log-disable",
                                         "--no-webui",
                                         "--no-warmup",
                                         "--jinja",
                                         "--slot-save-path",
                                         (folder + "/slots").toStdString()};
    // Must hold before the next line, which would otherwise read past the end of argv.
    ASSERT_GE(argv.size(), fixed.size());
    EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + fixed.size()), fixed);
    // The tuning supplies what follows the fixed part, here for the default context of 2048 in
    // startOn. Equal counts show that nothing else was added.
    const auto tail = test::oneThread().serverArguments(2048);
    EXPECT_EQ(argv.size(), fixed.size() + tail.size());
    EXPECT_EQ(argv[fixed.size()], "-c");

    // Read from the running process. An empty result would pass the token check without proving
    // anything, so it is ruled out first.
    const QByteArray commandLine = test::commandLineOf(process.processIdForTesting());
    ASSERT_FALSE(commandLine.isEmpty());
    EXPECT_FALSE(commandLine.contains(session.token.toUtf8()));
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(QFile::encodeName(folder + "/key").constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());

    // Taken before the stop, after which the owner no longer has a child to ask. `folder` is a
    // copy for the same reason.
    const qint64 pid = process.processIdForTesting();
    runTask(process.stop());
    EXPECT_FALSE(process.hasProcess());
    EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(QFileInfo::exists(folder));
}

// Each case breaks one condition of readiness and leaves the others alone, so a start that skipped
// that check would succeed here. The last case is one character over the largest listing that the
// next test accepts.
TEST(LlamaServerProcess, NeverReadyUntilEveryCheckHolds) {
    struct Case {
        const char* name;
        json faults;
    };
    const Case cases[] = {
        {"health never ok", {{"neverReady", true}}},
        {"any key accepted", {{"acceptAnyKey", true}}},
        {"alias not listed", {{"omitAlias", true}}},
        {"listing of 1048576 characters", {{"modelsBodyChars", 1048576}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLlamaServer fake(c.faults);
        // The short ready limit ends each case after 1.5 s instead of the default 300 s. The stop
        // limit stays long, because the failed start still has to end its child.
        LlamaServerProcess process(LlamaServerLimits{.ready = 1500ms, .stop = 10s});
        EXPECT_EQ(test::failureText(startOn(process, fake)), "TimeoutException: Engine was not ready in time");
        // The start cleans up before it reports its failure: the child is dead and the folder
        // forgotten without any call to stop.
        EXPECT_FALSE(process.hasProcess());
        EXPECT_TRUE(processGone(startedLlamaPid(fake)));
        EXPECT_TRUE(process.privateFolderForTesting().isEmpty());
    }
}

// 1048575 is the upper edge of what is accepted: one character more, as in the test above, and the
// engine never counts as ready.
TEST(LlamaServerProcess, ListingJustUnderTheLimitIsReady) {
    FakeLlamaServer fake(json{{"modelsBodyChars", 1048575}});
    LlamaServerProcess process;
    runTask(startOn(process, fake));
    EXPECT_TRUE(process.hasProcess());
    runTask(process.stop());
}

TEST(LlamaServerProcess, ExitBeforeReadyFailsAndReportsTheCode) {
    FakeLlamaServer fake(json{{"exitCode", 3}, {"neverReady", true}});
    LlamaServerProcess process;
    // A QCoro task runs at once up to its first suspension, so the start is already under way
    // while the next line polls.
    auto start = startOn(process, fake);
    ASSERT_TRUE(spinUntil([&] { return process.exited() != nullptr; }));
    // Fetched while the child is still recorded: the failed start drops it, and exited() gives
    // null at the end of this test. The shared pointer keeps the exit code readable after that.
    const auto exit = process.exited();
    EXPECT_EQ(test::failureText(std::move(start)), "Bad state: Engine exited before ready");
    ASSERT_TRUE(exit->hasEnded());
    EXPECT_EQ(exit->code(), 3);
    EXPECT_FALSE(process.hasProcess());
    EXPECT_EQ(process.exited(), nullptr);
}

TEST(LlamaServerProcess, CrashMidStreamEndsTheReadAndCompletesExited) {
    // The engine dies after its third chunk, and the delay between chunks lets the reader receive
    // them one by one.
    FakeLlamaServer fake(json{{"crashAfterChunks", 3}, {"chunkDelayMs", 20}});
    LlamaServerProcess process;
    const EngineSession session = runTask(startOn(process, fake));
    const auto exit = process.exited();
    HttpClient client;
    const auto read = runTask(test::readStream(
        &client, test::engineRequest(session, QStringLiteral("/chat/completions"),
                                     R"({"messages":[{"role":"user","content":"hi"}],"stream":true,"max_tokens":8})")));
    // The status had arrived before the crash, so it is still 200. The break shows only as an
    // error of the read and as a missing end marker.
    EXPECT_EQ(read.status, 200);
    EXPECT_TRUE(read.error != nullptr);
    EXPECT_FALSE(read.lines.contains(QStringLiteral("data: [DONE]")));
    EXPECT_GE(read.lines.filter(QStringLiteral("data: {")).size(), 3);
    // A child killed by a signal reports 128 plus the signal, here 128 + 9 = 137. The wait also
    // works when the child ended long before.
    EXPECT_EQ(runTask(exit->wait()), 128 + SIGKILL);
    // Stopping a child that has already died succeeds and clears the record of it.
    runTask(process.stop());
    EXPECT_FALSE(process.hasProcess());
}

// The engine writes 64 MiB before it listens. Left in a pipe that nobody reads, that would block
// the engine before it is ready; collected here, it would show as memory growth.
TEST(LlamaServerProcess, OutputBeforeListeningIsDiscarded) {
    FakeLlamaServer fake(json{{"outputBeforeListenMiB", 64}});
    LlamaServerProcess process;
    const long before = residentKib();
    runTask(startOn(process, fake), 60s);
    const long after = residentKib();
    EXPECT_TRUE(process.hasProcess());
    // The bound is 16 MiB in KiB, a quarter of what the engine wrote: enough room for ordinary
    // growth, too little for the output to be held.
    EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
    runTask(process.stop());
}

TEST(LlamaServerProcess, StartChecksComeBeforeAnyPortOrChild) {
    struct Case {
        const char* name;
        int context;
        RuntimeTuning tuning;
        const char* error;
    };
    // Zero threads make the tuning invalid while the context of its case, 4096, is in range, so
    // the error can come only from the tuning.
    RuntimeTuning invalid = test::oneThread();
    invalid.threads = 0;
    // The first two contexts lie just outside the accepted range of 2048 to 262144, one on each
    // side.
    const Case cases[] = {
        {"context 2047", 2047, test::oneThread(), "FormatException: Invalid context size"},
        {"context 262145", 262145, test::oneThread(), "FormatException: Invalid context size"},
        {"tuning not valid", 4096, invalid, "FormatException: Invalid runtime tuning"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeLlamaServer fake;
        LlamaServerProcess process;
        EXPECT_EQ(test::failureText(startOn(process, fake, c.context, c.tuning)), c.error);
        // The fake engine records each of its starts, so an empty journal shows that no child ran.
        EXPECT_TRUE(fake.journal().empty());
        EXPECT_FALSE(process.hasProcess());
        EXPECT_TRUE(process.privateFolderForTesting().isEmpty());
    }
    // Both ends of the range are accepted, and the number reaches the engine unchanged.
    for (const int context : {2048, 262144}) {
        SCOPED_TRACE(context);
        FakeLlamaServer fake;
        LlamaServerProcess process;
        runTask(startOn(process, fake, context));
        const auto argv = fake.events("start").front()["argv"];
        EXPECT_NE(std::find(argv.begin(), argv.end(), std::to_string(context)), argv.end());
        runTask(process.stop());
    }
}

TEST(LlamaServerProcess, MissingExecutableFailsUnchangedWithNoChild) {
    LlamaServerProcess process;
    const std::string error = test::failureText(
        process.start(2048, QStringLiteral("/nonexistent/llama-server"), kProcessAlias, kModel, test::oneThread()));
    // Only the start of the text is compared, because the rest is the error text of QProcess.
    // rfind with position 0 looks for the prefix at the beginning alone.
    EXPECT_EQ(error.rfind("ProcessException: ", 0), 0u) << error;
    EXPECT_FALSE(process.hasProcess());
    EXPECT_TRUE(process.privateFolderForTesting().isEmpty());
    // A stop after a failed start has no child to end and must still succeed.
    runTask(process.stop());
}

TEST(LlamaServerProcess, SecondStartWhileStartingFailsAndTheFirstCompletes) {
    FakeLlamaServer fake(json{{"loadMs", 500}});
    LlamaServerProcess process;
    // The load of 500 ms keeps this start waiting while the second one is tried.
    auto first = startOn(process, fake);
    EXPECT_EQ(test::failureText(startOn(process, fake)), "Bad state: Engine is already starting");
    const EngineSession session = runTask(std::move(first));
    EXPECT_GT(session.port, 0);
    // Once the engine is ready the refusal has another reason: a running engine is not replaced
    // until it has been stopped.
    EXPECT_EQ(test::failureText(startOn(process, fake)), "Bad state: Previous engine must stop first");
    // Three starts were asked for and one child ran, so neither refused start launched anything.
    EXPECT_EQ(fake.events("start").size(), 1u);
    runTask(process.stop());
}

TEST(LlamaServerProcess, StopDuringTheWaitCancelsTheStart) {
    FakeLlamaServer fake(json{{"neverReady", true}});
    LlamaServerProcess process;
    auto start = startOn(process, fake);
    // A recorded request proves that the start has reached its polling, so the stop meets it there
    // and not before the launch.
    ASSERT_TRUE(spinUntil([&] { return !fake.events("request").empty(); }));
    const qint64 pid = startedLlamaPid(fake);
    runTask(process.stop());
    EXPECT_TRUE(processGone(pid));  // the stop returned only after the child's end
    EXPECT_FALSE(process.hasProcess());
    // The cancelled start is awaited only after the stop has ended. It fails with the same text as
    // an engine that exited by itself, so callers can't tell the two apart by the message.
    EXPECT_EQ(test::failureText(std::move(start)), "Bad state: Engine exited before ready");
    EXPECT_FALSE(process.hasProcess());
}

TEST(LlamaServerProcess, StopsShareOneOperation) {
    FakeLlamaServer fake;
    LlamaServerProcess process;
    runTask(startOn(process, fake));
    // The stop runs up to its first suspension before anything awaits it, so isStopping is true on
    // the next line.
    auto first = process.stop();
    EXPECT_TRUE(process.isStopping());
    auto second = process.stop();
    // The later caller is awaited first, to show that neither depends on the other being awaited.
    runTask(std::move(second));
    runTask(std::move(first));
    EXPECT_FALSE(process.isStopping());
    EXPECT_FALSE(process.hasProcess());

    LlamaServerProcess idle;  // nothing running: only the ownership is closed
    runTask(idle.stop());
    EXPECT_FALSE(idle.hasProcess());
}

TEST(LlamaServerProcess, EachStartGetsANewGroupAndStopEndsTheGrandchild) {
    FakeLlamaServer fake(json{{"grandchild", true}});
    LlamaServerProcess process;
    runTask(startOn(process, fake));
    // The group list belongs to the Linux ownership, which the owner uses when no launcher is
    // injected.
    auto* group = dynamic_cast<LinuxModelProcessGroup*>(&process.ownershipForTesting());
    ASSERT_NE(group, nullptr);
    // The child leads its own group, so the group's id is the child's pid.
    EXPECT_EQ(group->groupsForTesting(), std::vector<qint64>{startedLlamaPid(fake, 0)});
    runTask(process.stop());
    EXPECT_TRUE(group->groupsForTesting().empty());
    const qint64 grandchild = fake.events("grandchild").front()["pid"].get<qint64>();
    // The grandchild is not a child of this process, and the stop doesn't wait for it. It is
    // killed with the group, but its end may show a little later, hence the polling.
    EXPECT_TRUE(spinUntil([&] { return processGone(grandchild); }, 2s));

    runTask(startOn(process, fake));
    const auto starts = fake.events("start");
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1]["pgid"], starts[1]["pid"]);
    // A new group for each start keeps a later stop from reaching for the group of an engine
    // already gone.
    EXPECT_NE(starts[1]["pgid"], starts[0]["pgid"]);
    EXPECT_EQ(group->groupsForTesting(), std::vector<qint64>{startedLlamaPid(fake, 1)});
    runTask(process.stop());
}

TEST(LlamaServerProcess, ChildThatSurvivesTheKillTimesTheStopOut) {
    FakeLlamaServer fake(json::object(), FakeWrapper::EscapeGroupKeepMember);
    // The stop limit of 500 ms is what runs out here; the engine itself becomes ready as usual.
    LlamaServerProcess process(LlamaServerLimits{.ready = 300s, .stop = 500ms});
    runTask(startOn(process, fake));
    // Kept so that the test can kill the engine itself, since the group kill does not reach it.
    const qint64 pid = process.processIdForTesting();
    EXPECT_EQ(test::failureText(process.stop()), "TimeoutException: Engine did not stop in time");
    // A stop that timed out keeps the child on record. Forgetting it would leave a running engine
    // that no later stop could find.
    EXPECT_TRUE(process.hasProcess());
    EXPECT_FALSE(processGone(pid));
    EXPECT_EQ(test::failureText(process.stop()), "TimeoutException: Engine did not stop in time");  // tried again
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // With the engine dead, the same call succeeds: earlier failures don't block a later stop.
    runTask(process.stop());
    EXPECT_FALSE(process.hasProcess());
}

TEST(LlamaServerProcess, AStartThatSeesTheStopWhileItRunsEndsWhenTheStopHas) {
    // The engine outlives the group kill until the test ends it, so the start's next check finds
    // itself cancelled while the stop still waits for the engine's end.
    FakeLlamaServer fake(json{{"neverReady", true}}, FakeWrapper::EscapeGroupKeepMember);
    // The default stop limit of 10 s is well above the 1.5 s waited below, so the stop can't time
    // out first.
    LlamaServerProcess process;
    std::optional<std::string> startFailure;
    // Awaits the start in the background and notes how it ended: unset while it runs, empty on
    // success, else the error text. The pointer is a parameter, not a capture, so it lives in the
    // coroutine's own frame.
    auto watch = [](QCoro::Task<EngineSession> task, std::optional<std::string>* failure) -> QCoro::Task<> {
        try {
            co_await std::move(task);
            *failure = "";
        } catch (const std::exception& error) {
            *failure = errorText(error).toStdString();
        }
    };
    auto started = watch(startOn(process, fake), &startFailure);
    ASSERT_TRUE(spinUntil([&] { return startedLlamaPid(fake) != 0; }));
    auto stopping = process.stop();
    // At one check every 250 ms this covers about six of them.
    test::spinFor(1500ms);  // several of the start's checks
    // A start that ended here would tell its caller that all is over while the engine still runs.
    ASSERT_FALSE(startFailure);
    ::kill(static_cast<pid_t>(startedLlamaPid(fake)), SIGKILL);
    runTask(std::move(stopping));
    runTask(std::move(started));
    EXPECT_EQ(startFailure, "Bad state: Engine exited before ready");
    EXPECT_FALSE(process.hasProcess());
}

TEST(LlamaServerProcess, RefusedKillFailsTheStop) {
    FakeLlamaServer fake(json::object(), FakeWrapper::EscapeGroup);
    LlamaServerProcess process;
    runTask(startOn(process, fake));
    const qint64 pid = process.processIdForTesting();
    EXPECT_EQ(test::failureText(process.stop()), "Bad state: Engine could not be stopped");
    // As after a timeout, a stop that failed keeps its child, so it can be repeated.
    EXPECT_TRUE(process.hasProcess());
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // The next stop is made only once the end has been noticed, so it finds a child that is
    // already over.
    ASSERT_TRUE(spinUntil([&] { return process.exited()->hasEnded(); }));
    runTask(process.stop());
    EXPECT_FALSE(process.hasProcess());
}

TEST(LlamaServerProcess, DestroyingTheOwnerEndsTheEngine) {
    FakeLlamaServer fake(json{{"grandchild", true}});
    auto process = std::make_unique<LlamaServerProcess>();
    runTask(startOn(*process, fake));
    const qint64 pid = process->processIdForTesting();
    // Pid and folder are copied now, because the owner that knows them is destroyed on the next
    // line but one.
    const QString folder = process->privateFolderForTesting();
    process.reset();
    EXPECT_TRUE(processGone(pid));
    const qint64 grandchild = fake.events("grandchild").front()["pid"].get<qint64>();
    EXPECT_TRUE(spinUntil([&] { return processGone(grandchild); }, 2s));
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST(LlamaServerProcess, FolderOfADeadRunGoesAtTheNextStart) {
    FakeLlamaServer fake;
    LlamaServerProcess process;
    runTask(startOn(process, fake));
    // The folder that holds the private folders of all starts. It is asked for while the engine
    // runs, because the stop clears the path.
    const QString root = QFileInfo(process.privateFolderForTesting()).absolutePath();
    runTask(process.stop());
    // pid_max is at most 2^22: no process has this one.
    const QString dead = QDir(root).filePath(QStringLiteral("99999999-left"));
    // The subfolder makes sure that a folder with contents is removed too.
    ASSERT_TRUE(QDir().mkpath(dead + "/slots"));
    // The number in front names the process a folder belongs to. The parent of this test is alive,
    // so its folder must survive the cleanup.
    const QString alive = QDir(root).filePath(QStringLiteral("%1-other").arg(::getppid()));
    ASSERT_TRUE(QDir().mkpath(alive));
    runTask(startOn(process, fake));
    EXPECT_FALSE(QFileInfo::exists(dead));
    EXPECT_TRUE(QFileInfo::exists(alive));
    // The start rightly left this one, so the test removes it itself.
    QDir(alive).removeRecursively();
    runTask(process.stop());
}

TEST(LlamaServerProcess, EmbeddingsInstanceHasNoSlotFolder) {
    FakeLlamaServer fake;
    LlamaServerProcess process;
    RuntimeTuning tuning;
    tuning.embeddings = true;
    // The embeddings flag in the tuning is the only difference from a serving start; it drops the
    // slot folder and adds its own argument.
    const EngineSession session = runTask(process.start(2048, fake.executable(), kProcessAlias, kModel, tuning));
    const auto argv = fake.events("start").front()["argv"].get<std::vector<std::string>>();
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--slot-save-path"), argv.end());
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--mmproj"), argv.end());
    EXPECT_NE(std::find(argv.begin(), argv.end(), "--embeddings"), argv.end());
    EXPECT_FALSE(session.vision);
    runTask(process.stop());
}

TEST(LlamaServerProcess, ProjectorMakesAVisionSession) {
    FakeLlamaServer fake;
    LlamaServerProcess process;
    const EngineSession session = runTask(process.start(2048, fake.executable(), kProcessAlias, kModel,
                                                        test::oneThread(), QStringLiteral("/models/mmproj.gguf")));
    // The session counts as vision because a projector path was given; the tests without one
    // expect false.
    EXPECT_TRUE(session.vision);
    const auto argv = fake.events("start").front()["argv"].get<std::vector<std::string>>();
    const auto projector = std::find(argv.begin(), argv.end(), "--mmproj");
    ASSERT_NE(projector, argv.end());
    EXPECT_EQ(*(projector + 1), "/models/mmproj.gguf");
    // Index 0 is "-m" and 1 the model path, so the projector comes directly after the model and
    // before the host and port.
    EXPECT_EQ(projector - argv.begin(), 2);
    runTask(process.stop());
}

}  // namespace
}  // namespace vorblen
