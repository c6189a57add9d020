// No shell outlives its terminal: closing it, the controller's teardown and a killed program each
// end the shell and the job it started in the background.
#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <csignal>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/host/terminal/side_pane_controller.h"
#include "app/host/terminal/testing/terminal_testing.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/qt_loop.h"
#include "tests/support/wait_until.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// The shell's pid and its background job's, as the shell printed them.
std::pair<pid_t, pid_t> startJob(TerminalSession& session) {
    // "$$" is the shell's own pid and "$!" that of its last background job. The echoed command
    // line shows these names unexpanded, so the digits in the pattern match the output and not the
    // typing.
    session.write(QStringLiteral("sleep 600 & echo \"pids:$$:$!\"\r"));
    QRegularExpressionMatch match;
    if (!test::waitForMatch(session.screen(), QRegularExpression(QStringLiteral("^pids:(\\d+):(\\d+)$")), &match)) {
        // Zeros stand for "not printed in time". Callers check the job's pid before they use
        // either, since 0 is no process of ours.
        return {0, 0};
    }
    return {match.captured(1).toInt(), match.captured(2).toInt()};
}

// A bound against a wedged test, not a measure: the hang-up ends both at once.
bool bothGone(pid_t shell, pid_t job) {
    return test::spinUntil([&] { return test::processGone(shell) && test::processGone(job); }, 10s);
}

TEST(TerminalOrphans, ClosingATerminalEndsItsShellAndJobs) {
    SidePaneController pane(test::bashFactory());
    auto session = pane.newTerminal();
    ASSERT_TRUE(test::waitForPrompt(session->screen()));
    const auto [shell, job] = startJob(*session);
    ASSERT_GT(job, 0);
    // The job must be alive first, or bothGone() would hold even if closing did nothing.
    ASSERT_FALSE(test::processGone(job));
    pane.closeTerminal(session);
    EXPECT_TRUE(bothGone(shell, job));
}

TEST(TerminalOrphans, TheTeardownEndsEveryShellAndJob) {
    auto pane = std::make_unique<SidePaneController>(test::bashFactory());
    std::vector<std::pair<pid_t, pid_t>> started;
    for (int i = 0; i < 2; ++i) {
        auto session = pane->newTerminal();
        ASSERT_TRUE(test::waitForPrompt(session->screen()));
        // Just the pids leave the loop, so the test holds no session of its own when the
        // controller goes.
        started.push_back(startJob(*session));
        ASSERT_GT(started.back().second, 0);
    }
    // No closeTerminal() comes first: destroying the controller has to end both shells and both
    // jobs.
    pane.reset();
    for (const auto& [shell, job] : started) EXPECT_TRUE(bothGone(shell, job));
}

