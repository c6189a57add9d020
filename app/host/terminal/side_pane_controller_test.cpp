/*
 * Drives the side pane controller with real bash shells on a pseudo-terminal, or with a recording
 * factory whose callbacks a test fires by hand, and checks what the state and the screen then
 * show. Input goes in through the session's write or the screen's sendText, the shell answers
 * through the event loop, and the answer is read back as whole rows of the screen. Nothing from a
 * real shell arrives unless that loop turns, so tests wait for a prompt or a row before they type
 * or compare. The table of pane rules gives each case a controller of its own. The last tests
 * cover the choice of shell from the environment and the wiring through the application scope.
 */
#include "app/host/terminal/side_pane_controller.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QStringList>

#include <gtest/gtest.h>

#include "app/host/terminal/testing/terminal_testing.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// The row that holds the text, counted as cell() counts rows; none when it is not shown.
std::optional<int> rowOf(const TerminalEmulator& screen, const QString& text) {
    // Scroll-back rows have negative numbers and the visible screen starts at 0: with 5 lines
    // scrolled off a 24-row screen this walks from -5 to 23, oldest first.
    for (int row = -screen.scrollbackSize(); row < screen.rows(); ++row) {
        // The whole row must equal the text, so a prompt line that merely contains it, such as the
        // typed command, does not match.
        if (screen.rowText(row) == text) return row;
    }
    return std::nullopt;
}

// GoogleTest builds a new fixture for each test, so every test starts with no sessions and its
// shells are killed when the controller goes with the fixture.
class SidePaneBash : public ::testing::Test {
protected:
    SidePaneController pane{test::bashFactory()};

    // Opens a terminal and turns the event loop until bash shows its prompt; text typed earlier
    // could mix with the shell's start-up output. It uses EXPECT because ASSERT returns without a
    // value, which a function with a result cannot do.
    std::shared_ptr<TerminalSession> openReady() {
        auto session = pane.newTerminal();
        EXPECT_TRUE(session->running());
        EXPECT_TRUE(test::waitForPrompt(session->screen())) << test::screenDump(session->screen());
        return session;
    }
};

TEST_F(SidePaneBash, TypedArithmeticShowsItsResult) {
    auto session = openReady();
    // Goes in as keystrokes through the screen, not through the session's write. The typed line
    // holds 6*7 and never 42, so a row reading 42 can only be the shell's output.
    session->screen().sendText(QStringLiteral("echo $((6*7))"));
    session->screen().sendKey(TerminalKey::Enter);
    EXPECT_TRUE(test::waitForRow(session->screen(), QStringLiteral("42"))) << test::screenDump(session->screen());
}

TEST_F(SidePaneBash, ACharacterTheShellWritesInTwoPiecesShowsWhole) {
    auto session = openReady();
    // Octal 303 and 251 are the two UTF-8 bytes of é. The pause between them makes them arrive in
    // separate reads, so the first byte must be kept until the second completes the character. The
    // doubled backslashes leave the escapes for the shell's printf to expand.
    session->write(QStringLiteral("printf '\\303'; sleep 0.3; printf '\\251\\n'\r"));
    EXPECT_TRUE(test::waitForRow(session->screen(), QStringLiteral("é"))) << test::screenDump(session->screen());
}

TEST_F(SidePaneBash, TheShellSeesTheScreensNewSize) {
    auto session = openReady();
    session->screen().resize(100, 30);
    session->write(QStringLiteral("stty size\r"));
    // The resize took columns first, while stty prints rows first, hence 100 by 30 reads back as
    // "30 100".
    EXPECT_TRUE(test::waitForRow(session->screen(), QStringLiteral("30 100"))) << test::screenDump(session->screen());
}

TEST_F(SidePaneBash, ControlCEndsTheForegroundCommand) {
    auto session = openReady();
    // Once the job runs: bash itself may take a Ctrl-C that comes while it starts the job.
    session->write(QStringLiteral("(echo sleeping; sleep 100); echo slept\r"));
    // This row is printed from inside the subshell, so once it shows, the job is in the foreground
    // and will receive the interrupt.
    ASSERT_TRUE(test::waitForRow(session->screen(), QStringLiteral("sleeping")));
    session->screen().sendText(QStringLiteral("c"), ControlModifier);
    ASSERT_TRUE(test::waitForPrompt(session->screen())) << test::screenDump(session->screen());
    // The interrupt must end the whole command list; had only the sleep ended, the second echo
    // would have printed this row.
    EXPECT_FALSE(rowOf(session->screen(), QStringLiteral("slept")));
    // Shows the shell itself survived the interrupt and still evaluates input: the sum appears as
    // 5 only when bash ran the line.
    session->write(QStringLiteral("echo after-$((2+3))\r"));
    EXPECT_TRUE(test::waitForRow(session->screen(), QStringLiteral("after-5")));
}

