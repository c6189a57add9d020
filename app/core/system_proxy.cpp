/*
 * Decides whether a URL is fetched directly or through a proxy, and answers "DIRECT" or "PROXY "
 * with the proxy. findAppProxy lets loopback hosts through first, then follows the environment
 * variables by libcurl's rule, and turns to the GNOME settings when those give nothing. readGnome
 * flattens the GNOME keys into one server string and one bypass string separated by semicolons,
 * and SystemProxy::proxyFor takes these apart again for the URL at hand.
 */
#include "app/core/system_proxy.h"

#include <arpa/inet.h>

// GLib names a struct member "signals", which Qt defines as a keyword.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <QHostAddress>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>
#include <memory>

namespace vorblen {
namespace {

constexpr char kProxySchema[] = "org.gnome.system.proxy";

// Expects a host already in lower case; the comparisons here are case-sensitive.
bool isLoopbackHost(const QString& lowerHost) {
    return lowerHost == QLatin1String("localhost") || lowerHost == QLatin1String("::1") ||
           lowerHost == QLatin1String("[::1]") || lowerHost.startsWith(QLatin1String("127."));
}

// ---- GNOME settings, read defensively: a missing key or child, or a key of another type, would
// otherwise abort the process inside GLib.

struct SettingsDeleter {
    void operator()(GSettings* settings) const { g_object_unref(settings); }
};
struct SchemaDeleter {
    void operator()(GSettingsSchema* schema) const { g_settings_schema_unref(schema); }
};
struct VariantDeleter {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using SettingsPtr = std::unique_ptr<GSettings, SettingsDeleter>;
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaDeleter>;
using VariantPtr = std::unique_ptr<GVariant, VariantDeleter>;

// Keeps the schema beside the settings because value needs it to check that a key exists before
// reading it.
struct Settings {
    SchemaPtr schema;
    SettingsPtr settings;
};

// Gives nullopt when the schema is not installed, so that a desktop without GNOME's settings is an
// ordinary result.
std::optional<Settings> openSettings(GSettingsSchemaSource* source, const char* id) {
    SchemaPtr schema(g_settings_schema_source_lookup(source, id, TRUE));
    // A relocatable schema has no path of its own; ours all have one.
    if (!schema || !g_settings_schema_get_path(schema.get())) return std::nullopt;
    SettingsPtr settings(g_settings_new_full(schema.get(), nullptr, nullptr));
    if (!settings) return std::nullopt;
    return Settings{std::move(schema), std::move(settings)};
}

// The one gate through which the typed readers below go: null stands for a missing key as well as
// for one of another type, and each reader turns it into its own empty value.
VariantPtr value(const Settings& s, const char* key, const GVariantType* type) {
    if (!g_settings_schema_has_key(s.schema.get(), key)) return nullptr;
    VariantPtr v(g_settings_get_value(s.settings.get(), key));
    if (!v || !g_variant_is_of_type(v.get(), type)) return nullptr;
    return v;
}

QString stringValue(const Settings& s, const char* key) {
    const VariantPtr v = value(s, key, G_VARIANT_TYPE_STRING);
    return v ? QString::fromUtf8(g_variant_get_string(v.get(), nullptr)) : QString();
}

// A missing port reads as 0, the same as a port that was not set; readGnome leaves both out.
int intValue(const Settings& s, const char* key) {
    const VariantPtr v = value(s, key, G_VARIANT_TYPE_INT32);
    return v ? g_variant_get_int32(v.get()) : 0;
}

QStringList stringsValue(const Settings& s, const char* key) {
    QStringList out;
    const VariantPtr v = value(s, key, G_VARIANT_TYPE_STRING_ARRAY);
    if (!v) return out;
    gsize count = 0;
    const gchar** strings = g_variant_get_strv(v.get(), &count);
    for (gsize i = 0; i < count; ++i) out << QString::fromUtf8(strings[i]);
    g_free(strings);  // the container only; the strings belong to the variant
    return out;
}

// Host proxy.lan with port 3128 under http and an empty host under https give the server string
// "http=proxy.lan:3128". The servers are collected in any mode; enabled is what tells proxyFor
// whether to use them.
SystemProxy readGnome(GSettingsSchemaSource* source) {
    if (!source) return {};
    const auto proxy = openSettings(source, kProxySchema);
    if (!proxy) return {};
    SystemProxy result;
    result.enabled = stringValue(*proxy, "mode") == QLatin1String("manual");
    QStringList servers;
    for (const char* protocol : {"http", "https"}) {
        // The http and https settings have schemas of their own, named after the parent with the
        // protocol appended. One that is missing is skipped and the other still counts.
        const auto child = openSettings(source, (QByteArray(kProxySchema) + '.' + protocol).constData());
        if (!child) continue;
        const QString host = stringValue(*child, "host").trimmed();
        if (host.isEmpty()) continue;
        const int port = intValue(*child, "port");
        // A port outside 1 to 65535 is left off, and proxyFor later adds :80.
        servers << QLatin1String(protocol) + QLatin1Char('=') + host +
                       (port > 0 && port <= 65535 ? QLatin1Char(':') + QString::number(port) : QString());
    }
    result.server = servers.join(QLatin1Char(';'));
    result.bypass = stringsValue(*proxy, "ignore-hosts").join(QLatin1Char(';'));
    return result;
}

// ---- libcurl's environment rule.

std::optional<QString> variable(const QProcessEnvironment& environment, const QString& name) {
    if (!environment.contains(name)) return std::nullopt;
    return environment.value(name);
}

// True when the host is on the no_proxy list. Names match as a whole or as a parent domain,
// addresses by value or range; an address is not compared with names as text. A star counts when
// it is the entire list.
bool noProxyMatches(QString host, const QString& noProxy) {
    if (host.isEmpty() || noProxy.isEmpty()) return false;
    if (noProxy == QLatin1String("*")) return true;
    // The brackets of an IPv6 literal have to go, as neither inet_pton nor QHostAddress accepts
    // them.
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']'))) host = host.mid(1, host.size() - 2);
    const QByteArray hostBytes = host.toLatin1();
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = inet_pton(AF_INET, hostBytes.constData(), &v4) == 1;
    const bool isV6 = !isV4 && inet_pton(AF_INET6, hostBytes.constData(), &v6) == 1;
    // A trailing dot marks a fully qualified name and is dropped from host and token alike, so
    // "example.com." equals "example.com". Addresses are left alone.
    if (!isV4 && !isV6 && host.endsWith(QLatin1Char('.'))) host.chop(1);

