// The side pane over real bash sessions in real ptys, on Xvfb: typing into the terminal view, the
// size the shell sees (and after a divider drag), an ended session and its restart, and the
// pictures of the terminal and of the browser pane without a page engine, light and dark.
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <cerrno>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>

#include "app/features/device/chat_markdown.h"
#include "app/features/host/pane_header.h"
#include "app/features/host/side_pane_host.h"
#include "app/features/host/terminal_pane.h"
#include "app/host/terminal/pty_process.h"
#include "app/host/terminal/side_pane_controller.h"
#include "app/host/terminal/testing/terminal_testing.h"
#include "app/store/platform_security.h"
#include "tests/support/before_application.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace vorblen {
namespace {

// Plays the user's part end to end: key, mouse and wheel events go into the widgets, and results
// are read back from the terminal's visible text, the controller's state and the widgets. The
// fixture sets a private HOME before a shell starts, build() puts the host into an active window,
// and a toggle on the controller opens the pane with its session. Shell output arrives through the
// main event loop, so a wait must keep that loop running: shows() and settles() do, and a plain
// wait_until leans on shows() for it. Typed commands often hold an expansion such as $((6*7)), so
// the awaited text matches the shell's answer and not the echoed command.
const bool kPaneOnXvfb = test::runBeforeApplication(&test::useXvfb);

// Holds the private home folder and the window-building and waiting helpers that the tests share.
// The constructor must finish before a session starts, because a shell inherits HOME from this
// process when it is launched.
class SidePaneScreens : public test::HostScreensTest {
protected:
    SidePaneScreens() {
        // A home of the test's own, so the prompt is the same on every machine.
        QFile rc(QString::fromStdString(home.file(".bashrc").string()));
        // EXPECT and not ASSERT: a fatal assertion returns from the function, which GoogleTest
        // does not support in a constructor.
        EXPECT_TRUE(rc.open(QIODevice::WriteOnly));
        // The tests wait for "$" and compare line ends such as "$ x", so the prompt has to be
        // exactly this. PROMPT_COMMAND is unset because bash runs it before each prompt and it
        // could print or change something there.
        rc.write("PS1='$ '\nunset PROMPT_COMMAND\n");
        rc.close();
        // Saved before the next line overwrites it, for the destructor to put back.
        m_oldHome = qgetenv("HOME");
        qputenv("HOME", QByteArray::fromStdString(home.path().string()));
    }
    // The destructor body runs before the members are destroyed, so HOME stops naming the
    // temporary folder before that folder's object goes away.
    ~SidePaneScreens() override { qputenv("HOME", m_oldHome); }

    // Builds the window with the host filling it, shows it and returns the host with no pane
    // opened yet. A test may pass its own widget as the pages; with null a plain label stands in.
    SidePaneHost* build(QSize size, Brightness brightness = Brightness::light, QWidget* pages = nullptr) {
        QWidget* parent = root(size, brightness);
        auto* layout = new QVBoxLayout(parent);
        layout->setContentsMargins(0, 0, 0, 0);
        if (!pages) pages = new QLabel(QStringLiteral("pages"));
        // The name is set on a passed widget too, so tests find the pages by "pages" whatever they
        // are.
        pages->setObjectName(QStringLiteral("pages"));
        // A QLabel takes no focus by default. The tests need pages that can hold it, to send a
        // shortcut from there or to start a Tab walk.
        pages->setFocusPolicy(Qt::StrongFocus);
        auto* host = new SidePaneHost(*harness.scope, pages, parent);
        layout->addWidget(host);
        parent->move(0, 0);
        parent->show();
        // Xvfb has no window manager to activate a new window, and an inactive window holds no
        // keyboard focus; a user's window is the active one when they open the pane.
        parent->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(parent));
        // The windows sit at the origin and are at most 1400 by 700, so this point lies outside
        // them and no widget is drawn hovered in the pictures.
        QCursor::setPos(1990, 1390);
        QApplication::processEvents();
        return host;
    }

    SidePaneController& controller() { return harness.scope->read(sidePaneProvider); }

    // Null while no terminal pane is open. Tests look the screen up again after the pane has been
    // closed and reopened, since the earlier pointer belongs to the earlier pane.
    static TerminalScreen* screenOf(SidePaneHost* host) {
        return host->terminalPane() ? host->terminalPane()->screen() : nullptr;
    }

    // Handles pending events first, so calling it repeatedly from a wait is what lets new output
    // in. With no terminal open it is false and not an error, so it can be polled while the pane
    // is still appearing.
    static bool shows(SidePaneHost* host, const QString& text) {
        QApplication::processEvents();
        TerminalScreen* screen = screenOf(host);
        return screen && screen->visibleText().contains(text);
    }

