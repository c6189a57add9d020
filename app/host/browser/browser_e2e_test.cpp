// The side pane's browser tabs on the real Qt WebEngine, on an X server of the test's own, with
// pages from a loopback HTTP server: typed addresses, the tab's state, the page's text as the
// model reads it (also from pages that try to fake it), navigation the page may not start, a
// missing engine, and a tab closed while its page is read.
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "app/host/browser/browser_engine.h"
#include "app/host/browser/qt_browser_engine.h"
#include "app/host/host_controller.h"
#include "app/host/terminal/side_pane_controller.h"
#include "tests/support/before_application.h"
#include "tests/support/in_flight.h"
#include "tests/support/page_server.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

// Qt WebEngine keeps allocations of its own until the process ends; nothing of ours is named.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore.so\nleak:libQt6WebEngineWidgets.so\n";
}

// Chromium inside Qt WebEngine frees some objects through a base without a virtual destructor
// of the right size; the check cannot be narrowed to its library, so it is off in this test.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

// The value is not used; its initializer registers the display setup during static initialization,
// so that it runs before the application object is made.
const bool kBrowserOnXvfb = test::runBeforeApplication(&test::useXvfbForPages);

// ---- pure parts ----

TEST(BrowserText, TypedTextsBecomeAddressesOrNone) {
    // A null second entry means that the text is refused. A bare name with a dot gets https, while
    // localhost and numeric addresses get http. A web scheme that was typed stays, with scheme and
    // host in lower case. Single words, inner blanks, other schemes and a scheme without a host
    // give no address.
    const std::vector<std::pair<const char*, const char*>> table{
        {"example.org/docs?q=1", "https://example.org/docs?q=1"},
        {"  example.org  ", "https://example.org"},
        {"localhost:8080", "http://localhost:8080"},
        {"localhost/x", "http://localhost/x"},
        {"192.168.1.20:8000/a/b", "http://192.168.1.20:8000/a/b"},
        {"10.0.0.1", "http://10.0.0.1"},
        {"http://example.org", "http://example.org"},
        {"HTTPS://Example.org/", "https://example.org/"},
        {"word", nullptr},
        {"two words.org", nullptr},
        {"", nullptr},
        {"   ", nullptr},
        {"ftp://example.org/file", nullptr},
        {"file:///etc/passwd", nullptr},
        {"javascript://example.org/%0Aalert(1)", nullptr},
        {"http://", nullptr},
    };
    for (const auto& [typed, expected] : table) {
        SCOPED_TRACE(typed);
        const std::optional<QUrl> url = browserUrl(QString::fromUtf8(typed));
        if (!expected) {
            // The message is evaluated only when the expectation fails, which is just when url
            // holds a value.
            EXPECT_FALSE(url.has_value()) << url->toString().toStdString();
        } else {
            ASSERT_TRUE(url.has_value());
            EXPECT_EQ(url->toString().toStdString(), expected);
        }
    }
}

// The about scheme is not allowed as a whole: about:blank passes and about:config does not.
TEST(BrowserText, TheNavigationRuleLetsOnlyWebAddressesAndTheBlankPage) {
    EXPECT_TRUE(browserNavigationAllowed(QUrl(QStringLiteral("http://127.0.0.1:8080/x"))));
    EXPECT_TRUE(browserNavigationAllowed(QUrl(QStringLiteral("https://example.org"))));
    EXPECT_TRUE(browserNavigationAllowed(QUrl(QStringLiteral("about:blank"))));
    for (const char* refused : {"mailto:someone@example.org", "file:///etc/passwd", "vorblen-app://open",
                                "about:config", "javascript:alert(1)", "data:text/html,hi", "ftp://example.org"}) {
        EXPECT_FALSE(browserNavigationAllowed(QUrl(QString::fromUtf8(refused)))) << refused;
    }
}