TEST_F(SidePaneBash, AnExitPrintsAGreyLineAndRaisesTheRevision) {
    auto session = openReady();
    // Taken after the prompt, so that the comparison below counts only what the exit raised.
    const int revision = pane.state().revision;
    session->write(QStringLiteral("exit 3\r"));
    ASSERT_TRUE(test::spinUntil([&] { return session->exitCode().has_value(); }, 20s));
    EXPECT_EQ(*session->exitCode(), 3);
    EXPECT_FALSE(session->running());
    // Exactly one raise: listeners see the ended session through the revision, because the session
    // list itself does not change.
    EXPECT_EQ(pane.state().revision, revision + 1);
    const auto row = rowOf(session->screen(), QStringLiteral("[exited: 3]"));
    ASSERT_TRUE(row) << test::screenDump(session->screen());
    // "[exited: 3]" is 11 characters long, so columns 0 to 10 cover the whole line; palette index
    // 8 is bright black, which shows as grey.
    for (int column = 0; column < 11; ++column) {
        EXPECT_EQ(session->screen().cell(*row, column).foreground.index, 8) << column;
    }
    // Typing and resizing an ended session reach nothing.
    session->screen().sendText(QStringLiteral("echo lost\r"));
    session->write(QStringLiteral("echo lost\r"));
    session->screen().resize(90, 20);
    // Gives the event loop time to deliver an answer, if any input had got through, before the
    // screen is checked for one.
    test::spinFor(50ms);
    EXPECT_FALSE(rowOf(session->screen(), QStringLiteral("lost")));
}

TEST_F(SidePaneBash, RestartKeepsTheOldScreenAboveTheNewPrompt) {
    auto session = openReady();
    // The sum turns into "first-2" only in the output, which gives the old shell's run a row that
    // its typed command cannot match.
    session->write(QStringLiteral("echo first-$((1+1)); exit 3\r"));
    ASSERT_TRUE(test::waitForRow(session->screen(), QStringLiteral("[exited: 3]")));
    const int revision = pane.state().revision;
    pane.restart(session);
    // The raise and the new backend are both in place when restart returns; no event loop turn is
    // needed before these checks.
    EXPECT_EQ(pane.state().revision, revision + 1);
    EXPECT_TRUE(session->running());
    // The earlier exit code 3 has to be cleared, since running() is false as long as one is set.
    EXPECT_EQ(session->exitCode(), std::nullopt);
    ASSERT_TRUE(test::waitForPrompt(session->screen())) << test::screenDump(session->screen());
    session->write(QStringLiteral("echo second-$((1+2))\r"));
    ASSERT_TRUE(test::waitForRow(session->screen(), QStringLiteral("second-3")));
    const auto first = rowOf(session->screen(), QStringLiteral("first-2"));
    const auto exited = rowOf(session->screen(), QStringLiteral("[exited: 3]"));
    const auto second = rowOf(session->screen(), QStringLiteral("second-3"));
    ASSERT_TRUE(first && exited && second) << test::screenDump(session->screen());
    // Lower row numbers are older, also across the border into scroll-back, so these two
    // comparisons prove the order first-2, exit line, second-3.
    EXPECT_LT(*first, *exited);
    EXPECT_LT(*exited, *second);
    // Restart puts a new shell behind the same session: its number and title stay, and no further
    // title is used up.
    EXPECT_EQ(session->id(), 1);
    EXPECT_EQ(session->title(), "Bash");
}

// The largest resident memory this process has had so far, as Linux reports it, or -1 when the
// status file cannot be opened or has no such line.
long peakResidentKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // "VmHWM:" is 6 characters, so a line such as "VmHWM:   51200 kB" is cut to "51200 kB" and
        // its first word gives 51200.
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return -1;
}

