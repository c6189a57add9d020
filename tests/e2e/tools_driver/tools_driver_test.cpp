// tools_driver as a child process: web fetches through its options (the lookup's answers, the
// guard's exceptions, the trusted authorities, the budget) and the environment's proxy, against
// real Node servers on 127.0.0.1; HTML files and document text by path.
#include <QByteArray>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat/tools/testing/folder_trees.h"
#include "tests/support/http_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"
#include "tests/support/zip_writer.h"

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using test::HttpPeer;

class ToolsDriver {
public:
    explicit ToolsDriver(const QStringList& arguments, const QProcessEnvironment& extra = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            environment.remove(name);
        }
        environment.insert(extra);
        // Its fetches may still be on their way when it quits; what they hold is not a leak.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QString::fromUtf8(qgetenv("VORBLEN_TOOLS_DRIVER")), arguments);
    }
    ~ToolsDriver() {
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // The reply to the command, or null when none came in time.
    Json command(Json command, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const std::string id = std::to_string(++m_next);
        command["id"] = id;
        m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
        m_process.waitForBytesWritten(5000);
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            while (m_process.canReadLine()) {
                const Json line = Json::parse(m_process.readLine().toStdString(), nullptr, false);
                if (line.value("id", Json()) == Json(id)) return line;
            }
            if (m_process.state() == QProcess::NotRunning) return nullptr;
            m_process.waitForReadyRead(200);
        }
        return nullptr;
    }
    Json fetch(const std::string& url) { return command({{"cmd", "fetch"}, {"url", url}}); }
    // Several commands in one write, so that they run at the same time; their replies in order.
    std::vector<Json> together(std::vector<Json> commands) {
        std::string lines;
        std::vector<std::string> ids;
        for (Json& one : commands) {
            ids.push_back(std::to_string(++m_next));
            one["id"] = ids.back();
            lines += one.dump() + "\n";
        }
        m_process.write(QByteArray::fromStdString(lines));
        m_process.waitForBytesWritten(5000);
        std::vector<Json> replies(ids.size());
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        std::size_t got = 0;
        while (got < ids.size() && Clock::now() < deadline && m_process.state() != QProcess::NotRunning) {
            while (m_process.canReadLine()) {
                const Json line = Json::parse(m_process.readLine().toStdString(), nullptr, false);
                for (std::size_t i = 0; i < ids.size(); ++i) {
                    if (line.value("id", Json()) == Json(ids[i]) && replies[i].is_null()) {
                        replies[i] = line;
                        ++got;
                    }
                }
            }
            m_process.waitForReadyRead(200);
        }
        return replies;
    }

    // The exit code of a "quit", or -1.
    int quit() {
        const Json answer = command({{"cmd", "quit"}});
        if (answer.is_null() || !answer.value("ok", false)) return -1;
        if (!m_process.waitForFinished(10000)) return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

private:
    QProcess m_process;
    int m_next = 0;
};

QStringList localGuard(const QString& name) {
    return {QStringLiteral("--resolve"), name + QStringLiteral("=127.0.0.1"), QStringLiteral("--public"),
            QStringLiteral("127.0.0.1")};
}

std::string at(const std::string& scheme, const std::string& host, int port, const std::string& path) {
    return scheme + "://" + host + ":" + std::to_string(port) + path;
}