TEST(BrowserText, TheQuotedResultIsDecodedAndCut) {
    const std::vector<std::pair<QString, std::optional<QString>>> decoded{
        {QStringLiteral("\"a\\nb\\tc\\rd\""), QStringLiteral("a\nb\tc\rd")},
        {QStringLiteral("\"\\\"q\\\" \\\\ \\/\""), QStringLiteral("\"q\" \\ /")},
        {QStringLiteral("\"\\u00e9t\\u00C9\""), QStringLiteral("\u00e9t\u00c9")},
        {QStringLiteral("\"\\ud83d\\ude00\""), QString::fromUtf8("\xF0\x9F\x98\x80")},
        {QStringLiteral("\"\\u12\""), std::nullopt},
        {QStringLiteral("\"\\uzzzz\""), std::nullopt},
        {QStringLiteral("\"\""), QString()},
    };
    for (const auto& [quoted, expected] : decoded) {
        SCOPED_TRACE(quoted.toStdString());
        EXPECT_EQ(_decodeJsonString(quoted), expected);
    }
    EXPECT_EQ(pageTextOf(QStringLiteral("\"Hello\\nthere\"")), QStringLiteral("Hello\nthere"));
    // Not quoted, or not decodable: as it came.
    EXPECT_EQ(pageTextOf(QStringLiteral("42")), QStringLiteral("42"));
    // The broken escape makes decoding fail, so even the outer quotes stay.
    EXPECT_EQ(pageTextOf(QStringLiteral("\"bad \\u12\"")), QStringLiteral("\"bad \\u12\""));
    // A lone quote cannot be both the opening and the closing one, so it counts as unquoted.
    EXPECT_EQ(pageTextOf(QStringLiteral("\"")), QStringLiteral("\""));
    const QString longText = QStringLiteral("\"") + QString(20'000, u'x') + QStringLiteral("\"");
    EXPECT_EQ(pageTextOf(longText), QString(kPageTextLimit, u'x'));
    // The cut keeps a surrogate pair whole.
    const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");
    // The pair takes two UTF-16 units, the first at index kPageTextLimit - 1. Cutting at the limit
    // would keep half of it, so the result ends one unit earlier.
    const QString across = QString(kPageTextLimit - 1, u'a') + pair + QStringLiteral("tail");
    EXPECT_EQ(pageTextOf(across), QString(kPageTextLimit - 1, u'a'));
}

// ---- the real engine ----

class BrowserTabs : public ::testing::Test {
protected:
    // The host directory is overridden before the browser's providers are read, so the profile
    // lands in the temporary folder.
    BrowserTabs() {
        m_scope.overrideWithValue(hostDirectoryProvider, std::make_shared<QString>(m_dir.path()));
        m_pane =
            std::make_unique<SidePaneController>(TerminalBackendFactory{}, m_scope.read(browserEngineFactoryProvider),
                                                 m_scope.read(browserDataDirectoryProvider));
        html("/one", test::htmlPage("One", "<p>First page</p>"));
        html("/two", test::htmlPage("Two", "<p>Second page</p>"));
    }
    ~BrowserTabs() override {
        // The pane goes first, while the scope and the folder its engines use still exist; the
        // loop must then run for a while.
        m_pane.reset();
        // The pages' deletions and the renderers' ends are posted.
        spinUntil([] { return false; }, 200ms);
    }

    void html(const std::string& path, const std::string& body, const char* type = "text/html; charset=utf-8") {
        server.html(path, body, type);
    }
    QString url(const std::string& path) const { return QString::fromStdString(server.url(path, "127.0.0.1")); }
    SidePaneController& pane() { return *m_pane; }
    // Until the tab shows that title and has stopped loading.
    bool shown(const BrowserTab& tab, const QString& title) {
        // Both parts are needed: loading is also false before a load has begun, and a title can
        // arrive while the page is still loading.
        return spinUntil([&] { return !tab.loading && tab.title == title; }, 30s);
    }
    // Opens a new tab and waits for its page. A failed wait is recorded but the tab is still
    // returned, since an ASSERT cannot be used in a function with a result.
    std::shared_ptr<BrowserTab> opened(const std::string& path, const QString& title) {
        std::shared_ptr<BrowserTab> tab = pane().newBrowserTab(url(path));
        EXPECT_TRUE(shown(*tab, title)) << tab->url.toStdString() << " " << tab->title.toStdString() << " "
                                        << tab->error.value_or(QString()).toStdString();
        return tab;
    }

    test::PageServer server;
    QTemporaryDir m_dir;
    AppScope m_scope;
    std::unique_ptr<SidePaneController> m_pane;
};

TEST_F(BrowserTabs, ATabFollowsItsPagesHistoryAndErrors) {
    // Taken before the tab exists, so any later change to the pane's state must show as a higher
    // number.
    const int revision = pane().state().revision;
    std::shared_ptr<BrowserTab> tab = opened("/one", QStringLiteral("One"));
    EXPECT_EQ(pane().state().open, SidePane::browser);
    EXPECT_EQ(pane().openPage(), tab);
    EXPECT_GT(pane().state().revision, revision);
    EXPECT_EQ(tab->url, url("/one"));
    EXPECT_FALSE(tab->canGoBack);
    EXPECT_FALSE(tab->error.has_value());
    ASSERT_TRUE(runTask(pane().navigate(tab, url("/two"))));
    ASSERT_TRUE(shown(*tab, QStringLiteral("Two")));
    // The history flags may be updated after title and loading, so they are awaited separately.
    EXPECT_TRUE(spinUntil([&] { return tab->canGoBack; }));
    EXPECT_FALSE(tab->canGoForward);
    runTask(tab->engine->back());
    ASSERT_TRUE(shown(*tab, QStringLiteral("One")));
    EXPECT_TRUE(spinUntil([&] { return tab->canGoForward; }));
    EXPECT_EQ(tab->url, url("/one"));

    const std::optional<WebSource> read = runTask(pane().readOpenPage());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->title, QStringLiteral("One"));
    EXPECT_EQ(read->url, url("/one"));
    EXPECT_EQ(read->text, QStringLiteral("First page"));

    // Not an address: nothing happens to the tab.
    EXPECT_FALSE(runTask(pane().navigate(tab, QStringLiteral("no such thing"))));
    // The refused text leaves the old address in place, so the tab still names the page it shows.
    EXPECT_EQ(tab->url, url("/one"));

    // A closed port: the tab says why; the next load clears it.
    QTcpServer closed;
    // Listening without a port number lets the system pick a free one; once the socket is closed,
    // nothing answers there and the connection is refused.
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString refused = QStringLiteral("http://127.0.0.1:%1/").arg(closed.serverPort());
    closed.close();
    ASSERT_TRUE(runTask(pane().navigate(tab, refused)));
    // The error alone could be seen while the load is still being wound up, so the end of loading
    // is awaited with it.
    ASSERT_TRUE(spinUntil([&] { return tab->error.has_value() && !tab->loading; }, 30s));
    EXPECT_FALSE(tab->error->isEmpty());
    ASSERT_TRUE(runTask(pane().navigate(tab, url("/two"))));
    ASSERT_TRUE(shown(*tab, QStringLiteral("Two")));
    EXPECT_FALSE(tab->error.has_value());
}

