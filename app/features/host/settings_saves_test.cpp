// What the Settings page's choices leave on disk, read back by a store of its own over the same
// folder, and what a save that fails leaves shown: the stored value, the failure logged.
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QVBoxLayout>
#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/app_window.h"
#include "app/core/async/detach.h"
#include "app/core/autostart.h"
#include "app/core/host_lifecycle.h"
#include "app/core/method_channel.h"
#include "app/features/host/models_page.h"
#include "app/features/host/monitor_card.h"
#include "app/features/host/running_card.h"
#include "app/features/host/settings_page.h"
#include "app/host/host_store.h"
#include "app/host/perf_monitor.h"
#include "app/ui/setting_rows.h"
#include "app/ui/window_close_handler.h"
#include "tests/support/async_process.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_print.h"
#include "tests/support/real_engine.h"
#include "tests/support/run_task.h"
#include "tests/support/wait_until.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// Drives the settings page by key presses and follows each choice from the row to the controller's
// published state and on to the settings file. Tests built on it repeat one order: choose an
// option, wait until the controller's state holds it, then load the file through a second store.
// That store shares only the folder and the cipher with the controller, so a value held just in
// memory does not pass. A derived fixture adds a running engine and checks what the same choices
// do to queued requests and to the length of an answer.
class SettingsSavesTest : public test::HostScreensTest {
protected:
    // The page is built on the fixture's scope, so a test that needs overrides puts them in before
    // calling this. The returned page belongs to its parent widget and must not be deleted by the
    // test.
    SettingsPage* page(SettingsTab tab) {
        host();
        QWidget* parent = root({900, 900});
        auto* layout = new QVBoxLayout(parent);
        auto* built = new SettingsPage(*harness.scope, parent);
        layout->addWidget(built);
        parent->show();
        built->selectTab(tab);
        settleSaves();
        return built;
    }
    // processEvents() alone can leave deleteLater() widgets alive, so their deletion is sent
    // explicitly. Without it findChild() could still return a row or card that has already been
    // replaced.
    static void settleSaves() {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Opens the row's list from the keyboard and picks the option `steps` rows further down (up
    // when negative).
    static void choose(OptionRow* row, int steps) {
        // A failed ASSERT in this helper returns from the helper only; the calling test goes on to
        // its own wait.
        ASSERT_NE(row, nullptr);
        QTest::keyClick(row->selectFace(), Qt::Key_Return);
        QWidget* list = nullptr;
        ASSERT_TRUE(test::spinUntil([&] {
            // Looked up again on each turn, because the list need not exist yet when the key press
            // returns, and one that exists may still be hidden.
            list = row->window()->findChild<QWidget*>(QStringLiteral("drop-down"));
            return list != nullptr && list->isVisible();
        }));
        // The sign gives the direction and the size the number of presses: -2 sends Up twice, 0
        // sends none and confirms the row already selected.
        for (int i = 0; i < std::abs(steps); ++i) QTest::keyClick(list, steps > 0 ? Qt::Key_Down : Qt::Key_Up);
        QTest::keyClick(list, Qt::Key_Return);
        // Returning while the list is still open would let a second choose() in the same window
        // pick up the old list.
        ASSERT_TRUE(test::spinUntil([&] { return !row->selectFace()->isOpen(); }));
    }
    // Loads with the harness's cipher, so the cipher's key must be working again before this is
    // called after a simulated failure.
    HostSettings readBack() {
        HostStore store(harness.dir.path(), harness.cipher);
        return test::runTask(store.loadSettings());
    }
    // A file that cannot be opened gives empty bytes, so two snapshots also compare equal when
    // there is no file at either time.
    QByteArray settingsBytes() const {
        QFile file(QDir(harness.dir.path()).filePath(QStringLiteral("settings.json")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

TEST_F(SettingsSavesTest, ChoicesReadBackFromDiskAndAutoStoresNoLimit) {
    SettingsPage* built = page(SettingsTab::connections);
    auto* concurrent = built->findChild<OptionRow*>(QStringLiteral("max-concurrent"));
    // Three rows down from Auto is the limit 3. The four further steps below lead from 3 back to
    // Auto, so moving down wraps past the end of the list: 3 + 4 = 7 steps for the full round.
    choose(concurrent, 3);
    ASSERT_TRUE(test::spinUntil([&] { return host().state().settings->maxConcurrent == 3; }));
    EXPECT_EQ(readBack().maxConcurrent, 3);
    choose(concurrent, 4);
    // Auto is stored as an empty optional, not as a number, which is why the wait is for a missing
    // value.
    ASSERT_TRUE(test::spinUntil([&] { return !host().state().settings->maxConcurrent; }));
    EXPECT_FALSE(readBack().maxConcurrent.has_value());
    EXPECT_FALSE(settingsBytes().contains("max_concurrent"));  // plain or sealed, the key is gone

    choose(built->findChild<OptionRow*>(QStringLiteral("max-reply-tokens")), 2);  // 8192 -> 32768
    ASSERT_TRUE(test::spinUntil([&] { return host().state().settings->maxReplyTokens == 32768; }));
    EXPECT_EQ(readBack().maxReplyTokens, 32768);
    // The close behaviour row is on the General tab, so that tab is shown and settled before keys
    // are sent to the row.
    built->selectTab(SettingsTab::general);
    settleSaves();
    choose(built->findChild<OptionRow*>(QStringLiteral("close-behavior")), 2);
    ASSERT_TRUE(test::spinUntil([&] { return host().state().settings->closeBehavior == CloseBehavior::exit; }));
    EXPECT_EQ(readBack().closeBehavior, CloseBehavior::exit);
}

// "Quit" chosen on the page is what the window's close handler then does: the program's close
// request ends in its quit call, with no dialog asked first.
TEST_F(SettingsSavesTest, QuitChosenOnThePageMakesTheCloseRequestQuitWithoutAsking) {
    AppScope& scope = *harness.scope;
    auto channels = std::make_shared<MethodChannels>();
    // page() brings up the controller and builds the page on this scope, so the channels, the
    // autostart and the lifecycle are replaced first.
    scope.overrideWithValue(methodChannelsProvider, channels);
    scope.overrideWithValue<Autostart>(autostartProvider, std::make_shared<MemoryAutostart>());
    scope.overrideWith(hostLifecycleProvider, hostControllerLifecycle);
    QStringList heard;
    // Stands in for the program's end of the window channel: it records the name of each method
    // the app calls and answers success, so the order and presence of calls can be read from the
    // list.
    channels->setHandler(ChannelSide::program, QString::fromLatin1(kWindowChannel),
                         [&heard](QString method, QVariant) -> QCoro::Task<MethodReply> {
                             heard.push_back(method);
                             co_return MethodReply::success();
                         });
    SettingsPage* built = page(SettingsTab::general);
    QWidget* window = built->window();
    auto navigator = std::make_shared<NavigatorKey>();
    navigator->navigator = window;
    auto handler = std::make_unique<WindowCloseHandler>(scope, navigator, new QWidget, window);
    // The handler has to announce itself to the program side first; a close request sent before
    // that could arrive with nobody listening.
    ASSERT_TRUE(test::spinUntil([&] { return heard.contains(QStringLiteral("setIntercept")); }));
    // Plays the program asking the app to close. The first request is detached so that the test
    // can go on and answer the dialog; the second is run to its end, since no dialog should hold
    // it up.
    const auto programCloses = [&] {
        return channels->call(ChannelSide::app, QString::fromLatin1(kWindowChannel), QStringLiteral("closeRequested"));
    };

    // Asking first: the close opens the dialog; dismissed, nothing quits.
    detach(programCloses(), QStringLiteral("close request"));
    QWidget* dialog = nullptr;
    ASSERT_TRUE(test::spinUntil([&] {
        dialog = window->findChild<QWidget*>(QStringLiteral("close-dialog"));
        return dialog != nullptr && dialog->isVisible();
    }));
    QTest::keyClick(dialog, Qt::Key_Escape);
    ASSERT_TRUE(test::spinUntil([&] { return !handler->isAsking(); }));
    // Pending events are run before the check, so that a quit call still on its way would be heard
    // and fail it.
    settleSaves();
    EXPECT_FALSE(heard.contains(QStringLiteral("quit")));

    choose(built->findChild<OptionRow*>(QStringLiteral("close-behavior")), 2);
    ASSERT_TRUE(test::spinUntil([&] { return host().state().settings->closeBehavior == CloseBehavior::exit; }));
    EXPECT_EQ(readBack().closeBehavior, CloseBehavior::exit);
    EXPECT_TRUE(test::runTask(programCloses()).isValue());
    ASSERT_TRUE(test::spinUntil([&] { return heard.contains(QStringLiteral("quit")); }));
    EXPECT_TRUE(handler->isQuitting());
    EXPECT_FALSE(handler->isAsking());
    // The dialog dismissed earlier may still exist as a hidden widget, so both a missing and an
    // invisible one count as not asked.
    const auto* asked = window->findChild<QWidget*>(QStringLiteral("close-dialog"));
    EXPECT_TRUE(asked == nullptr || !asked->isVisible());
}

// The controller keeps a value whose save failed in force (its file keeps the old one): the page
// shows what the controller publishes, the file is whole and unchanged, and the failure is logged.
TEST_F(SettingsSavesTest, AFailedSaveIsLoggedAndLeavesTheFileAsItWas) {
    SettingsPage* built = page(SettingsTab::connections);
    // Taken before the cipher starts failing; it is the reference for the claim that the failed
    // save left every byte alone.
    const QByteArray before = settingsBytes();
    std::vector<UnhandledError> logged;
    // The sink holds a reference to the local list, so the previous sink has to be back in place
    // before this test returns.
    const UnhandledErrorSink previous =
        installUnhandledErrorSink([&logged](const UnhandledError& error) { logged.push_back(error); });
    harness.cipher->setKeyFailing(true);
    auto* concurrent = built->findChild<OptionRow*>(QStringLiteral("max-concurrent"));
    const QString autoLabel = concurrent->currentLabel();
    choose(concurrent, 3);
    // Kept in a variable instead of asserted at once: a failed ASSERT would return here and leave
    // the cipher failing and the sink pointing at a dead list.
    const bool failed = test::spinUntil([&] { return !logged.empty(); });
    harness.cipher->setKeyFailing(false);
    installUnhandledErrorSink(previous);
    ASSERT_TRUE(failed);
    settleSaves();
    EXPECT_EQ(logged.front().context, QStringLiteral("concurrency limit"));
    EXPECT_EQ(host().state().settings->maxConcurrent, 3);
    EXPECT_EQ(built->findChild<OptionRow*>(QStringLiteral("max-concurrent"))->currentLabel(), QStringLiteral("3"));
    // Shows that the label really changed; had it read 3 from the start, the check above would
    // prove nothing.
    EXPECT_NE(autoLabel, QStringLiteral("3"));
    EXPECT_EQ(settingsBytes(), before);
    EXPECT_FALSE(readBack().maxConcurrent.has_value());
}

// Copies the model with its "llama.context_length" (a uint32) set to `positions`.
bool withTrainedContext(const QString& from, const QString& to, quint32 positions) {
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) return false;
    QByteArray bytes = source.readAll();
    const QByteArray key("llama.context_length");
    const qsizetype at = bytes.indexOf(key);
    // After the key come a four-byte value type and the four-byte value, hence the 8 bytes that
    // must still fit. A key that is not found gives -1 and is refused too.
    if (at < 0 || at + key.size() + 8 > bytes.size()) return false;
    const qsizetype type = at + key.size();
    if (bytes.at(type) != 4) return false;  // GGUF's uint32
    // Writes the value in little-endian order just behind the type: 8192 is 0x2000 and becomes the
    // bytes 00 20 00 00. The length stays the same, so everything after it in the file keeps its
    // offset.
    for (int i = 0; i < 4; ++i) bytes[type + 4 + i] = static_cast<char>((positions >> (8 * i)) & 0xff);
    QFile target(to);
    return target.open(QIODevice::WriteOnly) && target.write(bytes) == bytes.size();
}

// The real llama-server behind the real local API and gate, the npm `openai` client (tests/peers)
// as the caller, and the settings page, the monitor card and the Models page side by side.
class SettingsRealEngine : public SettingsSavesTest {
protected:
    // The same key is given to the local API and to the client, so the two must stay equal for
    // requests to be accepted.
    static constexpr char kKey[] = "vb-settings-real-engine";

    // Makes the model copy, starts the engine on it and then builds the three widgets on one
    // scope. It can stop early on a failed ASSERT with the widget pointers still null, so callers
    // check HasFatalFailure() before using them.
    void serve(const test::RealEngine& engine) {
        // The tiny model was trained for 2048 positions, which the engine makes the most a slot
        // holds: a copy that claims 8192 leaves room for the whole uncapped answer, so that only
        // the cap can end it early.
        const QString copy = harness.dir.filePath(QStringLiteral("tiny.gguf"));
        ASSERT_TRUE(withTrainedContext(QString::fromStdString(engine.model), copy, 8192));
        serveRealEngine(engine, QString::fromLatin1(kKey), 16384, copy);
        if (HasFatalFailure()) return;
        m_host = &host();
        QWidget* parent = root({1500, 900});
        auto* layout = new QHBoxLayout(parent);
        m_card = new MonitorCard(
            *harness.scope, [](int) {}, parent);
        layout->addWidget(m_card, 0, Qt::AlignTop);
        m_settings = new SettingsPage(*harness.scope, parent);
        layout->addWidget(m_settings, 1);
        m_models = new ModelsPage(*harness.scope, parent);
        layout->addWidget(m_models, 1);
        parent->show();
        m_settings->selectTab(SettingsTab::connections);
        settleSaves();
    }
    // A failed assertion between SIGSTOP and SIGCONT ends the test with the engine still held. It
    // is resumed here, before the base fixtures are destroyed, since a stopped process cannot act
    // on an ordinary request to end.
    ~SettingsRealEngine() override {
        if (m_stopped > 0) ::kill(static_cast<pid_t>(m_stopped), SIGCONT);
    }
    // The openai client child, running while the test's loop turns.
    std::unique_ptr<QProcess> startClient(const nlohmann::json& ops, bool parallel) {
        const nlohmann::json input{{"baseUrl", "http://127.0.0.1:" + std::to_string(harness.apiPort) + "/v1"},
                                   {"apiKey", kKey},
                                   {"ops", ops},
                                   {"parallel", parallel}};
        return test::startPeer(QStringLiteral("openai_local_api_peer.mjs"), QByteArray::fromStdString(input.dump()));
    }
    // Waits by turning the event loop, because the client is served from this process and would
    // get no answer if the thread blocked. Output that is not JSON gives a discarded value rather
    // than an exception; callers catch it with is_array().
    static nlohmann::json finish(QProcess& process) {
        EXPECT_TRUE(test::spinUntil([&] { return process.state() == QProcess::NotRunning; }, 600s));
        EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
        return nlohmann::json::parse(process.readAllStandardOutput().toStdString(), nullptr, false);
    }
    // With ignore_eos the model does not stop by itself, so the answer runs to max_tokens and its
    // length is known beforehand.
    static nlohmann::json streamOp(int tokens) {
        return {{"op", "stream"},
                {"body",
                 {{"model", "tiny"},
                  {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "Tell a long story."}}})},
                  {"max_tokens", tokens},
                  {"ignore_eos", true}}}};
    }
    // Gives an empty string both for a missing and for a hidden label, so comparing with QString()
    // means that the card does not show the line.
    QString lineText(const char* name) const {
        auto* label = m_card->findChild<QLabel*>(QString::fromLatin1(name));
        return label && label->isVisibleTo(m_card) ? label->text() : QString();
    }
    QString repliesLine() const {
        auto* running = m_models->findChild<RunningCard*>();
        return running ? running->statsText() : QString();
    }