    // Waits with the event loop running, as the shell's output and exit reach the main loop.
    static bool settles(const std::function<bool()>& predicate,
                        std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        // Returns whether the predicate held before the deadline. A predicate that is always false
        // turns this into a pause of that length with events still handled, which the tests use to
        // let painting finish; they ignore the result there.
        return test::wait_until(
            [&] {
                QApplication::processEvents();
                return predicate();
            },
            deadline);
    }

    void takePictures(Brightness brightness);

    // Sends the line key by key through the view, as a user would, and ends it with Return so that
    // the shell runs it.
    static void type(TerminalScreen* screen, const QString& line) {
        QTest::keyClicks(screen, line);
        QTest::keyClick(screen, Qt::Key_Return);
    }

    test::TempDir home;

private:
    // The caller's HOME, held for the life of one test.
    QByteArray m_oldHome;
};

TEST(SidePaneOnXvfb, RunsOnItsOwnServer) {
    // The switch happened during static initialisation, where no test was running to report a
    // failure, so its result is asserted here.
    ASSERT_TRUE(kPaneOnXvfb);
}

TEST(SidePaneLayout, ShownWidthKeepsThePagesAndTheMinimum) {
    // The expected widths fit the stored width capped at the host's width less 420, then raised to
    // at least 320. For 520 stored in a host of 800, 800 - 420 gives 380; in a host of 700 the cap
    // is 280, so the minimum of 320 wins. In a host of 300 the result stays 320, wider than the
    // host itself.
    const struct {
        double stored;
        int host;
        int shown;
    } cases[] = {{520, 1000, 520},   {520, 800, 380},  {520, 700, 320}, {1400, 2400, 1400},
                 {5000, 1500, 1080}, {100, 1000, 320}, {900, 300, 320}};
    for (const auto& c : cases) EXPECT_EQ(SidePaneHost::shownWidth(c.stored, c.host), c.shown) << c.host;
}

TEST_F(SidePaneScreens, RealBashTakesKeysAndSeesTheViewSize) {
    SidePaneHost* host = build({1400, 700});
    ASSERT_NE(host->findChild<QWidget*>(QStringLiteral("pages")), nullptr);
    controller().toggle(SidePane::terminal);
    // The prompt is the sign that the shell is up and reading. Once it shows, screenOf() is also
    // known to be non-null.
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("$")); }));
    TerminalScreen* screen = screenOf(host);
    ASSERT_NE(host->findChild<QWidget*>(QStringLiteral("terminal-tab-1")), nullptr);
    EXPECT_TRUE(screen->hasFocus());
    EXPECT_EQ(host->pane()->width(), 520);
    QWidget* pages = host->findChild<QWidget*>(QStringLiteral("pages"));
    // The window's 1400 pixels are shared out in full: the pane's 520, the divider, and the pages
    // with the rest.
    EXPECT_EQ(pages->width(), 1400 - 520 - SidePaneHost::kDividerWidth);

    // The typed row reads "vb-$((6*7))", so "vb-42" can come from the shell alone. The leading
    // newline in the awaited text also ties it to the start of a row.
    type(screen, QStringLiteral("echo vb-$((6*7))"));
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("\nvb-42")); }));

    // A reference to the session's own screen, so the row and column counts read through it after
    // the drag are the new ones.
    const TerminalEmulator& emulator = screen->session()->screen();
    // The typed line holds "$(stty size)", so only the shell's answer reads "vb-size <rows> <columns>".
    auto sizeLine = [&] {
        return QStringLiteral("vb-size ") + QString::number(emulator.rows()) + QLatin1Char(' ') +
               QString::number(emulator.columns());
    };
    EXPECT_GT(emulator.columns(), 40);
    // Below 80 on purpose: 80 columns is the customary terminal default, so a shell never told the
    // size of the view would fail here.
    EXPECT_LT(emulator.columns(), 80);
    type(screen, QStringLiteral("echo vb-size $(stty size)"));
    // Taken from the emulator while the wait below looks for what stty printed. The two agree when
    // the pty was given the same size as the view.
    const QString before = sizeLine();
    ASSERT_TRUE(test::wait_until([&] { return shows(host, before); })) << before.toStdString();

    // Dragging the divider 200 px to the left widens the pane and the shell hears of it.
    QWidget* divider = host->findChild<QWidget*>(QStringLiteral("pane-divider"));
    ASSERT_NE(divider, nullptr);
    const int columns = emulator.columns();
    // Pressed at x = 3 and released at x = -197, both in the divider's own coordinates, which
    // makes the 200 pixels to the left.
    QTest::mousePress(divider, Qt::LeftButton, {}, QPoint(3, 300));
    // Built by hand so that the move carries the left button as held, which is what makes it a
    // drag, and a global position that matches the local one.
    QMouseEvent move(QEvent::MouseMove, QPointF(3 - 200, 300), divider->mapToGlobal(QPointF(3 - 200, 300)),
                     Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(divider, &move);
    QTest::mouseRelease(divider, Qt::LeftButton, {}, QPoint(3 - 200, 300));
    QApplication::processEvents();
    EXPECT_EQ(host->pane()->width(), 720);
    // 200 more pixels must give over 20 more columns. This also makes the second size line differ
    // from the first.
    ASSERT_GT(emulator.columns(), columns + 20);
    // Clearing first removes the earlier answer, so a match has to come from this command.
    type(screen, QStringLiteral("clear; echo vb-size $(stty size)"));
    const QString after = sizeLine();
    ASSERT_TRUE(test::wait_until([&] { return shows(host, after); })) << after.toStdString();
}

