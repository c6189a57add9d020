// The fake encyclopedia (tests/peers/wiki_peer.mjs) wired in for a test: wikiBase of a language
// points at it, its loopback address passes the guard, fetches go direct, and the tools' fetch
// limits are the given ones; everything is put back afterwards.
#pragma once

#include <QHostAddress>
#include <QString>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat/tools/web_fetch.h"
#include "app/chat/tools/web_tools.h"
#include "app/core/private_address.h"
#include "tests/support/wiki_peer.h"

namespace vorblen::test {

class WikiSite : public ::testing::Test {
protected:
    void SetUp() override {
        m_proxy = webProxyFor;
        m_blocked = webAddressBlocked;
        m_base = wikiBase;
        m_limits = webToolLimits;
        webProxyFor = [](const QUrl&) { return QStringLiteral("DIRECT"); };
        webAddressBlocked = [](const QHostAddress& address) {
            return !address.isEqual(QHostAddress(QStringLiteral("127.0.0.1")), QHostAddress::StrictConversion) &&
                   isPrivateAddress(address);
        };
        wikiBase = [base = QString::fromStdString(wiki.base())](const QString& lang) {
            return base + QLatin1Char('/') + lang;
        };
    }
    void TearDown() override {
        EXPECT_EQ(webClientsForTesting(), 0);
        webProxyFor = m_proxy;
        webAddressBlocked = m_blocked;
        wikiBase = m_base;
        webToolLimits = m_limits;
    }

    // A language's address on the fake, as wikiBase gives it.
    std::string site(const std::string& lang) const { return wiki.base() + "/" + lang; }
    // The requests of one endpoint ("search", "api", "page") so far.
    nlohmann::json requestsTo(const std::string& endpoint) {
        nlohmann::json found = nlohmann::json::array();
        for (const auto& request : wiki.requests()) {
            if (request["endpoint"] == endpoint) found.push_back(request);
        }
        return found;
    }

    WikiPeer wiki;

private:
    std::function<QString(const QUrl&)> m_proxy;
    std::function<bool(const QHostAddress&)> m_blocked;
    std::function<QString(const QString&)> m_base;
    WebLimits m_limits;
};

}  // namespace vorblen::test
