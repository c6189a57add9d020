// The side pane inside the host shell, offscreen: where it and its toggles show, what the
// terminal shortcut does in each layout, and the shell without terminal support.
#include <QAbstractButton>
#include <QApplication>
#include <QEnterEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include <gtest/gtest.h>

#include "app/features/device/chat_markdown.h"
#include "app/features/host/host_shell.h"
#include "app/features/host/pane_header.h"
#include "app/features/host/side_pane_host.h"
#include "app/features/host/terminal_pane.h"
#include "app/host/terminal/side_pane_controller.h"
#include "tests/support/host_screens.h"

namespace vorblen {
namespace {

// Builds the full shell with a focusable field on page 0, and lets the tests compare what is
// visible with what the controller holds.
class SidePaneShellTest : public test::HostScreensTest {
protected:
    HostShell* shell(QSize size) {
        // The base fixture builds the shell; this overload hides the base one, so each shell in
        // these tests gets the field.
        HostShell* built = HostScreensTest::shell(size);
        // A field on the chat page to hold the focus, as the composer does.
        m_field = new QLineEdit(built->page(0));
        m_field->setObjectName(QStringLiteral("test-field"));
        built->pageSlot(0)->addWidget(m_field);
        return built;
    }

    SidePaneController& controller() { return harness.scope->read(sidePaneProvider); }

    // Ctrl+` where the focus is, as a press or as a key repeat.
    void pressShortcut(bool repeat = false) {
        // Without an active window there may be no focus widget, and then the field receives the
        // key directly.
        QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : m_field;
        // Qt offers a key as a ShortcutOverride before the KeyPress, and the host's filter handles
        // both, so both are sent in that order.
        QKeyEvent over(QEvent::ShortcutOverride, Qt::Key_QuoteLeft, Qt::ControlModifier, QStringLiteral("`"), repeat);
        QApplication::sendEvent(target, &over);
        QKeyEvent press(QEvent::KeyPress, Qt::Key_QuoteLeft, Qt::ControlModifier, QStringLiteral("`"), repeat);
        QApplication::sendEvent(target, &press);
        QApplication::processEvents();
    }

    // A pane that left may wait for its deletion a moment, hidden.
    static bool shown(HostShell* built, const char* key) {
        // An old pane and its successor can carry the same name for a while, so every match is
        // looked at; findChild could return the hidden one.
        const auto widgets = built->findChildren<QWidget*>(QLatin1String(key));
        return std::any_of(widgets.begin(), widgets.end(), [](QWidget* widget) { return widget->isVisible(); });
    }

    static QWidget* shownPane(HostShell* built) { return built->findChild<SidePaneHost*>()->pane(); }