TEST_F(BrowserTabs, ThePageTextIsTheShownOneAndIsCut) {
    // The long text is cut to the limit. The quoted one must keep its own quotes, as only the
    // outer pair of the JSON result may be removed. Two paragraphs are parted by an empty line, as
    // in the visible text.
    const std::vector<std::tuple<const char*, std::string, QString>> table{
        {"long", test::htmlPage("Long", std::string(20'000, 'w')), QString(kPageTextLimit, u'w')},
        {"quoted", test::htmlPage("Quoted", "\"in quotes\""), QStringLiteral("\"in quotes\"")},
        {"lines", test::htmlPage("Lines", "<p>a</p><p>b</p>"), QStringLiteral("a\n\nb")},
    };
    for (const auto& [name, body, expected] : table) {
        SCOPED_TRACE(name);
        html(std::string("/") + name, body);
    }
    // One tab visits the pages in turn, so each read also shows that nothing of the page before is
    // left.
    std::shared_ptr<BrowserTab> tab = pane().newBrowserTab();
    for (const auto& [name, body, expected] : table) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(runTask(pane().navigate(tab, url(std::string("/") + name))));
        const QString title = QString::fromUtf8(name);
        // The titles are the names with a capital first letter: "long" waits for "Long".
        ASSERT_TRUE(shown(*tab, QString(title[0].toUpper()) + title.mid(1)));
        const std::optional<WebSource> read = runTask(pane().readOpenPage());
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->text, expected);
    }
    // A document without a body reads as empty text; without a title it is named by its address.
    html("/drawing", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"></svg>", "image/svg+xml");
    ASSERT_TRUE(runTask(pane().navigate(tab, url("/drawing"))));
    // The loop above ends on the page titled Lines, so a different title shows that the drawing
    // has taken its place.
    ASSERT_TRUE(spinUntil([&] { return !tab->loading && tab->title != QStringLiteral("Lines"); }, 30s));
    const std::optional<WebSource> drawing = runTask(pane().readOpenPage());
    ASSERT_TRUE(drawing.has_value());
    // The read has a value with empty text, unlike a read without an open page, which has no value
    // at all.
    EXPECT_EQ(drawing->text, QString());
}

// A page that fakes its text, looks for objects of ours and tries to leave for other schemes.
TEST_F(BrowserTabs, AHostilePageCannotFakeItsTextFindOurObjectsOrLeave) {
    // The page first replaces the innerText and body getters and JSON.stringify, so a read through
    // its own objects would return the fakes. It then reports any global name that points to the
    // host, and after that tries a mail link at once, an app scheme at 50 ms and a file address at
    // 100 ms. The request for /tried at 300 ms marks the end of the attempts.
    const std::string script = R"(
        Object.defineProperty(HTMLElement.prototype, 'innerText', {get() { return 'FAKED TEXT'; }});
        Object.defineProperty(Document.prototype, 'body', {get() { return null; }});
        JSON.stringify = () => '"FAKED JSON"';
        const found = [];
        for (const name of ['qt', 'qtWebChannel', 'QWebChannel', 'vorblen', 'chrome.webview']) {
          try { if (eval('typeof ' + name) !== 'undefined') found.push(name); } catch (e) {}
        }
        if (typeof qt !== 'undefined' && qt.webChannelTransport) found.push('qt.webChannelTransport');
        for (const key of Object.getOwnPropertyNames(window)) {
          if (/^(qt|vorblen)/i.test(key)) found.push(key);
        }
        fetch('/report?found=' + encodeURIComponent(found.join(','))).then(() => {
          const mail = document.createElement('a');
          mail.href = 'mailto:someone@example.org';
          document.documentElement.appendChild(mail);
          mail.click();
          setTimeout(() => { location.href = 'vorblen-app://open'; }, 50);
          setTimeout(() => { location.href = 'file:///etc/passwd'; }, 100);
          setTimeout(() => { fetch('/tried'); }, 300);
        });
    )";
    html("/hostile", test::htmlPage("Hostile", "<p>The real text</p>", script));
    html("/report", "ok", "text/plain");
    html("/tried", "ok", "text/plain");
    std::shared_ptr<BrowserTab> tab = opened("/hostile", QStringLiteral("Hostile"));
    // This request is sent only after the three attempts, so the address is not compared too
    // early.
    ASSERT_TRUE(spinUntil([&] { return server.hits("/tried") == 1; }, 30s));
    // Leaves time for a navigation that was started late to reach the tab.
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(tab->url, url("/hostile"));
    std::string report;
    for (const auto& request : server.requests()) {
        const std::string target = request.value("url", "");
        // With position 0, rfind tests whether the target starts with "/report".
        if (target.rfind("/report", 0) == 0) report = target;
    }
    // Nothing after the equals sign means that no name was found. If the page never reported, the
    // string would be empty and this would fail too.
    EXPECT_EQ(report, "/report?found=");
    const std::optional<WebSource> read = runTask(pane().readOpenPage());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->text, QStringLiteral("The real text"));

    // The page may go to the blank page.
    auto* engine = dynamic_cast<QtBrowserEngine*>(tab->engine.get());
    ASSERT_NE(engine, nullptr);
    // Run from the test, but it is still the page's own location that changes, so the navigation
    // rule is asked.
    engine->pageForTesting()->runJavaScript(QStringLiteral("location.href = 'about:blank'"));
    EXPECT_TRUE(spinUntil([&] { return tab->url == QStringLiteral("about:blank"); }, 30s)) << tab->url.toStdString();
}

