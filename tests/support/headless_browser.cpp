/*
 * Drives one headless Chromium per suite through its DevTools HTTP port, which the browser picks
 * itself and writes into its profile folder. A test builds its HTML with page(), serves it with
 * pageServer(), opens it with openPage() and waits in finalReport(). In between, the page's script
 * posts JSON to the fixture's own server, whose handler appends each parsed body to `reports`.
 * Browser, profile and port are static and outlive the single test; the reporter and its reports
 * are new for each one.
 */
#include "tests/support/headless_browser.h"

#include <QFile>
#include <QFileInfo>
#include <chrono>

#include <signal.h>
#include <unistd.h>

#include "app/gateway/loopback_guard.h"
#include "tests/support/async_process.h"
#include "tests/support/qt_loop.h"

namespace vorblen::test {

using namespace std::chrono_literals;
using ordered_json = nlohmann::ordered_json;

void HeadlessBrowserTest::SetUpTestSuite() {
    s_profile = std::make_unique<QTemporaryDir>();
    s_browser = std::make_unique<QProcess>();
    s_browser->setProgram(QStringLiteral("chromium"));
    // Debugging port 0 lets Chromium choose a free port, so it has to be read back from the
    // profile. The profile folder is new, so a port file found there comes from this browser and
    // not from an earlier run.
    s_browser->setArguments({QStringLiteral("--headless"), QStringLiteral("--no-sandbox"),
                             QStringLiteral("--disable-gpu"), QStringLiteral("--user-data-dir=") + s_profile->path(),
                             QStringLiteral("--host-resolver-rules=MAP *.test 127.0.0.1"),
                             QStringLiteral("--remote-debugging-port=0"), QStringLiteral("--no-first-run"),
                             QStringLiteral("--disable-background-networking"),
                             QStringLiteral("--disable-component-update"), QStringLiteral("--disable-extensions"),
                             QStringLiteral("about:blank")});
    s_browser->setStandardOutputFile(QProcess::nullDevice());
    s_browser->setStandardErrorFile(QProcess::nullDevice());
    // Its own process group, so that its helpers end with it.
    s_browser->setChildProcessModifier([] { ::setpgid(0, 0); });
    s_browser->start();
    const QString portFile = s_profile->filePath(QStringLiteral("DevToolsActivePort"));
    // The file can exist before its content does, hence the size check. If the wait runs out, the
    // port stays 0 and openPage() fails the test.
    spinUntil([&] { return QFile::exists(portFile) && QFileInfo(portFile).size() > 0; }, 60s);
    QFile file(portFile);
    // The port is the file's first line; toInt() gives 0 for anything that is not a number.
    if (file.open(QIODevice::ReadOnly)) s_devtoolsPort = file.readLine().trimmed().toInt();
}

void HeadlessBrowserTest::TearDownTestSuite() {
    // The check for a positive id matters: with 0 the call below would signal the test's own
    // process group.
    if (s_browser && s_browser->processId() > 0) {
        ::kill(-static_cast<pid_t>(s_browser->processId()), SIGKILL);
        s_browser->waitForFinished(10'000);
    }
    // The browser object goes before the profile, so the folder is deleted only after the wait for
    // the process that writes into it.
    s_browser.reset();
    s_profile.reset();
    s_devtoolsPort = 0;
}

HeadlessBrowserTest::HeadlessBrowserTest()
    : reporter([this](HttpServerRequest& request, HttpServerResponse& response) { return report(request, response); }) {
    // Port 0 takes any free port. page() writes the bound port into the script, so listening has
    // to start here, before a test builds a page.
    reporter.listen(0);
}

HeadlessBrowserTest::~HeadlessBrowserTest() {
    reporter.stop();
    // Lets the loop run what the stop left pending while `reports` and `go`, which the handler
    // uses, still exist.
    spinFor(50ms);
}

QCoro::Task<> HeadlessBrowserTest::report(HttpServerRequest& request, HttpServerResponse& response) {
    // Lets a page of another origin read the answer to "/go"; without it the browser would hide
    // the text from the script.
    response.setHeader("Access-Control-Allow-Origin", "*");
    if (request.path() == "/go") {
        const QByteArray answer = go ? "yes" : "no";
        auto answering = response.end(answer);
        co_await std::move(answering);
        co_return;
    }
    auto reading = readLimitedBody(request);
    const auto body = co_await std::move(reading);
    // With exceptions off, a malformed body becomes a discarded value, which is no object, so
    // finalReport() passes over it.
    if (body) reports.push_back(ordered_json::parse(body->toStdString(), nullptr, false));
    auto ending = response.end("ok");
    co_await std::move(ending);
}

void HeadlessBrowserTest::openPage(const QString& url) {
    ASSERT_GT(s_devtoolsPort, 0) << "the browser did not start";
    // DevTools opens a tab on a PUT to /json/new, with everything after the "?" as the address.
    // The url goes in unencoded.
    const auto opened = runWhileServing(
        QStringLiteral("curl"), {QStringLiteral("-sS"), QStringLiteral("-X"), QStringLiteral("PUT"),
                                 QStringLiteral("http://127.0.0.1:%1/json/new?%2").arg(s_devtoolsPort).arg(url)});
    EXPECT_EQ(opened.exitCode, 0) << opened.err.toStdString();
}

ordered_json HeadlessBrowserTest::finalReport() {
    const auto found = [this]() -> const ordered_json* {
        for (const ordered_json& report : reports) {
            // is_object() comes first because value() throws on any other JSON type.
            if (report.is_object() && report.value("final", false)) return &report;
        }
        return nullptr;
    };
    EXPECT_TRUE(spinUntil([&] { return found() != nullptr; }, 60s)) << "no report from the page";
    // Looked up again after the wait instead of kept from it: a report that arrives can make the
    // vector move its elements.
    const ordered_json* report = found();
    return report ? *report : ordered_json::object();
}

QByteArray HeadlessBrowserTest::page(const std::string& constants, const std::string& script) const {
    // The constants run outside the async function and before `send` exists, so an error in them
    // is not reported and finalReport() waits out its 60 seconds. Both texts go in unescaped: a
    // "</script>" inside either would end the script early.
    const std::string prelude = "const reporter = 'http://127.0.0.1:" + std::to_string(reporter.boundPort()) + "';\n" +
                                constants +
                                "const send = (r) => fetch(reporter + '/report', {method: 'POST', mode: 'no-cors', "
                                "body: JSON.stringify(r)});\n";
    return QByteArray::fromStdString(
        "<!doctype html><html><body><script>\n" + prelude + "(async () => {\n" + script +
        "\n})().catch((e) => send({final: true, failure: String(e)}));\n</script></body></html>");
}

std::unique_ptr<LoopbackHttpServer> pageServer(QByteArray html, int port) {
    // The handler holds its own copy of the html, since it answers long after this function has
    // returned.
    auto server =
        std::make_unique<LoopbackHttpServer>([html](HttpServerRequest&, HttpServerResponse& response) -> QCoro::Task<> {
            response.setHeader("Content-Type", "text/html; charset=utf-8");
            auto ending = response.end(html);
            co_await std::move(ending);
        });
    server->listen(port);
    return server;
}

}  // namespace vorblen::test