    HostController* m_host = nullptr;
    MonitorCard* m_card = nullptr;
    SettingsPage* m_settings = nullptr;
    ModelsPage* m_models = nullptr;
    qint64 m_stopped = 0;  // the engine's process while it is held
};

TEST_F(SettingsRealEngine, OneAtOnceQueuesTheSecondStreamAndAutoShowsTheGatesLimit) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    serve(engine);
    if (HasFatalFailure()) return;
    auto* concurrent = m_settings->findChild<OptionRow*>(QStringLiteral("max-concurrent"));
    choose(concurrent, 1);
    ASSERT_TRUE(test::spinUntil([&] { return m_host->state().settings->maxConcurrent == 1; }));
    EXPECT_EQ(concurrent->currentLabel(), QStringLiteral("1"));

    auto& gate = harness.scope->read(gateStatusProvider);
    // Both streams are sent in parallel; one after the other, the second would never have to wait
    // at the gate and the condition below could not come true.
    const auto client = startClient({streamOp(48), streamOp(48)}, true);
    ASSERT_TRUE(test::spinUntil([&] { return gate.state().active == 1 && gate.state().waiting == 1; }, 120s));
    // Held, the engine cannot end the first answer while the card is read.
    m_stopped = enginePid();
    ASSERT_EQ(::kill(static_cast<pid_t>(m_stopped), SIGSTOP), 0);
    settleSaves();
    EXPECT_EQ(lineText("monitor-queue"), QStringLiteral("1 generating · 1 waiting"));
    ASSERT_EQ(::kill(static_cast<pid_t>(m_stopped), SIGCONT), 0);
    // Cleared once the engine runs again, so that the destructor does not signal a process id that
    // may be gone by then.
    m_stopped = 0;

    const nlohmann::json results = finish(*client);
    ASSERT_TRUE(results.is_array()) << results.dump();
    ASSERT_EQ(results.size(), 2u);
    for (const auto& result : results) EXPECT_FALSE(result.contains("error")) << result.dump();
    ASSERT_TRUE(test::spinUntil([&] { return gate.state().active == 0 && gate.state().waiting == 0; }));
    settleSaves();
    EXPECT_EQ(lineText("monitor-queue"), QString());
    auto& perf = harness.scope->read(perfMonitorProvider);
    EXPECT_TRUE(test::spinUntil(
        [&] {
            // Settled within the wait, since the statistics are read from a card that may be
            // rebuilt between two looks.
            settleSaves();
            return repliesLine().contains(QStringLiteral("2 replies"));
        },
        30s))
        << "replies " << perf.state().replies << ", card: " << repliesLine().toStdString();
    // The speed is a bare number with exactly one decimal, such as 12.3; a hidden label gives an
    // empty text and fails the match.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^\\d+\\.\\d$")).match(lineText("monitor-speed")).hasMatch())
        << lineText("monitor-speed").toStdString();
    auto* sparkline = m_card->findChild<QWidget*>(QStringLiteral("monitor-sparkline"));
    ASSERT_NE(sparkline, nullptr);
    EXPECT_TRUE(sparkline->isVisibleTo(m_card));

    // Back to Auto: the gate's own limit in the label, no limit on disk.
    choose(concurrent, -1);
    ASSERT_TRUE(test::spinUntil([&] { return !m_host->state().settings->maxConcurrent; }));
    EXPECT_EQ(concurrent->currentLabel(), QStringLiteral("Auto (now %1)").arg(gate.state().autoLimit));
    EXPECT_FALSE(readBack().maxConcurrent.has_value());
    EXPECT_FALSE(settingsBytes().contains("max_concurrent"));
}