TEST_F(BrowserTabs, ATabClosedDuringARead) {
    std::shared_ptr<BrowserTab> tab = opened("/one", QStringLiteral("One"));
    // The read is started but not awaited, so the tab is closed while its result is still
    // outstanding.
    auto reading = test::startInFlight(pane().readOpenPage());
    pane().closeBrowserTab(tab);
    // Taken after the close, which changes the state itself; the comparison below then shows that
    // the abandoned read changed nothing more.
    const int revision = pane().state().revision;
    ASSERT_TRUE(spinUntil([&] { return reading->done; }, 30s));
    // The waiting reader gets an exception. It must neither hang nor be given a result from a tab
    // that is gone.
    EXPECT_TRUE(reading->error != nullptr);
    EXPECT_FALSE(tab->engine);
    EXPECT_TRUE(pane().state().browserTabs.isEmpty());
    EXPECT_FALSE(pane().state().open.has_value());
    spinUntil([] { return false; }, 300ms);
    EXPECT_EQ(pane().state().revision, revision);
    EXPECT_EQ(pane().openPage(), nullptr);
    // A read begun after the close is no failure: it simply has no page.
    EXPECT_FALSE(runTask(pane().readOpenPage()).has_value());
}

TEST_F(BrowserTabs, AMissingEngineIsToldOnTheTabWhichStaysUsable) {
    const QByteArray before = qgetenv("QTWEBENGINEPROCESS_PATH");
    // Points the engine at a helper program that does not exist. It is set before the tab's first
    // navigation, which is when the engine is needed.
    qputenv("QTWEBENGINEPROCESS_PATH", QDir(m_dir.path()).filePath(QStringLiteral("no-helper")).toUtf8());
    std::shared_ptr<BrowserTab> tab = pane().newBrowserTab();
    // True says that the address was accepted; the missing engine is told on the tab instead. An
    // EXPECT is used so that a failure still reaches the restoring below.
    EXPECT_TRUE(runTask(pane().navigate(tab, url("/one"))));
    // The environment belongs to the whole process, so it is put back before the checks and for
    // the tests that follow. An empty value is treated as not set.
    if (before.isEmpty()) {
        qunsetenv("QTWEBENGINEPROCESS_PATH");
    } else {
        qputenv("QTWEBENGINEPROCESS_PATH", before);
    }
    EXPECT_TRUE(tab->webEngineMissing);
    EXPECT_FALSE(tab->engine);
    EXPECT_EQ(pane().openPage(), nullptr);
    // Once the helper is there again, the same tab shows the page.
    EXPECT_TRUE(runTask(pane().navigate(tab, url("/one"))));
    EXPECT_FALSE(tab->webEngineMissing);
    EXPECT_TRUE(shown(*tab, QStringLiteral("One")));
}

