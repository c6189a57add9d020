// Finds the engine project's latest release through its public release API, turns the release's
// Linux assets into packages, and downloads one archive at a time, checking its size and SHA-256
// while it streams to disk (never held in memory).
//
// Guarantees: only HTTPS, only to the four release hosts of the settings, on the first request
// and on every redirect; TLS checks are never off. A downloaded file is returned only when its
// size and digest match the part; a failed or cancelled download leaves no partial file, and a
// file verified earlier is reused without a request. Nothing is retried here.
// Not guaranteed: that the listing's digests are honest: they are as trustworthy as the TLS
// channel to the release hosts. Main thread only.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/core/app_scope.h"
#include "app/engine/engine_catalog.h"
#include "app/update/fetch_over_http.h"

namespace vorblen {

// Where the engine project's releases live. Deployment settings; tests point them at loopback.
struct EngineReleaseSettings {
    // The four allowed hosts: the release API, the download host (of the download base) and the
    // two content hosts its downloads redirect to.
    QString apiHost = QStringLiteral("api.github.com");
    int apiPort = -1;  // the https default
    QString downloadHost = QStringLiteral("github.com");
    QString contentHost = QStringLiteral("objects.githubusercontent.com");
    QString secondContentHost = QStringLiteral("release-assets.githubusercontent.com");
    // An asset of tag T named N is offered at exactly this, "/", T, "/" and N.
    QString downloadBase = QStringLiteral("https://github.com/ggml-org/llama.cpp/releases/download");
    // A PEM file of authorities to trust instead of the system's; empty in shipped builds.
    QString caFile;
    // The proxy for an address, as the system proxy lookup answers; unset means DIRECT.
    std::function<QString(const QUrl&)> proxyFor;

    // https, no user information, and one of the four hosts.
    bool isAllowed(const QUrl& address) const;
    QUrl latestReleaseUrl() const;
    QUrl releaseUrl(const QString& tag) const;
};

// The shipped settings, with the system's proxy rules.
std::shared_ptr<EngineReleaseSettings> defaultEngineReleaseSettings();
inline const Provider<EngineReleaseSettings> engineReleaseSettingsProvider{
    "engineReleaseSettings", [](AppScope&) { return defaultEngineReleaseSettings(); }};

// fetchOverHttp with the release hosts as its only allowed addresses.
QCoro::Task<FetchedResponse> fetchEngineFile(QUrl address, EngineReleaseSettings settings,
                                             QPointer<AbortSignal> abort = nullptr);

// The backend of a Linux x64 release asset (".tar.gz", or ".zip" for older builds), or none.
std::optional<EngineBackend> backendOfAsset(const QString& name);
// The packages of a decoded release object whose assets are offered under downloadBase; a backend
// is offered only with exactly one archive. Empty for anything that is not such a release.
QList<EnginePackage> packagesFromRelease(const nlohmann::ordered_json& release, const QString& version,
                                         const QString& downloadBase);

inline constexpr qint64 kReleaseTextLimit = 2 * 1024 * 1024;
inline constexpr qint64 kNightlyTagLimit = 64;

class EngineDownloader {
public:
    using Fetch = std::function<QCoro::Task<FetchedResponse>(QUrl address, QPointer<AbortSignal> abort)>;
    using CancelTest = std::function<bool()>;
    using Progress = std::function<void(qint64 bytesWritten)>;

    // Without a fetch: fetchEngineFile with these settings. responseTimeout bounds a whole text
    // request and a download's wait for its response head; chunkTimeout a download's wait for
    // each chunk; cancelPoll is how often a download asks its cancellation test.
    explicit EngineDownloader(EngineReleaseSettings settings, Fetch fetch = {},
                              std::chrono::milliseconds responseTimeout = std::chrono::seconds(30),
                              std::chrono::milliseconds chunkTimeout = std::chrono::seconds(120),
                              std::chrono::milliseconds cancelPoll = std::chrono::milliseconds(200));

    const EngineReleaseSettings& settings() const { return m_settings; }

    // The newest release. Fails with UpdateFormatException "latest", "tag", "nightly tag",
    // "assets" or "too large", UpdateUnavailable, or the fetch's errors.
    QCoro::Task<EngineRelease> latest();
    // The verified file (the part's name in the folder). Fails with UpdateCancelled,
    // UpdateFormatException "size" or "sha256", UpdateUnavailable, TimeoutError "engine
    // download: no response" or "engine download: no data", or the fetch's errors.
    QCoro::Task<QString> download(EnginePart part, QString folder, CancelTest cancelled, Progress progress = {});

private:
    // The body as text (UTF-8, malformed sequences replaced), at most limit bytes.
    QCoro::Task<QString> text(QUrl address, qint64 limit = kReleaseTextLimit);

    EngineReleaseSettings m_settings;
    Fetch m_fetch;
    std::chrono::milliseconds m_responseTimeout;
    std::chrono::milliseconds m_chunkTimeout;
    std::chrono::milliseconds m_cancelPoll;
};

inline const Provider<EngineDownloader> engineDownloaderProvider{
    "engineDownloader",
    [](AppScope& scope) { return std::make_shared<EngineDownloader>(scope.read(engineReleaseSettingsProvider)); }};

}  // namespace vorblen
