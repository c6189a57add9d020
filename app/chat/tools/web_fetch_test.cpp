// webGet and fetchPage against a real Node server on 127.0.0.1, the one address the tests let
// through the guard; names resolve through a table of the test's own.
#include "app/chat/tools/web_fetch.h"

#include <QFile>
#include <QHash>
#include <QTcpServer>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/core/async/completer.h"
#include "app/core/errors.h"
#include "app/core/http_client.h"
#include "app/core/private_address.h"
#include "tests/support/http_peer.h"
#include "tests/support/manual_time.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/test_certificates.h"

namespace vorblen {
namespace {

using Json = nlohmann::json;
using test::HttpPeer;
using test::runTask;
using test::spinUntil;

using Names = QHash<QString, QList<QHostAddress>>;

// An unknown name throws while a known name with no addresses returns an empty list; the tests
// expect a different failure for each. The throw happens inside the coroutine, so it reaches
// whoever awaits the task.
QCoro::Task<QList<QHostAddress>> lookUpIn(std::shared_ptr<Names> names, QString host) {
    if (!names->contains(host)) throw SocketError(QStringLiteral("Failed host lookup: '") + host + QLatin1Char('\''));
    co_return names->value(host);
}

// The shared_ptr parameter lives in the coroutine frame and keeps the completer alive for as long
// as the lookup waits on it.
QCoro::Task<QList<QHostAddress>> neverAnswered(std::shared_ptr<Completer<QList<QHostAddress>>> answer) {
    auto waiting = answer->future();
    co_return co_await std::move(waiting);
}

// Ends without throwing, whatever the task does, so a filled optional means the fetch is over. The
// pointer must stay valid until then, which failureWhile sees to by keeping both in one scope.
QCoro::Task<> watchFailure(QCoro::Task<WebSource> task, std::optional<QString>* failure) {
    try {
        co_await std::move(task);
        *failure = QStringLiteral("no failure");
    } catch (const WebFailure& error) {
        *failure = error.text();
    } catch (...) {
        *failure = QStringLiteral("another failure");
    }
}

// The process-wide routines as the tests set them, restored afterwards.
class WebFetch : public ::testing::Test {
protected:
    // The old routines are saved before anything is replaced, and a derived fixture has to call
    // this first. The proxy is fixed to DIRECT so that requests go straight to the peer whatever
    // the machine's own settings say.
    void SetUp() override {
        m_proxy = webProxyFor;
        m_blocked = webAddressBlocked;
        m_lookup = webLookup;
        m_authorities = webTrustedAuthorities;
        webProxyFor = [](const QUrl&) { return QStringLiteral("DIRECT"); };
        webAddressBlocked = [](const QHostAddress& address) {
            return !address.isEqual(QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress::StrictConversion) &&
                   isPrivateAddress(address);
        };
        // The installed lookup shares this table with the fixture, so names that a test inserts or
        // clears later take effect at the next lookup.
        names = std::make_shared<Names>();
        names->insert(QStringLiteral("pages.test"), {QHostAddress(QStringLiteral("127.0.0.1"))});
        webLookup = [names = names](QString host) { return lookUpIn(names, std::move(host)); };
    }
    void TearDown() override {
        // Every test of this fixture also checks for leaks: once its fetches have ended, whether
        // by success, failure or timeout, no client or socket may be left.
        EXPECT_EQ(webClientsForTesting(), 0);
        EXPECT_EQ(webSocketsForTesting(), 0);
        webProxyFor = m_proxy;
        webAddressBlocked = m_blocked;
        webLookup = m_lookup;
        webTrustedAuthorities = m_authorities;
    }

    std::string page(const std::string& path) const {
        return "http://pages.test:" + std::to_string(peer.port()) + path;
    }
    QString pageUrl(const std::string& path) const { return QString::fromStdString(page(path)); }

