// The browser pane offscreen, where no page engine runs: texts that are not addresses, a tab
// change clearing that line, a missing engine keeping the tab on its new-tab page, new tabs and
// closing them, and the address field taking the focus for a new tab.
#include "app/features/host/browser_pane.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/features/host/pane_header.h"
#include "app/features/host/side_pane_host.h"
#include "app/host/browser/browser_engine.h"
#include "app/host/terminal/side_pane_controller.h"
#include "app/l10n/app_localizations.h"
#include "tests/support/host_screens.h"
#include "tests/support/wait_until.h"

namespace vorblen {
namespace {

class BrowserPaneTest : public test::HostScreensTest {
protected:
    BrowserPaneTest() {
        // As the real factory answers when the engine's helper program is not installed.
        harness.scope->overrideWithValue(
            browserEngineFactoryProvider,
            std::make_shared<BrowserEngineFactory>(
                [](std::optional<QString>) -> std::unique_ptr<BrowserEngine> { throw WebEngineMissing(); }));
    }

    BrowserPane* build() {
        QWidget* parent = root({1000, 700});
        auto* layout = new QVBoxLayout(parent);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* host = new SidePaneHost(*harness.scope, new QWidget, parent);
        layout->addWidget(host, 1);
        parent->show();
        controller().toggle(SidePane::browser);
        QApplication::processEvents();
        auto* pane = parent->findChild<BrowserPane*>();
        EXPECT_NE(pane, nullptr);
        return pane;
    }

    SidePaneController& controller() { return harness.scope->read(sidePaneProvider); }

    static QString errorLine(BrowserPane* pane) {
        auto* line = pane->findChild<QLabel*>(QStringLiteral("browser-error"));
        return line && line->isVisible() ? line->text() : QString();
    }

    static void submit(BrowserPane* pane, const QString& text) {
        pane->address()->setText(text);
        QTest::keyClick(pane->address(), Qt::Key_Return);
        test::wait_until(
            [] {
                QApplication::processEvents();
                return false;
            },
            std::chrono::milliseconds(50));
    }