TEST_F(SidePaneScreens, TheViewKeepsTabScrollsBackAndRepaintsOnlyChangedRows) {
    SidePaneHost* host = build({1100, 700});
    controller().toggle(SidePane::terminal);
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("$")); }));
    TerminalScreen* screen = screenOf(host);
    ASSERT_TRUE(screen->hasFocus());

    // Tab completes in the shell instead of moving the focus.
    QTest::keyClicks(screen, QStringLiteral("ech"));
    QTest::keyClick(screen, Qt::Key_Tab);
    QTest::keyClicks(screen, QStringLiteral("vb-tab-$((3))"));
    QTest::keyClick(screen, Qt::Key_Return);
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("\nvb-tab-3")); }))
        << screen->visibleText().toStdString();
    EXPECT_TRUE(screen->hasFocus());

    // A key changes a row or two, and only those are painted again.
    type(screen, QStringLiteral("seq 1 200; echo vb-seq-$((1))"));
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("\nvb-seq-1")); }));
    // Lets the painting caused by seq finish, so that the count read further down belongs to the
    // one key that follows.
    settles([] { return false; }, std::chrono::milliseconds(100));
    QTest::keyClick(screen, Qt::Key_X);
    ASSERT_TRUE(settles([&] { return screen->visibleText().endsWith(QStringLiteral("$ x")); }));
    settles([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_GE(screen->lastRepaintedRows(), 1);
    EXPECT_LE(screen->lastRepaintedRows(), 2);
    // Without a tall screen, a limit of two painted rows would prove little.
    EXPECT_GT(screen->session()->screen().rows(), 20);

    // The wheel goes back through the scroll-back; a key brings the live screen again.
    EXPECT_FALSE(screen->visibleText().startsWith(QStringLiteral("1\n")));
    // 120 units make one wheel notch, so this is 100 notches at once, enough to go from the live
    // screen back to where seq began.
    QWheelEvent up(QPointF(100, 100), screen->mapToGlobal(QPointF(100, 100)), {}, QPoint(0, 120 * 100), Qt::NoButton,
                   Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(screen, &up);
    EXPECT_GT(screen->scrollOffset(), 0);
    EXPECT_TRUE(screen->visibleText().contains(QStringLiteral("\n1\n2\n3\n"))) << screen->visibleText().toStdString();
    // Output meanwhile leaves the rows read back where they are, and a selection on its text.
    const QString readBack = screen->visibleText();
    // Matches a whole row, so "5" is not confused with "15" or "50".
    const int row = static_cast<int>(readBack.split(QLatin1Char('\n')).indexOf(QStringLiteral("5")));
    ASSERT_GE(row, 0);
    // Three pixels left of a cell's centre lies in its left half, which puts the selection's edge
    // before that cell. It starts before column 0 of the "5" row and ends before column 1 two rows
    // down, so the "7" is in and nothing after it.
    QTest::mousePress(screen, Qt::LeftButton, {}, screen->cellRect(row, 0).center().toPoint() - QPoint(3, 0));
    QTest::mouseRelease(screen, Qt::LeftButton, {}, screen->cellRect(row + 2, 1).center().toPoint() - QPoint(3, 0));
    EXPECT_EQ(screen->selectedText(), QStringLiteral("5\n6\n7"));
    const qint64 before = screen->session()->screen().linesScrolledOff();
    // Typed past the view (a key would bring the live screen back), after removing the "x".
    screen->session()->write(QStringLiteral("\x7fseq 1001 1030; echo vb-more-$((7))\r"));
    // The view is scrolled back, so the new output is looked for in the emulator's live rows and
    // not in visibleText(). Waiting until no frame is pending matters as well: before that, an
    // unchanged view could just mean that it had not been redrawn yet.
    ASSERT_TRUE(settles([&] {
        return test::shownRows(screen->session()->screen(), 0).contains(QStringLiteral("vb-more-7")) &&
               !screen->framePending();
    }));
    // The command prints 30 numbers, so over 20 rows must have moved into the scroll-back. That
    // shows the view was really put to the test when its text is compared next.
    EXPECT_GT(screen->session()->screen().linesScrolledOff(), before + 20);
    EXPECT_EQ(screen->visibleText(), readBack);
    EXPECT_EQ(screen->selectedText(), QStringLiteral("5\n6\n7"));
    // The prompt is empty by now, so this key has nothing to delete and its visible effect is the
    // return to the live screen.
    QTest::keyClick(screen, Qt::Key_Backspace);
    EXPECT_EQ(screen->scrollOffset(), 0);
    EXPECT_TRUE(shows(host, QStringLiteral("\nvb-more-7")));

    // Ctrl+` from inside the terminal hides the pane; again, the same session comes back.
    const auto session = controller().state().activeSession();
    QTest::keyClick(screen, Qt::Key_QuoteLeft, Qt::ControlModifier);
    QApplication::processEvents();
    EXPECT_FALSE(controller().state().open.has_value());
    EXPECT_EQ(host->pane(), nullptr);
    // The view that took the first shortcut is gone with its pane, so the second one is sent to
    // the pages.
    QTest::keyClick(host->findChild<QWidget*>(QStringLiteral("pages")), Qt::Key_QuoteLeft, Qt::ControlModifier);
    QApplication::processEvents();
    ASSERT_NE(screenOf(host), nullptr);
    EXPECT_EQ(screenOf(host)->session(), session);
    EXPECT_TRUE(settles([&] { return shows(host, QStringLiteral("vb-more-7")); }));
}

TEST_F(SidePaneScreens, ARunButtonTypesABashBlockIntoTheTerminalInTheWideLayoutOnly) {
    auto* page = new QWidget;
    auto* column = new QVBoxLayout(page);
    SidePaneHost* host = build({1100, 700}, Brightness::light, page);
    // Made inside the window, whose scopes give its texts and colours.
    auto* chat = new ChatMarkdown(QStringLiteral("Try this:\n\n```bash\necho vb-run-$((6*7))\n```\n\n"
                                                 "```python\nprint(1)\n```\n"),
                                  page);
    column->addWidget(chat);
    column->addStretch(1);
    QApplication::processEvents();
    const QList<CodeBlock*> blocks = chat->codeBlocks();
    ASSERT_EQ(blocks.size(), 2);
    // Looks the button up afresh on each call, because it is removed and made again as the layout
    // changes.
    auto runOf = [](CodeBlock* block) { return block->findChild<QToolButton*>(QStringLiteral("run-code")); };
    ASSERT_NE(runOf(blocks[0]), nullptr);
    EXPECT_EQ(runOf(blocks[1]), nullptr);

    // No pane is open: the run opens the terminal and types the block into its new session.
    QTest::mouseClick(runOf(blocks[0]), Qt::LeftButton);
    // The awaited text is the result of 6*7 at the start of a row, so the block must have been run
    // in the shell and not merely placed on the prompt.
    ASSERT_TRUE(settles([&] { return shows(host, QStringLiteral("\nvb-run-42")); }))
        << (screenOf(host) ? screenOf(host)->visibleText().toStdString() : std::string("no terminal"));
    // Opening the pane and running the block must share one session, and not leave an empty one
    // beside it.
    EXPECT_EQ(controller().state().sessions.size(), 1);

    // The narrow layout has no run button; the wide one brings it back.
    host->setWide(false);
    QApplication::processEvents();
    EXPECT_EQ(runOf(blocks[0]), nullptr);
    host->setWide(true);
    QApplication::processEvents();
    EXPECT_NE(runOf(blocks[0]), nullptr);
}

TEST_F(SidePaneScreens, AFieldBeingTypedInKeepsTheFocus) {
    auto* field = new QLineEdit;
    SidePaneHost* host = build({1100, 700}, Brightness::light, field);
    // The field holds the focus and some text before the pane opens. Compare the first test, where
    // nothing was being typed in and the terminal took the focus.
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("half a sentence"));
    controller().toggle(SidePane::terminal);
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("$")); }));
    EXPECT_TRUE(field->hasFocus());
    EXPECT_FALSE(screenOf(host)->hasFocus());
}