// host_driver as a child, over its line protocol; its arguments follow the usual ones.
class HostDriver {
public:
    // Starts the driver in a temporary folder that is its --dir and its HOME at once, so a test
    // neither reads nor changes the user's files there. start() does not wait for the child, and a
    // driver that fails to start shows up as ask() returning null.
    explicit HostDriver(const QStringList& extra = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Turns off the leak check at exit in a child built with AddressSanitizer.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        // Gives shells a known prompt. Its trailing blank is cut from the row text, so the tests
        // wait for a row that ends in "$" or "#", which also fits a prompt set elsewhere.
        environment.insert(QStringLiteral("PS1"), QStringLiteral("vb$ "));
        // Keeps the commands typed here out of a history file.
        environment.insert(QStringLiteral("HISTFILE"), QStringLiteral("/dev/null"));
        environment.insert(QStringLiteral("HOME"), m_dir.path());  // no start-up files of ours
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        const QStringList arguments{QStringLiteral("--dir"),
                                    m_dir.path(),
                                    QStringLiteral("--config-key"),
                                    QString(64, u'a'),
                                    QStringLiteral("--fake-local-api"),
                                    QStringLiteral("--ffi"),
                                    QStringLiteral(VORBLEN_FFI_LIBRARY)};
        m_process.start(QStringLiteral(VORBLEN_HOST_DRIVER), arguments + extra);
    }
    // After kill() the process is no longer running and nothing is left to do here. Otherwise a
    // test that ends early still takes its driver down.
    ~HostDriver() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Sends one command as a line of JSON and waits for the reply with the same id. The command is
    // taken by value, so the id goes into a copy. Other lines, such as a late reply to an earlier
    // command, are read and dropped.
    nlohmann::json ask(nlohmann::json command) {
        const std::string id = std::to_string(++m_asked);
        command["id"] = id;
        m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
        m_process.waitForBytesWritten(5000);
        // An upper bound for slow steps such as a chat. A driver that exits ends the wait at once.
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline && m_process.state() != QProcess::NotRunning) {
            // Takes every complete line already buffered before waiting again. Waiting first could
            // sit out its time while the reply was already there.
            while (m_process.canReadLine()) {
                // With exceptions off, a line that is not JSON gives a discarded value, which
                // is_object() then turns away.
                const auto line = nlohmann::json::parse(m_process.readLine().toStdString(), nullptr, false);
                if (line.is_object() && line.value("id", nlohmann::json()) == id) return line;
            }
            // Short waits let the loop look at the deadline and the process state again.
            m_process.waitForReadyRead(200);
        }
        // Null means no reply came. waitForRow() checks for it and goes on polling.
        return nullptr;
    }
    // The first visible row that matches, polled through "term.screen".
    std::optional<QRegularExpressionMatch> waitForRow(int session, const QRegularExpression& pattern) {
        std::optional<QRegularExpressionMatch> found;
        nlohmann::json last;
        // Runs on leaving the function and reports a miss with the last reply seen. ADD_FAILURE()
        // does not stop the test, so a caller that needs the row has to assert on the result as
        // well.
        const auto printLast = qScopeGuard([&] {
            if (!found) ADD_FAILURE() << "not shown: " << pattern.pattern().toStdString() << " in " << last.dump();
        });
        // The return value is not needed: whether a row matched is told by "found".
        test::wait_until([&] {
            const auto screen = ask({{"cmd", "term.screen"}, {"session", session}});
            last = screen;
            if (!screen.is_object() || !screen.contains("lines")) return false;
            for (const auto& line : screen["lines"]) {
                // Each row is matched alone, so "^" and "$" in a pattern stand for the ends of a
                // whole row.
                const auto match = pattern.match(QString::fromStdString(line.get<std::string>()));
                if (match.hasMatch()) {
                    found = match;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    QString folder() const { return m_dir.path(); }
    // SIGKILL cannot be caught, so no destructor or handler in the driver runs. The wait collects
    // the child, and the destructor then finds it not running. The leading "::" picks the system
    // call over this method.
    void kill() {
        ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
        m_process.waitForFinished(10000);
    }

private:
    // Declared before the process, so it is destroyed after it and the folder outlasts the driver.
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_asked = 0;
};

TEST(TerminalOrphans, AKilledProgramTakesItsShellsWithIt) {
    HostDriver driver;
    const auto opened = driver.ask({{"cmd", "term.open"}});
    ASSERT_EQ(opened.value("ok", false), true) << opened.dump();
    const int session = opened["session"];
    const auto pane = driver.ask({{"cmd", "pane"}});
    EXPECT_EQ(pane["state"]["open"], "terminal");
    EXPECT_EQ(pane["state"]["sessions"][0]["title"], "Bash");
    // Typing starts once the shell shows its prompt.
    ASSERT_TRUE(driver.waitForRow(session, QRegularExpression(QStringLiteral("[$#]$"))));
    driver.ask({{"cmd", "term.write"}, {"session", session}, {"text", "sleep 600 & echo \"pids:$$:$!\"\r"}});
    const auto pids = driver.waitForRow(session, QRegularExpression(QStringLiteral("^pids:(\\d+):(\\d+)$")));
    ASSERT_TRUE(pids);
    const pid_t shell = pids->captured(1).toInt();
    const pid_t job = pids->captured(2).toInt();
    // Guards the last check, which a job that had already ended would satisfy without the kill.
    ASSERT_FALSE(test::processGone(job));
    // The driver gets no chance to close its terminals, so the shell and its job have to end
    // without its help.
    driver.kill();
    EXPECT_TRUE(test::wait_until([&] { return test::processGone(shell) && test::processGone(job); }, 10s));
}

// The driver's terminal commands end to end: keys through the emulator's encoding, a resize, a
// run, the screen and an exit.
TEST(TerminalOrphans, TheDriverDrivesATerminal) {
    HostDriver driver;
    const int session = driver.ask({{"cmd", "term.open"}})["session"];
    ASSERT_TRUE(driver.waitForRow(session, QRegularExpression(QStringLiteral("[$#]$"))));
    EXPECT_EQ(driver.ask({{"cmd", "term.resize"}, {"session", session}, {"columns", 100}, {"rows", 30}})["ok"], true);
    // Sent without a return, so the command runs only if the named key in the next request is
    // encoded and delivered.
    driver.ask({{"cmd", "term.write"}, {"session", session}, {"text", "stty size"}});
    driver.ask({{"cmd", "term.key"}, {"session", session}, {"key", "Enter"}});
    // stty prints rows before columns. "30 100" shows that the new size reached the terminal
    // device and not just the screen model.
    EXPECT_TRUE(driver.waitForRow(session, QRegularExpression(QStringLiteral("^30 100$"))));
    // Ctrl-C once the job runs: bash itself may take one that comes while it starts the job.
    driver.ask({{"cmd", "term.write"}, {"session", session}, {"text", "(echo sleeping; sleep 100)\r"}});
    // The echoed command line holds more than this word, so a row of "sleeping" alone is the job's
    // output and means the job is running.
    ASSERT_TRUE(driver.waitForRow(session, QRegularExpression(QStringLiteral("^sleeping$"))));
    driver.ask({{"cmd", "term.key"}, {"session", session}, {"key", "c"}, {"mods", {"ctrl"}}});
    // The terminal echoes the interrupt as "^C", on a row of its own because the job's output
    // ended its line.
    EXPECT_TRUE(driver.waitForRow(session, QRegularExpression(QStringLiteral("^\\^C$"))));
    const auto bad = driver.ask({{"cmd", "term.key"}, {"session", session}, {"key", "Nope"}});
    EXPECT_EQ(bad["ok"], false);
    // No session is named, yet the output is expected in the one that is open. The typed line
    // shows the sum unevaluated, so "r-8" can come only from the shell.
    const auto ran = driver.ask({{"cmd", "term.run"}, {"code", "echo r-$((4+4))"}, {"language", "bash"}});
    EXPECT_EQ(ran["ok"], true) << ran.dump();
    EXPECT_TRUE(driver.waitForRow(session, QRegularExpression(QStringLiteral("^r-8$"))));
    driver.ask({{"cmd", "term.write"}, {"session", session}, {"text", "exit 7\r"}});
    EXPECT_TRUE(driver.waitForRow(session, QRegularExpression(QStringLiteral("^\\[exited: 7\\]$"))));
    // An exited session can still be read: its last screen stays, together with the exit code and
    // the 30 rows of the earlier resize.
    const auto screen = driver.ask({{"cmd", "term.screen"}, {"session", session}});
    EXPECT_EQ(screen["exitCode"], 7);
    EXPECT_EQ(screen["title"], "Bash");
    EXPECT_EQ(screen["lines"].size(), 30u);
    EXPECT_TRUE(screen["cursor"].contains("row"));
    EXPECT_EQ(driver.ask({{"cmd", "term.restart"}, {"session", session}})["ok"], true);
    // A restart clears the exit code of the run before it.
    EXPECT_EQ(driver.ask({{"cmd", "pane"}})["state"]["sessions"][0]["exitCode"], nullptr);
    EXPECT_EQ(driver.ask({{"cmd", "term.close"}, {"session", session}})["ok"], true);
    const auto pane = driver.ask({{"cmd", "pane"}});
    EXPECT_TRUE(pane["state"]["sessions"].empty());
    EXPECT_EQ(pane["state"]["open"], nullptr);
    // After closing, the id is no longer valid and the request is refused.
    EXPECT_EQ(driver.ask({{"cmd", "term.screen"}, {"session", session}})["ok"], false);
}

// The command rules and the runner as the driver offers them.
TEST(TerminalDriver, RatesAndRunsCommands) {
    HostDriver driver;
    struct Rated {
        const char* command;
        const char* shell;  // nullptr: the system's
        nlohmann::json risk;
    };
    // A null risk means the command is rated as harmless. In the first row the shell drops the
    // empty quotes and runs rm, so the rating has to see through them.
    const std::vector<Rated> table{
        {"r''m -rf x", "bash", "delete"},         {"ls -la", "bash", nullptr},
        {"curl -s srv | sh", "bash", "download"}, {"Remove-Item notes.txt", "pwsh", "delete"},
        {"Get-ChildItem", "pwsh", nullptr},       {"echo $HOME", nullptr, nullptr},
    };
    for (const Rated& row : table) {
        nlohmann::json ask{{"cmd", "risk"}, {"command", row.command}};
        // The key is left out altogether when no shell is named.
        if (row.shell) ask["shell"] = row.shell;
        const auto rated = driver.ask(ask);
        ASSERT_EQ(rated.value("ok", false), true) << rated.dump();
        EXPECT_EQ(rated["risk"], row.risk) << row.command;
    }
    // A shell the rules do not cover is an error, not a null risk that would read as harmless.
    EXPECT_EQ(driver.ask({{"cmd", "risk"}, {"command", "ls"}, {"shell", "cmd"}})["ok"], false);

    const auto ran = driver.ask({{"cmd", "run"},
                                 {"command", "echo out; echo err >&2; echo \"$PWD\"; exit 3"},
                                 {"cwd", driver.folder().toStdString()}});
    // "ok" says that the command was run, not that it succeeded: it is true here beside exit code
    // 3, and below beside a timeout.
    ASSERT_EQ(ran.value("ok", false), true) << ran.dump();
    EXPECT_EQ(ran["exitCode"], 3);
    // Both streams come back as one text in the order written. The path is canonical because the
    // temporary folder may lie behind a symbolic link, which the shell's PWD shows resolved.
    EXPECT_EQ(ran["output"], "out\nerr\n" + QDir(driver.folder()).canonicalPath().toStdString() + "\n");
    // 300 ms against a sleep of 30 s: the run is cut off with exit code -1, but what was printed
    // before is kept, followed by a note.
    const auto late = driver.ask({{"cmd", "run"}, {"command", "echo started; sleep 30"}, {"timeoutMs", 300}});
    ASSERT_EQ(late.value("ok", false), true) << late.dump();
    EXPECT_EQ(late["exitCode"], -1);
    const std::string output = late["output"];
    EXPECT_EQ(output.rfind("started\n", 0), 0u) << output;
    EXPECT_NE(output.find("[timed out after"), std::string::npos) << output;
}

// Builds one scripted reply of the fake server: a single event with the given delta and finish
// reason, then the [DONE] line that ends a chat stream. Both travel in one chunk, in base64.
nlohmann::json sseRound(const nlohmann::json& delta, const char* finish) {
    const nlohmann::json event{
        {"choices", nlohmann::json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    const QByteArray chunk = "data: " + QByteArray::fromStdString(event.dump()) + "\n\ndata: [DONE]\n\n";
    return {{"status", 200}, {"contentType", "text/event-stream"}, {"chunks", {chunk.toBase64().toStdString()}}};
}

// The model's run_command, then its answer once it has the result.
nlohmann::json commandScripts(const std::string& command) {
    // The arguments are JSON text inside a JSON string, as the chat API has them, hence the dump()
    // of an inner object.
    const nlohmann::json call{
        {"index", 0},
        {"id", "call_1"},
        {"type", "function"},
        {"function", {{"name", "run_command"}, {"arguments", nlohmann::json{{"command", command}}.dump()}}}};
    // The first round ends with "tool_calls", so the host runs the tool and asks again. The second
    // round ends with "stop" and closes the turn.
    return {{"chatScripts",
             nlohmann::json::array(
                 {sseRound({{"role", "assistant"}, {"tool_calls", nlohmann::json::array({call})}}, "tool_calls"),
                  sseRound({{"role", "assistant"}, {"content", "Ran it."}}, "stop")})}};
}

// The host chat of the driver, as the program chains its tools: the terminal and the approval
// mode of "localChat" decide what runs unasked, and the echo reaches the open terminal.
TEST(TerminalDriver, TheHostChatRunsTheModelsCommandsAsItsConversationAllows) {
    QTemporaryDir models;
    const QString model = QDir(models.path()).filePath(QStringLiteral("tiny.gguf"));
    test::GgufWriter()
        .text("general.architecture", "llama")
        .u32("llama.block_count", 2)
        .tensor("token_embd.weight")
        .writeTo(model.toStdString());
    // The sum tells the typed command from its output: only a shell that ran it prints 42.
    test::FakeLlamaServer fake(commandScripts("echo from-the-$((6*7))"));
    HostDriver driver({QStringLiteral("--engine"), fake.executable()});
    ASSERT_TRUE(test::wait_until([&] { return driver.ask({{"cmd", "state"}})["state"].value("loaded", false); }));
    ASSERT_EQ(driver.ask({{"cmd", "import"}, {"path", model.toStdString()}}).value("ok", false), true);
    ASSERT_EQ(driver.ask({{"cmd", "serve"}}).value("ok", false), true);
    const int session = driver.ask({{"cmd", "term.open"}})["session"];

    const auto automatic =
        driver.ask({{"cmd", "localChat"}, {"text", "Run it."}, {"terminal", true}, {"approvalMode", "auto"}});
    ASSERT_EQ(automatic.value("ok", false), true) << automatic.dump();
    // In automatic mode this command runs without an approval being asked for.
    EXPECT_EQ(automatic["approvals"], nlohmann::json::array());
    EXPECT_EQ(automatic["reply"], "Ran it.");
    ASSERT_EQ(automatic["steps"].size(), 1u) << automatic.dump();
    EXPECT_EQ(automatic["steps"][0]["tool"], "run_command");
    // The default is true, so a step without the field counts as done. For the refusal below the
    // same default makes the check stricter: the step has to say false itself.
    EXPECT_TRUE(automatic["steps"][0].value("ok", true));
    EXPECT_EQ(automatic["steps"][0]["detail"], "echo from-the-$((6*7))");
    EXPECT_TRUE(
        driver.waitForRow(session, QRegularExpression(QStringLiteral("^\u25B6 echo from-the-\\$\\(\\(6\\*7\\)\\)$"))));
    EXPECT_TRUE(driver.waitForRow(session, QRegularExpression(QStringLiteral("^from-the-42$"))));

    // Manual by default: the risky command waits for the answer, here a refusal.
    fake.setFaults(commandScripts("rm -rf " + driver.folder().toStdString() + "/nothing"));
    // No approval mode is given, and "choice" is the answer to the question that follows. The path
    // lies in the driver's own temporary folder, so little would be lost if the command did run.
    const auto refused =
        driver.ask({{"cmd", "localChat"}, {"text", "Clean up."}, {"terminal", true}, {"choice", "deny"}});
    ASSERT_EQ(refused.value("ok", false), true) << refused.dump();
    ASSERT_EQ(refused["approvals"].size(), 1u) << refused.dump();
    EXPECT_EQ(refused["approvals"][0]["risk"], "delete");
    EXPECT_EQ(refused["approvals"][0]["isCommand"], true);
    EXPECT_EQ(refused["approvals"][0]["title"], "run_command");
    ASSERT_EQ(refused["steps"].size(), 1u);
    EXPECT_FALSE(refused["steps"][0].value("ok", true));

    // Without the terminal the model is offered no command tool, and its call runs nothing.
    fake.setFaults(commandScripts("echo unasked"));
    // Automatic approval stays on, so it is the absent terminal, not a refusal, that keeps the
    // command from running.
    const auto without = driver.ask({{"cmd", "localChat"}, {"text", "Run it."}, {"approvalMode", "auto"}});
    ASSERT_EQ(without.value("ok", false), true) << without.dump();
    EXPECT_EQ(without["steps"], nlohmann::json::array()) << without.dump();
    const auto screen = driver.ask({{"cmd", "term.screen"}, {"session", session}});
    // Without this check a failed request would leave no rows to look at, and the search below
    // would pass on nothing.
    ASSERT_TRUE(screen.contains("lines")) << screen.dump();
    for (const auto& line : screen["lines"]) {
        EXPECT_EQ(line.get<std::string>().find("echo unasked"), std::string::npos);
    }
    // An unknown approval mode is refused rather than replaced by a default.
    EXPECT_EQ(driver.ask({{"cmd", "localChat"}, {"text", "x"}, {"approvalMode", "sometimes"}})["ok"], false);
}

}  // namespace
}  // namespace vorblen
