// The browser pane over the real Qt WebEngine, on Xvfb, with pages from a loopback HTTP server:
// typing an address, the tab's label, a link, back and forward, reload of a held page, a closed
// port, the typed text replaced by an in-page navigation, a dialog hiding the page view, and the
// pictures of a loaded page and of the invalid-address line, light and dark.
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

#include "app/core/async/detach.h"
#include "app/features/host/browser_pane.h"
#include "app/features/host/pane_header.h"
#include "app/features/host/side_pane_host.h"
#include "app/host/browser/qt_browser_engine.h"
#include "app/host/terminal/side_pane_controller.h"
#include "app/ui/app_dialog.h"
#include "tests/support/before_application.h"
#include "tests/support/host_screens.h"
#include "tests/support/page_server.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

// Qt WebEngine keeps allocations of its own until the process ends; nothing of ours is named.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore.so\nleak:libQt6WebEngineWidgets.so\n";
}

// Chromium inside Qt WebEngine frees some objects through a base without a virtual destructor of
// the right size; the check cannot be narrowed to its library.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::spinUntil;

const bool kBrowserPaneOnXvfb = test::runBeforeApplication(&test::useXvfbForPages);

class BrowserPaneScreens : public test::HostScreensTest {
protected:
    BrowserPaneScreens() {
        server.html("/a", test::htmlPage("Page A",
                                         "<h1>Page A</h1><p>From the loopback server.</p>"
                                         "<a id=\"to-b\" href=\"/b\">To B</a>"));
        server.html("/b", test::htmlPage("Page B", "<h1>Page B</h1><p>The second page.</p>"));
        server.html("/untitled", test::htmlPage("", "<p>No title here.</p>"));
    }
    ~BrowserPaneScreens() override {
        // The pages' deletions and the renderers' ends are posted.
        spinUntil([] { return false; }, 200ms);
    }

    SidePaneHost* build(Brightness brightness = Brightness::light) {
        QWidget* parent = root({1000, 600}, brightness);
        auto* layout = new QVBoxLayout(parent);
        layout->setContentsMargins(0, 0, 0, 0);
        // Stands for the chat page, which the focus leaves with Tab.
        auto* pages = new QLabel(QStringLiteral("The chat page"));
        pages->setObjectName(QStringLiteral("pages"));
        pages->setAlignment(Qt::AlignCenter);
        pages->setFocusPolicy(Qt::TabFocus);
        auto* host = new SidePaneHost(*harness.scope, pages, parent);
        layout->addWidget(host);
        parent->move(0, 0);
        parent->show();
        parent->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(parent));
        controller().toggle(SidePane::browser);
        QApplication::processEvents();
        return host;
    }

    // The pane with page A loaded in its first tab; null when it did not load.
    SidePaneHost* showingPageA() {
        SidePaneHost* host = build();
        enter(paneOf(host), address("/a"));
        return loaded(QStringLiteral("Page A")) ? host : nullptr;
    }

    SidePaneController& controller() { return harness.scope->read(sidePaneProvider); }
    static BrowserPane* paneOf(SidePaneHost* host) { return host->findChild<BrowserPane*>(); }
    std::shared_ptr<BrowserTab> active() { return controller().state().activeBrowserTab(); }

    std::string address(const std::string& path) const { return server.typed(path); }

    void enter(BrowserPane* pane, const std::string& text) {
        pane->address()->clear();
        QTest::keyClicks(pane->address(), QString::fromStdString(text));
        QTest::keyClick(pane->address(), Qt::Key_Return);
    }

    // Until the active tab shows that title and has stopped loading.
    bool loaded(const QString& title) {
        return spinUntil(
            [&] {
                const auto tab = active();
                return tab && tab->engine && !tab->loading && tab->title == title;
            },
            30s);
    }

    static QWebEnginePage* pageIn(const std::shared_ptr<BrowserTab>& tab) {
        auto* engine = dynamic_cast<QtBrowserEngine*>(tab->engine.get());
        return engine ? engine->pageForTesting() : nullptr;
    }

    static QString label(SidePaneHost* host, int index) {
        return paneOf(host)->findChild<PaneHeader*>()->tabs().value(index)->spec().label;
    }

    static QToolButton* button(SidePaneHost* host, const char* key) {
        return host->findChild<QToolButton*>(QLatin1String(key));
    }

    static QString errorLine(SidePaneHost* host) {
        auto* line = host->findChild<QLabel*>(QStringLiteral("browser-error"));
        return line && line->isVisible() ? line->text() : QString();
    }

    // The tab's error under the field, the spinner gone, until the next address loads.
    void expectErrorUntilLoaded(SidePaneHost* host, const std::string& path, const QString& title) {
        ASSERT_TRUE(spinUntil([&] { return !errorLine(host).isEmpty(); }, 30s));
        EXPECT_EQ(errorLine(host), active()->error.value_or(QString()));
        EXPECT_FALSE(host->findChild<QWidget*>(QStringLiteral("browser-loading"))->isVisible());
        enter(paneOf(host), address(path));
        ASSERT_TRUE(loaded(title));
        EXPECT_TRUE(spinUntil([&] { return errorLine(host).isEmpty(); }));
    }

    void takePictures(Brightness brightness);

    test::PageServer server;
};