TEST_F(SidePaneScreens, AnEndedShellIsDimmedAndRestartsAsANewOne) {
    SidePaneHost* host = build({1100, 700});
    controller().toggle(SidePane::terminal);
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("$")); }));
    auto* restart = host->findChild<QToolButton*>(QStringLiteral("terminal-restart"));
    ASSERT_NE(restart, nullptr);
    EXPECT_FALSE(restart->isVisible());
    // The session object outlives its shell: the same pointer reports the exit, the exit code and,
    // after the restart, running again.
    const auto first = controller().state().activeSession();
    // Found again on each call, so the checks read the tab as it is now, even if its widget was
    // replaced meanwhile.
    auto tabOf = [&] { return host->findChild<PaneTab*>(QStringLiteral("terminal-tab-1")); };
    ASSERT_NE(tabOf(), nullptr);
    EXPECT_FALSE(tabOf()->spec().dimmed);

    type(screenOf(host), QStringLiteral("echo vb-pid-$$"));
    // Digits are required, so the typed "vb-pid-$$" does not match and the shell's answer does.
    const QRegularExpression pidLine(QStringLiteral("vb-pid-(\\d+)"));
    auto shellPid = [&] {
        const auto match = pidLine.match(screenOf(host)->visibleText());
        // 0 stands for "not printed yet", which no shell can have as its process id.
        return match.hasMatch() ? match.captured(1).toInt() : 0;
    };
    ASSERT_TRUE(settles([&] { return shellPid() > 0; })) << screenOf(host)->visibleText().toStdString();
    const pid_t oldPid = shellPid();

    type(screenOf(host), QStringLiteral("exit 3"));
    ASSERT_TRUE(settles([&] { return !first->running(); })) << screenOf(host)->visibleText().toStdString();
    QApplication::processEvents();
    EXPECT_EQ(first->exitCode(), 3);
    EXPECT_TRUE(shows(host, QStringLiteral("[exited: 3]")));
    EXPECT_TRUE(restart->isVisible());
    EXPECT_TRUE(tabOf()->spec().dimmed);

    QTest::mouseClick(restart, Qt::LeftButton);
    ASSERT_TRUE(settles([&] { return first->running(); }));
    EXPECT_FALSE(restart->isVisible());
    EXPECT_FALSE(tabOf()->spec().dimmed);
    // The same tab, a new shell: the old one is gone.
    type(screenOf(host), QStringLiteral("clear; echo vb-pid-$$"));
    // Until the clear takes effect the old id may still be on screen, and the match takes the
    // first one it finds. Hence the wait for an id that differs from the old one.
    ASSERT_TRUE(settles([&] { return shellPid() > 0 && shellPid() != oldPid; }))
        << screenOf(host)->visibleText().toStdString();
    // Signal 0 delivers nothing and merely checks that the process exists. ESRCH says the id is
    // free, so the old shell has also been reaped: an ended child not yet waited for would still
    // be found.
    EXPECT_EQ(::kill(oldPid, 0), -1);
    EXPECT_EQ(errno, ESRCH);

    // A second tab, and closing both by their close marks leaves no session and closes the pane.
    QTest::mouseClick(host->findChild<QToolButton*>(QStringLiteral("pane-add")), Qt::LeftButton);
    ASSERT_EQ(controller().state().sessions.size(), 2);
    EXPECT_EQ(controller().state().sessions[1]->title(), QStringLiteral("Bash 2"));
    ASSERT_NE(host->findChild<PaneTab*>(QStringLiteral("terminal-tab-2")), nullptr);
    // The newest tab is the active one, so its mark is visible first. Closing it makes tab 1
    // active and shows the mark there, which is why the order matters and why each mark is looked
    // up inside the loop.
    for (const char* key : {"terminal-tab-2-close", "terminal-tab-1-close"}) {
        QApplication::processEvents();
        auto* mark = host->findChild<QToolButton*>(QLatin1String(key));
        ASSERT_NE(mark, nullptr) << key;
        ASSERT_TRUE(mark->isVisible()) << key;  // the active tab's
        QTest::mouseClick(mark, Qt::LeftButton);
    }
    QApplication::processEvents();
    EXPECT_TRUE(controller().state().sessions.isEmpty());
    EXPECT_FALSE(controller().state().open.has_value());
    EXPECT_EQ(host->pane(), nullptr);
}