TEST_F(SettingsRealEngine, TheAnswerLengthCapEndsALocalApiRequestAt2048Tokens) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    serve(engine);
    if (HasFatalFailure()) return;
    choose(m_settings->findChild<OptionRow*>(QStringLiteral("max-reply-tokens")), -2);  // 8192 -> 2048
    ASSERT_TRUE(test::spinUntil([&] { return m_host->state().settings->maxReplyTokens == 2048; }));
    EXPECT_EQ(readBack().maxReplyTokens, 2048);
    // Asks for 4000 tokens, more than the cap of 2048, and forbids an early end. The model copy
    // leaves room for all 4000, so a completion of exactly 2048 tokens can only come from the cap.
    const nlohmann::json body{
        {"model", "tiny"},
        {"messages", nlohmann::json::array({{{"role", "user"}, {"content", "Tell a long story."}}})},
        {"max_tokens", 4000},
        {"ignore_eos", true}};
    const auto client = startClient({{{"op", "chat"}, {"body", body}}}, false);
    const nlohmann::json results = finish(*client);
    ASSERT_TRUE(results.is_array() && results.size() == 1u) << results.dump();
    EXPECT_EQ(results[0]["usage"]["completion_tokens"], 2048) << results[0].dump().substr(0, 400);
}

}  // namespace
}  // namespace vorblen
