/*
 * Drives a HostController through a harness that supplies its folder, cipher, API port, API
 * servers and power source, and checks both the published state and the effects outside it.
 * Settings a test needs at load go in through storeSettings before loaded(). Awaitable calls then
 * run to their end with runTask, while work that loading starts without waiting is awaited with
 * spinUntil. The loopback API is judged by real HTTP requests, and saved settings by a second
 * HostStore over the same folder and cipher. The gate test holds requests open itself, so their
 * counts stay still while it looks at them.
 */
#include "app/host/host_controller.h"

#include <QTcpServer>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/http_client.h"
#include "app/host/host_store.h"
#include "tests/support/host_harness.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::HostHarness;
using test::runTask;
using test::spinUntil;

// The status a request with this key gets from the loopback API; -1 when nothing answers.
int statusWith(int port, const QString& key) {
    // A new client for each call, so no connection kept from an earlier call can answer for a
    // server that has since been stopped or replaced.
    HttpClient client;
    HttpRequest request;
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/v1/models").arg(port));
    request.headers = {{"authorization", "Bearer " + key.toUtf8()}};
    try {
        return runTask(client.fetch(std::move(request), 1 << 16)).head.status;
    } catch (const std::exception&) {
        // Every standard exception ends here, so -1 covers a refused connection as well as any
        // other failed fetch; a rejected key is an answer and returns its status, such as 401.
        return -1;
    }
}

// A template, so that it takes tasks of any result type. The tests compare the text with "no
// error", which stands for a task that ended normally.
template <typename Task>
std::string failureOf(Task task) {
    return test::failureText<AppError>(std::move(task));
}

TEST(HostController, LoadsWithTheApiStoredOnAndNeverStartsServing) {
    HostHarness harness;
    HostSettings stored;
    stored.localApiEnabled = true;
    harness.storeSettings(stored);
    HostController& host = harness.loaded();
    // Loading does not wait for the API start, so the running flag may come only after loaded()
    // has returned.
    ASSERT_TRUE(spinUntil([&] { return host.state().localApiRunning; }));
    EXPECT_EQ(harness.apis->made.size(), 1u);
    EXPECT_EQ(harness.apis->made.front()->config().port, harness.apiPort);
    EXPECT_EQ(statusWith(harness.apiPort, stored.localApiKey), 200);
    EXPECT_EQ(statusWith(harness.apiPort, QStringLiteral("vb-wrong")), 401);
    // The API was stored as enabled and now answers, yet the engine stays stopped: loading brings
    // back the API alone.
    EXPECT_EQ(host.state().status, EngineStatus::stopped);
    EXPECT_FALSE(host.state().runningModelId);
    EXPECT_EQ(host.state().settings->localApiKey, stored.localApiKey);
    EXPECT_EQ(hostEnumName(host.state().status), QStringLiteral("stopped"));
}

TEST(HostController, APortHeldByAnotherProgramShowsPortInUse) {
    HostHarness harness;
    QTcpServer holder;
    // The port has to be taken before loaded(), because loading with the API enabled already tries
    // to open it. The holder lives to the end of the test, so the port cannot come free in
    // between.
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, static_cast<quint16>(harness.apiPort)));
    HostSettings stored;
    stored.localApiEnabled = true;
    harness.storeSettings(stored);
    HostController& host = harness.loaded();
    ASSERT_TRUE(spinUntil([&] { return host.state().error.has_value(); }));
    EXPECT_EQ(host.state().error, HostError::portInUse);
    EXPECT_FALSE(host.state().localApiRunning);
    // The server object was made before its port turned out to be taken, so the failed start has
    // to dispose of it.
    EXPECT_TRUE(harness.apis->made.front()->disposed());
    EXPECT_TRUE(host.state().settings->localApiEnabled);  // the next start tries again
    EXPECT_EQ(host.state().status, EngineStatus::stopped);
}

TEST(HostController, ANewKeyWorksAtOnceAndTheOldOneStops) {
    HostHarness harness;
    harness.storeSettings(HostSettings{});
    HostController& host = harness.loaded();
    runTask(host.setLocalApiEnabled(true));
    ASSERT_TRUE(host.state().localApiRunning);
    const QString oldKey = host.state().settings->localApiKey;
    EXPECT_EQ(statusWith(harness.apiPort, oldKey), 200);

    runTask(host.regenerateLocalKey());
    const QString newKey = host.state().settings->localApiKey;
    EXPECT_NE(newKey, oldKey);
    EXPECT_EQ(statusWith(harness.apiPort, newKey), 200);
    EXPECT_EQ(statusWith(harness.apiPort, oldKey), 401);
    // One server from enabling and one from the new key: a running API is replaced by a new
    // server, not given the key in place.
    EXPECT_EQ(harness.apis->made.size(), 2u);

    // While stopped only the setting changes.
    runTask(host.setLocalApiEnabled(false));
    EXPECT_EQ(statusWith(harness.apiPort, newKey), -1);
    runTask(host.regenerateLocalKey());
    EXPECT_NE(host.state().settings->localApiKey, newKey);
    // Still two: with the API stopped, a new key makes no server.
    EXPECT_EQ(harness.apis->made.size(), 2u);
    EXPECT_FALSE(host.state().localApiRunning);

    // What was saved is what loads next time.
    HostStore store(harness.dir.path(), harness.cipher);
    EXPECT_EQ(runTask(store.loadSettings()).localApiKey, host.state().settings->localApiKey);
}

