// Pages in a real browser: headless Chromium, one per suite, whose host-resolver rules send every
// *.test name to 127.0.0.1, so that a page at http://evil.test:P/ is another origin served from
// loopback. Pages tell what they saw to the fixture's loopback reporter.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/gateway/http_request.h"
#include "app/gateway/http_response.h"
#include "app/gateway/loopback_http_server.h"

namespace vorblen::test {

class HeadlessBrowserTest : public ::testing::Test {
public:
    // Starts the suite's browser; a test that opens a page fails when it did not come up.
    static void SetUpTestSuite();
    // Ends it with its helpers (its own process group).
    static void TearDownTestSuite();

protected:
    HeadlessBrowserTest();
    ~HeadlessBrowserTest() override;

    // Opens the page in a new tab.
    void openPage(const QString& url);
    // The page's last report (the first with "final": true), waited for; an empty object when none came.
    nlohmann::ordered_json finalReport();
    // A page whose script runs in an async function after `reporter`, the given constants (lines
    // of JavaScript) and `send(report)`; a script that throws reports {final: true, failure}.
    QByteArray page(const std::string& constants, const std::string& script) const;

    // Reports come as plain POSTs; "/go" tells a waiting page whether to go on.
    LoopbackHttpServer reporter;
    std::vector<nlohmann::ordered_json> reports;
    bool go = false;

private:
    QCoro::Task<> report(HttpServerRequest& request, HttpServerResponse& response);

    static inline std::unique_ptr<QTemporaryDir> s_profile;
    static inline std::unique_ptr<QProcess> s_browser;
    static inline int s_devtoolsPort = 0;
};

// Serves one page at "/" and nothing else.
std::unique_ptr<LoopbackHttpServer> pageServer(QByteArray html, int port = 0);

}  // namespace vorblen::test