TEST(BrowserPaneOnXvfb, RunsOnItsOwnServer) {
    ASSERT_TRUE(kBrowserPaneOnXvfb);
}

TEST_F(BrowserPaneScreens, OpensTypedAddressesFollowsLinksAndHistory) {
    SidePaneHost* host = build();
    BrowserPane* pane = paneOf(host);
    ASSERT_NE(pane, nullptr);
    EXPECT_TRUE(pane->address()->hasFocus());
    EXPECT_EQ(label(host, 0), QStringLiteral("New tab"));

    enter(pane, address("/a"));
    ASSERT_TRUE(loaded(QStringLiteral("Page A"))) << active()->url.toStdString();
    const auto tab = active();
    EXPECT_EQ(tab->url, QString::fromStdString("http://" + address("/a")));
    EXPECT_EQ(pane->address()->text(), tab->url);
    EXPECT_EQ(label(host, 0), QStringLiteral("Page A"));
    ASSERT_NE(pane->view(), nullptr);
    EXPECT_EQ(pane->view()->objectName(), QStringLiteral("browser-") + QString::number(tab->id));
    EXPECT_TRUE(spinUntil([&] { return tab->engine->view() && tab->engine->view()->isVisible(); }, 10s));
    EXPECT_FALSE(button(host, "browser-back")->isEnabled());
    EXPECT_TRUE(button(host, "browser-reload")->isEnabled());

    // Half a new address typed, then the page follows its link: the field shows where it went.
    QTest::keyClicks(pane->address(), QStringLiteral("typed"));
    // A real click: history entries that a script made without one are skipped by back.
    QPoint at;
    pageIn(tab)->runJavaScript(
        QStringLiteral("(() => { const r = document.getElementById('to-b').getBoundingClientRect();"
                       " return [r.left + r.width / 2, r.top + r.height / 2]; })()"),
        [&at](const QVariant& result) {
            const QVariantList xy = result.toList();
            if (xy.size() == 2) at = QPoint(qRound(xy[0].toDouble()), qRound(xy[1].toDouble()));
        });
    ASSERT_TRUE(spinUntil([&] { return !at.isNull(); }, 10s));
    QWidget* surface = tab->engine->view()->focusProxy() ? tab->engine->view()->focusProxy() : tab->engine->view();
    // The renderer may not take input in its first frames on a loaded machine: a few tries.
    bool followed = false;
    for (int attempt = 0; attempt < 4 && !followed; ++attempt) {
        QTest::mouseClick(surface, Qt::LeftButton, {}, at);
        followed = spinUntil([&] { return !active()->loading && active()->title == QStringLiteral("Page B"); }, 8s);
    }
    ASSERT_TRUE(followed);
    EXPECT_TRUE(
        spinUntil([&] { return pane->address()->text() == QString::fromStdString("http://" + address("/b")); }));
    EXPECT_TRUE(spinUntil([&] { return button(host, "browser-back")->isEnabled(); }));
    EXPECT_FALSE(button(host, "browser-forward")->isEnabled());

    button(host, "browser-back")->click();
    ASSERT_TRUE(loaded(QStringLiteral("Page A")))
        << active()->url.toStdString() << " " << active()->title.toStdString() << " " << active()->loading << " "
        << button(host, "browser-back")->isEnabled() << button(host, "browser-back")->isVisible();
    EXPECT_TRUE(spinUntil([&] { return button(host, "browser-forward")->isEnabled(); }));
    QTest::mouseClick(button(host, "browser-forward"), Qt::LeftButton);
    ASSERT_TRUE(loaded(QStringLiteral("Page B")));

    // A page without a title is labelled by its host.
    enter(pane, address("/untitled"));
    EXPECT_TRUE(spinUntil([&] { return !active()->loading && active()->url.endsWith(QLatin1String("/untitled")); }));
    EXPECT_TRUE(spinUntil([&] { return label(host, 0) == QStringLiteral("localhost"); }))
        << label(host, 0).toStdString();
}