// A save that fails (here: the configuration key is unavailable) still moves the API to what
// the state shows, and the caller hears of the failure.
TEST(HostController, AFailedSaveStillMovesTheApiAndReachesTheCaller) {
    HostHarness harness;
    harness.storeSettings(HostSettings{});
    HostController& host = harness.loaded();
    runTask(host.setLocalApiEnabled(true));
    const QString oldKey = host.state().settings->localApiKey;
    // Only now, after the enabled API and its key have been saved; the file check at the end
    // relies on that last good save.
    harness.cipher->setKeyFailing(true);

    EXPECT_NE(failureOf(host.regenerateLocalKey()), "no error");
    const QString newKey = host.state().settings->localApiKey;
    EXPECT_NE(newKey, oldKey);
    EXPECT_EQ(statusWith(harness.apiPort, newKey), 200);
    EXPECT_EQ(statusWith(harness.apiPort, oldKey), 401);

    // Stopping is tested after the failed key change, so the API that must go quiet is the one
    // already restarted with the unsaved key.
    EXPECT_NE(failureOf(host.setLocalApiEnabled(false)), "no error");
    EXPECT_FALSE(host.state().settings->localApiEnabled);
    EXPECT_FALSE(host.state().localApiRunning);
    EXPECT_EQ(statusWith(harness.apiPort, newKey), -1);

    EXPECT_NE(failureOf(host.updateSettings([](const HostSettings& s) { return s.copyWith({.lanEnabled = true}); })),
              "no error");
    EXPECT_TRUE(host.state().settings->lanEnabled);

    // Nothing of it reached the file.
    harness.cipher->setKeyFailing(false);
    // The cipher has to work again before this read. The file still holds the old key and the
    // enabled API, while the state shows a new key and the API off.
    HostStore store(harness.dir.path(), harness.cipher);
    const HostSettings saved = runTask(store.loadSettings());
    EXPECT_EQ(saved.localApiKey, oldKey);
    EXPECT_TRUE(saved.localApiEnabled);
}

TEST(HostController, ImageServingMovesTheKeepAwakeGuard) {
    HostHarness harness;
    HostController& host = harness.loaded();
    EXPECT_EQ(host.state().sleep, SleepGuardState::idle);
    host.setImageServing(true);
    // Checked with no event loop turn in between: the guard's new state must be published before
    // setImageServing returns.
    EXPECT_EQ(host.state().sleep, SleepGuardState::preventing);
    EXPECT_TRUE(harness.power->required);
    host.setImageServing(false);
    EXPECT_EQ(host.state().sleep, SleepGuardState::idle);
    EXPECT_FALSE(harness.power->required);

    // The source changes while nothing serves, so the guard first meets the battery at the next
    // start. There it warns and does not prevent sleep until keepAwakeOnBattery is set, which
    // takes effect without serving being restarted.
    harness.power->source = PowerSource::battery;
    host.setImageServing(true);
    EXPECT_EQ(host.state().sleep, SleepGuardState::onBattery);
    EXPECT_TRUE(host.state().batteryWarning);
    runTask(host.updateSettings([](const HostSettings& s) { return s.copyWith({.keepAwakeOnBattery = true}); }));
    EXPECT_EQ(host.state().sleep, SleepGuardState::preventingOnBattery);
    EXPECT_FALSE(host.dismissBatteryWarning().batteryWarning);
    host.setImageServing(false);
}

// Shared by pointer between a test and a held request, so it must outlive the request's task. The
// request sets started, the test completes release.
struct Waiting {
    bool started = false;
    Completer<void> release;
};

// Keeps its place in the gate until the test completes release. The pointer is a parameter and so
// is copied into the coroutine's frame; it does not depend on the lambda that made the call.
QCoro::Task<int> holdTicket(Waiting* request) {
    request->started = true;
    auto released = request->release.future();
    co_await std::move(released);
    co_return 0;
}

// Each on a slot of its own: a slot holds one answer at a time.
QCoro::Task<> runHeld(GenerationGate* gate, Waiting* request, int slot) {
    auto running =
        gate->run<int>(slot, 10, [request](std::shared_ptr<GenerationGate::Ticket>) { return holdTicket(request); });
    co_await std::move(running);
}

