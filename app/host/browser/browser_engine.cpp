/*
 * Turns typed text into a web address, rules on navigations, reduces a page script's result to
 * bounded text and builds page engines. Reading a page starts with pageTextScript; its result goes
 * to pageTextOf, which calls _decodeJsonString and keeps the raw text if that fails. The engine
 * factory looks for the helper program each time it is called, not when its provider is read.
 * browserUrl and browserNavigationAllowed both accept http and https, but only the second accepts
 * about:blank.
 */
#include "app/host/browser/browser_engine.h"

#include <QFileInfo>
#include <QLibraryInfo>
#include <QRegularExpression>

#include "app/host/browser/qt_browser_engine.h"
#include "app/host/host_controller.h"

namespace vorblen {

namespace {

int hexDigit(QChar c) {
    const char16_t u = c.unicode();
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    return -1;
}

}  // namespace

QString pageTextScript() {
    // Qt hands back the script's value, not its JSON text: stringify makes it the JSON text the
    // quote test expects, so a page whose text itself begins and ends with a quote stays intact.
    return QStringLiteral("JSON.stringify(document.body ? document.body.innerText : \"\")");
}

std::optional<QString> _decodeJsonString(const QString& quoted) {
    QString out;
    out.reserve(quoted.size());
    const qsizetype end = quoted.size() - 1;
    // end is the index of the last character, so the loop leaves out both quotes; input shorter
    // than two characters gives an empty text.
    for (qsizetype i = 1; i < end; ++i) {
        const QChar c = quoted[i];
        if (c != u'\\') {
            out += c;
            continue;
        }
        if (++i >= end) {
            // A lone backslash before the closing quote stands for itself.
            out += u'\\';
            break;
        }
        const QChar escaped = quoted[i];
        if (escaped == u'n') {
            out += u'\n';
        } else if (escaped == u't') {
            out += u'\t';
        } else if (escaped == u'r') {
            out += u'\r';
        } else if (escaped == u'u') {
            if (i + 4 >= end) return std::nullopt;
            char16_t unit = 0;
            for (qsizetype k = 1; k <= 4; ++k) {
                const int digit = hexDigit(quoted[i + k]);
                if (digit < 0) return std::nullopt;
                unit = static_cast<char16_t>(unit * 16 + digit);
            }
            // Appended as a bare UTF-16 unit: a character written as two escapes is a surrogate
            // pair again once both are added.
            out += QChar(unit);
            i += 4;
        } else {
            out += escaped;
        }
    }
    return out;
}

QString pageTextOf(const QString& result) {
    QString text = result;
    // A single quote character both starts and ends with a quote, hence the size test.
    if (text.size() >= 2 && text.startsWith(u'"') && text.endsWith(u'"')) {
        if (const std::optional<QString> decoded = _decodeJsonString(text)) text = *decoded;
    }
    if (text.size() > kPageTextLimit) {
        qsizetype cut = kPageTextLimit;
        // If the unit at index 11,999 is a high surrogate, its low half lies past the limit, so
        // the cut moves back by one.
        if (text[cut - 1].isHighSurrogate()) --cut;
        text.truncate(cut);
    }
    return text;
}

std::optional<QUrl> browserUrl(const QString& typed) {
    QString text = typed.trimmed();
    if (text.isEmpty() || text.contains(u' ')) return std::nullopt;
    if (!text.contains(QLatin1String("://"))) {
        static const QRegularExpression dotted(QStringLiteral("^\\d{1,3}(\\.\\d{1,3}){3}(:\\d+)?$"));
        const QString host = text.section(u'/', 0, 0);
        // localhost:8080/x opens over http, a dotted name gets https, and a bare word such as
        // notes gives none.
        const bool local = host.startsWith(QLatin1String("localhost")) || dotted.match(host).hasMatch();
        if (!host.contains(u'.') && !local) return std::nullopt;
        text = (local ? QStringLiteral("http://") : QStringLiteral("https://")) + text;
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
    const QString scheme = url.scheme().toLower();
    // Text typed with its own scheme skips the completion above, so this is where an ftp address
    // is refused.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) return std::nullopt;
    return url;
}

bool browserNavigationAllowed(const QUrl& url) {
    if (url.toString() == QLatin1String("about:blank")) return true;
    if (!url.isValid()) return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

std::optional<bool> webEngineInstalled() {
    QString helper = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
    if (helper.isEmpty()) {
        const QString libexec = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath);
        if (libexec.isEmpty()) return std::nullopt;
        helper = libexec + QStringLiteral("/QtWebEngineProcess");
    }
    const QFileInfo info(helper);
    return info.isFile() && info.isExecutable();
}

const Provider<std::optional<QString>> browserDataDirectoryProvider{
    "browserDataDirectory", [](AppScope& scope) {
        try {
            return std::make_shared<std::optional<QString>>(scope.read(hostDirectoryProvider) +
                                                            QStringLiteral("/browser"));
        } catch (const std::exception&) {
            return std::make_shared<std::optional<QString>>();
        }
    }};

const Provider<BrowserEngineFactory> browserEngineFactoryProvider{
    "browserEngineFactory", [](AppScope&) {
        return std::make_shared<BrowserEngineFactory>(
            [](std::optional<QString> dataDirectory) -> std::unique_ptr<BrowserEngine> {
                // An empty optional does not equal false, so an unknown answer still lets the
                // engine be built; a plain ! would test only whether there is an answer.
                if (webEngineInstalled() == false) throw WebEngineMissing();
                return std::make_unique<QtBrowserEngine>(std::move(dataDirectory));
            });
    }};

}  // namespace vorblen