TEST_F(SidePaneScreens, AFloodOfOutputStillTakesAnInterrupt) {
    SidePaneHost* host = build({1100, 700});
    controller().toggle(SidePane::terminal);
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("$")); }));
    TerminalScreen* screen = screenOf(host);
    // 50M is 52428800 bytes, about 5.8 million rows of "vb-flood". The echo at the end would run
    // if the pipeline were left to finish, so its text tells an interrupted flood from a completed
    // one.
    type(screen, QStringLiteral("yes vb-flood | head -c 50M; echo vb-all-$((50))"));
    ASSERT_TRUE(settles([&] { return shows(host, QStringLiteral("\nvb-flood\nvb-flood")); }));
    // Ctrl+C while the output pours in reaches the shell long before 50 MB are drawn.
    QTest::keyClick(screen, Qt::Key_C, Qt::ControlModifier);
    // Both signs are needed: "^C" shows that the terminal echoed the interrupt, and a last row
    // ending in "$" shows that the shell has its prompt back.
    ASSERT_TRUE(settles([&] {
        return shows(host, QStringLiteral("^C")) && screen->visibleText().endsWith(QLatin1Char('$'));
    })) << screen->visibleText().toStdString();
    // Bash drops the rest of the command line when an interrupt ends the pipeline, so the echo
    // after the semicolon must not have run.
    EXPECT_FALSE(shows(host, QStringLiteral("vb-all-50")));
    type(screen, QStringLiteral("echo vb-after-$((1))"));
    ASSERT_TRUE(settles([&] { return shows(host, QStringLiteral("\nvb-after-1")); }));
}

