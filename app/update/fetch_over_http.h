// The guarded HTTPS fetch of the updater and of the engine downloader: every hop, the first one
// included, must pass the host rule (https to one of the maker's update hosts unless the caller's
// own rule decides), redirects are followed by hand (at most 5), and an abort signal closes the
// connection at once, also while the body is being read after the fetch returned.
//
// UpdateSettings are deployment settings: the maker's hosts, the manifest's address, the trusted
// authorities (tests) and the proxy choice. Main thread only.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/http_client.h"

namespace vorblen {

struct UpdateSettings {
    // The maker's three update hosts: its domain, the domain's web host and its download host.
    QString siteDomain = QStringLiteral("vorblen.app");
    QString webHost = QStringLiteral("www.vorblen.app");
    QString downloadHost = QStringLiteral("download.vorblen.app");
    QString manifestHost = QStringLiteral("vorblen.app");
    int manifestPort = -1;  // the https default
    QString manifestPath = QStringLiteral("/updates/vorblen/linux.json");
    // A PEM file of authorities to trust instead of the system's; empty in shipped builds.
    QString caFile;
    // The proxy for an address, as the system proxy lookup answers ("DIRECT" or "PROXY host:port");
    // unset means DIRECT.
    std::function<QString(const QUrl&)> proxyFor;

    QUrl manifestUrl() const;
    bool isUpdateHost(const QString& host) const;
    // https, one of the update hosts, no user information.
    bool isAcceptedAddress(const QUrl& address) const;
    QString proxyChoice(const QUrl& address) const;
};

// The shipped settings, with the system's proxy rules.
std::shared_ptr<UpdateSettings> defaultUpdateSettings();
inline const Provider<UpdateSettings> updateSettingsProvider{"updateSettings",
                                                             [](AppScope&) { return defaultUpdateSettings(); }};

// Fired once, by a timer or the user; whoever holds it may fire it.
class AbortSignal : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool isFired() const { return m_fired; }
    void fire() {
        if (m_fired) return;
        m_fired = true;
        Q_EMIT fired();
    }

Q_SIGNALS:
    void fired();

private:
    bool m_fired = false;
};

// The final response. Its body is read through `body`; dropping the whole value closes the
// client, and cancel() closes it at once.
struct FetchedResponse {
    int status = 0;
    HttpResponseHead head;
    std::shared_ptr<HttpExchange> body;
    std::shared_ptr<HttpClient> client;

    void cancel() const { client->abortAll(); }
    // Reads the body to its end and drops it; errors are ignored.
    QCoro::Task<> discard() const;
};

struct FetchOptions {
    QPointer<AbortSignal> abort;
    // Whether an address may be fetched; nullopt leaves it to the update-host rule.
    std::function<std::optional<bool>(const QUrl&)> allowed;
    std::shared_ptr<HttpClient> client;  // instead of a new one
    HttpHeaders headers;                 // sent on every hop
};

inline constexpr int kMaxRedirects = 5;
inline constexpr std::chrono::milliseconds kFetchConnectTimeout{15'000};

// Fails with UpdateFormatException "redirect <host>" for an address the rule refuses and "too
// many redirects" after five; with the HTTP client's errors otherwise.
QCoro::Task<FetchedResponse> fetchOverHttp(QUrl address, UpdateSettings settings, FetchOptions options = {});

}  // namespace vorblen
