/*
 * Checks which proxy a URL is given, first with hand-made settings and environments, then with
 * values written to GSettings. The table tests go through choose, whose supplier returns a fixed
 * SystemProxy, so neither the desktop nor the environment of the machine running them matters. The
 * GnomeProxySettings tests write keys through GIO and read them back with SystemProxy::read,
 * directly or through findAppProxy with an empty supplier. Those writes last for the whole
 * process, so the check of untouched defaults has to come before the first write.
 */
#include "app/core/system_proxy.h"

#include <gtest/gtest.h>

#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

namespace vorblen {
namespace {

// The default environment is an empty one, not that of the process, so a proxy variable set in the
// shell that starts the tests cannot change an answer.
QString choose(const char* url, const SystemProxy& proxy, const QProcessEnvironment& env = QProcessEnvironment()) {
    return findAppProxy(
        QUrl(QString::fromLatin1(url)), [proxy] { return proxy; }, env);
}

TEST(SystemProxy, ChoosesTheDesktopProxyPerUrl) {
    const SystemProxy plain{true, QStringLiteral("proxyhost:8080"), {}};
    const SystemProxy perProtocol{true, QStringLiteral("http=p1:3128;https=p2:3129"), {}};
    const SystemProxy httpsOnly{true, QStringLiteral("https=p2:3129"), {}};
    const SystemProxy socksOnly{true, QStringLiteral("socks=s1:1080"), {}};
    const SystemProxy withScheme{true, QStringLiteral("http://p3:8080/"), {}};
    const SystemProxy noPort{true, QStringLiteral("p4"), {}};
    // Splitting this at ";" leaves only blank items, so the settings are enabled and yet name no
    // server.
    const SystemProxy separators{true, QStringLiteral(" ; ;"), {}};
    const SystemProxy disabled{false, QStringLiteral("proxyhost:8080"), {}};
    // The list splits into "*.CORP", " <local>" and an empty last item. The rows below need case
    // to be ignored and the blank trimmed. The empty item must match nothing, or example.org would
    // go direct.
    const SystemProxy bypassing{true, QStringLiteral("proxyhost:8080"), QStringLiteral("*.CORP; <local>;")};
    struct Case {
        const char* name;
        const char* url;
        // A reference, so each row points at one of the named values above, which must outlive the
        // table.
        const SystemProxy& proxy;
        const char* answer;
    };
    // The loopback rows use settings without a bypass list, so their "DIRECT" can only come from
    // the loopback rule. The anchoring row has ".corp" in the middle of the host: "*.corp" has to
    // match up to the end of the name, as it does for build.corp.
    const Case cases[] = {
        {"any outside host", "https://example.org/x", plain, "PROXY proxyhost:8080"},
        {"loopback address", "http://127.0.0.1:18250/v1", plain, "DIRECT"},
        {"localhost", "http://LOCALHOST:1/", plain, "DIRECT"},
        {"IPv6 loopback", "http://[::1]:1/", plain, "DIRECT"},
        {"https from the list", "https://example.org/", perProtocol, "PROXY p2:3129"},
        {"http from the list", "http://example.org/", perProtocol, "PROXY p1:3128"},
        {"https only, http url", "http://example.org/", httpsOnly, "DIRECT"},
        {"https only, https url", "https://example.org/", httpsOnly, "PROXY p2:3129"},
        {"socks only", "https://example.org/", socksOnly, "DIRECT"},
        {"scheme and slash removed", "http://example.org/", withScheme, "PROXY p3:8080"},
        {"port 80 added", "http://example.org/", noPort, "PROXY p4:80"},
        {"only separators", "http://example.org/", separators, "DIRECT"},
        {"not enabled", "http://example.org/", disabled, "DIRECT"},
        {"bypass pattern, upper-case entry", "http://build.corp/", bypassing, "DIRECT"},
        {"bypass pattern is anchored", "http://build.corp.example.org/", bypassing, "PROXY proxyhost:8080"},
        {"<local>: a name without a dot", "http://intranet/", bypassing, "DIRECT"},
        {"other hosts proxied", "http://example.org/", bypassing, "PROXY proxyhost:8080"},
    };
    for (const auto& c : cases) {
        // A failed EXPECT_EQ does not stop the loop and reports the same source line for each row,
        // so the trace is what names the failing case.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose(c.url, c.proxy), QString::fromLatin1(c.answer));
    }
}

TEST(SystemProxy, FollowsCurlsEnvironmentRuleFirst) {
    // An answer of "PROXY desk:1" below means that the environment gave no proxy and the desktop
    // was asked next. A no_proxy match therefore does not by itself lead to "DIRECT".
    const SystemProxy desktop{true, QStringLiteral("desk:1"), {}};
    // An empty value still inserts the variable, which differs from leaving it out: with
    // https_proxy set to "" the search ends there, and all_proxy's "x:1" is not taken.
    const auto env = [](std::initializer_list<std::pair<const char*, const char*>> vars) {
        QProcessEnvironment e;
        for (const auto& [name, value] : vars) e.insert(QString::fromLatin1(name), QString::fromLatin1(value));
        return e;
    };
    struct Case {
        const char* name;
        const char* url;
        QProcessEnvironment environment;
        const char* answer;
    };
    const Case cases[] = {
        {"https_proxy wins over the desktop", "https://example.org/", env({{"https_proxy", "http://user:pw@env:3128"}}),
         "PROXY http://user:pw@env:3128"},
        {"HTTPS_PROXY when the lower case is absent", "https://example.org/", env({{"HTTPS_PROXY", "env:2"}}),
         "PROXY env:2"},
        {"http_proxy for http", "http://example.org/", env({{"http_proxy", "env:3"}}), "PROXY env:3"},
        {"HTTP_PROXY is never read", "http://example.org/", env({{"HTTP_PROXY", "evil:1"}}), "PROXY desk:1"},
        {"all_proxy as the fallback", "http://example.org/", env({{"all_proxy", "socks5://env:4"}}),
         "PROXY socks5://env:4"},
        {"ALL_PROXY", "https://example.org/", env({{"ALL_PROXY", "env:5"}}), "PROXY env:5"},
        {"an empty variable names no proxy", "https://example.org/", env({{"https_proxy", ""}, {"all_proxy", "x:1"}}),
         "PROXY desk:1"},
        {"no_proxy exact", "https://example.org/", env({{"https_proxy", "env:1"}, {"no_proxy", "example.org"}}),
         "PROXY desk:1"},
        {"no_proxy domain tail", "https://a.example.org/",
         env({{"https_proxy", "env:1"}, {"no_proxy", "x, .example.org"}}), "PROXY desk:1"},
        {"no_proxy not a mere suffix", "https://notexample.org/",
         env({{"https_proxy", "env:1"}, {"no_proxy", "example.org"}}), "PROXY env:1"},
        {"NO_PROXY star", "https://example.org/", env({{"https_proxy", "env:1"}, {"NO_PROXY", "*"}}), "PROXY desk:1"},
        {"no_proxy CIDR", "https://10.1.2.3/", env({{"https_proxy", "env:1"}, {"no_proxy", "10.0.0.0/8"}}),
         "PROXY desk:1"},
        {"no_proxy CIDR miss", "https://11.1.2.3/", env({{"https_proxy", "env:1"}, {"no_proxy", "10.0.0.0/8"}}),
         "PROXY env:1"},
        {"no_proxy IPv6", "https://[fd00::5]/", env({{"https_proxy", "env:1"}, {"no_proxy", "fd00::/16"}}),
         "PROXY desk:1"},
        {"loopback before the environment", "http://127.0.0.1/", env({{"http_proxy", "env:1"}}), "DIRECT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose(c.url, desktop, c.environment), QString::fromLatin1(c.answer));
    }
}

// Settings in memory, so these writes stay in this process. GIO reads the variable when it makes
// its default backend, on the first settings object of the process.
class GnomeProxySettings : public ::testing::Test {
protected:
    // Runs once, before the first test of this fixture. A settings object made earlier in the
    // process would already have fixed the backend, and the writes below would then go to it.
    static void SetUpTestSuite() { qputenv("GSETTINGS_BACKEND", "memory"); }

    // Each helper opens its own settings object and drops it again. The value survives because it
    // lives in the process-wide backend, where SystemProxy::read then finds it. g_settings_new
    // aborts the process when the schema is not installed, so these tests need GNOME's proxy
    // schemas on the machine.
    static void setString(const char* schema, const char* key, const char* value) {
        GSettings* s = g_settings_new(schema);
        g_settings_set_string(s, key, value);
        g_object_unref(s);
    }
    static void setInt(const char* schema, const char* key, int value) {
        GSettings* s = g_settings_new(schema);
        g_settings_set_int(s, key, value);
        g_object_unref(s);
    }
    // Taken by value so that the terminating null pointer g_settings_set_strv needs can be
    // appended; an empty list becomes just that terminator.
    static void setStrings(const char* schema, const char* key, std::vector<const char*> values) {
        values.push_back(nullptr);
        GSettings* s = g_settings_new(schema);
        g_settings_set_strv(s, key, values.data());
        g_object_unref(s);
    }
};

TEST_F(GnomeProxySettings, ReadsManualModeServersAndIgnoredHosts) {
    // With nothing written yet, the mode leaves the proxy disabled, but bypass is still filled
    // from the schema's default ignore-hosts, joined with ";".
    EXPECT_EQ(SystemProxy::read(), (SystemProxy{false, {}, QStringLiteral("localhost;127.0.0.0/8;::1")}));

    setString("org.gnome.system.proxy", "mode", "manual");
    setString("org.gnome.system.proxy.http", "host", "p1.example");
    setInt("org.gnome.system.proxy.http", "port", 3128);
    setString("org.gnome.system.proxy.https", "host", "p2.example");
    // Port 0 counts as not set: the server list then holds "p2.example" without a port, and the
    // lookup adds 80, even for an https URL.
    setInt("org.gnome.system.proxy.https", "port", 0);
    setStrings("org.gnome.system.proxy", "ignore-hosts", {"*.corp", "localhost"});
    const SystemProxy proxy = SystemProxy::read();
    EXPECT_EQ(proxy, (SystemProxy{true, QStringLiteral("http=p1.example:3128;https=p2.example"),
                                  QStringLiteral("*.corp;localhost")}));
    EXPECT_EQ(findAppProxy(QUrl(QStringLiteral("https://example.org/")), {}, QProcessEnvironment()),
              QStringLiteral("PROXY p2.example:80"));
    EXPECT_EQ(findAppProxy(QUrl(QStringLiteral("http://example.org/")), {}, QProcessEnvironment()),
              QStringLiteral("PROXY p1.example:3128"));
    EXPECT_EQ(findAppProxy(QUrl(QStringLiteral("http://build.corp/")), {}, QProcessEnvironment()),
              QStringLiteral("DIRECT"));

    // Only the mode changes and both hosts stay stored, so "DIRECT" must come from the mode and
    // not from a missing server.
    setString("org.gnome.system.proxy", "mode", "auto");
    EXPECT_EQ(findAppProxy(QUrl(QStringLiteral("http://example.org/")), {}, QProcessEnvironment()),
              QStringLiteral("DIRECT"));
}

TEST_F(GnomeProxySettings, AMissingOrOddSchemaReadsAsNoProxy) {
    QTemporaryDir empty;
    EXPECT_EQ(SystemProxy::readFromSchemaFolderForTesting(empty.path()), SystemProxy{});

    // A schema of the same name whose keys have other types and which has no children.
    QTemporaryDir odd;
    QFile xml(odd.filePath(QStringLiteral("odd.gschema.xml")));
    ASSERT_TRUE(xml.open(QIODevice::WriteOnly));
    xml.write(R"(<schemalist>
  <schema id="org.gnome.system.proxy" path="/system/proxy/">
    <key name="mode" type="i"><default>2</default></key>
    <key name="ignore-hosts" type="s"><default>'*.corp'</default></key>
  </schema>
</schemalist>
)");
    // QFile buffers its writes, so the file has to be closed before another process reads it.
    xml.close();
    // Stops the test if the tool is missing or rejects the XML. Without a compiled schema the
    // folder would read as no proxy anyway, and the last check would pass without testing the odd
    // key types.
    ASSERT_EQ(QProcess::execute(QStringLiteral("glib-compile-schemas"), {odd.path()}), 0);
    EXPECT_EQ(SystemProxy::readFromSchemaFolderForTesting(odd.path()), SystemProxy{});
}

}  // namespace
}  // namespace vorblen
