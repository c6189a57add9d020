/*
 * Gives the chat model its two web tools, a Wikipedia search and a page reader, which are tied
 * together by a shared WebSession. A search builds a REST address for a language, fetches and
 * parses it, adds the URL of each hit to the session's allowed set and returns the hits as
 * numbered text. The page reader asks the session first and fetches only what it allows. Both pass
 * the caller's access check on to the fetching code and turn a WebFailure into a ToolFailure with
 * the same text; other exceptions pass through. The language host and the fetch limits are
 * process-wide variables, read anew at each use.
 */
#include "app/chat/tools/web_tools.h"

#include <QRegularExpression>

#include "app/chat/tools/html_text.h"
#include "app/core/errors.h"
#include "app/core/json_value.h"

namespace vorblen {

QString wikiDomain = QStringLiteral("wikipedia.org");
// Both the article links and the search endpoint are built on this function, so replacing it moves
// them together. The default reads wikiDomain at each call, and a later change to that takes
// effect at once.
std::function<QString(const QString& lang)> wikiBase = [](const QString& lang) {
    return QStringLiteral("https://") + lang + QLatin1Char('.') + wikiDomain;
};
WebLimits webToolLimits;

namespace {

const char kSearchDescription[] =
    "Search Wikipedia by keywords: the name of the person, place, thing or topic, not a whole question. Returns "
    "titles, short descriptions, snippets and URLs. Use fetch_url on a result URL to read the full article.";
const char kFetchDescription[] =
    "Read the text of a web page. Only URLs given by the user or returned by web_search can be opened.";
const char kNotAllowed[] = "Only URLs given by the user or returned by web_search can be opened";
constexpr int kToolSearchLimit = 5;

bool inScript(char32_t c, char32_t low, char32_t high) {
    return c >= low && c <= high;
}

// A non-empty text argument, else none.
std::optional<QString> textArgument(const Json& arguments, const char* key) {
    // An empty text counts as absent, so an empty "lang" from the model leads to guessing the
    // language.
    const std::optional<QString> value = jsonText(jsonMember(arguments, key));
    if (!value || value->isEmpty()) return std::nullopt;
    return value;
}

// The argument in text form for the step line: a text as it is, any other value as JSON.
std::optional<QString> stepDetail(const Json& arguments, const char* key) {
    const Json& value = jsonMember(arguments, key);
    // A null argument gives an empty detail rather than nullopt.
    if (value.is_null()) return QString();
    if (value.is_string()) return jsonStringText(value);
    return QString::fromStdString(value.dump());
}

QString hitLines(const std::vector<WikiHit>& hits) {
    QString text;
    // A hit reads "[1] Title — description", then its URL and its excerpt on lines of their own,
    // then a blank line. Numbering starts at 1, and an empty description or excerpt leaves no
    // trace.
    for (size_t i = 0; i < hits.size(); ++i) {
        const WikiHit& hit = hits[i];
        text += QLatin1Char('[') + QString::number(i + 1) + QStringLiteral("] ") + hit.title;
        if (!hit.description.isEmpty()) text += QStringLiteral(" — ") + hit.description;
        text += QLatin1Char('\n') + hit.url() + QLatin1Char('\n');
        if (!hit.excerpt.isEmpty()) text += hit.excerpt + QLatin1Char('\n');
        text += QLatin1Char('\n');
    }
    return text;
}

// The parameters are taken by value because the coroutine goes on using them after it has been
// suspended.
QCoro::Task<QString> runWebSearch(std::shared_ptr<WebSession> session, WebAccessCheck check, Json arguments) {
    const std::optional<QString> query = jsonText(jsonMember(arguments, "query"));
    // Trimming serves the emptiness test alone; the query is sent on as the model wrote it.
    if (!query || query->trimmed().isEmpty()) throw ToolFailure(QStringLiteral("Missing query"));
    std::vector<WikiHit> hits;
    try {
        auto searching = wikiSearch(*query, std::move(check), textArgument(arguments, "lang"), kToolSearchLimit);
        hits = co_await std::move(searching);
    } catch (const WebFailure& failure) {
        throw ToolFailure(failure.text());
    }
    if (hits.empty()) co_return QStringLiteral("No results.");
    // The URLs are allowed before the text goes back, so the model can open any address it has
    // just been shown.
    for (const WikiHit& hit : hits) session->allowed.insert(WebSession::normal(hit.url()));
    co_return hitLines(hits);
}

QCoro::Task<QString> runFetchUrl(std::shared_ptr<WebSession> session, WebAccessCheck check, Json arguments) {
    const std::optional<QString> url = jsonText(jsonMember(arguments, "url"));
    if (!url || url->trimmed().isEmpty()) throw ToolFailure(QStringLiteral("Missing url"));
    // This comes ahead of fetchPage, so a refused URL causes no lookup and no connection.
    if (!session->allows(*url)) throw ToolFailure(QString::fromLatin1(kNotAllowed));
    WebSource page;
    try {
        auto fetching = fetchPage(*url, std::move(check), webToolLimits);
        page = co_await std::move(fetching);
    } catch (const WebFailure& failure) {
        throw ToolFailure(failure.text());
    }
    // page.url is the address the fetch ended at, which after a redirect differs from the one
    // asked for.
    co_return page.title + QLatin1Char('\n') + page.url + QStringLiteral("\n\n") + page.text;
}

}  // namespace

QString WikiHit::url() const {
    return wikiArticleUrl(lang, title);
}

QMap<QString, QString> wikiHeaders(const QString& lang) {
    if (lang == QLatin1String("zh")) return {{QStringLiteral("Accept-Language"), QStringLiteral("zh-CN")}};
    return {};
}

QString wikiLang(QStringView text) {
    bool hangul = false;
    bool ideograph = false;
    for (const char32_t c : text.toUcs4()) {
        // Kana settles the matter at once because Japanese also uses ideographs: "東京タワー" starts
        // with two ideographs but returns ja at the third character, while "東京" alone gives zh.
        // Hangul outranks ideographs for the same reason, but is weighed after the loop since kana
        // may still follow.
        if (inScript(c, 0x3040, 0x30FF)) return QStringLiteral("ja");
        hangul = hangul || inScript(c, 0xAC00, 0xD7AF);
        ideograph = ideograph || inScript(c, 0x4E00, 0x9FFF);
    }
    if (hangul) return QStringLiteral("ko");
    if (ideograph) return QStringLiteral("zh");
    return QStringLiteral("en");
}

bool isWikiLang(const QString& code) {
    // The code becomes part of a host name, hence the narrow pattern: two to twelve small letters
    // and up to two suffixes. "en" and "zh-min-nan" fit, "e" and "EN" do not.
    static const QRegularExpression pattern(QStringLiteral("^[a-z]{2,12}(-[a-z]{2,8}){0,2}$"));
    return pattern.match(code).hasMatch();
}

QString wikiArticleUrl(const QString& lang, const QString& title) {
    QString key = title;
    // Spaces turn into underscores before the encoding, which would otherwise make them %20.
    // "AC/DC (band)" ends up as AC%2FDC_(band).
    key.replace(QLatin1Char(' '), QLatin1Char('_'));
    // A URI component: only letters, digits and -_.!~*'() stay as they are.
    const QByteArray component = QUrl::toPercentEncoding(key, "!*'()");
    return wikiBase(lang) + QStringLiteral("/wiki/") + QString::fromLatin1(component);
}

// Keys and values are encoded one by one, so a separator inside a value cannot split it: q = "a&b"
// with limit = 5 gives q=a%26b&limit=5.
QUrl wikiEndpoint(const QString& lang, const QString& path, const std::vector<std::pair<QString, QString>>& query) {
    QByteArray encoded;
    for (const auto& [key, value] : query) {
        if (!encoded.isEmpty()) encoded += '&';
        encoded += QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value);
    }
    QUrl url(wikiBase(lang) + path);
    // StrictMode takes the string as already encoded, so QUrl does not try to correct it.
    url.setQuery(QString::fromLatin1(encoded), QUrl::StrictMode);
    return url;
}