    static const QRegularExpression separators(QStringLiteral("[ \\t,]+"));
    for (QString token : noProxy.split(separators, Qt::SkipEmptyParts)) {
        if (!isV4 && !isV6) {
            if (token.endsWith(QLatin1Char('.'))) token.chop(1);
            // A leading dot makes no difference: ".example.com" also matches example.com itself.
            if (token.startsWith(QLatin1Char('.'))) token.remove(0, 1);
            if (token.isEmpty()) continue;
            if (token.size() == host.size()) {
                if (token.compare(host, Qt::CaseInsensitive) == 0) return true;
            } else if (token.size() < host.size()) {
                if (host[host.size() - token.size() - 1] == QLatin1Char('.') &&
                    host.right(token.size()).compare(token, Qt::CaseInsensitive) == 0) {
                    return true;
                }
            }
            continue;
        }
        // An address matches an address or a CIDR range of its own family.
        const qsizetype slash = token.indexOf(QLatin1Char('/'));
        int bits = slash >= 0 ? token.mid(slash + 1).toInt() : 0;
        const QHostAddress network(slash >= 0 ? token.left(slash) : token);
        const int width = isV4 ? 32 : 128;
        // Names in the list give a null address and are passed over here, as are addresses of the
        // other family.
        if (network.isNull() || (network.protocol() == QAbstractSocket::IPv4Protocol) != isV4) continue;
        if (bits <= 0 || bits > width) bits = width;
        if (QHostAddress(host).isInSubnet(network, bits)) return true;
    }
    return false;
}

// The proxy libcurl would take from the environment for this URL, or none.
std::optional<QString> environmentProxy(const QUrl& url, const QProcessEnvironment& environment) {
    // NO_PROXY is consulted when no_proxy is not set at all; an empty no_proxy hides it.
    const auto noProxy =
        variable(environment, QStringLiteral("no_proxy")).value_or(environment.value(QStringLiteral("NO_PROXY")));
    if (noProxyMatches(url.host(), noProxy)) return std::nullopt;

    // The scheme picks the variable: an https URL reads https_proxy, then HTTPS_PROXY.
    const QString lowerName = url.scheme().toLower() + QStringLiteral("_proxy");
    std::optional<QString> proxy = variable(environment, lowerName);
    // Upper-case HTTP_PROXY is never read: a CGI environment sets it from a request header.
    if (!proxy && lowerName != QLatin1String("http_proxy")) proxy = variable(environment, lowerName.toUpper());
    if (!proxy) proxy = variable(environment, QStringLiteral("all_proxy"));
    if (!proxy) proxy = variable(environment, QStringLiteral("ALL_PROXY"));
    // A variable that is set but blank ends the search with no proxy: an empty https_proxy keeps
    // all_proxy from being used for https.
    if (!proxy || proxy->trimmed().isEmpty()) return std::nullopt;
    return proxy->trimmed();
}