TEST(ToolsDriver, FetchesThroughItsLookupAndGuard) {
    HttpPeer pages;
    pages.route(
        {{"path", "/a"}, {"headers", {{"content-type", "text/html"}}}, {"body", "<title>A</title><p>page a</p>"}});
    ToolsDriver driver(localGuard(QStringLiteral("pages.test")) +
                       QStringList{QStringLiteral("--resolve"), QStringLiteral("inner.test=127.0.0.1,10.0.0.5")});
    const Json page = driver.fetch(at("http", "pages.test", pages.port(), "/a"));
    EXPECT_EQ(page["ok"], true) << page;
    EXPECT_EQ(page["title"], "A");
    EXPECT_EQ(page["text"], "page a");
    EXPECT_EQ(page["url"], at("http", "pages.test", pages.port(), "/a"));
    const Json inner = driver.fetch(at("http", "inner.test", pages.port(), "/a"));
    EXPECT_EQ(inner["ok"], false);
    EXPECT_EQ(inner["error"], "Local or private addresses cannot be opened: inner.test");
    const Json loopback = driver.fetch(at("http", "127.0.0.2", pages.port(), "/a"));
    EXPECT_EQ(loopback["error"], "Local or private addresses cannot be opened: 127.0.0.2");
    EXPECT_EQ(pages.hits("/a"), 1);
    EXPECT_EQ(driver.quit(), 0);
}

TEST(ToolsDriver, TrustsTheGivenAuthoritiesOnly) {
    test::TestCertificates certificates;
    HttpPeer trusted(certificates.localhost());
    HttpPeer untrusted(certificates.untrusted());
    HttpPeer misnamed(certificates.otherName());
    for (HttpPeer* peer : {&trusted, &untrusted, &misnamed}) {
        peer->route({{"path", "/"}, {"headers", {{"content-type", "text/plain"}}}, {"body", "over tls"}});
    }
    ToolsDriver driver(localGuard(QStringLiteral("localhost")) +
                       QStringList{QStringLiteral("--ca"), QString::fromStdString(certificates.caFile().string())});
    EXPECT_EQ(driver.fetch(trusted.url("/"))["text"], "over tls");
    EXPECT_EQ(driver.fetch(untrusted.url("/"))["error"], "Secure connection failed");
    EXPECT_EQ(driver.fetch(misnamed.url("/"))["error"], "Secure connection failed");
}

TEST(ToolsDriver, TheEnvironmentsProxyCarriesTheRequestAfterTheGuard) {
    test::TestCertificates certificates;
    HttpPeer pages(certificates.otherName());
    pages.route({{"path", "/via"}, {"headers", {{"content-type", "text/plain"}}}, {"body", "through the tunnel"}});
    HttpPeer proxy(std::nullopt, {}, "127.0.0.1");
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("https_proxy"), QStringLiteral("http://127.0.0.1:%1").arg(proxy.port()));
    ToolsDriver driver(localGuard(QStringLiteral("other.invalid")) +
                           QStringList{QStringLiteral("--ca"), QString::fromStdString(certificates.caFile().string())},
                       environment);

    const Json refused = driver.fetch("https://10.1.2.3/secret");
    EXPECT_EQ(refused["error"], "Local or private addresses cannot be opened: 10.1.2.3");
    EXPECT_TRUE(proxy.requests().empty());

    const Json page = driver.fetch(at("https", "other.invalid", pages.port(), "/via"));
    EXPECT_EQ(page["text"], "through the tunnel") << page;
    const Json journal = proxy.requests();
    ASSERT_EQ(journal.size(), 1u) << journal;
    EXPECT_EQ(journal[0]["method"], "CONNECT");
    EXPECT_EQ(journal[0]["url"], "other.invalid:" + std::to_string(pages.port()));
}

TEST(ToolsDriver, TheBudgetEndsAHeldFetch) {
    HttpPeer pages;
    pages.route({{"path", "/held"}, {"hold", true}});
    ToolsDriver driver(localGuard(QStringLiteral("pages.test")) +
                       QStringList{QStringLiteral("--budget-ms"), QStringLiteral("300")});
    EXPECT_EQ(driver.fetch(at("http", "pages.test", pages.port(), "/held"))["error"], "Timed out");
}