    QLineEdit* m_field = nullptr;
};

// Walks one shell through page changes, a narrow window and back, so each step relies on the state
// left by the one before.
TEST_F(SidePaneShellTest, ShowsBesideChatAndConnectInTheWideLayoutOnly) {
    HostShell* built = shell({1400, 760});
    // The shell opens on the models page: no toggles there.
    EXPECT_EQ(built->pageIndex(), 1);
    EXPECT_FALSE(shown(built, "side-pane-toggles"));
    built->selectPage(0);
    QApplication::processEvents();
    ASSERT_TRUE(shown(built, "side-pane-toggles"));
    EXPECT_TRUE(shown(built, "pane-terminal"));
    QTest::mouseClick(built->findChild<QAbstractButton*>(QStringLiteral("pane-browser")), Qt::LeftButton);
    ASSERT_TRUE(shown(built, "browser-pane"));
    EXPECT_TRUE(built->findChild<QAbstractButton*>(QStringLiteral("pane-browser"))->isChecked());
    // The width the controller starts with, before setWidth is called; the window is wide enough
    // to show it unclamped.
    EXPECT_EQ(shownPane(built)->width(), 520);

    // Models hides it and the toggles; Connect shows it again as it was.
    controller().setWidth(600);
    built->selectPage(1);
    QApplication::processEvents();
    EXPECT_FALSE(shown(built, "browser-pane"));
    EXPECT_FALSE(shown(built, "side-pane-toggles"));
    // Hiding belongs to the layout: the controller still says the browser is open, which is what
    // brings it back on page 3.
    EXPECT_EQ(controller().state().open, SidePane::browser);
    built->selectPage(3);
    QApplication::processEvents();
    ASSERT_TRUE(shown(built, "browser-pane"));
    EXPECT_EQ(shownPane(built)->objectName(), QStringLiteral("browser-pane"));
    EXPECT_EQ(shownPane(built)->width(), 600);

    // The narrow layout: no pane, no toggles, and the shortcut does nothing.
    built->selectPage(0);
    built->window()->resize(900, 760);
    QApplication::processEvents();
    EXPECT_FALSE(built->isWide());
    EXPECT_FALSE(shown(built, "browser-pane"));
    EXPECT_FALSE(shown(built, "side-pane-toggles"));
    m_field->setFocus();
    pressShortcut();
    EXPECT_EQ(controller().state().open, SidePane::browser);
    // No session means that the shortcut did not start a terminal behind the hidden pane either.
    EXPECT_TRUE(controller().state().sessions.isEmpty());

    // Wide again: the browser is back, and Ctrl+` from the chat's field opens the terminal;
    // a key repeat closes it again.
    built->window()->resize(1400, 760);
    QApplication::processEvents();
    ASSERT_TRUE(shown(built, "browser-pane"));
    m_field->setFocus();
    pressShortcut();
    // The state holds one open pane at a time, so opening the terminal replaces the browser.
    EXPECT_EQ(controller().state().open, SidePane::terminal);
    ASSERT_EQ(controller().state().sessions.size(), 1);
    EXPECT_TRUE(shown(built, "terminal-pane"));
    EXPECT_TRUE(built->findChild<QAbstractButton*>(QStringLiteral("pane-terminal"))->isChecked());
    pressShortcut(true);
    EXPECT_FALSE(controller().state().open.has_value());
    EXPECT_FALSE(shown(built, "terminal-pane"));
    EXPECT_EQ(controller().state().sessions.size(), 1);  // closing the pane keeps the session
}

TEST_F(SidePaneShellTest, WithoutTerminalSupportOnlyTheBrowserRemains) {
    // The override has to come before the shell is built, since the host and the toggles read this
    // value in their constructors.
    harness.scope->overrideWithValue(terminalAvailableProvider, std::make_shared<bool>(false));
    HostShell* built = shell({1200, 760});
    built->selectPage(0);
    QApplication::processEvents();
    EXPECT_TRUE(shown(built, "pane-browser"));
    // The button is never created, which is stronger than being hidden; a null result proves that.
    EXPECT_EQ(built->findChild<QWidget*>(QStringLiteral("pane-terminal")), nullptr);
    m_field->setFocus();
    pressShortcut();
    // The browser is not open yet here, so an empty state shows that the shortcut opened nothing
    // at all.
    EXPECT_FALSE(controller().state().open.has_value());
    EXPECT_TRUE(controller().state().sessions.isEmpty());
    // The browser's toggle does not depend on terminal support and still opens its pane.
    QTest::mouseClick(built->findChild<QAbstractButton*>(QStringLiteral("pane-browser")), Qt::LeftButton);
    EXPECT_TRUE(shown(built, "browser-pane"));
}

TEST_F(SidePaneShellTest, ACodeBlockGetsARunButtonOnlyInTheWideShellWithATerminal) {
    // The first case meets both conditions; each of the others takes away one, the width or the
    // terminal.
    const struct {
        bool terminal;
        int width;
        bool runs;
    } cases[] = {{true, 1200, true}, {true, 900, false}, {false, 1200, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.terminal << " " << c.width);
        // The loop reuses one scope, so the value from the previous case is dropped before the
        // next is set, and both happen before the new shell reads it.
        harness.scope->invalidate(terminalAvailableProvider);
        harness.scope->overrideWithValue(terminalAvailableProvider, std::make_shared<bool>(c.terminal));
        HostShell* built = shell({c.width, 760});
        built->selectPage(0);
        // The block sits on a page inside the host, within reach of the host's CodeRunScope, which
        // is switched by the same width and terminal conditions.
        auto* chat = new ChatMarkdown(QStringLiteral("```bash\necho hi\n```\n"), built->page(0));
        built->pageSlot(0)->addWidget(chat);
        QApplication::processEvents();
        // An assertion and not an expectation, because the next line indexes the list.
        ASSERT_EQ(chat->codeBlocks().size(), 1);
        EXPECT_EQ(chat->codeBlocks()[0]->findChild<QToolButton*>(QStringLiteral("run-code")) != nullptr, c.runs);
    }
}

// The same surface goes in for both themes, so differences in the results come from the theme
// tables alone.
TEST(TerminalTheme, TakesTheSurfaceAndSeesThroughOnlyTheSelection) {
    const QColor surface(0x20, 0x21, 0x22);
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark);
        const TerminalTheme theme = terminalTheme(surface, dark);
        EXPECT_EQ(theme.background, surface);
        // The selection is painted over finished text, so it must be translucent, unlike the other
        // colours checked below.
        EXPECT_EQ(theme.selection.alpha(), dark ? 0x66 : 0x55);
        for (const QColor& color : theme.ansi) EXPECT_EQ(color.alpha(), 255);
        for (const QColor& color : {theme.foreground, theme.cursor, theme.searchHitBackground,
                                    theme.currentSearchHitBackground, theme.searchHitForeground})
            EXPECT_EQ(color.alpha(), 255);
    }
    // Spot checks against the light and dark tables: yellow and bright white differ by theme.
    EXPECT_EQ(terminalTheme(surface, true).ansi[3], QColor(0xC1, 0x9C, 0x00));
    EXPECT_EQ(terminalTheme(surface, false).ansi[3], QColor(0x9A, 0x7B, 0x00));
    EXPECT_EQ(terminalTheme(surface, true).ansi[15], QColor(0xF2, 0xF2, 0xF2));
    EXPECT_EQ(terminalTheme(surface, false).ansi[15], QColor(0x1F, 0x1F, 0x1F));
    // rgb() leaves the alpha out, so this compares the colour alone; the alpha was checked in the
    // loop.
    EXPECT_EQ(terminalTheme(surface, false).selection.rgb(), QColor(0x3A, 0x96, 0xDD).rgb());
}