    // The failure's text, or "no failure".
    QString failureOf(QCoro::Task<WebSource> task) {
        // WebFailure alone is caught here. Another exception type leaves the function and fails
        // the test, which is why tests that expect one use EXPECT_THROW instead.
        try {
            runTask(std::move(task));
        } catch (const WebFailure& failure) {
            return failure.text();
        }
        return QStringLiteral("no failure");
    }
    QString fetchFailure(const QString& url, WebLimits limits = {}) { return failureOf(fetchPage(url, {}, limits)); }
    // The failure's text of a fetch that `meanwhile` sees under way (it gets the text once there
    // is one) and moves on.
    QString failureWhile(QCoro::Task<WebSource> task,
                         const std::function<void(const std::optional<QString>&)>& meanwhile) {
        // Declared ahead of the watching task, so it is destroyed after it and the pointer handed
        // to watchFailure stays good.
        std::optional<QString> failure;
        // A QCoro task starts running when it is called, so the fetch is already under way when
        // `meanwhile` gets its turn.
        auto watching = watchFailure(std::move(task), &failure);
        meanwhile(failure);
        if (!spinUntil([&] { return failure.has_value(); })) test::taskMissedDeadline(test::kTaskDeadline);
        return *failure;
    }

    HttpPeer peer;
    std::shared_ptr<Names> names;

private:
    std::function<QString(const QUrl&)> m_proxy;
    std::function<bool(const QHostAddress&)> m_blocked;
    ApiLookup m_lookup;
    QString m_authorities;
};

TEST(WebFetchGuard, DefaultRoutinesAreTheAppsOwn) {
    EXPECT_TRUE(webAddressBlocked(QHostAddress(QStringLiteral("100.64.0.1"))));
    EXPECT_FALSE(webAddressBlocked(QHostAddress(QStringLiteral("100.128.0.1"))));
    EXPECT_FALSE(webAddressBlocked(QHostAddress(QStringLiteral("172.32.0.1"))));
    EXPECT_EQ(webProxyFor(QUrl(QStringLiteral("http://localhost/"))), QStringLiteral("DIRECT"));
}

struct RefusedCase {
    const char* name;
    QString url;
    QString failure;  // empty: "Local or private addresses cannot be opened: " and the URL's host
};

class WebFetchRefused : public WebFetch, public ::testing::WithParamInterface<RefusedCase> {};

// The connection count is what proves the refusal came first: a fetch that connected and then
// failed with the same text would leave a count of 1.
TEST_P(WebFetchRefused, BeforeAnyConnection) {
    const RefusedCase& c = GetParam();
    const QString expected = c.failure.isEmpty()
                                 ? QStringLiteral("Local or private addresses cannot be opened: ") + QUrl(c.url).host()
                                 : c.failure;
    EXPECT_EQ(fetchFailure(c.url), expected);
    EXPECT_EQ(peer.connections().first, 0);
}

// A URL without a host gets this message too, although its scheme is http.
const QString kOnlyHttp = QStringLiteral("Only http and https addresses can be opened");

INSTANTIATE_TEST_SUITE_P(
    Cases, WebFetchRefused,
    ::testing::Values(RefusedCase{"Ftp", QStringLiteral("ftp://pages.test/file"), kOnlyHttp},
                      RefusedCase{"File", QStringLiteral("file:///etc/hostname"), kOnlyHttp},
                      RefusedCase{"NoHost", QStringLiteral("http:///path"), kOnlyHttp},
                      RefusedCase{"NotAnAddress", QStringLiteral("http://[::1"),
                                  QStringLiteral("Not a web address: http://[::1")},
                      RefusedCase{"Loopback", QStringLiteral("http://127.0.0.2/"), {}},
                      RefusedCase{"LoopbackSix", QStringLiteral("http://[::1]/"), {}},
                      RefusedCase{"MappedPrivate", QStringLiteral("http://[::ffff:10.0.0.1]/"), {}},
                      RefusedCase{"Nat64Private", QStringLiteral("http://[64:ff9b::c0a8:101]/"), {}},
                      RefusedCase{"UniqueLocal", QStringLiteral("http://[fd00::1]/"), {}},
                      RefusedCase{"CarrierNat", QStringLiteral("http://100.64.0.1/"), {}},
                      RefusedCase{"ZeroNetwork", QStringLiteral("http://0.1.2.3/"), {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Three kinds of answer are told apart: one private address among good ones spoils the whole list,
// an empty list is refused with the same message, and a lookup that throws becomes a connection
// failure carrying the lookup's text.
TEST_F(WebFetch, MixedAndEmptyAnswersAreRefusedWithoutConnecting) {
    // The allowed address comes first, so checking the first answer alone would not pass this
    // test.
    names->insert(QStringLiteral("mixed.test"),
                  {QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress(QStringLiteral("10.0.0.1"))});
    names->insert(QStringLiteral("nothing.test"), {});
    EXPECT_EQ(fetchFailure(QStringLiteral("http://mixed.test:%1/").arg(peer.port())),
              QStringLiteral("Local or private addresses cannot be opened: mixed.test"));
    EXPECT_EQ(fetchFailure(QStringLiteral("http://nothing.test:%1/").arg(peer.port())),
              QStringLiteral("Local or private addresses cannot be opened: nothing.test"));
    EXPECT_EQ(fetchFailure(QStringLiteral("http://unknown.test:%1/").arg(peer.port())),
              QStringLiteral("Cannot connect: Failed host lookup: 'unknown.test'"));
    EXPECT_EQ(peer.connections().first, 0);
}

// A route that redirects `count` times along /hop0, /hop1, ... to /end, relative Locations.
void chain(HttpPeer& peer, int count) {
    // For a count of 3 this gives /hop0 to /hop1 with 307, /hop1 to /hop2 with 301 and /hop2 to
    // /end with 307. The Location has no leading slash, so it resolves against the directory of
    // the current path.
    for (int i = 0; i < count; ++i) {
        const std::string next = i + 1 == count ? "end" : "hop" + std::to_string(i + 1);
        peer.route(
            {{"path", "/hop" + std::to_string(i)}, {"status", i % 2 ? 301 : 307}, {"headers", {{"location", next}}}});
    }
    peer.route({{"path", "/end"}, {"headers", {{"content-type", "text/plain"}}}, {"body", "arrived"}});
}

// Five redirects mean six requests. With six, /hop5 is still requested, and it is the redirect it
// answers with that goes over the limit, so /end sees nothing.
TEST_F(WebFetch, FiveRedirectsAreFollowedAndASixthIsNot) {
    chain(peer, 5);
    const WebSource source = runTask(fetchPage(pageUrl("/hop0"), {}));
    EXPECT_EQ(source.text, QStringLiteral("arrived"));
    EXPECT_EQ(source.url, pageUrl("/end"));
    // Plain text has no title of its own, so the last path segment of the final URL is used, not
    // that of the URL asked for.
    EXPECT_EQ(source.title, QStringLiteral("end"));

    // A second peer has its own port, routes and counts, so the routes of the first chain cannot
    // affect this one.
    HttpPeer six;
    chain(six, 6);
    EXPECT_EQ(fetchFailure(QStringLiteral("http://pages.test:%1/hop0").arg(six.port())),
              QStringLiteral("Too many redirects"));
    EXPECT_EQ(six.hits("/hop5"), 1);
    EXPECT_EQ(six.hits("/end"), 0);
}

// The hit on the first page matters: it shows that the refusal came from checking the redirect
// target and not from the starting URL.
TEST_F(WebFetch, ARedirectToAPrivateAddressFailsAtTheSecondHop) {
    peer.route({{"path", "/"}, {"status", 302}, {"headers", {{"location", "http://192.168.1.1/admin"}}}});
    EXPECT_EQ(fetchFailure(pageUrl("/")), QStringLiteral("Local or private addresses cannot be opened: 192.168.1.1"));
    EXPECT_EQ(peer.hits("/"), 1);
}

TEST_F(WebFetch, ALiteralAddressIsItsOwnList) {
    peer.route({{"path", "/lit"}, {"headers", {{"content-type", "text/plain"}}}, {"body", "literal"}});
    // With the table empty, a lookup for any name would throw, so success means the literal never
    // reached webLookup.
    names->clear();  // no lookup at all
    EXPECT_EQ(runTask(fetchPage(QStringLiteral("http://127.0.0.1:%1/lit").arg(peer.port()), {})).text,
              QStringLiteral("literal"));
}

// A missing Location is reported as a WebFailure, whereas two of them are a protocol error that
// passes through fetchPage under its own type. Neither of the two targets may be tried.
TEST_F(WebFetch, RedirectFaults) {
    peer.route({{"path", "/bare"}, {"status", 302}});
    EXPECT_EQ(fetchFailure(pageUrl("/bare")), QStringLiteral("Bad redirect"));
    peer.route({{"path", "/two"}, {"status", 302}, {"headers", {{"location", Json::array({"/a", "/b"})}}}});
    EXPECT_THROW(runTask(fetchPage(pageUrl("/two"), {})), HttpProtocolError);
    EXPECT_EQ(peer.hits("/a") + peer.hits("/b"), 0);
}

// /missing has no route, so the peer itself answers with 404.
TEST_F(WebFetch, StatusOtherThan200) {
    EXPECT_EQ(fetchFailure(pageUrl("/missing")), QStringLiteral("HTTP 404"));
    peer.route({{"path", "/gone"}, {"status", 410}, {"body", "gone"}});
    EXPECT_EQ(fetchFailure(pageUrl("/gone")), QStringLiteral("HTTP 410"));
}

TEST_F(WebFetch, BodyCapIsExactlyThreeMebibytes) {
    QTemporaryDir dir;
    // The cap is 3 * 1024 * 1024 = 3,145,728 bytes. A body of exactly that size is accepted, and
    // one byte more is refused.
    for (const qint64 size : {qint64(3'145'728), qint64(3'145'729)}) {
        const QString path = dir.filePath(QString::number(size));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'a'));
        file.close();
        peer.route({{"path", "/" + std::to_string(size)},
                    {"headers", {{"content-type", "text/plain"}}},
                    {"file", path.toStdString()}});
    }
    // webGet is called directly because fetchPage shortens long text, which would hide whether the
    // whole body arrived.
    const WebResponse accepted = runTask(webGet(QUrl(pageUrl("/3145728")), {}));
    EXPECT_EQ(accepted.text.size(), 3'145'728);
    EXPECT_EQ(fetchFailure(pageUrl("/3145729")), QStringLiteral("The page is too large"));
}

// A body without an end has no total size to judge beforehand, so the cap has to be applied to the
// bytes as they come in.
TEST_F(WebFetch, AnEndlessChunkedBodyStopsAtTheCap) {
    peer.route({{"path", "/endless"}, {"headers", {{"content-type", "text/plain"}}}, {"endless", true}});
    EXPECT_EQ(fetchFailure(pageUrl("/endless")), QStringLiteral("The page is too large"));
    // The server sees its connection closed: nothing keeps reading.
    EXPECT_TRUE(spinUntil([&] { return peer.connections() == std::make_pair(1, 1); }));
}

// The body is given in base64 because a JSON route can carry text only as valid UTF-8, and some of
// these bodies are not.
struct DecodeCase {
    const char* name;
    std::string contentType;
    std::string base64;
    QString text;
};

class WebFetchDecoding : public WebFetch, public ::testing::WithParamInterface<DecodeCase> {};

// The media type is expected in lower case and without its parameters, even where the header was
// written as Text/Plain;Charset="latin1".
TEST_P(WebFetchDecoding, ByTheCharset) {
    peer.route(
        {{"path", "/t"}, {"headers", {{"content-type", GetParam().contentType}}}, {"base64", GetParam().base64}});
    const WebResponse response = runTask(webGet(QUrl(pageUrl("/t")), {}));
    EXPECT_EQ(response.text, GetParam().text);
    EXPECT_EQ(response.mediaType, QStringLiteral("text/plain"));
}

// Both Latin-1 spellings are honoured, quoted or not. A charset that is not supported falls back
// to UTF-8, so the windows-1252 case sends the same bytes as Utf8ByDefault and expects the same
// text. Malformed UTF-8 yields replacement characters and not a failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebFetchDecoding,
    ::testing::Values(
        DecodeCase{"Latin1", "text/plain; charset=ISO-8859-1", "6enp", QStringLiteral("\u00e9\u00e9\u00e9")},
        DecodeCase{"Latin1Quoted", "Text/Plain;Charset=\"latin1\"", "6Q==", QStringLiteral("\u00e9")},
        DecodeCase{"Utf8ByDefault", "text/plain", "w6k=", QStringLiteral("\u00e9")},
        DecodeCase{"MalformedUtf8", "text/plain", "YelipA==", QStringLiteral("a\ufffdb\ufffd")},
        DecodeCase{"OtherCharsetAsUtf8", "text/plain; charset=windows-1252", "w6k=", QStringLiteral("\u00e9")}),
    [](const auto& info) { return std::string(info.param.name); });

// One struct serves both outcomes: when title starts with "failure: " the rest of it is the
// expected failure text and `text` is not looked at.
struct PageCase {
    const char* name;
    std::string path;
    std::string contentType;  // empty: none
    QString body;
    QString title;  // "failure: ..." for a failure
    QString text;
};

class WebFetchPages : public WebFetch, public ::testing::WithParamInterface<PageCase> {};

TEST_P(WebFetchPages, GiveTitleAndText) {
    const PageCase& c = GetParam();
    Json route = {{"path", c.path}, {"body", c.body.toStdString()}};
    // The header is left out entirely for an empty contentType, which is a different case from
    // sending an empty value.
    if (!c.contentType.empty()) route["headers"] = {{"content-type", c.contentType}};
    peer.route(route);
    if (c.title.startsWith(QLatin1String("failure: "))) {
        // The prefix "failure: " is nine characters long, so mid(9) leaves the message itself.
        EXPECT_EQ(fetchFailure(pageUrl(c.path)), c.title.mid(9));
        return;
    }
    // The URL is passed with blanks and a line break around it; the fetch must trim them, and
    // source.url must come back clean of them.
    const WebSource source = runTask(fetchPage(QStringLiteral("  ") + pageUrl(c.path) + QStringLiteral(" \n"), {}));
    EXPECT_EQ(source.title, c.title);
    EXPECT_EQ(source.text, c.text);
    EXPECT_EQ(source.url, pageUrl(c.path));
}

// Without a media type, the first character that is not blank decides: "<" makes the body HTML,
// anything else is refused, and the message then has empty parentheses. For plain text the title
// is the last path segment, which is empty for /dir/, while the root path falls back to the host.
// A page whose text comes out blank counts as a failure, also when an unclosed script swallowed
// it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WebFetchPages,
    ::testing::Values(
        PageCase{"Html", "/p", "text/html; charset=utf-8",
                 QStringLiteral("<title>The &amp; title</title><p>one</p><p>two</p>"), QStringLiteral("The & title"),
                 QStringLiteral("one\ntwo")},
        PageCase{"HtmlWithoutTitleHasTheHost", "/p", "text/html", QStringLiteral("<p>x</p>"),
                 QStringLiteral("pages.test"), QStringLiteral("x")},
        PageCase{"HtmlByItsFirstCharacter", "/p", "", QStringLiteral("  \n<b>bold</b>"), QStringLiteral("pages.test"),
                 QStringLiteral("bold")},
        PageCase{"Json", "/api/data.json", "application/json", QStringLiteral("{\"a\": 1}"),
                 QStringLiteral("data.json"), QStringLiteral("{\"a\": 1}")},
        PageCase{"TextAfterAFinalSlash", "/dir/", "text/plain", QStringLiteral(" plain "), QString(),
                 QStringLiteral("plain")},
        PageCase{"TextAtTheRoot", "/", "text/plain", QStringLiteral("root"), QStringLiteral("pages.test"),
                 QStringLiteral("root")},
        PageCase{"Pdf",
                 "/doc.pdf",
                 "application/pdf",
                 QStringLiteral("%PDF-1.4"),
                 QStringLiteral("failure: Not a text page (application/pdf)"),
                 {}},
        PageCase{"NoMediaType", "/x", "", QStringLiteral("bytes"), QStringLiteral("failure: Not a text page ()"), {}},
        PageCase{"UnendedScript",
                 "/s",
                 "text/html",
                 QStringLiteral("<script>var x = 1;"),
                 QStringLiteral("failure: No readable text on the page"),
                 {}},
        PageCase{"BlankText",
                 "/b",
                 "text/plain",
                 QStringLiteral(" \n\t "),
                 QStringLiteral("failure: No readable text on the page"),
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebFetch, LongTextIsCutWithoutSplittingACharacter) {
    // The emoji takes two UTF-16 units, numbers 12,000 and 12,001 of the text. A cut after 12,000
    // units would leave half of it, so the whole character goes and 11,999 units remain.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    peer.route({{"path", "/long"},
                {"headers", {{"content-type", "text/plain"}}},
                {"body", (QString(11'999, u'a') + emoji + QStringLiteral("tail")).toStdString()}});
    const WebSource source = runTask(fetchPage(pageUrl("/long"), {}));
    EXPECT_EQ(source.text, QString(11'999, u'a'));
}

TEST_F(WebFetch, LongHtmlConvertsAsShortHtmlDoes) {
    QString html = QStringLiteral("<title>Long</title>");
    // The loop adds 4000 paragraphs of 23 fixed characters plus the digits of the number. With the
    // 19 characters of the title that makes 106,909, which is above the 100,000 asserted below.
    for (int i = 0; i < 4000; ++i) html += QStringLiteral("<p>line %1 &amp; more</p>").arg(i);
    ASSERT_GT(html.size(), 100'000);
    peer.route({{"path", "/big"}, {"headers", {{"content-type", "text/html"}}}, {"body", html.toStdString()}});
    const WebSource source = runTask(fetchPage(pageUrl("/big"), {}));
    EXPECT_EQ(source.title, QStringLiteral("Long"));
    EXPECT_TRUE(source.text.startsWith(QLatin1String("line 0 & more\nline 1 & more\n")));
    WebLimits here;
    // Raising convertHere to the page's own length puts the same page on the other side of that
    // limit; the text must not depend on which side it falls.
    here.convertHere = html.size();
    const WebSource same = runTask(fetchPage(pageUrl("/big"), {}, here));
    EXPECT_EQ(same.text, source.text);
}

// The echo route answers with the request it received as JSON, so the body shows which headers
// were really sent. A caller's User-Agent replaces the default one.
TEST_F(WebFetch, SendsTheUserAgentAndTheCallersHeaders) {
    peer.route({{"path", "/echo"}, {"echo", true}});
    const WebResponse plain = runTask(webGet(QUrl(pageUrl("/echo")), {}));
    const Json seen = Json::parse(plain.text.toStdString());
    EXPECT_EQ(seen["headers"]["user-agent"], "Vorblen (local AI app; https://vorblen.app)");
    EXPECT_EQ(plain.mediaType, QStringLiteral("application/json"));

    const WebResponse custom = runTask(webGet(QUrl(pageUrl("/echo")), {},
                                              {{QStringLiteral("User-Agent"), QStringLiteral("other")},
                                               {QStringLiteral("Accept"), QStringLiteral("text/x")}}));
    const Json headers = Json::parse(custom.text.toStdString())["headers"];
    EXPECT_EQ(headers["user-agent"], "other");
    EXPECT_EQ(headers["accept"], "text/x");
}

TEST_F(WebFetch, TheCheckRunsAtEveryHopAndItsFailurePassesUnchanged) {
    peer.route({{"path", "/"}, {"status", 302}, {"headers", {{"location", "/next"}}}});
    peer.route({{"path", "/next"}, {"body", "x"}});
    int calls = 0;
    int allowed = 0;
    // The check throws from call number allowed + 1 onwards. With allowed = 0 the very first call
    // fails, before there is any connection.
    const WebAccessCheck check = [&] {
        if (++calls > allowed) throw WebFailure(QStringLiteral("Web access is off"));
    };
    // Off from the start: no connection at all.
    EXPECT_EQ(failureOf(fetchPage(pageUrl("/"), check)), QStringLiteral("Web access is off"));
    EXPECT_EQ(peer.connections().first, 0);
    // Off after the first hop: the second is never opened.
    calls = 0;
    // The fourth call has to fall after the request for / and before the one for /next. The number
    // therefore depends on how often webGet runs the check within a hop, and must change along
    // with that.
    allowed = 3;
    EXPECT_EQ(failureOf(fetchPage(pageUrl("/"), check)), QStringLiteral("Web access is off"));
    EXPECT_EQ(peer.hits("/"), 1);
    EXPECT_EQ(peer.hits("/next"), 0);
    // Any other failure of the check passes through as it is.
    const WebAccessCheck odd = [] { throw StateError(QStringLiteral("odd")); };
    EXPECT_THROW(runTask(fetchPage(pageUrl("/next"), odd)), StateError);
}

// One peer never sends its head and the other keeps sending small pieces. Both must end at the
// same budget, so arriving data must not extend it.
TEST_F(WebFetch, AHeldHeadAndATrickledBodyRunOutOfTime) {
    peer.route({{"path", "/held"}, {"hold", true}});
    peer.route(
        {{"path", "/trickle"}, {"headers", {{"content-type", "text/plain"}}}, {"trickle", "."}, {"everyMs", 20}});
    test::ManualTime time;
    WebLimits limits;
    limits.timers = time.timers();
    for (const std::string path : {"/held", "/trickle"}) {
        const QString failure = failureWhile(fetchPage(pageUrl(path), {}, limits), [&](const auto& ended) {
            // Time moves only after the request has reached the server; moving it earlier would
            // test a timeout while connecting. A failed ASSERT_TRUE leaves just this lambda, and
            // failureWhile still waits for the fetch to end.
            ASSERT_TRUE(spinUntil([&] { return peer.hits(path) == 1; }));
            // Stopping one millisecond short of the budget and then adding that millisecond shows
            // that the limit is met exactly, neither early nor late.
            time.advance(limits.budget - std::chrono::milliseconds(1));
            EXPECT_FALSE(ended.has_value()) << path;
            time.advance(std::chrono::milliseconds(1));
        });
        EXPECT_EQ(failure, QStringLiteral("Timed out")) << path;
    }
    // Two connections opened and two closed: a timeout also has to let go of its socket.
    EXPECT_TRUE(spinUntil([&] { return peer.connections() == std::make_pair(2, 2); }));
}

TEST_F(WebFetch, ALookupThatNeverAnswersRunsOutOfTime) {
    auto answers = std::make_shared<QList<std::shared_ptr<Completer<QList<QHostAddress>>>>>();
    // Each lookup gets a completer that the test keeps, so the answers can still be delivered
    // after the fetches have failed.
    webLookup = [answers](QString) {
        answers->append(std::make_shared<Completer<QList<QHostAddress>>>());
        return neverAnswered(answers->last());
    };
    test::ManualTime time;
    WebLimits limits;
    limits.timers = time.timers();
    // The lookup's own limit, then the budget when that is shorter.
    for (const auto lookup : {std::chrono::milliseconds(10'000), std::chrono::milliseconds(30'000)}) {
        limits.lookup = lookup;
        // Whichever limit is shorter must end the fetch, so the clock is advanced to that one and
        // not simply to the lookup limit.
        const auto first = std::min(lookup, limits.budget);
        const QString failure = failureWhile(fetchPage(pageUrl("/"), {}, limits), [&](const auto& ended) {
            // Waiting until the lookup timer is armed matters, since advancing the clock before
            // then would not count towards it.
            ASSERT_TRUE(spinUntil([&] { return time.armed(lookup) == 1; }));
            time.advance(first - std::chrono::milliseconds(1));
            EXPECT_FALSE(ended.has_value());
            time.advance(std::chrono::milliseconds(1));
        });
        EXPECT_EQ(failure, QStringLiteral("Timed out"));
    }
    ASSERT_EQ(answers->size(), 2);
    // The late answers arrive at fetches that have already timed out. They let the suspended
    // lookups finish and must not cause a connection.
    for (const auto& answer : *answers) answer->complete({});
    EXPECT_EQ(peer.connections().first, 0);
}

TEST_F(WebFetch, ARefusedConnectionIsASocketFailure) {
    // Listening and closing again yields a port that was free a moment ago, so connecting to it is
    // refused.
    QTcpServer listener;
    ASSERT_TRUE(listener.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
    const quint16 port = listener.serverPort();
    listener.close();
    EXPECT_TRUE(
        fetchFailure(QStringLiteral("http://pages.test:%1/").arg(port)).startsWith(QLatin1String("Cannot connect: ")));
}

class WebFetchTls : public WebFetch {
protected:
    // The base SetUp has to run first: it saves webTrustedAuthorities before this line changes it
    // and creates the table that localhost is added to.
    void SetUp() override {
        WebFetch::SetUp();
        webTrustedAuthorities = QString::fromStdString(certificates.caFile().string());
        names->insert(QStringLiteral("localhost"), {QHostAddress(QStringLiteral("127.0.0.1"))});
    }
    // The route would answer with readable text, so a certificate accepted by mistake shows up as
    // "no failure" and not as some other error.
    QString tlsFailure(const test::CertificatePair& served) {
        HttpPeer server(served);
        server.route({{"path", "/"}, {"headers", {{"content-type", "text/plain"}}}, {"body", "secret"}});
        return fetchFailure(QString::fromStdString(server.url("/")));
    }
    // A member, so it exists before SetUp asks for the CA file and lasts until after TearDown.
    test::TestCertificates certificates;
};

// The counterpart to the refusals below: it shows that the test authority is in use and that those
// failures are due to the certificates.
TEST_F(WebFetchTls, TheTestAuthoritysCertificateGivesTheText) {
    HttpPeer server(certificates.localhost());
    server.route({{"path", "/"}, {"headers", {{"content-type", "text/plain"}}}, {"body", "secret"}});
    EXPECT_EQ(runTask(fetchPage(QString::fromStdString(server.url("/")), {})).text, QStringLiteral("secret"));
}

TEST_F(WebFetchTls, AnUntrustedCertificateOrAnotherNameFails) {
    EXPECT_EQ(tlsFailure(certificates.untrusted()), QStringLiteral("Secure connection failed"));
    EXPECT_EQ(tlsFailure(certificates.otherName()), QStringLiteral("Secure connection failed"));
}

}  // namespace
}  // namespace vorblen
