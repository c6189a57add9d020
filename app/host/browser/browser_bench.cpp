// What reading the open page costs: readOpenPage of a local 2 MB page against
// QWebEnginePage::toPlainText of the same loaded page in this process (medians of 20 reads), and
// the resident memory of a tab (this process and its renderer) once the page is loaded.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <algorithm>
#include <cstdio>
#include <vector>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/core/async/completer.h"
#include "app/host/browser/qt_browser_engine.h"
#include "app/host/host_controller.h"
#include "app/host/terminal/side_pane_controller.h"
#include "tests/support/before_application.h"
#include "tests/support/http_peer.h"
#include "tests/support/qt_loop.h"
#include "tests/support/screens.h"

// LeakSanitizer finds this hook by its C name, so linkage and signature have to stay; each line of
// the returned text suppresses the leaks whose stack runs through a library of that name.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libQt6WebEngineCore.so\nleak:libQt6WebEngineWidgets.so\n";
}

// AddressSanitizer reads this while it starts, before main; a value in the ASAN_OPTIONS
// environment variable still overrides it.
extern "C" const char* __asan_default_options() {
    return "new_delete_type_mismatch=0";
}

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// Has to run before the application object exists: Qt takes AA_ShareOpenGLContexts only before
// that, and the page engine reads its environment when it starts.
void onBenchDisplay() {
    // RTLD_NODELETE keeps the driver mapped until the process ends, even if its last handle is
    // closed. The result is ignored, so a machine without this file goes on.
    dlopen("/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", RTLD_NOW | RTLD_NODELETE);
    test::useXvfb();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // Chromium refuses to start its sandbox as root, so it is switched off for that user alone.
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
}

// The initializer matters, not the value: it hands the setup over during static initialization,
// before main.
const bool kBenchOnXvfb = test::runBeforeApplication(&onBenchDisplay);

// Takes a copy, so the sort leaves the caller's order alone. The list must not be empty; of an
// even count the upper middle is taken, so 20 values give index 10, the eleventh smallest.
double medianMicros(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Resident KiB of a process, from /proc.
long residentKiB(qint64 pid) {
    // An ended process has no status file and counts as 0 KiB.
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // The label is six characters long; "VmRSS:   20480 kB" is trimmed to "20480 kB" and its
        // first word gives 20480.
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').front().toLong();
    }
    return 0;
}

// Turns the callback of toPlainText into something to await: the callback's copy of the completer
// completes the future taken from the local one.
QCoro::Task<QString> plainTextOf(QWebEnginePage* page) {
    Completer<QString> text;
    page->toPlainText([text](const QString& value) mutable { text.complete(value); });
    auto waiting = text.future();
    co_return co_await std::move(waiting);
}

TEST(BrowserBench, ReadOpenPageAgainstToPlainText) {
    QTemporaryDir dir;
    const QString file = QDir(dir.path()).filePath(QStringLiteral("page.html"));
    {
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Bench</title></head><body>");
        // 2 << 20 is 2,097,152 bytes; the loop ends with the first paragraph that reaches it.
        for (int i = 0; out.size() < (2 << 20); ++i) {
            out.write("<p>Paragraph " + QByteArray::number(i) + " of an ordinary page, with some words in it.</p>\n");
        }
        out.write("</body></html>");
    }
    test::HttpPeer server;
    server.route(
        {{"path", "/page"}, {"headers", {{"content-type", "text/html; charset=utf-8"}}}, {"file", file.toStdString()}});
    AppScope scope;
    scope.overrideWithValue(hostDirectoryProvider, std::make_shared<QString>(dir.path()));
    SidePaneController pane(TerminalBackendFactory{}, scope.read(browserEngineFactoryProvider),
                            scope.read(browserDataDirectoryProvider));
    // Taken before the first tab, so the difference later is what this process grew by; the
    // renderer is a process of its own and is counted whole.
    const long before = residentKiB(QCoreApplication::applicationPid());
    std::shared_ptr<BrowserTab> tab = pane.newBrowserTab(QString::fromStdString(server.url("/page", "127.0.0.1")));
    ASSERT_TRUE(test::spinUntil([&] { return !tab->loading && tab->title == QStringLiteral("Bench"); }, 120s));
    auto* engine = dynamic_cast<QtBrowserEngine*>(tab->engine.get());
    ASSERT_NE(engine, nullptr);
    QWebEnginePage* page = engine->pageForTesting();
    const long renderer = residentKiB(page->renderProcessPid());
    const long added = residentKiB(QCoreApplication::applicationPid()) - before;

    std::vector<double> ours;
    std::vector<double> plain;
    for (int i = 0; i < 20; ++i) {
        QElapsedTimer timer;
        timer.start();
        const std::optional<WebSource> read = test::runTask(pane.readOpenPage());
        ours.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e3);
        ASSERT_TRUE(read.has_value());
        // Our read is cut at the limit while toPlainText returns the whole text, so the two
        // timings cover different amounts of text.
        EXPECT_EQ(read->text.size(), kPageTextLimit);
        timer.restart();
        const QString text = test::runTask(plainTextOf(page));
        plain.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e3);
        EXPECT_GT(text.size(), kPageTextLimit);
    }
    // Below 1 means readOpenPage is the faster one: 500 us against 2000 us gives 0.25.
    const double ratio = medianMicros(ours) / medianMicros(plain);
    const double tabMiB = static_cast<double>(renderer + added) / 1024.0;
    std::printf("browser: readOpenPage median %.0f us, toPlainText %.0f us; tab %.1f MiB (renderer %.1f)\n",
                medianMicros(ours), medianMicros(plain), tabMiB, static_cast<double>(renderer) / 1024.0);
    std::printf("figure browser_read_ratio %.3f\nfigure browser_tab_rss_mib %.1f\n", ratio, tabMiB);
    std::printf("browser read ratio %.3f tab-rss %.1f MiB\n", ratio, tabMiB);
}

}  // namespace
}  // namespace vorblen