TEST_F(SidePaneScreens, AShellThatCannotStartIsShownEndedInRed) {
    const QString missing = QString::fromStdString(home.file("no-such-shell").string());
    // Set before the pane opens, as opening it starts the first session. The factory then tries to
    // start a file that was never created in the home folder.
    harness.scope->overrideWithValue(
        terminalBackendFactoryProvider, std::make_shared<TerminalBackendFactory>([missing](int columns, int rows) {
            return std::unique_ptr<TerminalBackend>(PtyProcess::start(missing, {}, columns, rows, QDir::homePath()));
        }));
    SidePaneHost* host = build({1100, 700});
    controller().toggle(SidePane::terminal);
    ASSERT_TRUE(settles([&] { return shows(host, QStringLiteral("Cannot start")); }))
        << screenOf(host)->visibleText().toStdString();
    const auto session = controller().state().activeSession();
    // -1 marks a shell that never ran, as against the 3 that a real shell returned in the restart
    // test.
    EXPECT_EQ(session->exitCode(), -1);
    EXPECT_EQ(session->screen().cell(0, 0).foreground.index, 1);  // red
    EXPECT_TRUE(host->findChild<PaneTab*>(QStringLiteral("terminal-tab-1"))->spec().dimmed);
    auto* restart = host->findChild<QToolButton*>(QStringLiteral("terminal-restart"));
    ASSERT_TRUE(restart->isVisible());
    QTest::mouseClick(restart, Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(session->exitCode(), -1);
    EXPECT_TRUE(restart->isVisible());
    // The restart tries again and fails in the same way. The second message is added below the
    // first, so a count of 2 shows that the click did start a new attempt.
    EXPECT_EQ(screenOf(host)->visibleText().count(QStringLiteral("Cannot start")), 2);
}

TEST_F(SidePaneScreens, KeyboardAndScreenReadersReachEveryPart) {
    SidePaneHost* host = build({1100, 700});
    controller().toggle(SidePane::terminal);
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("$")); }));
    // The new session becomes the active one, so the view, the accessible name "Bash 2" and the
    // close mark looked at further down belong to the second tab.
    controller().newTerminal();
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("$")); }));
    type(screenOf(host), QStringLiteral("echo vb-read-$((2*2))"));
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("\nvb-read-4")); }));
    settles([] { return false; }, std::chrono::milliseconds(100));
    test::expectAccessible(host->pane());
    // The terminal reads out as a terminal with its text.
    QAccessibleInterface* terminal = QAccessible::queryAccessibleInterface(screenOf(host));
    ASSERT_NE(terminal, nullptr);
    EXPECT_EQ(terminal->role(), QAccessible::Terminal);
    EXPECT_EQ(terminal->text(QAccessible::Name), QStringLiteral("Bash 2"));
    EXPECT_TRUE(terminal->text(QAccessible::Value).contains(QStringLiteral("vb-read-4")));
    EXPECT_EQ(host->findChild<QWidget*>(QStringLiteral("pane-add"))->accessibleName(), QStringLiteral("New terminal"));
    EXPECT_EQ(host->findChild<QWidget*>(QStringLiteral("pane-close"))->accessibleName(), QStringLiteral("Close panel"));
    EXPECT_EQ(host->findChild<QWidget*>(QStringLiteral("terminal-tab-1"))->accessibleName(), QStringLiteral("Bash"));

    // Tab from the pages: the tabs, the active one's close mark, add, close, then the terminal,
    // which keeps Tab for the shell.
    host->findChild<QWidget*>(QStringLiteral("pages"))->setFocus();
    QStringList stops;
    // Seven presses for six stops: the last one stays on "terminal-2", since the terminal sends
    // Tab to the shell. The first tab has no close mark in the list because it is not the active
    // one.
    for (int i = 0; i < 7; ++i) {
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        stops << QApplication::focusWidget()->objectName();
    }
    EXPECT_EQ(stops,
              (QStringList{QStringLiteral("terminal-tab-1"), QStringLiteral("terminal-tab-2"),
                           QStringLiteral("terminal-tab-2-close"), QStringLiteral("pane-add"),
                           QStringLiteral("pane-close"), QStringLiteral("terminal-2"), QStringLiteral("terminal-2")}));
    // Space on a tab selects it.
    host->findChild<QWidget*>(QStringLiteral("terminal-tab-1"))->setFocus();
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
    // The active entry is an index into the sessions, so the first tab is 0.
    EXPECT_EQ(controller().state().active, 0);
}

// Over a channel nobody answers; the copies the terminal asks to keep out of the history.
class RecordingClipboardPlatform : public ChannelPlatformSecurity {
public:
    RecordingClipboardPlatform()
        : ChannelPlatformSecurity(std::make_shared<MethodChannels>(), QStringLiteral("vorblen.app")) {}
    // Records the text and finishes without waiting for anything, so a caller awaiting it goes on
    // without a reply from a channel.
    QCoro::Task<> copySensitive(QString text) override {
        copies.push_back(text);
        co_return;
    }
    std::vector<QString> copies;
};