// A program that writes without end cannot fill our memory: the reader waits for the screen, the
// scroll-back drops its oldest lines.
TEST_F(SidePaneBash, AFloodKeepsMemoryBoundedAndControlCStopsIt) {
    auto session = openReady();
    const long before = peakResidentKiB();
    // Stops here when the reading failed with -1, as the difference below would mean nothing.
    ASSERT_GT(before, 0);
    session->write(QStringLiteral("yes\r"));
    // The loop has to keep turning during the flood: it is what lets output reach the screen and
    // the reader go on.
    test::spinFor(10s);
    const long after = peakResidentKiB();
    // The limit is 256 MiB in KiB. The peak never falls, so a short spike during the flood counts
    // even if the memory was given back before this reading.
    EXPECT_LT(after - before, 256 * 1024) << before << " KiB before, " << after << " KiB after";
    // The scroll-back must be exactly full: fewer lines would mean the flood did not fill it, more
    // that old lines were not dropped.
    EXPECT_EQ(session->screen().scrollbackSize(), TerminalEmulator::kScrollbackLines);
    session->screen().sendText(QStringLiteral("c"), ControlModifier);
    // Waits longer than elsewhere, because output written before the interrupt may still have to
    // pass through the screen ahead of the prompt.
    ASSERT_TRUE(test::waitForPrompt(session->screen(), 60s)) << test::screenDump(session->screen());
    session->write(QStringLiteral("echo done-$((1+1))\r"));
    EXPECT_TRUE(test::waitForRow(session->screen(), QStringLiteral("done-2")));
}

