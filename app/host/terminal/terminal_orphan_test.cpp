// No shell outlives its terminal: closing it, the controller's teardown and a killed program each
// end the shell and the job it started in the background.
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
#include "tests/support/qt_loop.h"
#include "tests/support/wait_until.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// The shell's pid and its background job's, as the shell printed them.
std::pair<pid_t, pid_t> startJob(TerminalSession& session) {
    session.write(QStringLiteral("sleep 600 & echo \"pids:$$:$!\"\r"));
    QRegularExpressionMatch match;
    if (!test::waitForMatch(session.screen(), QRegularExpression(QStringLiteral("^pids:(\\d+):(\\d+)$")), &match)) {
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
        started.push_back(startJob(*session));
        ASSERT_GT(started.back().second, 0);
    }
    pane.reset();
    for (const auto& [shell, job] : started) EXPECT_TRUE(bothGone(shell, job));
}

// host_driver as a child, over its line protocol.
class HostDriver {
public:
    HostDriver() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        environment.insert(QStringLiteral("PS1"), QStringLiteral("vb$ "));
        environment.insert(QStringLiteral("HISTFILE"), QStringLiteral("/dev/null"));
        environment.insert(QStringLiteral("HOME"), m_dir.path());  // no start-up files of ours
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(
            QStringLiteral(VORBLEN_HOST_DRIVER),
            {QStringLiteral("--dir"), m_dir.path(), QStringLiteral("--config-key"), QString(64, u'a'),
             QStringLiteral("--fake-local-api"), QStringLiteral("--ffi"), QStringLiteral(VORBLEN_FFI_LIBRARY)});
    }
    ~HostDriver() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    nlohmann::json ask(nlohmann::json command) {
        const std::string id = std::to_string(++m_asked);
        command["id"] = id;
        m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
        m_process.waitForBytesWritten(5000);
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline && m_process.state() != QProcess::NotRunning) {
            while (m_process.canReadLine()) {
                const auto line = nlohmann::json::parse(m_process.readLine().toStdString(), nullptr, false);
                if (line.is_object() && line.value("id", nlohmann::json()) == id) return line;
            }
            m_process.waitForReadyRead(200);
        }
        return nullptr;
    }
    // The first visible row that matches, polled through "term.screen".
    std::optional<QRegularExpressionMatch> waitForRow(int session, const QRegularExpression& pattern) {
        std::optional<QRegularExpressionMatch> found;
        nlohmann::json last;
        const auto printLast = qScopeGuard([&] {
            if (!found) ADD_FAILURE() << "not shown: " << pattern.pattern().toStdString() << " in " << last.dump();
        });
        test::wait_until([&] {
            const auto screen = ask({{"cmd", "term.screen"}, {"session", session}});
            last = screen;
            if (!screen.is_object() || !screen.contains("lines")) return false;
            for (const auto& line : screen["lines"]) {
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
    void kill() {
        ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
        m_process.waitForFinished(10000);
    }

private:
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
    ASSERT_TRUE(driver.waitForRow(session, QRegularExpression(QStringLiteral("[$#]$"))));
    driver.ask({{"cmd", "term.write"}, {"session", session}, {"text", "sleep 600 & echo \"pids:$$:$!\"\r"}});
    const auto pids = driver.waitForRow(session, QRegularExpression(QStringLiteral("^pids:(\\d+):(\\d+)$")));
    ASSERT_TRUE(pids);
    const pid_t shell = pids->captured(1).toInt();
    const pid_t job = pids->captured(2).toInt();
    ASSERT_FALSE(test::processGone(job));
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
    driver.ask({{"cmd", "term.write"}, {"session", session}, {"text", "stty size"}});
    driver.ask({{"cmd", "term.key"}, {"session", session}, {"key", "Enter"}});
    EXPECT_TRUE(driver.waitForRow(session, QRegularExpression(QStringLiteral("^30 100$"))));
    // Ctrl-C once the job runs: bash itself may take one that comes while it starts the job.
    driver.ask({{"cmd", "term.write"}, {"session", session}, {"text", "(echo sleeping; sleep 100)\r"}});
    ASSERT_TRUE(driver.waitForRow(session, QRegularExpression(QStringLiteral("^sleeping$"))));
    driver.ask({{"cmd", "term.key"}, {"session", session}, {"key", "c"}, {"mods", {"ctrl"}}});
    EXPECT_TRUE(driver.waitForRow(session, QRegularExpression(QStringLiteral("^\\^C$"))));
    const auto bad = driver.ask({{"cmd", "term.key"}, {"session", session}, {"key", "Nope"}});
    EXPECT_EQ(bad["ok"], false);
    const auto ran = driver.ask({{"cmd", "term.run"}, {"code", "echo r-$((4+4))"}, {"language", "bash"}});
    EXPECT_EQ(ran["ok"], true) << ran.dump();
    EXPECT_TRUE(driver.waitForRow(session, QRegularExpression(QStringLiteral("^r-8$"))));
    driver.ask({{"cmd", "term.write"}, {"session", session}, {"text", "exit 7\r"}});
    EXPECT_TRUE(driver.waitForRow(session, QRegularExpression(QStringLiteral("^\\[exited: 7\\]$"))));
    const auto screen = driver.ask({{"cmd", "term.screen"}, {"session", session}});
    EXPECT_EQ(screen["exitCode"], 7);
    EXPECT_EQ(screen["title"], "Bash");
    EXPECT_EQ(screen["lines"].size(), 30u);
    EXPECT_TRUE(screen["cursor"].contains("row"));
    EXPECT_EQ(driver.ask({{"cmd", "term.restart"}, {"session", session}})["ok"], true);
    EXPECT_EQ(driver.ask({{"cmd", "pane"}})["state"]["sessions"][0]["exitCode"], nullptr);
    EXPECT_EQ(driver.ask({{"cmd", "term.close"}, {"session", session}})["ok"], true);
    const auto pane = driver.ask({{"cmd", "pane"}});
    EXPECT_TRUE(pane["state"]["sessions"].empty());
    EXPECT_EQ(pane["state"]["open"], nullptr);
    EXPECT_EQ(driver.ask({{"cmd", "term.screen"}, {"session", session}})["ok"], false);
}

}  // namespace
}  // namespace vorblen