Json wikiJson(const QString& text) {
    try {
        return Json::parse(text.toStdString());
    } catch (const Json::parse_error& error) {
        // Callers get the program's own error type and need not know the JSON library's.
        throw FormatError(QString::fromUtf8(error.what()));
    }
}

QCoro::Task<std::vector<WikiHit>> wikiSearch(QString query, WebAccessCheck check, std::optional<QString> lang,
                                             int limit) {
    // The given code is lowered first, so "EN" works. A missing one becomes an empty string, which
    // fails the pattern just as a malformed one does, and the query's script then decides.
    QString language = lang ? lang->toLower() : QString();
    if (!isWikiLang(language)) language = wikiLang(query);
    const QUrl address =
        wikiEndpoint(language, QStringLiteral("/w/rest.php/v1/search/page"),
                     {{QStringLiteral("q"), query}, {QStringLiteral("limit"), QString::number(limit)}});
    auto getting = webGet(address, std::move(check), wikiHeaders(language), webToolLimits);
    const WebResponse response = co_await std::move(getting);
    const Json body = wikiJson(response.text);
    std::vector<WikiHit> hits;
    const Json& pages = jsonMember(body, "pages");
    // An answer without a list of pages counts as no hits, not as an error.
    if (!pages.is_array()) co_return hits;
    static const QRegularExpression tags(QStringLiteral("<[^>]+>"));
    for (const Json& page : pages) {
        const std::optional<QString> title = jsonText(jsonMember(page, "title"));
        // A page without a title is skipped, since the article URL is made from the title.
        if (!title) continue;
        WikiHit hit;
        hit.lang = language;
        hit.title = *title;
        hit.description = jsonText(jsonMember(page, "description")).value_or(QString());
        if (const std::optional<QString> excerpt = jsonText(jsonMember(page, "excerpt"))) {
            QString plain = *excerpt;
            // Tags go before entities are decoded. In the other order an escaped "&lt;b&gt;" in
            // the article's text would turn into a tag and be lost.
            plain.remove(tags);
            hit.excerpt = decodeEntities(plain);
        }
        hits.push_back(std::move(hit));
    }
    co_return hits;
}

