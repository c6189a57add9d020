// How the application's own HTTP requests reach the internet. findAppProxy is the proxy choice the
// HTTP clients ask once per request: loopback goes direct; then libcurl's environment rule
// (<scheme>_proxy, its upper-case form except HTTP_PROXY, all_proxy / ALL_PROXY, excluded by
// no_proxy / NO_PROXY); then GNOME's proxy settings ("org.gnome.system.proxy", read through
// GSettings afresh on every call, so a change applies to the next request).
//
// Never fails: a missing schema, an odd key type or an unreadable value reads as no proxy, and
// with nothing configured the answer is "DIRECT". Automatic configuration (PAC, "auto" mode) and
// GNOME's proxy credentials are not consulted. Main thread.
#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QUrl>
#include <functional>
#include <optional>

namespace vorblen {

// A snapshot of the desktop's proxy settings in one form: server is a proxy list such as
// "host:port" or "http=host:port;https=host:port", bypass a list of host patterns split by ";".
struct SystemProxy {
    bool enabled = false;
    QString server;
    QString bypass;

    // GNOME's settings: enabled when "mode" is "manual"; server from the "http" and "https"
    // children; bypass from "ignore-hosts".
    static SystemProxy read();
    // The same from the compiled schemas of one folder (and the default settings backend).
    static SystemProxy readFromSchemaFolderForTesting(const QString& folder);

    // "host:port" for this URL, or none (direct).
    std::optional<QString> proxyFor(const QUrl& url) const;

    bool operator==(const SystemProxy&) const = default;
};

using SystemProxySupplier = std::function<SystemProxy()>;

// "DIRECT", or "PROXY " and the proxy: for the environment rule the variable's value as libcurl
// would take it (scheme and credentials included), for the desktop settings "host:port".
QString findAppProxy(const QUrl& url, const SystemProxySupplier& supplier = {});
QString findAppProxy(const QUrl& url, const SystemProxySupplier& supplier, const QProcessEnvironment& environment);

}  // namespace vorblen
