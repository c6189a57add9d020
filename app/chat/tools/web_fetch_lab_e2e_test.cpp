// webGet with the program's own guard, inside a network namespace of the test's own where a
// global IPv6 address (2a02:898:1::20) and a private one (192.168.1.20) exist: one page server
// listens on both and on loopback, and only the global one may ever see a connection.
#include <QHash>
#include <QHostAddress>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat/tools/web_fetch.h"
#include "app/core/errors.h"
#include "tests/support/before_application.h"
#include "tests/support/http_peer.h"
#include "tests/support/network_lab.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

using test::HttpPeer;
using test::lab_problem;  // SKIP_WITHOUT_LAB names it unqualified
using test::runTask;

// No test is running yet when this is called, so the outcome of entering the lab is stored in
// lab_problem(), where SKIP_WITHOUT_LAB finds it.
void enterLabBeforeApplication() {
    lab_problem() = test::enter_network_lab();
}

// The initializer does the registering: it runs during static initialization, ahead of main. The
// flag's value decides nothing.
const bool kLabRegistered = test::runBeforeApplication(enterLabBeforeApplication);

const QString kGlobal = QString::fromLatin1(test::kLabGlobalAddress);
const QString kLan = QString::fromLatin1(test::kLabLanAddress);

using Names = QHash<QString, QList<QHostAddress>>;

// The table's names, every other one from the system (the lab's own hosts file).
QCoro::Task<QList<QHostAddress>> labLookup(std::shared_ptr<const Names> names, QString host) {
    // The coroutine holds the table through its own shared_ptr, so the names stay valid even if
    // webLookup is replaced while a lookup is suspended.
    if (const auto found = names->constFind(host); found != names->constEnd()) co_return *found;
    auto asking = systemApiLookup(host);
    co_return co_await std::move(asking);
}

// The fixture replaces webLookup alone. The address guard and the proxy choice stay as the program
// sets them, since the guard is what is under test.
class WebFetchLab : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_WITHOUT_LAB();
        (void)kLabRegistered;
        // One port serves all four addresses, so a private target that slipped past the guard
        // would find a listener and show up in the counts instead of failing for want of one.
        server = std::make_unique<HttpPeer>(
            std::nullopt, std::vector<std::string>{test::kLabGlobalAddress, test::kLabLanAddress, "127.0.0.1", "::1"});
        m_lookup = webLookup;
        // mixed.test lists the global address first, so a guard that looked at the first answer
        // alone would let it through.
        auto names = std::make_shared<const Names>(
            Names{{QStringLiteral("pages.test"), {QHostAddress(kGlobal)}},
                  {QStringLiteral("mixed.test"), {QHostAddress(kGlobal), QHostAddress(kLan)}}});
        webLookup = [names](QString host) { return labLookup(names, std::move(host)); };
    }
    void TearDown() override {
        // After a skipped SetUp the server is null and m_lookup was never filled; restoring it
        // then would overwrite the program's lookup with an empty one.
        if (server) webLookup = m_lookup;
    }

    std::string page(const std::string& path) const { return "http://pages.test:" + port() + path; }
    std::string port() const { return std::to_string(server->port()); }

    QString failureOf(const std::string& url) {
        try {
            runTask(fetchPage(QString::fromStdString(url), {}));
        } catch (const WebFailure& failure) {
            return failure.text();
        }
        return QStringLiteral("no failure");
    }

    // Every request the server saw came in on the global address.
    void expectOnlyTheGlobalAddressReached(int requests) {
        // Connections are compared as well as requests, which also catches one that was opened and
        // then dropped without a request. Both counts run from the start of the test, so later
        // calls expect the running total.
        const nlohmann::json journal = server->requests();
        EXPECT_EQ(int(journal.size()), requests) << journal;
        for (const auto& request : journal) EXPECT_EQ(request["host"], test::kLabGlobalAddress) << journal;
        EXPECT_EQ(server->connections().first, requests);
    }

    std::unique_ptr<HttpPeer> server;

private:
    ApiLookup m_lookup;
};

TEST_F(WebFetchLab, APageOnTheGlobalAddressIsReachedByTheCheckedName) {
    server->route(
        {{"path", "/"}, {"headers", {{"content-type", "text/html"}}}, {"body", "<title>Lab</title><p>global</p>"}});
    const WebSource source = runTask(fetchPage(QString::fromStdString(page("/")), {}));
    EXPECT_EQ(source.title, QStringLiteral("Lab"));
    EXPECT_EQ(source.text, QStringLiteral("global"));
    expectOnlyTheGlobalAddressReached(1);
    // The literal is its own only address.
    const WebSource literal =
        runTask(fetchPage(QStringLiteral("http://[%1]:%2/").arg(kGlobal).arg(server->port()), {}));
    EXPECT_EQ(literal.text, QStringLiteral("global"));
    expectOnlyTheGlobalAddressReached(2);
}

TEST_F(WebFetchLab, ANameThatAlsoGivesAPrivateAddressIsRefused) {
    EXPECT_EQ(failureOf("http://mixed.test:" + port() + "/"),
              QStringLiteral("Local or private addresses cannot be opened: mixed.test"));
    // A literal address skips the name table, and the refusal then names the address itself.
    EXPECT_EQ(failureOf("http://" + std::string(test::kLabLanAddress) + ":" + port() + "/"),
              QStringLiteral("Local or private addresses cannot be opened: ") + kLan);
    expectOnlyTheGlobalAddressReached(0);
}

// The first hop of each round is allowed and reaches the global address, so five targets leave
// five requests in the journal and none of them for /x.
TEST_F(WebFetchLab, RedirectsToLocalAddressesAreRefused) {
    // The targets spell local addresses in different ways: a plain private literal, a name, IPv6
    // loopback, loopback mapped into IPv6, and 0x7f.1, a short hexadecimal form of 127.0.0.1.
    const std::vector<std::string> targets = {"http://" + std::string(test::kLabLanAddress) + ":" + port() + "/x",
                                              "http://localhost:" + port() + "/x", "http://[::1]:" + port() + "/x",
                                              "http://[::ffff:127.0.0.1]:" + port() + "/x",
                                              "http://0x7f.1:" + port() + "/x"};
    for (size_t i = 0; i < targets.size(); ++i) {
        const std::string path = "/r" + std::to_string(i);
        server->route({{"path", path}, {"status", 302}, {"headers", {{"location", targets[i]}}}});
        // The expected host is taken from QUrl rather than from the raw string, because QUrl drops
        // the brackets of an IPv6 literal and may rewrite other spellings.
        EXPECT_EQ(failureOf(page(path)), QStringLiteral("Local or private addresses cannot be opened: ") +
                                             QUrl(QString::fromStdString(targets[i])).host())
            << targets[i];
    }
    EXPECT_EQ(server->hits("/x"), 0);
    expectOnlyTheGlobalAddressReached(int(targets.size()));
}

}  // namespace
}  // namespace vorblen
