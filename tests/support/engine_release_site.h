// The engine project's release service for tests: the Node HTTPS peer on 127.0.0.1 to 127.0.0.5
// (one port) with a certificate from the test authority, settings whose four hosts are
// 127.0.0.1 (release API), 127.0.0.2 (downloads) and 127.0.0.3 and 127.0.0.4 (content hosts), so
// that 127.0.0.5 is a foreign host on the same server, and a plain HTTP peer beside it.
#pragma once

#include <QString>
#include <QUrl>
#include <string>

#include <nlohmann/json.hpp>

#include "app/engine/engine_downloader.h"
#include "tests/support/http_peer.h"

namespace vorblen::test {

struct EngineReleaseSite {
    using json = nlohmann::ordered_json;

    static constexpr const char* kApiHost = "127.0.0.1";
    static constexpr const char* kDownloadHost = "127.0.0.2";
    static constexpr const char* kContentHost = "127.0.0.3";
    static constexpr const char* kForeignHost = "127.0.0.5";
    static constexpr const char* kReleases = "/repos/ggml-org/llama.cpp/releases";
    static constexpr const char* kDownloads = "/ggml-org/llama.cpp/releases/download";

    TestCertificates certificates;
    HttpPeer peer{certificates.loopbackRange(), {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}};
    HttpPeer plain{std::nullopt, {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"}};

    EngineReleaseSettings settings() const {
        EngineReleaseSettings settings;
        settings.apiHost = QString::fromLatin1(kApiHost);
        settings.apiPort = peer.port();
        settings.downloadHost = QString::fromLatin1(kDownloadHost);
        settings.contentHost = QString::fromLatin1(kContentHost);
        settings.secondContentHost = QStringLiteral("127.0.0.4");
        settings.downloadBase = QString::fromStdString(peer.url(kDownloads, kDownloadHost));
        settings.caFile = QString::fromStdString(certificates.caFile().string());
        return settings;
    }

    static std::string assetPath(const std::string& tag, const std::string& name) {
        return std::string(kDownloads) + "/" + tag + "/" + name;
    }
    std::string assetUrl(const std::string& tag, const std::string& name) const {
        return peer.url(assetPath(tag, name), kDownloadHost);
    }
    QUrl url(const std::string& path, const std::string& host = kDownloadHost) const {
        return QUrl(QString::fromStdString(peer.url(path, host)));
    }

    // A release-listing asset offered where the settings expect it.
    json asset(const std::string& tag, const std::string& name, qint64 size, const std::string& sha256) const {
        return {{"name", name},
                {"size", size},
                {"digest", "sha256:" + sha256},
                {"browser_download_url", assetUrl(tag, name)}};
    }
    static json release(const std::string& tag, json assets) {
        return {{"tag_name", tag}, {"assets", std::move(assets)}};
    }
    void serveLatest(const json& release) {
        peer.route({{"path", std::string(kReleases) + "/latest"}, {"body", release.dump()}});
    }
    void serveTag(const json& release) {
        peer.route({{"path", std::string(kReleases) + "/tags/" + release.at("tag_name").get<std::string>()},
                    {"body", release.dump()}});
    }
};

}  // namespace vorblen::test