// The pane's own rules, on real shells (and one factory that refuses).
TEST(SidePaneController, KeepsThePanesRules) {
    // One rule: act changes a fresh controller, check then sees it as const and so can only read
    // the result.
    struct Case {
        const char* name;
        std::function<void(SidePaneController&)> act;
        std::function<void(const SidePaneController&)> check;
    };
    const auto titles = [](const SidePaneState& state) {
        QStringList out;
        for (const auto& session : state.sessions) out.append(session->title());
        return out;
    };
    const std::vector<Case> cases = {
        {"starts closed and empty", [](SidePaneController&) {},
         [](const SidePaneController& pane) {
             EXPECT_EQ(pane.state().open, std::nullopt);
             EXPECT_TRUE(pane.state().sessions.isEmpty());
             EXPECT_EQ(pane.state().active, 0);
             EXPECT_EQ(pane.state().width, 520.0);
             EXPECT_EQ(pane.state().revision, 0);
             EXPECT_EQ(pane.state().activeSession(), nullptr);
             EXPECT_EQ(pane.state().activeBrowserTab(), nullptr);
         }},
        {"titles are never reused",
         [](SidePaneController& pane) {
             // The counter goes on after a close: "Bash" and "Bash 2" are gone, yet the next
             // terminal is "Bash 3" and not "Bash" again.
             auto first = pane.newTerminal();
             auto second = pane.newTerminal();
             pane.closeTerminal(first);
             pane.closeTerminal(second);
             pane.newTerminal();
         },
         [&](const SidePaneController& pane) { EXPECT_EQ(titles(pane.state()), QStringList{"Bash 3"}); }},
        {"first and second titles",
         [](SidePaneController& pane) {
             pane.newTerminal();
             pane.newTerminal();
         },
         [&](const SidePaneController& pane) {
             EXPECT_EQ(titles(pane.state()), (QStringList{"Bash", "Bash 2"}));
             // A new terminal becomes the active one, so after two of them the index is 1.
             EXPECT_EQ(pane.state().active, 1);
             EXPECT_EQ(pane.state().open, SidePane::terminal);
         }},
        {"show without a session starts one", [](SidePaneController& pane) { pane.show(SidePane::terminal); },
         [](const SidePaneController& pane) {
             EXPECT_EQ(pane.state().open, SidePane::terminal);
             ASSERT_EQ(pane.state().sessions.size(), 1);
             EXPECT_TRUE(pane.state().sessions[0]->running());
         }},
        {"show with sessions only opens",
         [](SidePaneController& pane) {
             pane.newTerminal();
             pane.close();
             pane.show(SidePane::terminal);
         },
         [](const SidePaneController& pane) {
             EXPECT_EQ(pane.state().open, SidePane::terminal);
             // A session is started by show only when there is none; here the one from before the
             // close is found again.
             EXPECT_EQ(pane.state().sessions.size(), 1);
         }},
        {"toggle of the shown pane closes it, sessions run on",
         [](SidePaneController& pane) {
             pane.show(SidePane::terminal);
             pane.toggle(SidePane::terminal);
         },
         [](const SidePaneController& pane) {
             EXPECT_EQ(pane.state().open, std::nullopt);
             ASSERT_EQ(pane.state().sessions.size(), 1);
             // Closing the pane only hides it. The shell goes on until its session is closed or
             // the controller is disposed.
             EXPECT_TRUE(pane.state().sessions[0]->running());
         }},
        {"toggle of the other pane shows it",
         [](SidePaneController& pane) {
             pane.show(SidePane::terminal);
             pane.toggle(SidePane::browser);
         },
         [](const SidePaneController& pane) { EXPECT_EQ(pane.state().open, SidePane::browser); }},
        {"closing the last terminal closes the terminal pane",
         [](SidePaneController& pane) { pane.closeTerminal(pane.newTerminal()); },
         [](const SidePaneController& pane) {
             EXPECT_EQ(pane.state().open, std::nullopt);
             EXPECT_TRUE(pane.state().sessions.isEmpty());
         }},
        {"closing the last terminal leaves the browser pane open",
         [](SidePaneController& pane) {
             auto session = pane.newTerminal();
             pane.show(SidePane::browser);
             pane.closeTerminal(session);
         },
         [](const SidePaneController& pane) { EXPECT_EQ(pane.state().open, SidePane::browser); }},
        {"select 7 is stored, the active session clamped",
         [](SidePaneController& pane) {
             pane.newTerminal();
             pane.newTerminal();
             // Beyond the end on purpose: with two sessions the stored 7 reads as index 1, the
             // session with id 2.
             pane.select(7);
         },
         [](const SidePaneController& pane) {
             EXPECT_EQ(pane.state().active, 7);
             EXPECT_EQ(pane.state().activeSession()->id(), 2);
         }},
        {"closing clamps the active index",
         [](SidePaneController& pane) {
             pane.newTerminal();
             auto second = pane.newTerminal();
             pane.select(7);
             // Closing works on the clamped index and stores the result: one session is left, so 7
             // becomes 0 in the state itself.
             pane.closeTerminal(second);
         },
         [](const SidePaneController& pane) {
             EXPECT_EQ(pane.state().active, 0);
             EXPECT_EQ(pane.state().activeSession()->id(), 1);
         }},
        {"width 100", [](SidePaneController& pane) { pane.setWidth(100); },
         [](const SidePaneController& pane) { EXPECT_EQ(pane.state().width, 320.0); }},
        {"width 5000", [](SidePaneController& pane) { pane.setWidth(5000); },
         [](const SidePaneController& pane) { EXPECT_EQ(pane.state().width, 1400.0); }},
        {"echo with empty output",
         [](SidePaneController& pane) {
             auto session = pane.newTerminal();
             // The prompt must be there first; arriving later, it could land between the echoed
             // rows that the check expects to be adjacent.
             ASSERT_TRUE(test::waitForPrompt(session->screen()));
             pane.echo(QStringLiteral("true"), QString(), 0);
         },
         [](const SidePaneController& pane) {
             const TerminalEmulator& screen = pane.state().sessions[0]->screen();
             const auto command = rowOf(screen, QStringLiteral("▶ true"));
             ASSERT_TRUE(command) << test::screenDump(screen);
             // Empty output adds no blank row, so the exit line follows the command directly.
             EXPECT_EQ(screen.rowText(*command + 1), "[exit 0]");
             // Palette index 6 is cyan, for the command; 8 is grey, for the exit line.
             EXPECT_EQ(screen.cell(*command, 0).foreground.index, 6);
             EXPECT_EQ(screen.cell(*command + 1, 0).foreground.index, 8);
         }},
        {"echo with output",
         [](SidePaneController& pane) {
             auto session = pane.newTerminal();
             ASSERT_TRUE(test::waitForPrompt(session->screen()));
             // The output ends without a line break, yet the exit line must start on a row of its
             // own; the carriage return with line feed counts as a single break.
             pane.echo(QStringLiteral("ls"), QStringLiteral("a\r\nb"), 2);
         },
         [](const SidePaneController& pane) {
             const TerminalEmulator& screen = pane.state().sessions[0]->screen();
             const auto command = rowOf(screen, QStringLiteral("▶ ls"));
             ASSERT_TRUE(command) << test::screenDump(screen);
             EXPECT_EQ(screen.rowText(*command + 1), "a");
             EXPECT_EQ(screen.rowText(*command + 2), "b");
             EXPECT_EQ(screen.rowText(*command + 3), "[exit 2]");
         }},
        {"showing the browser without a tab opens one", [](SidePaneController& pane) { pane.show(SidePane::browser); },
         [](const SidePaneController& pane) {
             EXPECT_EQ(pane.state().open, SidePane::browser);
             ASSERT_EQ(pane.state().browserTabs.size(), 1);
             const BrowserTab& tab = *pane.state().browserTabs[0];
             EXPECT_EQ(tab.id, 1);
             EXPECT_TRUE(tab.url.isEmpty());
             EXPECT_FALSE(tab.engine);
             // A tab that has not navigated has neither engine nor address, so it does not count
             // as an open page.
             EXPECT_EQ(pane.openPage(), nullptr);
         }},
        {"browser tabs: numbers never reused, selection stored, closing clamps",
         [](SidePaneController& pane) {
             // Uses up number 1, so the next two tabs are 2 and 3 although the list was empty in
             // between.
             pane.closeBrowserTab(pane.newBrowserTab());
             pane.newBrowserTab();
             auto third = pane.newBrowserTab();
             pane.selectBrowserTab(7);
             // Checked here and not in the check step, because closing the tab below replaces the
             // stored 7 with the clamped 0.
             EXPECT_EQ(pane.state().activeBrowser, 7);
             EXPECT_EQ(pane.state().activeBrowserTab(), third);
             pane.closeBrowserTab(third);
         },
         [](const SidePaneController& pane) {
             ASSERT_EQ(pane.state().browserTabs.size(), 1);
             EXPECT_EQ(pane.state().browserTabs[0]->id, 2);
             EXPECT_EQ(pane.state().activeBrowser, 0);
             EXPECT_EQ(pane.state().open, SidePane::browser);
         }},
        {"closing the last tab closes the browser pane",
         [](SidePaneController& pane) { pane.closeBrowserTab(pane.newBrowserTab()); },
         [](const SidePaneController& pane) {
             EXPECT_EQ(pane.state().open, std::nullopt);
             EXPECT_TRUE(pane.state().browserTabs.isEmpty());
         }},
        {"closing the last tab leaves the terminal pane open",
         [](SidePaneController& pane) {
             auto tab = pane.newBrowserTab();
             pane.show(SidePane::terminal);
             pane.closeBrowserTab(tab);
         },
         [](const SidePaneController& pane) { EXPECT_EQ(pane.state().open, SidePane::terminal); }},
        {"navigating: no address is refused, no engine is told on the tab",
         [](SidePaneController& pane) {
             auto tab = pane.newBrowserTab();
             // Refused text leaves the tab's address empty; runTask turns the loop until the
             // coroutine has its result.
             EXPECT_FALSE(test::runTask(pane.navigate(tab, QStringLiteral("not an address"))));
             EXPECT_TRUE(tab->url.isEmpty());
             const int revision = pane.state().revision;
             EXPECT_TRUE(test::runTask(pane.navigate(tab, QStringLiteral("example.org/a"))));
             EXPECT_GT(pane.state().revision, revision);
         },
         [](const SidePaneController& pane) {
             const BrowserTab& tab = *pane.state().browserTabs[0];
             EXPECT_EQ(tab.url, QStringLiteral("https://example.org/a"));
             EXPECT_EQ(tab.error, QStringLiteral("No page engine"));
             EXPECT_FALSE(tab.engine);
             EXPECT_EQ(pane.openPage(), nullptr);
         }},
        {"echo with no terminal opens one", [](SidePaneController& pane) { pane.echo("pwd", "/", 0); },
         [&](const SidePaneController& pane) {
             EXPECT_EQ(pane.state().open, SidePane::terminal);
             EXPECT_EQ(titles(pane.state()), QStringList{"Bash"});
             // Looked up with no wait: echo writes straight to the screen model, so the row is
             // there before the new shell has printed its prompt.
             EXPECT_TRUE(rowOf(pane.state().sessions[0]->screen(), QStringLiteral("▶ pwd")));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so ids, titles and the revision start over, and the case's
        // shells are killed at the end of the round.
        SidePaneController pane(test::bashFactory());
        c.act(pane);
        c.check(pane);
    }
}

TEST(SidePaneController, AFactoryThatThrowsLeavesAFailedSession) {
    int calls = 0;
    // The lambda keeps a reference to the counter, which is declared before the controller and
    // therefore outlives it.
    SidePaneController pane([&](int columns, int rows) -> std::unique_ptr<TerminalBackend> {
        EXPECT_EQ(columns, 80);
        EXPECT_EQ(rows, 24);
        // Only the first call throws; the restart below makes the second call and gets a real
        // bash.
        if (++calls == 1) throw StateError(QStringLiteral("no shell here"));
        return test::bashFactory()(columns, rows);
    });
    auto session = pane.newTerminal();
    EXPECT_EQ(session->exitCode(), -1);
    EXPECT_FALSE(session->running());
    // A session that could not start stays in the list, where its error can be read and restart
    // can be tried.
    EXPECT_EQ(pane.state().sessions.size(), 1);
    const auto row = rowOf(session->screen(), QStringLiteral("Bad state: no shell here"));
    ASSERT_TRUE(row) << test::screenDump(session->screen());
    // Palette index 1 is red, which sets a failed start apart from the grey line of an ordinary
    // exit.
    EXPECT_EQ(session->screen().cell(*row, 0).foreground.index, 1);
    // Restart tries again.
    pane.restart(session);
    EXPECT_TRUE(session->running());
    EXPECT_TRUE(test::waitForPrompt(session->screen()));
}

TEST(SidePaneController, ALateExitOfAReplacedShellChangesNothing) {
    test::RecordingFactory recording;
    SidePaneController pane(recording.factory());
    auto session = pane.newTerminal();
    pane.restart(session);
    // One log for each backend the factory made: index 0 is the replaced shell, index 1 the one
    // now running.
    ASSERT_EQ(recording.logs->size(), 2u);
    const auto& old = recording.logs->at(0);
    EXPECT_EQ(old->kills, 1);
    const QStringList before = session->screen().screenLines();
    const int revision = pane.state().revision;
    // The handlers may have been cleared when the shell was replaced, and calling an empty
    // std::function throws; either way the session must stay as it was.
    if (old->onExit) old->onExit(129);  // would it still listen
    if (old->onOutput) old->onOutput("late output\r\n");
    EXPECT_TRUE(session->running());
    EXPECT_EQ(session->exitCode(), std::nullopt);
    EXPECT_EQ(pane.state().revision, revision);
    // Comparing the whole screen catches an exit line as well as the late output.
    EXPECT_EQ(session->screen().screenLines(), before);
    // The new one still reports.
    recording.logs->at(1)->onExit(0);
    EXPECT_EQ(session->exitCode(), 0);
}

TEST(SidePaneController, OnlyARunningSessionPassesInputOn) {
    test::RecordingFactory recording;
    SidePaneController pane(recording.factory());
    auto session = pane.newTerminal();
    const auto& log = recording.logs->at(0);
    // An empty text is dropped even while the shell runs; otherwise the list of writes below would
    // start with an empty entry.
    session->write(QString());
    session->screen().sendText(QStringLiteral("a"));
    session->screen().resize(100, 30);
    log->onExit(0);
    session->write(QStringLiteral("b"));
    session->screen().sendText(QStringLiteral("c"));
    session->screen().resize(90, 20);
    // Of the inputs above only "a" and the first resize came before the exit and carried anything,
    // so they are all the backend may have seen.
    EXPECT_EQ(log->writes, std::vector<QByteArray>{"a"});
    EXPECT_EQ(log->resizes, (std::vector<std::pair<int, int>>{{100, 30}}));
}

TEST(SidePaneController, ExitReportsAfterDisposalChangeNothing) {
    test::RecordingFactory recording;
    auto pane = std::make_unique<SidePaneController>(recording.factory());
    auto session = pane->newTerminal();
    // The test still holds the session, so its destructor has not run: the kill and the cleared
    // handlers checked below come from the controller's own teardown.
    pane.reset();
    const auto& log = recording.logs->at(0);
    EXPECT_EQ(log->kills, 1);
    EXPECT_FALSE(log->onExit);
    EXPECT_FALSE(log->onOutput);
}

TEST(TerminalShell, FindsPowerShellOnPathElseBash) {
    const QByteArray path = qgetenv("PATH");
    const QByteArray home = qgetenv("HOME");
    // The environment belongs to the whole process, so the guard puts both values back however the
    // test is left; later tests start shells that depend on them.
    const auto restore = qScopeGuard([&] {
        qputenv("PATH", path);
        qputenv("HOME", home);
    });
    const QString fakes = qEnvironmentVariable("VORBLEN_FAKES_DIR");
    struct Case {
        const char* name;
        QString path;
        QString program;
    };
    // The fakes folder holds a folder named pwsh with a program pwsh inside. Listing the outer one
    // must not match, as its pwsh is a folder. The last path splits into two empty entries, the
    // inner folder with spaces around it, and /bin; the search skips the empty ones, trims the
    // third and finds the program there.
    const Case cases[] = {
        {"no pwsh anywhere", QStringLiteral("/usr/bin:/bin"), QStringLiteral("/bin/bash")},
        {"empty", QString(), QStringLiteral("/bin/bash")},
        {"a folder named pwsh", fakes + QStringLiteral(":/bin"), QStringLiteral("/bin/bash")},
        {"trimmed, after empty entries", QStringLiteral(":: ") + fakes + QStringLiteral("/pwsh :/bin"),
         fakes + QStringLiteral("/pwsh/pwsh")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qputenv("PATH", QFile::encodeName(c.path));
        const TerminalShell shell = defaultShell();
        EXPECT_EQ(shell.program, c.program);
        EXPECT_EQ(shell.kind, c.program.endsWith(QLatin1String("pwsh")) ? ShellKind::powerShell : ShellKind::bash);
        EXPECT_EQ(shell.arguments,
                  shell.kind == ShellKind::powerShell ? QStringList{QStringLiteral("-NoLogo")} : QStringList{});
    }
    qputenv("HOME", "/somewhere");
    EXPECT_EQ(defaultTerminalDirectory(), "/somewhere");
    qunsetenv("HOME");
    // With HOME unset, not merely changed, the terminal directory falls back to the process's
    // current one.
    EXPECT_EQ(defaultTerminalDirectory(), QDir::currentPath());
}

// As the program has it: the providers' own values, the shell ended with the scope.
TEST(SidePaneController, TheProvidersStartTheSystemsShell) {
    auto scope = std::make_unique<AppScope>();
    EXPECT_TRUE(scope->read(sidePaneAvailableProvider));
    EXPECT_TRUE(scope->read(terminalAvailableProvider));
    // The scope owns the controller, so this reference is valid only until the scope is reset
    // below.
    SidePaneController& pane = scope->read(sidePaneProvider);
    pane.show(SidePane::terminal);
    ASSERT_EQ(pane.state().sessions.size(), 1);
    const auto session = pane.state().sessions[0];
    ASSERT_TRUE(session->running()) << test::screenDump(session->screen());
    const auto* pty = dynamic_cast<const PtyProcess*>(session->backend());
    ASSERT_NE(pty, nullptr);
    // Copied out while the shell runs, so the check after the teardown needs nothing from the
    // controller or the backend.
    const pid_t shell = pty->processId();
    // The quotes keep a path with spaces as one word. The typed line shows $PWD unexpanded, so the
    // row awaited next can only be output.
    session->write(QStringLiteral("echo \"in-$PWD\"\r"));
    EXPECT_TRUE(test::waitForRow(session->screen(), QStringLiteral("in-") + defaultTerminalDirectory()))
        << test::screenDump(session->screen());
    // Ends the controller along with the scope. The session is still held here, so the shell must
    // die by the controller's disposal and not by the session's destructor.
    scope.reset();
    // A killed process takes a moment to disappear, hence the wait in place of a single check.
    EXPECT_TRUE(test::spinUntil([&] { return test::processGone(shell); }, 10s));
}

}  // namespace
}  // namespace vorblen