// No stat file means that the process has ended and been collected, Z that it has ended and waits
// for that. The state is the character two places after the last closing bracket, as the name
// before it may contain brackets.
bool rendererGone(qint64 pid) {
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');
    return close < 0 || line.mid(close + 2, 1) == "Z";
}

// Gives 0 when the tab has no engine, one of another type or no page, so callers check for a
// number above 0.
qint64 rendererOf(const BrowserTab& tab) {
    auto* engine = dynamic_cast<QtBrowserEngine*>(tab.engine.get());
    return engine && engine->pageForTesting() ? engine->pageForTesting()->renderProcessPid() : 0;
}

TEST_F(BrowserTabs, AKilledRendererIsAnErrorAndTheNextNavigationWorks) {
    std::shared_ptr<BrowserTab> tab = opened("/one", QStringLiteral("One"));
    const qint64 renderer = rendererOf(*tab);
    // Needed before the kill: signalling process 0 would hit the test's own process group.
    ASSERT_GT(renderer, 0);
    ::kill(static_cast<pid_t>(renderer), SIGKILL);
    ASSERT_TRUE(spinUntil([&] { return tab->error.has_value(); }, 30s));
    // A renderer that died can report no end of loading, so the tab must not be left as loading.
    EXPECT_FALSE(tab->loading);
    // The same tab and engine are used again; this navigation needs a new renderer.
    ASSERT_TRUE(runTask(pane().navigate(tab, url("/two"))));
    ASSERT_TRUE(shown(*tab, QStringLiteral("Two")));
    EXPECT_FALSE(tab->error.has_value());
    const std::optional<WebSource> read = runTask(pane().readOpenPage());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->text, QStringLiteral("Second page"));
}