TEST_F(BrowserPaneScreens, AHeldPageShowsTheSpinnerAndAClosedPortTheEnginesText) {
    server.route({{"path", "/held"},
                  {"headers", {{"content-type", "text/html; charset=utf-8"}}},
                  {"parts", {"<!DOCTYPE html><title>Held</title><p>", "held page</p>"}}});
    SidePaneHost* host = build();
    BrowserPane* pane = paneOf(host);
    enter(pane, address("/held"));
    const auto spinning = [&] {
        auto* spinner = host->findChild<QWidget*>(QStringLiteral("browser-loading"));
        return spinner && spinner->isVisible();
    };
    ASSERT_TRUE(spinUntil(spinning, 30s));
    EXPECT_TRUE(button(host, "browser-reload")->isEnabled());
    server.release("/held");

    // A port nobody listens on: the engine's own text under the field.
    QTcpServer probe;
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    enter(pane, "localhost:" + std::to_string(port) + "/x");
    expectErrorUntilLoaded(host, "/a", QStringLiteral("Page A"));
}

TEST_F(BrowserPaneScreens, AKilledRendererShowsTheErrorLineAndTheNextAddressLoads) {
    SidePaneHost* host = showingPageA();
    ASSERT_NE(host, nullptr);
    const qint64 renderer = pageIn(active())->renderProcessPid();
    ASSERT_GT(renderer, 0);
    ::kill(static_cast<pid_t>(renderer), SIGKILL);
    expectErrorUntilLoaded(host, "/b", QStringLiteral("Page B"));
}

TEST_F(BrowserPaneScreens, TabGoesFromThePagesThroughTheHeaderAndTheAddressRowToThePage) {
    SidePaneHost* host = showingPageA();
    ASSERT_NE(host, nullptr);
    spinUntil([] { return false; }, 100ms);
    test::expectAccessible(host->pane());
    const QString tab = QString::number(active()->id);
    EXPECT_EQ(host->findChild<QWidget*>(QStringLiteral("pane-add"))->accessibleName(), QStringLiteral("New tab"));
    for (const char* key : {"browser-back", "browser-forward", "browser-reload"}) {
        QToolButton* navigation = button(host, key);
        EXPECT_EQ(navigation->accessibleName(), navigation->toolTip()) << key;
        EXPECT_FALSE(navigation->toolTip().isEmpty()) << key;
    }

    // Back and forward are off on a first page, so Tab passes them.
    QWidget* pages = host->findChild<QWidget*>(QStringLiteral("pages"));
    pages->activateWindow();
    pages->setFocus(Qt::OtherFocusReason);
    ASSERT_TRUE(spinUntil([&] { return pages->hasFocus(); }, 10s))
        << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none") << " "
        << QApplication::activeWindow();
    QStringList stops;
    QWidget* view = active()->engine->view();
    for (int i = 0; i < 7; ++i) {
        QWidget* focused = QApplication::focusWidget();
        if (!focused) break;
        QTest::keyClick(focused, Qt::Key_Tab);
        focused = QApplication::focusWidget();
        stops << (!focused                      ? QStringLiteral("(none)")
                  : view->isAncestorOf(focused) ? QStringLiteral("(page)")
                                                : focused->objectName());
    }
    EXPECT_EQ(stops,
              (QStringList{QStringLiteral("browser-tab-") + tab,
                           QStringLiteral("browser-tab-") + tab + QStringLiteral("-close"), QStringLiteral("pane-add"),
                           QStringLiteral("pane-close"), QStringLiteral("browser-reload"),
                           QStringLiteral("browser-address"), QStringLiteral("(page)")}));
}