TEST(ToolsDriver, FolderToolsExcerptsAndTheLibraryInOneScope) {
    test::TempDir dir;
    test::writeTextFile(dir.path() / "Docs" / "plan.md", std::string("The budget plan.\n"));
    test::writeTextFile(dir.path() / "Other" / "x.txt", std::string("outside"));
    test::makeFifo(dir.path() / "Docs" / "pipe.md");
    const std::string docs = (dir.path() / "Docs").string();
    ToolsDriver driver({});
    const Json listed = driver.command({{"cmd", "folder"}, {"folders", {docs}}, {"tool", "list_files"}});
    EXPECT_EQ(listed["text"], "Docs/plan.md  (17 B)") << listed;
    const Json outside = driver.command(
        {{"cmd", "folder"}, {"folders", {docs}}, {"tool", "read_file"}, {"args", {{"path", "Docs/../Other/x.txt"}}}});
    EXPECT_EQ(outside["failure"], "Not a file in the added folders: Docs/../Other/x.txt") << outside;
    const Json fifo = driver.command(
        {{"cmd", "folder"}, {"folders", {docs}}, {"tool", "read_file"}, {"args", {{"path", "Docs/pipe.md"}}}});
    EXPECT_EQ(fifo["ok"], false) << fifo;
    const Json excerpts = driver.command({{"cmd", "excerpts"}, {"folders", {docs}}, {"question", "the budget?"}});
    EXPECT_EQ(excerpts["excerpts"], Json::array({Json::array({"Docs/plan.md", "The budget plan."})})) << excerpts;
    const Json off =
        driver.command({{"cmd", "library"}, {"folder", nullptr}, {"method", "library.info"}, {"body", ""}});
    EXPECT_EQ(off["status"], 200);
    EXPECT_EQ(off["body"], R"({"shared":false})");
    const Json ask = {
        {"cmd", "library"}, {"folder", docs}, {"method", "library.excerpts"}, {"body", R"({"question":"budget"})"}};
    std::vector<int> statuses;
    for (const Json& reply : driver.together({ask, ask, ask})) statuses.push_back(reply.value("status", 0));
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, std::vector<int>({200, 200, 503}));
    EXPECT_EQ(driver.quit(), 0);
}

TEST(ToolsDriver, HtmlAndDocumentTextByPath) {
    test::TempDir dir;
    const auto put = [&](const std::string& name, const std::string& bytes) {
        QFile file(QString::fromStdString(dir.file(name).string()));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), qint64(bytes.size()));
        return dir.file(name).string();
    };
    ToolsDriver driver({});
    const Json titled = driver.command({{"cmd", "html"}, {"path", put("a.html", "<title>T&amp;T</title><p>x</p>")}});
    EXPECT_EQ(titled["text"], "x");
    EXPECT_EQ(titled["title"], "T&T");
    const Json untitled = driver.command({{"cmd", "html"}, {"path", put("b.html", "<p>\xC3\xA9</p>")}});
    EXPECT_EQ(untitled["text"], "\xC3\xA9");
    EXPECT_TRUE(untitled["title"].is_null());

    const std::string docx = test::buildZip({{.name = "word/document.xml", .data = "<w:p><w:t>docx</w:t></w:p>"}});
    const Json document = driver.command({{"cmd", "text"}, {"path", put("report.docx", docx)}});
    EXPECT_EQ(document["text"], "docx");
    EXPECT_EQ(document["kind"], "binary");
    const Json song = driver.command({{"cmd", "text"}, {"path", put("song.mp3", "ID3")}});
    EXPECT_TRUE(song["text"].is_null());
    EXPECT_EQ(song["kind"], "audio");
    const Json pdf = driver.command({{"cmd", "text"}, {"path", put("broken.pdf", "%PDF-1.4 broken")}});
    EXPECT_EQ(pdf["ok"], true);
    EXPECT_TRUE(pdf["text"].is_null());
    const Json missing = driver.command({{"cmd", "text"}, {"path", dir.file("missing.txt").string()}});
    EXPECT_EQ(missing["ok"], false);
}

}  // namespace
}  // namespace vorblen