// Entries are compared in lower case, so the host must come in lower case too. The first match
// decides, and an empty list bypasses nothing.
bool isBypassed(const QString& lowerHost, const QString& bypass) {
    for (const QString& raw : bypass.split(QLatin1Char(';'))) {
        const QString entry = raw.trimmed().toLower();
        if (entry.isEmpty()) continue;
        if (entry == QLatin1String("<local>")) {
            // This entry stands for names without a dot, such as "printer".
            if (!lowerHost.contains(QLatin1Char('.'))) return true;
            continue;
        }
        // The entry is escaped first, so its dots stay literal, and then just the stars are turned
        // back into wildcards. "*.corp.lan" matches a.corp.lan but not corp.lan, since the whole
        // host has to fit.
        QString pattern = QRegularExpression::escape(entry);
        pattern.replace(QLatin1String("\\*"), QLatin1String(".*"));
        if (QRegularExpression(QRegularExpression::anchoredPattern(pattern)).match(lowerHost).hasMatch()) return true;
    }
    return false;
}

}  // namespace

SystemProxy SystemProxy::read() {
    return readGnome(g_settings_schema_source_get_default());
}

// Reads with the schemas of the given folder alone, as no parent source is passed. A folder that
// cannot be loaded gives a default SystemProxy.
SystemProxy SystemProxy::readFromSchemaFolderForTesting(const QString& folder) {
    GError* error = nullptr;
    GSettingsSchemaSource* source =
        g_settings_schema_source_new_from_directory(folder.toUtf8().constData(), nullptr, TRUE, &error);
    if (error) g_error_free(error);
    if (!source) return {};
    const SystemProxy result = readGnome(source);
    // The result holds copied strings, so the schema source can be released before it is returned.
    g_settings_schema_source_unref(source);
    return result;
}

// Gives host and port without a scheme, or nullopt when the URL should not go through this proxy.
// Two forms of the server string are understood: a plain "proxy.lan:8080" for everything, or a
// list by protocol such as "http=a:3128;https=b:3129".
std::optional<QString> SystemProxy::proxyFor(const QUrl& url) const {
    if (!enabled || server.trimmed().isEmpty()) return std::nullopt;
    const QString host = url.host().toLower();
    if (isLoopbackHost(host) || isBypassed(host, bypass)) return std::nullopt;

    QStringList parts;
    for (const QString& part : server.split(QLatin1Char(';'))) {
        if (!part.trimmed().isEmpty()) parts << part.trimmed();
    }
    QString choice;
    // A single part with an equals sign makes the whole string a list by protocol, and parts
    // without one are then ignored.
    if (std::any_of(parts.begin(), parts.end(), [](const QString& p) { return p.contains(QLatin1Char('=')); })) {
        QMap<QString, QString> byProtocol;
        for (const QString& part : parts) {
            const qsizetype equals = part.indexOf(QLatin1Char('='));
            if (equals < 0) continue;
            // A protocol named twice keeps its last entry, because insert replaces.
            byProtocol.insert(part.left(equals).trimmed().toLower(), part.mid(equals + 1).trimmed());
        }
        const bool https = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
        // An https URL falls back to the http entry when there is none for https; URLs of other
        // schemes use the http entry as well.
        choice = https && byProtocol.contains(QStringLiteral("https")) ? byProtocol.value(QStringLiteral("https"))
                                                                       : byProtocol.value(QStringLiteral("http"));
    } else if (!parts.isEmpty()) {
        choice = parts.first();
    }
    if (choice.isEmpty()) return std::nullopt;

    static const QRegularExpression scheme(QStringLiteral("^[a-z]+://"), QRegularExpression::CaseInsensitiveOption);
    choice.remove(scheme);
    if (const qsizetype slash = choice.indexOf(QLatin1Char('/')); slash >= 0) choice.truncate(slash);
    if (!choice.contains(QLatin1Char(':'))) choice += QStringLiteral(":80");
    return choice;
}

// Takes the environment of the running process; the overload below accepts one from the caller.
QString findAppProxy(const QUrl& url, const SystemProxySupplier& supplier) {
    return findAppProxy(url, supplier, QProcessEnvironment::systemEnvironment());
}

QString findAppProxy(const QUrl& url, const SystemProxySupplier& supplier, const QProcessEnvironment& environment) {
    // Checked before the environment, so even all_proxy cannot send a request for the machine
    // itself to a proxy.
    if (isLoopbackHost(url.host().toLower())) return QStringLiteral("DIRECT");
    if (const auto proxy = environmentProxy(url, environment)) return QStringLiteral("PROXY ") + *proxy;
    // Reached just when the environment named no proxy, so the supplier is not called otherwise.
    // An empty supplier means reading the GNOME settings afresh on this call.
    const SystemProxy system = supplier ? supplier() : SystemProxy::read();
    if (const auto proxy = system.proxyFor(url)) return QStringLiteral("PROXY ") + *proxy;
    return QStringLiteral("DIRECT");
}

}  // namespace vorblen