// The row of the visible text that starts with the text, or -1.
int rowStartingWith(TerminalScreen* screen, const QString& text) {
    // A row with the typed command starts with the prompt, "$ echo ...", so a search for the
    // printed text passes it by and finds the answer's row.
    const QStringList rows = screen->visibleText().split(QLatin1Char('\n'));
    for (qsizetype i = 0; i < rows.size(); ++i)
        if (rows[i].startsWith(text)) return static_cast<int>(i);
    return -1;
}

TEST_F(SidePaneScreens, ARightClickCopiesTheSelectionPrivatelyThenPastesIntoTheShell) {
    auto platform = std::make_shared<RecordingClipboardPlatform>();
    PrivateClipboard::setPlatform(platform);
    // The platform is set globally, so it has to be reset even when a failed ASSERT returns from
    // the test early; a destructor covers both ways out.
    struct Reset {
        ~Reset() { PrivateClipboard::setPlatform(nullptr); }
    } reset;
    SidePaneHost* host = build({1100, 700});
    controller().toggle(SidePane::terminal);
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("$")); }));
    TerminalScreen* screen = screenOf(host);
    type(screen, QStringLiteral("echo vb-copy-$((40+2)) tail"));
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("\nvb-copy-42 tail")); }));

    // Dragged over "vb-copy-42", then the secondary click.
    const int row = rowStartingWith(screen, QStringLiteral("vb-copy-42"));
    ASSERT_GE(row, 0);
    // "vb-copy-42" fills columns 0 to 9. With the edge falling before the pointed cell, as in the
    // scroll-back test, a drag from column 0 to column 10 takes these ten characters and leaves
    // out the space and "tail".
    const QPoint from = screen->cellRect(row, 0).center().toPoint() - QPoint(3, 0);
    const QPoint to = screen->cellRect(row, 10).center().toPoint() - QPoint(3, 0);
    QTest::mousePress(screen, Qt::LeftButton, {}, from);
    QMouseEvent drag(QEvent::MouseMove, QPointF(to), screen->mapToGlobal(QPointF(to)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(screen, &drag);
    QTest::mouseRelease(screen, Qt::LeftButton, {}, to);
    EXPECT_EQ(screen->selectedText(), QStringLiteral("vb-copy-42"));
    QTest::mouseClick(screen, Qt::RightButton, {}, to);
    // The copy is a coroutine, so it is waited for with the event loop running. The list is then
    // compared whole, which also rules out a second copy.
    ASSERT_TRUE(settles([&] { return !platform->copies.empty(); }));
    EXPECT_EQ(platform->copies, std::vector<QString>{QStringLiteral("vb-copy-42")});
    // The selection must be gone, as it decides what the next secondary click does: copy while
    // there is one, paste when there is none.
    EXPECT_FALSE(screen->hasSelection());

    // With nothing selected the next one pastes the clipboard, and the program reads it.
    QApplication::clipboard()->setText(QStringLiteral("vb-pasted-line\n"));
    type(screen, QStringLiteral("echo vb-cat-$((1)); cat"));
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("\nvb-cat-1")); }));
    QTest::mouseClick(screen, Qt::RightButton, {}, to);
    // The line shows up twice, once echoed by the terminal as it is entered and once printed by
    // cat. The second shows that the program really read it.
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("vb-pasted-line\nvb-pasted-line")); }))
        << screen->visibleText().toStdString();
    EXPECT_EQ(platform->copies.size(), 1u);
    // At the start of a line Ctrl+D means end of input. The pasted text ended in a newline, so cat
    // stops and the prompt returns.
    QTest::keyClick(screen, Qt::Key_D, Qt::ControlModifier);
    ASSERT_TRUE(settles([&] { return screen->visibleText().endsWith(QStringLiteral("\n$")); }))
        << screen->visibleText().toStdString();
}

TEST_F(SidePaneScreens, APastedEndMarkerCannotRunTheRestOfThePaste) {
    SidePaneHost* host = build({1100, 700});
    controller().toggle(SidePane::terminal);
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("$")); }));
    TerminalScreen* screen = screenOf(host);
    // The shell starts in the home folder.
    const QString made = QString::fromStdString(home.file("vb-made").string());
    // ESC[201~ is the sequence that closes a bracketed paste. If it reached bash from inside the
    // text, the paste would end there, and the newline after it would act as Enter and run the
    // first command.
    QApplication::clipboard()->setText(
        QStringLiteral("echo vb-first\x1b[201~\ntouch vb-made && echo vb-second-$((1+1))\n"));
    QTest::mouseClick(screen, Qt::RightButton, {}, QPoint(40, 40));
    // The shell shows the whole paste on its line and runs none of it.
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("vb-second-$((1+1))")); }))
        << screen->visibleText().toStdString();
    // The file and the printed row are two separate signs that neither pasted line has run so far.
    EXPECT_FALSE(QFile::exists(made));
    EXPECT_FALSE(shows(host, QStringLiteral("\nvb-first")));
    // Enter runs it, both lines.
    QTest::keyClick(screen, Qt::Key_Return);
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("vb-second-2")); }))
        << screen->visibleText().toStdString();
    EXPECT_TRUE(QFile::exists(made));
}