TEST(HostController, ALowerThenHigherLimitAdmitsWaitingRequestsAtOnce) {
    HostHarness harness;
    HostController& host = harness.loaded();
    GenerationGate& gate = harness.scope->read(generationGateProvider);
    GateStatusNotifier& status = harness.scope->read(gateStatusProvider);
    int published = 0;
    // Connected before the first limit change, so that a needless publish from that change would
    // be counted too.
    QObject::connect(&status, &GateStatusNotifier::changed, [&] { ++published; });

    runTask(host.updateSettings(
        [](const HostSettings& s) { return s.copyWith({.maxConcurrent = std::optional<int>(1)}); }));
    EXPECT_EQ(published, 0);  // nothing waited or ran: the counts stayed
    Waiting first;
    Waiting second;
    // QCoro tasks run at once up to their first suspension, so both requests have reached the gate
    // before the counts are read. With a limit of 1, the first is active and the second waits.
    auto one = runHeld(&gate, &first, 1);
    auto two = runHeld(&gate, &second, 2);
    EXPECT_EQ(gate.activeCount(), 1);
    EXPECT_EQ(gate.waitingCount(), 1);
    EXPECT_EQ(status.state(), (GateStatus{1, 1, gate.autoLimit()}));
    const int before = published;

    gate.recheck();  // no count changes: nothing is published
    EXPECT_EQ(published, before);

    // Raising the limit from 1 to 2 admits the waiting request without another one ending. The
    // counts go from 1 active and 1 waiting to 2 and 0 in a single publish, hence before + 1.
    runTask(host.updateSettings(
        [](const HostSettings& s) { return s.copyWith({.maxConcurrent = std::optional<int>(2)}); }));
    EXPECT_EQ(gate.activeCount(), 2);
    EXPECT_EQ(gate.waitingCount(), 0);
    EXPECT_EQ(status.state(), (GateStatus{2, 0, gate.autoLimit()}));
    EXPECT_EQ(published, before + 1);

    // An admitted request may not have entered its body yet, so both are awaited before they are
    // released.
    ASSERT_TRUE(spinUntil([&] { return first.started && second.started; }));
    first.release.complete();
    second.release.complete();
    runTask(std::move(one));
    runTask(std::move(two));
    EXPECT_EQ(status.state(), (GateStatus{0, 0, gate.autoLimit()}));
}

TEST(HostController, DismissErrorClearsOnlyTheError) {
    HostHarness harness;
    QTcpServer holder;
    ASSERT_TRUE(holder.listen(QHostAddress::LocalHost, static_cast<quint16>(harness.apiPort)));
    HostSettings stored;
    stored.localApiEnabled = true;
    harness.storeSettings(stored);
    HostController& host = harness.loaded();
    ASSERT_TRUE(spinUntil([&] { return host.state().error.has_value(); }));
    // Gives the state something besides the error, so that a dismissal resetting more than the
    // error would fail the comparison.
    host.setImageServing(true);
    // A copy, since dismissError returns a reference to the controller's current state.
    const HostState before = host.state();
    const HostState& after = host.dismissError();
    EXPECT_FALSE(after.error);
    HostState expected = before;
    expected.error.reset();
    EXPECT_EQ(after, expected);
    host.setImageServing(false);
}

TEST(HostController, StoppingWithNothingServingPublishesStopped) {
    HostHarness harness;
    HostController& host = harness.loaded();
    host.setImageServing(true);
    runTask(host.stopServing());
    EXPECT_EQ(host.state().status, EngineStatus::stopped);
    EXPECT_FALSE(host.session());
    // The image engine still serves, so the guard keeps the machine awake.
    EXPECT_EQ(host.state().sleep, SleepGuardState::preventing);
    host.setImageServing(false);
}

TEST(HostController, AsTheLifecycleItStoresTheCloseBehaviourInTheSettings) {
    HostHarness harness;
    // Set before the first read of the provider, so that the lifecycle resolves to the scope's
    // shared controller, the same object loaded() returns.
    harness.scope->overrideWith(hostLifecycleProvider, hostControllerLifecycle);
    HostLifecycle& lifecycle = harness.scope->read(hostLifecycleProvider);
    HostController& host = harness.loaded();
    // HostLifecycle is the controller's second base, so the cast picks that base part, and equal
    // addresses prove it is one object.
    EXPECT_EQ(&lifecycle, static_cast<HostLifecycle*>(&host));
    EXPECT_EQ(lifecycle.closeBehavior(), CloseBehavior::ask);
    runTask(lifecycle.setCloseBehavior(CloseBehavior::background));
    EXPECT_EQ(host.state().settings->closeBehavior, CloseBehavior::background);
    runTask(lifecycle.stopServing());
    runTask(lifecycle.stopImages());
    EXPECT_EQ(host.state().status, EngineStatus::stopped);
    HostStore store(harness.dir.path(), harness.cipher);
    EXPECT_EQ(runTask(store.loadSettings()).closeBehavior, CloseBehavior::background);
}

}  // namespace
}  // namespace vorblen