// Uses a bare header without a shell: two tabs, the first active, with callbacks that record the
// index they were called for.
TEST_F(SidePaneShellTest, ACloseMarkShowsOnTheActiveOrHoveredTabInASlotThatKeepsItsWidth) {
    QWidget* parent = root({700, 200});
    auto* header = new PaneHeader(QStringLiteral("Terminal"), parent);
    header->setGeometry(0, 0, 700, PaneHeader::kHeight);
    // -1 means that the callback has not run, which tells it apart from a call for tab 0.
    int selected = -1;
    int closed = -1;
    QList<PaneTab::Spec> specs;
    for (int i = 0; i < 2; ++i) {
        PaneTab::Spec spec;
        spec.key = QStringLiteral("tab-%1").arg(i);
        spec.label = QStringLiteral("Bash %1").arg(i);
        spec.active = i == 0;
        spec.onSelect = [&selected, i] { selected = i; };
        spec.onClose = [&closed, i] { closed = i; };
        specs.append(spec);
    }
    header->setTabs(specs);
    parent->show();
    QApplication::processEvents();
    PaneTab* active = header->tabs()[0];
    PaneTab* other = header->tabs()[1];
    EXPECT_TRUE(active->closeMark()->isVisible());
    EXPECT_FALSE(other->closeMark()->isVisible());
    // Taken while the mark is hidden, to compare with the width once hovering shows it.
    const int width = other->width();

    // The enter event is sent straight to the tab, so the result does not depend on where the real
    // pointer is.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), other->mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(other, &enter);
    QApplication::processEvents();
    EXPECT_TRUE(other->closeMark()->isVisible());
    EXPECT_EQ(other->width(), width);
    QTest::mouseClick(other->closeMark(), Qt::LeftButton);
    EXPECT_EQ(closed, 1);
    // A click on the mark must not also select the tab beneath it.
    EXPECT_EQ(selected, -1);
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(other, &leave);
    QApplication::processEvents();
    EXPECT_FALSE(other->closeMark()->isVisible());
    EXPECT_EQ(other->width(), width);
    // Near the left end of the tab and outside the close mark, so this click selects; closed keeps
    // its value from before.
    QTest::mouseClick(other, Qt::LeftButton, {}, QPoint(12, other->height() / 2));
    EXPECT_EQ(selected, 1);

    // A new state for the same tabs keeps their widgets.
    specs[0].active = false;
    specs[1].active = true;
    QEvent away(QEvent::Leave);
    QApplication::sendEvent(active, &away);  // wherever the test's pointer was
    header->setTabs(specs);
    // Comparing pointers shows that the tab was updated in place and not replaced by a new widget
    // with the same key.
    EXPECT_EQ(header->tabs()[1], other);
    // The pointer left this tab earlier, so its mark is visible because the tab is active and not
    // because it is hovered.
    EXPECT_TRUE(other->closeMark()->isVisible());
    EXPECT_FALSE(active->closeMark()->isVisible());
}

}  // namespace
}  // namespace vorblen