TEST_F(SidePaneScreens, AMegabytePasteReachesTheProgramWhole) {
    SidePaneHost* host = build({1100, 700});
    controller().toggle(SidePane::terminal);
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("$")); }));
    TerminalScreen* screen = screenOf(host);
    const QString file = QString::fromStdString(home.file("vb-pasted").string());
    // Echo is turned off so that the megabyte is not drawn in the view as well, and back on once
    // cat has ended. The wait for "vb-ready-1" makes sure the first stty has taken effect before
    // the paste.
    type(screen, QStringLiteral("stty -echo; echo vb-ready-$((1)); cat > ") + file +
                     QStringLiteral("; stty echo; echo vb-took-$((1))"));
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("\nvb-ready-1")); }));
    // 16384 lines of 64 bytes: the pty takes them in pieces while the loop keeps running.
    QString line = QString(63, QLatin1Char('x')) + QLatin1Char('\n');
    QString big;
    big.reserve(64 * 16384);
    for (int i = 0; i < 16384; ++i) big += line;
    QApplication::clipboard()->setText(big);
    QTest::mouseClick(screen, Qt::RightButton, {}, QPoint(40, 40));
    // Sent right behind the paste, while much of it may still be waiting to be written. It has to
    // keep its place in the queue: overtaking the text, it would end cat early and leave the file
    // short.
    QTest::keyClick(screen, Qt::Key_D, Qt::ControlModifier);
    ASSERT_TRUE(settles([&] { return shows(host, QStringLiteral("vb-took-1")); }))
        << screen->visibleText().toStdString();
    // 64 * 16384 is 1048576 bytes, so a dropped or added byte changes the size.
    EXPECT_EQ(QFileInfo(file).size(), 64 * 16384);
}

// Two terminals, one with colour output; the same after its shell ended; the browser pane's new
// tab; and the terminal at the narrowest pane.
void SidePaneScreens::takePictures(Brightness brightness) {
    // Added to each picture's name, as in "terminal-pane-dark", so the two tones have references
    // of their own.
    const QString tone = brightness == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
    SidePaneHost* host = build({1000, 600}, brightness);
    controller().toggle(SidePane::terminal);
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("$")); }));
    type(
        screenOf(host),
        QStringLiteral("printf '\\e[31mred \\e[32mgreen \\e[33myellow \\e[34mblue \\e[1;35mbold\\e[0m vb-%s\\n' done"));
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("vb-done")); }));
    controller().newTerminal();
    // Back to the first tab, so the picture has two tabs and the coloured output in view.
    controller().select(0);
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("vb-done")); }));
    // Gives the painting still under way 100 ms to finish, as a picture taken in the middle of it
    // would differ from run to run.
    settles([] { return false; }, std::chrono::milliseconds(100));
    test::expectLooksLike(host->window(), QStringLiteral("terminal-pane") + tone);

    type(screenOf(host), QStringLiteral("exit 3"));
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("[exited: 3]")); }));
    settles([] { return false; }, std::chrono::milliseconds(100));
    test::expectLooksLike(host->window(), QStringLiteral("terminal-pane-ended") + tone);

    // Toggling the other kind of pane while the terminal is open switches over to it and does not
    // close the side pane.
    controller().toggle(SidePane::browser);
    settles([] { return false; }, std::chrono::milliseconds(100));
    test::expectLooksLike(host->window(), QStringLiteral("browser-pane-new-tab") + tone);

    // The narrowest pane: a host of 740 leaves it 320 of its 520.
    host->window()->resize(740, 600);
    controller().toggle(SidePane::terminal);
    // The first session's shell has ended by now, so the second one is used to type into.
    controller().select(1);
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("$")); }));
    // "%.0s-" prints none of its argument and then a dash, so the 60 numbers give 60 dashes in one
    // row. At 520 pixels the view has fewer than 80 columns, so at 320 it has fewer than 50 and
    // the row must wrap.
    type(screenOf(host), QStringLiteral("echo vb-narrow; printf '%.0s-' {1..60}; echo"));
    ASSERT_TRUE(test::wait_until([&] { return shows(host, QStringLiteral("\nvb-narrow")); }));
    settles([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(host->pane()->width(), 320);
    test::expectLooksLike(host->window(), QStringLiteral("side-pane-narrow") + tone);
}

TEST_F(SidePaneScreens, PicturesLight) {
    // A failed ASSERT inside takePictures() returns from that helper alone, which is enough here
    // because nothing follows the call.
    takePictures(Brightness::light);
}

TEST_F(SidePaneScreens, PicturesDark) {
    takePictures(Brightness::dark);
}

}  // namespace
}  // namespace vorblen
