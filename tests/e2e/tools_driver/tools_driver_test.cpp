// tools_driver as a child process: web fetches through its options (the lookup's answers, the
// guard's exceptions, the trusted authorities, the budget) and the environment's proxy, against
// real Node servers on 127.0.0.1; HTML files and document text by path.
#include <QBuffer>
#include <QByteArray>
#include <QFile>
#include <QImage>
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
#include "tests/support/wiki_peer.h"
#include "tests/support/zip_writer.h"

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using test::HttpPeer;

// Owns one driver process and talks to it over its stdin and stdout, a JSON object per line. Each
// command gets the next number as its id, and replies are matched by that id alone because
// overlapping commands may finish in any order.
class ToolsDriver {
public:
    explicit ToolsDriver(const QStringList& arguments, const QProcessEnvironment& extra = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Proxy settings of the machine running the tests would divert the fetches, so they are
        // dropped first. The test's own variables go in afterwards; in the other order a proxy set
        // by a test would be removed as well.
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
            environment.remove(name);
        }
        environment.insert(extra);
        // Its fetches may still be on their way when it quits; what they hold is not a leak.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        m_process.setProcessEnvironment(environment);
        // The driver's stderr goes straight to the test's own, which leaves stdout with replies
        // only.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The program's path comes from the environment. If it cannot be started, the process is
        // not running and command() gives null.
        m_process.start(QString::fromUtf8(qgetenv("VORBLEN_TOOLS_DRIVER")), arguments);
    }
    ~ToolsDriver() {
        // End of input makes the driver quit by itself. A process that stays is killed after five
        // seconds, and the second wait lets it end before the QProcess is destroyed.
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    // The reply to the command, or null when none came in time.
    Json command(Json command, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const std::string id = std::to_string(++m_next);
        // Replaces any id the caller put in, so a reply can't be confused with that of an earlier
        // command.
        command["id"] = id;
        m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
        // No event loop runs in the test, so the waiting calls are what moves the bytes to and
        // from the process.
        m_process.waitForBytesWritten(5000);
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            // One read may bring several lines, so all complete ones are taken before waiting
            // again. Replies with another id are dropped, such as a late one to a command that had
            // already timed out.
            while (m_process.canReadLine()) {
                const Json line = Json::parse(m_process.readLine().toStdString(), nullptr, false);
                if (line.value("id", Json()) == Json(id)) return line;
            }
            // Checked only after the waiting lines were read, so a reply printed just before the
            // exit, as for "quit", still counts.
            if (m_process.state() == QProcess::NotRunning) return nullptr;
            // Short waits let the loop notice the deadline or the end of the process; the limit
            // can be passed by about one such wait.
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
        // The driver gets all lines at once; sending them through command() would wait for each
        // reply and they would never overlap.
        m_process.write(QByteArray::fromStdString(lines));
        m_process.waitForBytesWritten(5000);
        // One slot per command, null until its reply arrives and still null at the end if none
        // came.
        std::vector<Json> replies(ids.size());
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        std::size_t got = 0;
        while (got < ids.size() && Clock::now() < deadline && m_process.state() != QProcess::NotRunning) {
            while (m_process.canReadLine()) {
                const Json line = Json::parse(m_process.readLine().toStdString(), nullptr, false);
                for (std::size_t i = 0; i < ids.size(); ++i) {
                    // The id picks the slot, so the replies end up in the order of the commands
                    // whichever finishes first. The null check keeps a repeated reply from being
                    // counted twice, which would end the wait early.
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
        // The reply is printed before the driver's event loop ends, so the exit has to be awaited
        // separately.
        if (!m_process.waitForFinished(10000)) return -1;
        // After a crash the exit code means nothing, so that case gives -1 too.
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
    // The first address of inner.test is let through and the second is private. The refusal below
    // shows that one blocked address is enough to refuse the name.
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
    // Only the first fetch reached the server; the two refused ones never requested the page.
    EXPECT_EQ(pages.hits("/a"), 1);
    EXPECT_EQ(driver.quit(), 0);
}

// Three servers send the same body and differ in their certificates, so only the TLS check can
// tell the results apart.
TEST(ToolsDriver, TrustsTheGivenAuthoritiesOnly) {
    test::TestCertificates certificates;
    HttpPeer trusted(certificates.localhost());
    HttpPeer untrusted(certificates.untrusted());
    // This certificate comes from an authority in the given file, as the proxy test shows by
    // accepting it for other.invalid. Here it fails because of its name, not its issuer.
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
    // The constructor of ToolsDriver removes the inherited https_proxy and then inserts this one.
    environment.insert(QStringLiteral("https_proxy"), QStringLiteral("http://127.0.0.1:%1").arg(proxy.port()));
    ToolsDriver driver(localGuard(QStringLiteral("other.invalid")) +
                           QStringList{QStringLiteral("--ca"), QString::fromStdString(certificates.caFile().string())},
                       environment);

    const Json refused = driver.fetch("https://10.1.2.3/secret");
    EXPECT_EQ(refused["error"], "Local or private addresses cannot be opened: 10.1.2.3");
    // An empty journal proves that the guard decides before the proxy is contacted; a check made
    // later would already have given the proxy the private address.
    EXPECT_TRUE(proxy.requests().empty());

    const Json page = driver.fetch(at("https", "other.invalid", pages.port(), "/via"));
    EXPECT_EQ(page["text"], "through the tunnel") << page;
    // The proxy sees one CONNECT with the host's name and port, not the address that the lookup
    // gave to the guard. The page itself travels inside the tunnel, with TLS checked against
    // other.invalid.
    const Json journal = proxy.requests();
    ASSERT_EQ(journal.size(), 1u) << journal;
    EXPECT_EQ(journal[0]["method"], "CONNECT");
    EXPECT_EQ(journal[0]["url"], "other.invalid:" + std::to_string(pages.port()));
}

TEST(ToolsDriver, TheBudgetEndsAHeldFetch) {
    HttpPeer pages;
    pages.route({{"path", "/held"}, {"hold", true}});
    // 300 ms is far below the 30 seconds command() waits, so the error has to come from the
    // driver's own budget.
    ToolsDriver driver(localGuard(QStringLiteral("pages.test")) +
                       QStringList{QStringLiteral("--budget-ms"), QStringLiteral("300")});
    EXPECT_EQ(driver.fetch(at("http", "pages.test", pages.port(), "/held"))["error"], "Timed out");
}

TEST(ToolsDriver, FolderToolsExcerptsAndTheLibraryInOneScope) {
    test::TempDir dir;
    // 16 characters and the line break make the 17 B that the listing shows.
    test::writeTextFile(dir.path() / "Docs" / "plan.md", std::string("The budget plan.\n"));
    test::writeTextFile(dir.path() / "Other" / "x.txt", std::string("outside"));
    // Opening a pipe for reading can block until a writer comes, and none ever does here. The tool
    // must turn it down without waiting, and the listing leaves it out.
    test::makeFifo(dir.path() / "Docs" / "pipe.md");
    const std::string docs = (dir.path() / "Docs").string();
    ToolsDriver driver({});
    const Json listed = driver.command({{"cmd", "folder"}, {"folders", {docs}}, {"tool", "list_files"}});
    EXPECT_EQ(listed["text"], "Docs/plan.md  (17 B)") << listed;
    // The path starts in the added folder and climbs out to a file that exists, so the refusal is
    // about its place and not about a missing file.
    const Json outside = driver.command(
        {{"cmd", "folder"}, {"folders", {docs}}, {"tool", "read_file"}, {"args", {{"path", "Docs/../Other/x.txt"}}}});
    EXPECT_EQ(outside["failure"], "Not a file in the added folders: Docs/../Other/x.txt") << outside;
    const Json fifo = driver.command(
        {{"cmd", "folder"}, {"folders", {docs}}, {"tool", "read_file"}, {"args", {{"path", "Docs/pipe.md"}}}});
    EXPECT_EQ(fifo["ok"], false) << fifo;
    const Json excerpts = driver.command({{"cmd", "excerpts"}, {"folders", {docs}}, {"question", "the budget?"}});
    EXPECT_EQ(excerpts["excerpts"], Json::array({Json::array({"Docs/plan.md", "The budget plan."})})) << excerpts;
    // A null folder means that no library is shared; the call still succeeds and says so in its
    // body.
    const Json off =
        driver.command({{"cmd", "library"}, {"folder", nullptr}, {"method", "library.info"}, {"body", ""}});
    EXPECT_EQ(off["status"], 200);
    EXPECT_EQ(off["body"], R"({"shared":false})");
    const Json ask = {
        {"cmd", "library"}, {"folder", docs}, {"method", "library.excerpts"}, {"body", R"({"question":"budget"})"}};
    std::vector<int> statuses;
    // The calls must overlap to compete for the one excerpt queue of the driver's scope: two are
    // answered and the third gets 503. Which one loses is not fixed, so the statuses are sorted
    // before they are compared.
    for (const Json& reply : driver.together({ask, ask, ask})) statuses.push_back(reply.value("status", 0));
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, std::vector<int>({200, 200, 503}));
    EXPECT_EQ(driver.quit(), 0);
}

TEST(ToolsDriver, HtmlAndDocumentTextByPath) {
    test::TempDir dir;
    // The file is closed when the lambda returns, so its bytes are on disk before the command with
    // its path is sent.
    const auto put = [&](const std::string& name, const std::string& bytes) {
        QFile file(QString::fromStdString(dir.file(name).string()));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes.data(), qint64(bytes.size()));
        return dir.file(name).string();
    };
    ToolsDriver driver({});
    // The title's entity is decoded, and the title stays out of the page's text.
    const Json titled = driver.command({{"cmd", "html"}, {"path", put("a.html", "<title>T&amp;T</title><p>x</p>")}});
    EXPECT_EQ(titled["text"], "x");
    EXPECT_EQ(titled["title"], "T&T");
    // The two bytes are one UTF-8 character, which must come back unchanged. Without a title
    // element the title is null, not an empty text.
    const Json untitled = driver.command({{"cmd", "html"}, {"path", put("b.html", "<p>\xC3\xA9</p>")}});
    EXPECT_EQ(untitled["text"], "\xC3\xA9");
    EXPECT_TRUE(untitled["title"].is_null());

    // An archive holding just this one entry is enough for its text to be read.
    const std::string docx = test::buildZip({{.name = "word/document.xml", .data = "<w:p><w:t>docx</w:t></w:p>"}});
    const Json document = driver.command({{"cmd", "text"}, {"path", put("report.docx", docx)}});
    EXPECT_EQ(document["text"], "docx");
    // The kind is worked out from the path alone, so a document whose text was read still has one.
    EXPECT_EQ(document["kind"], "binary");
    const Json song = driver.command({{"cmd", "text"}, {"path", put("song.mp3", "ID3")}});
    EXPECT_TRUE(song["text"].is_null());
    EXPECT_EQ(song["kind"], "audio");
    // A damaged document counts as having no text and the command succeeds; the missing file below
    // fails it, because its bytes can't be read at all.
    const Json pdf = driver.command({{"cmd", "text"}, {"path", put("broken.pdf", "%PDF-1.4 broken")}});
    EXPECT_EQ(pdf["ok"], true);
    EXPECT_TRUE(pdf["text"].is_null());
    const Json missing = driver.command({{"cmd", "text"}, {"path", dir.file("missing.txt").string()}});
    EXPECT_EQ(missing["ok"], false);
}

// The encyclopedia's commands against the fake encyclopedia (tests/peers/wiki_peer.mjs).
QStringList wikiOptions(const test::WikiPeer& wiki) {
    // The fake encyclopedia is on a loopback address, so the guard needs the exception. The budget
    // of 1500 ms ends an article that is held back, well within the time a command may take.
    return {QStringLiteral("--wiki-base"), QString::fromStdString(wiki.base()), QStringLiteral("--public"),
            QStringLiteral("127.0.0.1"),   QStringLiteral("--budget-ms"),       QStringLiteral("1500")};
}

TEST(ToolsDriver, EncyclopediaSearchAndTheWebTools) {
    test::WikiPeer wiki;
    const std::string en = wiki.base() + "/en";
    wiki.search({{"lang", "zh"}, {"q", "北京"}, {"pages", {{{"title", "北京市"}, {"description", "首都"}}}}});
    wiki.search({{"lang", "en"}, {"q", "fox"}, {"pages", {{{"title", "Fox"}, {"excerpt", "a <b>fox</b>"}}}}});
    wiki.article({{"lang", "en"}, {"title", "Fox"}, {"extract", "A fox."}});
    wiki.article({{"lang", "en"}, {"title", "Dog"}, {"extract", "A dog."}});
    ToolsDriver driver(wikiOptions(wiki));

    // No "lang" is given, so the choice of the Chinese encyclopedia has to come from the query's
    // own script.
    const Json hits = driver.command({{"cmd", "wiki"}, {"query", "北京"}});
    ASSERT_EQ(hits["hits"].size(), 1u) << hits;
    // An excerpt the server left out becomes an empty text. The link carries the title's UTF-8
    // bytes percent-encoded, three for each of its three characters.
    EXPECT_EQ(hits["hits"][0], Json({{"lang", "zh"},
                                     {"title", "北京市"},
                                     {"description", "首都"},
                                     {"excerpt", ""},
                                     {"url", wiki.base() + "/zh/wiki/%E5%8C%97%E4%BA%AC%E5%B8%82"}}));
    EXPECT_EQ(wiki.requests().back()["acceptLanguage"], "zh-CN");

    // All calls name the same session, so the links it may open build up from one to the next and
    // the order of the checks below matters. The allowed text is read only when the session is
    // made, on the first call. Its link is followed directly by a full-width bracket and a word,
    // which must not become part of the address.
    const auto tool = [&](const char* name, Json args) {
        return driver.command({{"cmd", "tool"},
                               {"session", "chat"},
                               {"allowed", {"read " + en + "/wiki/Dog）please"}},
                               {"name", name},
                               {"args", std::move(args)}});
    };
    // The article exists, but no message or search has named it yet.
    EXPECT_EQ(tool("fetch_url", {{"url", en + "/wiki/Fox"}})["failure"],
              "Only URLs given by the user or returned by web_search can be opened");
    EXPECT_EQ(tool("fetch_url", {{"url", en + "/wiki/Dog"}})["text"], "Dog\n" + en + "/wiki/Dog\n\nA dog.");
    // The markup is taken out of the excerpt, and from now on this result's link may be opened in
    // the session.
    EXPECT_EQ(tool("web_search", {{"query", "fox"}})["text"], "[1] Fox\n" + en + "/wiki/Fox\na fox\n\n");
    // A fragment doesn't make it another page: the link from the search still covers it, and the
    // answer keeps the address as asked.
    EXPECT_EQ(tool("fetch_url", {{"url", en + "/wiki/Fox#Diet"}})["text"], "Fox\n" + en + "/wiki/Fox#Diet\n\nA fox.");
    EXPECT_EQ(tool("web_search", {{"query", "nothing"}})["text"], "No results.");
    // The empty braces make null arguments here, not an empty object; the tool answers with a
    // refusal, not an error of the command.
    EXPECT_EQ(tool("web_search", {})["failure"], "Missing query");
    EXPECT_EQ(driver.quit(), 0);
}

TEST(ToolsDriver, ResearchSourcesWithinTheBudget) {
    test::WikiPeer wiki;
    // The fake server knows only these words, so the question below must be cut down to "capital
    // France" before it is searched.
    wiki.search({{"lang", "en"},
                 {"q", "capital France"},
                 {"pages", {{{"title", "Paris"}}, {{"title", "Held"}}, {{"title", "Huge"}}}}});
    wiki.article({{"lang", "en"}, {"title", "Paris"}, {"extract", "Paris is the capital of France."}});
    // This article never arrives in time, and the next is 3 * 1024 * 1024 + 1 = 3145729 bytes, one
    // more than 3 MiB. Both are left out without spoiling the result.
    wiki.article({{"lang", "en"}, {"title", "Held"}, {"hold", true}});
    wiki.article({{"lang", "en"}, {"title", "Huge"}, {"bodyBytes", 3145729}});
    ToolsDriver driver(wikiOptions(wiki));
    const Json research = driver.command(
        {{"cmd", "research"}, {"question", "What is the capital of France?"}, {"budget", 3000}, {"count", 3}});
    // Three sources were asked for and one is returned: "count" is an upper limit, not a promise.
    EXPECT_EQ(research["sources"], Json::array({{{"title", "Paris"},
                                                 {"url", wiki.base() + "/en/wiki/Paris"},
                                                 {"text", "Paris is the capital of France."}}}))
        << research;
    // Here the search itself fails, which leaves nothing to build on, so the whole command fails
    // with the server's status. The given query is used in place of words taken from the question.
    wiki.search({{"lang", "en"}, {"q", "down"}, {"status", 502}});
    const Json failed =
        driver.command({{"cmd", "research"}, {"question", "x"}, {"budget", 3000}, {"count", 3}, {"queries", {"down"}}});
    EXPECT_EQ(failed["ok"], false);
    EXPECT_EQ(failed["error"], "HTTP 502");
}

TEST(ToolsDriver, PreparesImagesOnAWorker) {
    test::TempDir dir;
    const auto put = [&](const std::string& name, const QByteArray& bytes) {
        QFile file(QString::fromStdString(dir.file(name).string()));
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return dir.file(name).string();
    };
    // Twice as wide as high and larger than the result: 1500 / 2400 = 0.625, and 1200 * 0.625 =
    // 750, so the size checked below also proves that the proportions are kept.
    QImage picture(2400, 1200, QImage::Format_RGB32);
    picture.fill(Qt::darkGreen);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    ASSERT_TRUE(picture.save(&buffer, "PNG"));
    ToolsDriver driver({});
    const Json prepared = driver.command({{"cmd", "image"}, {"path", put("wide.png", png)}});
    // Stops the test here on null, since the decoding below needs a text.
    ASSERT_TRUE(prepared["jpeg"].is_string()) << prepared;
    QImage out;
    // Naming the format makes the load fail if the picture were still a PNG.
    ASSERT_TRUE(out.loadFromData(QByteArray::fromBase64(QByteArray::fromStdString(prepared["jpeg"])), "JPEG"));
    EXPECT_EQ(out.size(), QSize(1500, 750));
    // The name promises a picture but the bytes are none. That is an answer of null with ok true,
    // so the content decides and not the extension.
    const Json notes = driver.command({{"cmd", "image"}, {"path", put("notes.jpg", "not a picture")}});
    EXPECT_EQ(notes["ok"], true);
    EXPECT_TRUE(notes["jpeg"].is_null());
}

}  // namespace
}  // namespace vorblen
