// The maker's update site for tests: the Node HTTPS peer with a certificate from the test
// authority, and update settings whose three hosts are loopback names that point at it.
#pragma once

#include <QString>
#include <string>

#include "app/update/fetch_over_http.h"
#include "tests/support/http_peer.h"

namespace vorblen::test {

struct UpdateSite {
    TestCertificates certificates;
    HttpPeer peer{certificates.localhost()};

    // Accepted hosts "localhost" (domain and web host) and "127.0.0.1" (download host).
    UpdateSettings settings() const {
        UpdateSettings settings;
        settings.siteDomain = QStringLiteral("localhost");
        settings.webHost = QStringLiteral("localhost");
        settings.downloadHost = QStringLiteral("127.0.0.1");
        settings.manifestHost = QStringLiteral("localhost");
        settings.manifestPort = peer.port();
        settings.caFile = QString::fromStdString(certificates.caFile().string());
        return settings;
    }
    QUrl url(const std::string& path, const std::string& host = "localhost") const {
        return QUrl(QString::fromStdString(peer.url(path, host)));
    }
};

}  // namespace vorblen::test