    static bool shown(QWidget* under, const QString& key) {
        auto* widget = under->findChild<QWidget*>(key);
        return widget && widget->isVisible();
    }
};

TEST_F(BrowserPaneTest, ANewTabHasTheFieldFocusedAndTheNewTabPage) {
    BrowserPane* pane = build();
    const auto tab = controller().state().activeBrowserTab();
    ASSERT_TRUE(tab);
    EXPECT_TRUE(shown(pane, QStringLiteral("new-tab-") + QString::number(tab->id)));
    EXPECT_TRUE(pane->address()->hasFocus());
    EXPECT_TRUE(pane->address()->text().isEmpty());
    EXPECT_EQ(pane->address()->placeholderText(), QStringLiteral("Enter a URL"));
    // No engine yet: nothing to go back to, forward to, or reload.
    for (const char* key : {"browser-back", "browser-forward", "browser-reload"}) {
        auto* button = pane->findChild<QToolButton*>(QLatin1String(key));
        ASSERT_NE(button, nullptr) << key;
        EXPECT_FALSE(button->isEnabled()) << key;
        EXPECT_FALSE(button->accessibleName().isEmpty()) << key;
        EXPECT_EQ(button->accessibleName(), button->toolTip()) << key;
    }
    EXPECT_TRUE(errorLine(pane).isEmpty());
    EXPECT_FALSE(shown(pane, QStringLiteral("browser-runtime")));
}

TEST_F(BrowserPaneTest, ATextThatIsNoAddressShowsTheLineUntilTheTabChanges) {
    BrowserPane* pane = build();
    const QString invalid = QStringLiteral("Enter an address, for example example.com or https://…");
    for (const char* typed : {"example", "a b", "ftp://example.org"}) {
        SCOPED_TRACE(typed);
        submit(pane, QString::fromUtf8(typed));
        EXPECT_EQ(errorLine(pane), invalid);
        // The tab is left as it was, and so is what the user typed.
        const auto tab = controller().state().activeBrowserTab();
        EXPECT_FALSE(tab->engine);
        EXPECT_TRUE(tab->url.isEmpty());
        EXPECT_EQ(pane->address()->text(), QString::fromUtf8(typed));
    }
    // A second tab: the line and the typed text go.
    QTest::mouseClick(pane->findChild<QToolButton*>(QStringLiteral("pane-add")), Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_EQ(controller().state().browserTabs.size(), 2);
    EXPECT_TRUE(errorLine(pane).isEmpty());
    EXPECT_TRUE(pane->address()->text().isEmpty());
    // Back on the first: still clear, as the tab changed.
    submit(pane, QStringLiteral("word"));
    EXPECT_EQ(errorLine(pane), invalid);
    controller().selectBrowserTab(0);
    QApplication::processEvents();
    EXPECT_TRUE(errorLine(pane).isEmpty());
}

TEST_F(BrowserPaneTest, AMissingEngineShowsTheRuntimeLineAndKeepsTheNewTabPage) {
    BrowserPane* pane = build();
    submit(pane, QStringLiteral("localhost:9/a"));
    const auto tab = controller().state().activeBrowserTab();
    ASSERT_TRUE(tab);
    EXPECT_TRUE(tab->webEngineMissing);
    EXPECT_TRUE(shown(pane, QStringLiteral("browser-runtime")));
    EXPECT_EQ(pane->findChild<QLabel*>(QStringLiteral("browser-runtime"))->text(),
              L10nContext::l10n(pane).browserNeedsRuntimeP());
    EXPECT_TRUE(shown(pane, QStringLiteral("new-tab-") + QString::number(tab->id)));
    EXPECT_EQ(pane->view(), nullptr);
    // No download button on this platform: the line is the only thing in its row.
    EXPECT_EQ(pane->findChild<QWidget*>(QStringLiteral("browser-runtime"))
                  ->parentWidget()
                  ->findChildren<QAbstractButton*>()
                  .size(),
              0);
    // A new tab has not tried yet.
    controller().newBrowserTab();
    QApplication::processEvents();
    EXPECT_FALSE(shown(pane, QStringLiteral("browser-runtime")));
}

TEST_F(BrowserPaneTest, TabsAreLabelledSelectedAndClosedFromTheHeader) {
    BrowserPane* pane = build();
    controller().newBrowserTab();
    QApplication::processEvents();
    auto* header = pane->findChild<PaneHeader*>();
    ASSERT_EQ(header->tabs().size(), 2);
    for (PaneTab* tab : header->tabs()) EXPECT_EQ(tab->spec().label, QStringLiteral("New tab"));
    EXPECT_TRUE(header->tabs()[1]->spec().active);
    QTest::mouseClick(header->tabs()[0], Qt::LeftButton);
    QApplication::processEvents();
    EXPECT_EQ(controller().state().activeBrowser, 0);
    const int second = controller().state().browserTabs[1]->id;
    QTest::mouseClick(header->tabs()[0]->closeMark(), Qt::LeftButton);
    QApplication::processEvents();
    ASSERT_EQ(controller().state().browserTabs.size(), 1);
    EXPECT_EQ(controller().state().browserTabs[0]->id, second);
    EXPECT_TRUE(shown(pane, QStringLiteral("new-tab-") + QString::number(second)));
    // The last tab closed closes the pane.
    controller().closeBrowserTab(controller().state().browserTabs[0]);
    QApplication::processEvents();
    EXPECT_FALSE(controller().state().open.has_value());
}

TEST_F(BrowserPaneTest, SomeoneTypingElsewhereKeepsTheFocus) {
    QWidget* parent = root({1000, 700});
    auto* layout = new QVBoxLayout(parent);
    auto* field = new QLineEdit(parent);
    layout->addWidget(field);
    auto* host = new SidePaneHost(*harness.scope, new QWidget, parent);
    layout->addWidget(host, 1);
    parent->show();
    field->setFocus();
    QApplication::processEvents();
    ASSERT_TRUE(field->hasFocus());
    controller().toggle(SidePane::browser);
    QApplication::processEvents();
    EXPECT_TRUE(field->hasFocus());
}

}  // namespace
}  // namespace vorblen
