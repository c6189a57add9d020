/*
 * Runs the fetch against a local peer whose routes are set by each test, and covers the redirect
 * limit, the host rule on each hop and the abort signal. Helpers turn the outcome of a task into
 * text, so a success and a refusal can be compared in the same table. The peer's hit counts show
 * that a refused address was not merely reported but never requested.
 */
#include "app/update/fetch_over_http.h"

#include <gtest/gtest.h>

#include "app/update/update_errors.h"
#include "tests/support/qt_loop.h"
#include "tests/support/task_failure.h"
#include "tests/support/update_site.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinUntil;

// Taking the response by value keeps its share of the client alive until the body has been read.
QByteArray bodyOf(FetchedResponse response) {
    return runTask(response.body->readAll(1 << 20));
}

// The check that refused the fetch ("too many redirects"), "fetched", or "other: " and the text of
// another failure.
std::string fetchFailure(QCoro::Task<FetchedResponse> task) {
    const std::exception_ptr failure = test::failureOf(std::move(task));
    if (const auto refused = test::errorAs<UpdateFormatException>(failure)) return refused->reason().toStdString();
    return test::failureText<UpdateFormatException>(failure, "fetched");
}

// /hop/<n> redirects to /hop/<n+1> until /hop/<last>, which answers.
void chain(test::UpdateSite& site, int redirects) {
    // For 5 redirects, /hop/0 to /hop/4 redirect and /hop/5 answers. Even hops send 302 and odd
    // ones 307, so one chain exercises both.
    for (int i = 0; i < redirects; ++i) {
        site.peer.route({{"path", "/hop/" + std::to_string(i)},
                         {"status", i % 2 == 0 ? 302 : 307},
                         {"headers", {{"location", "/hop/" + std::to_string(i + 1)}}},
                         {"body", "moved"}});
    }
    site.peer.route({{"path", "/hop/" + std::to_string(redirects)}, {"body", "end of the chain"}});
}

TEST(FetchOverHttp, FollowsAtMostFiveRedirects) {
    test::UpdateSite site;
    chain(site, 5);
    const FetchedResponse five = runTask(fetchOverHttp(site.url("/hop/0"), site.settings()));
    EXPECT_EQ(five.status, 200);
    EXPECT_EQ(bodyOf(five), "end of the chain");

    // One redirect more: the answer of /hop/5 is the sixth redirect, so the fetch throws there and
    // /hop/6 gets no request.
    test::UpdateSite longer;
    chain(longer, 6);
    EXPECT_EQ(fetchFailure(fetchOverHttp(longer.url("/hop/0"), longer.settings())), "too many redirects");
    EXPECT_EQ(longer.peer.hits("/hop/6"), 0);
}

TEST(FetchOverHttp, EveryHopMustBeHttpsToAnUpdateHost) {
    test::UpdateSite site;
    const std::string port = std::to_string(site.peer.port());
    struct Case {
        const char* name;
        std::string location;
        std::string failure;
    };
    // The expected text holds only the host, because the refusal names neither scheme nor path:
    // plain http to localhost therefore reads "redirect localhost".
    const Case cases[] = {
        {"plain http", "http://localhost:" + port + "/x", "redirect localhost"},
        {"another host", "https://127.0.0.2:" + port + "/x", "redirect 127.0.0.2"},
        {"relative, same host", "/x", "fetched"},
        {"the download host", "https://127.0.0.1:" + port + "/x", "fetched"},
    };
    site.peer.route({{"path", "/x"}, {"body", "x"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site.peer.route({{"path", "/from"}, {"status", 301}, {"headers", {{"location", c.location}}}});
        EXPECT_EQ(fetchFailure(fetchOverHttp(site.url("/from"), site.settings())), c.failure);
    }
    // The first address passes through the same check, so it is refused with the same "redirect"
    // text although nothing redirected.
    EXPECT_EQ(fetchFailure(fetchOverHttp(QUrl(QStringLiteral("https://example.invalid/")), site.settings())),
              "redirect example.invalid");

    // The caller's own rule decides first; declining leaves it to the update hosts.
    FetchOptions engineRule;
    // The host is acceptable in both fetches below; only the path makes this rule say no, and for
    // /x it leaves the decision to the hosts.
    engineRule.allowed = [](const QUrl& url) -> std::optional<bool> {
        if (url.path() == QLatin1String("/refused")) return false;
        return std::nullopt;
    };
    site.peer.route({{"path", "/refused"}, {"body", "never"}});
    EXPECT_EQ(fetchFailure(fetchOverHttp(site.url("/refused"), site.settings(), engineRule)), "redirect localhost");
    EXPECT_EQ(fetchFailure(fetchOverHttp(site.url("/x"), site.settings(), engineRule)), "fetched");
    // No hits, because the rule is asked before the request is started.
    EXPECT_EQ(site.peer.hits("/refused"), 0);
}

TEST(FetchOverHttp, AbortSignalEndsTheBodyAfterTheFetchReturned) {
    test::UpdateSite site;
    // The body begins but does not end, so the fetch returns at the head while there is still
    // something to abort.
    site.peer.route({{"path", "/slow"}, {"parts", {"first", "never sent"}}});
    AbortSignal abort;
    FetchOptions options;
    options.abort = &abort;
    const FetchedResponse response = runTask(fetchOverHttp(site.url("/slow"), site.settings(), options));
    QByteArray received;
    response.body->setBodySink([&](QByteArray chunk) { received += chunk; });
    // Waiting for the first part makes sure the abort falls in the middle of the body.
    ASSERT_TRUE(spinUntil([&] { return received == "first"; }));
    abort.fire();
    EXPECT_THROW(runTask(response.body->finished()), HttpAbortedError);
    EXPECT_TRUE(spinUntil([&] { return site.peer.connections().second == 1; }));

    // A signal fired beforehand takes the other path: the fetch throws before it sends a request.
    AbortSignal fired;
    fired.fire();
    options.abort = &fired;
    EXPECT_THROW(runTask(fetchOverHttp(site.url("/slow"), site.settings(), options)), HttpAbortedError);
}

}  // namespace
}  // namespace vorblen