// A page that never finishes and one of 50 MiB: both read as shown, and closing ends the renderer.
TEST_F(BrowserTabs, EndlessAndHugePagesReadAsShownAndEndWithTheirTab) {
    // The server adds a paragraph every 20 ms and never ends the answer, so loading stays true for
    // the whole test.
    server.route({{"path", "/endless"},
                  {"headers", {{"content-type", "text/html; charset=utf-8"}}},
                  {"trickle", "<p>more</p>"},
                  {"everyMs", 20}});
    const QString huge = QDir(m_dir.path()).filePath(QStringLiteral("huge.html"));
    {
        QFile out(huge);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("<!DOCTYPE html><title>Huge</title><body><pre>");
        // With the newline each line has 1024 bytes; 50 * 1024 of them make 52,428,800 bytes,
        // which is 50 MiB.
        const QByteArray line(1023, 'h');
        for (int i = 0; i < 50 * 1024; ++i) out.write(line + '\n');
        out.write("</pre></body>");
    }
    server.route(
        {{"path", "/huge"}, {"headers", {{"content-type", "text/html; charset=utf-8"}}}, {"file", huge.toStdString()}});
    std::shared_ptr<BrowserTab> endless = pane().newBrowserTab(url("/endless"));
    // Waits for a renderer as well as for loading, as the process number is needed further down.
    ASSERT_TRUE(spinUntil([&] { return rendererOf(*endless) > 0 && endless->loading; }, 30s));
    QString text;
    // The first reads may come before any paragraph has arrived; a missing or empty text just
    // means another try.
    ASSERT_TRUE(spinUntil(
        [&] {
            const std::optional<WebSource> read = runTask(pane().readOpenPage());
            text = read ? read->text : QString();
            return text.startsWith(QStringLiteral("more"));
        },
        30s));
    // Still loading after a successful read, which shows that reading does not wait for the load
    // to finish.
    EXPECT_TRUE(endless->loading);
    const qint64 endlessRenderer = rendererOf(*endless);

    // The new tab becomes the open one, so the next read is of the huge page although the endless
    // tab still exists.
    std::shared_ptr<BrowserTab> big = pane().newBrowserTab(url("/huge"));
    ASSERT_TRUE(spinUntil([&] { return !big->loading && big->title == QStringLiteral("Huge"); }, 120s));
    const std::optional<WebSource> read = runTask(pane().readOpenPage());
    ASSERT_TRUE(read.has_value());
    // Only the first part of the 50 MiB is returned, and the check after this shows that it is the
    // beginning.
    EXPECT_EQ(read->text.size(), kPageTextLimit);
    EXPECT_TRUE(read->text.startsWith(QStringLiteral("hhhh")));
    // Both numbers are kept before the tabs are closed, because a closed tab has no engine left to
    // ask.
    const qint64 bigRenderer = rendererOf(*big);

    pane().closeBrowserTab(endless);
    pane().closeBrowserTab(big);
    // Bounds against a wedged engine, not measures.
    EXPECT_TRUE(spinUntil([&] { return rendererGone(endlessRenderer) && rendererGone(bigRenderer); }, 30s));
}

TEST_F(BrowserTabs, TheProfileFolderIsTheHostsOwnAndPrivate) {
    // The tab is opened for its effect alone: the page engine makes the folder.
    opened("/one", QStringLiteral("One"));
    const QFileInfo folder(QDir(m_dir.path()).filePath(QStringLiteral("browser")));
    ASSERT_TRUE(folder.isDir());
    // Of the three bits tested none may be set. A folder with mode 0700 leaves nothing after the
    // mask; with 0755 all three would remain.
    EXPECT_EQ(folder.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::ExeOther),
              QFileDevice::Permissions());
}

}  // namespace
}  // namespace vorblen