TEST_F(BrowserPaneScreens, ADialogHidesThePageViewUntilItCloses) {
    SidePaneHost* host = showingPageA();
    ASSERT_NE(host, nullptr);
    BrowserPane* pane = paneOf(host);
    pane->address()->setText(QStringLiteral("http://localhost:8080/a"));
    pane->address()->setCursorPosition(0);
    pane->address()->clearFocus();
    QWidget* view = active()->engine->view();
    ASSERT_TRUE(spinUntil([&] { return view->isVisible(); }, 10s));
    bool answered = false;
    detach(
        [](QWidget* context, bool* answered) -> QCoro::Task<> {
            co_await confirmAction(context, {.title = QStringLiteral("Close the tab?"),
                                             .body = QStringLiteral("The page stays open until you confirm."),
                                             .confirmLabel = QStringLiteral("Close"),
                                             .cancelLabel = QStringLiteral("Cancel"),
                                             .confirmKey = QStringLiteral("confirm"),
                                             .cancelKey = QStringLiteral("cancel")});
            *answered = true;
        }(pane, &answered),
        QStringLiteral("asking in a test"));
    ASSERT_TRUE(spinUntil([&] { return !view->isVisible(); }, 10s));
    auto* cancel = host->window()->findChild<QWidget*>(QStringLiteral("cancel"));
    ASSERT_NE(cancel, nullptr);
    QTest::mouseClick(cancel, Qt::LeftButton);
    EXPECT_TRUE(spinUntil([&] { return answered; }, 10s));
    EXPECT_TRUE(spinUntil([&] { return view->isVisible(); }, 10s));
}

TEST_F(BrowserPaneScreens, ClosingThePaneGivesTheViewBackAndTheTabKeepsIt) {
    SidePaneHost* host = showingPageA();
    ASSERT_NE(host, nullptr);
    const auto tab = active();
    QPointer<QWidget> view = tab->engine->view();
    controller().close();
    spinUntil([] { return false; }, 100ms);
    ASSERT_FALSE(view.isNull());
    EXPECT_FALSE(view->isVisible());
    controller().toggle(SidePane::browser);
    QApplication::processEvents();
    EXPECT_TRUE(spinUntil([&] { return view && view->isVisible(); }, 10s));
    EXPECT_EQ(paneOf(host)->address()->text(), tab->url);
    // The engine deletes its view with the tab; the pane has only a guard on it.
    controller().closeBrowserTab(tab);
    EXPECT_TRUE(spinUntil([&] { return view.isNull(); }, 10s));
}

// A loaded page, and the invalid-address line over a new tab.
void BrowserPaneScreens::takePictures(Brightness brightness) {
    const QString tone = brightness == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light");
    SidePaneHost* host = build(brightness);
    BrowserPane* pane = paneOf(host);
    enter(pane, address("/a"));
    ASSERT_TRUE(loaded(QStringLiteral("Page A")));
    // The address has the server's port, which differs between runs: the picture shows it scrolled
    // to its start, and the port is replaced by a fixed one in the field only.
    pane->address()->setText(QStringLiteral("http://localhost:8080/a"));
    pane->address()->setCursorPosition(0);
    pane->address()->clearFocus();
    spinUntil([] { return false; }, 600ms);
    test::expectLooksLike(host->window(), QStringLiteral("browser-pane-loaded") + tone);

    controller().newBrowserTab();
    QApplication::processEvents();
    enter(pane, "example");
    ASSERT_TRUE(spinUntil([&] { return !errorLine(host).isEmpty(); }));
    spinUntil([] { return false; }, 300ms);
    test::expectLooksLike(host->window(), QStringLiteral("browser-pane-invalid") + tone);
}

TEST_F(BrowserPaneScreens, PicturesLight) {
    takePictures(Brightness::light);
}

TEST_F(BrowserPaneScreens, PicturesDark) {
    takePictures(Brightness::dark);
}

}  // namespace
}  // namespace vorblen