// Both tools must hold the same session, or URLs found by the search would stay closed to the
// fetch. The lambdas keep it alive through their shared_ptr for as long as the tools exist.
std::vector<ChatTool> webTools(std::shared_ptr<WebSession> session, WebAccessCheck check) {
    ChatTool search;
    search.name = QStringLiteral("web_search");
    search.description = QString::fromUtf8(kSearchDescription);
    search.parameters = Json::parse(
        R"({"type": "object", "properties": {"query": {"type": "string", "description": "Search terms."}, "lang": {"type": "string", "description": "Wikipedia language code such as en, zh, ja (optional)."}}, "required": ["query"]})");
    // Session and check are copied for each run, so the tool can be called again and a running
    // coroutine does not depend on the lambda.
    search.run = [session, check](Json arguments) { return runWebSearch(session, check, std::move(arguments)); };
    search.detail = [](const Json& arguments) { return stepDetail(arguments, "query"); };
    ChatTool fetch;
    fetch.name = QStringLiteral("fetch_url");
    fetch.description = QString::fromUtf8(kFetchDescription);
    fetch.parameters = Json::parse(
        R"({"type": "object", "properties": {"url": {"type": "string", "description": "The page URL."}}, "required": ["url"]})");
    fetch.run = [session, check](Json arguments) { return runFetchUrl(session, check, std::move(arguments)); };
    fetch.detail = [](const Json& arguments) { return stepDetail(arguments, "url"); };
    std::vector<ChatTool> tools;
    tools.push_back(std::move(search));
    tools.push_back(std::move(fetch));
    return tools;
}

}  // namespace vorblen
