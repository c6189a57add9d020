// The model's two web tools, "web_search" (the per-language encyclopedia's search) and
// "fetch_url" (one page the request's WebSession allows), and the encyclopedia's addressing that
// the research sources share: the language a text is searched in, each language's site, its
// headers and its article addresses.
//
// Every fetch goes through webGet, so the address guard, the budget and the body cap hold here
// too. A search answer that is not JSON fails with FormatError (the decoder's text), not with
// WebFailure: the encyclopedia changed, which no retry mends. Nothing is logged. Main thread.
#pragma once

#include <QCoroTask>
#include <QMap>
#include <QString>
#include <QStringView>
#include <QUrl>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/chat/chat_tool_kit.h"
#include "app/chat/tools/web_fetch.h"
#include "app/core/chat_tool.h"

namespace vorblen {

// One search result of the language `lang`.
struct WikiHit {
    QString lang;
    QString title;
    QString description;  // empty when the result has none
    QString excerpt;      // plain text, empty when none

    // The article's address on wikiBase of the language.
    QString url() const;
    bool operator==(const WikiHit&) const = default;
};

// The encyclopedia's domain; each language's site is "https://" + language + "." + this.
extern QString wikiDomain;
// A language's base address (no final "/"); by default on wikiDomain. Tests point it elsewhere.
extern std::function<QString(const QString& lang)> wikiBase;
// The limits of the encyclopedia's fetches and of "fetch_url"; tests and drivers shorten them.
extern WebLimits webToolLimits;

// "Accept-Language: zh-CN" for "zh" (the site's simplified script); none for other languages.
QMap<QString, QString> wikiHeaders(const QString& lang);
// "ja" for kana, else "ko" for Hangul syllables, else "zh" for CJK ideographs, else "en".
QString wikiLang(QStringView text);
// A lower-case code as the sites name them: "en", "zh-yue", "be-tarask".
bool isWikiLang(const QString& code);
// wikiBase of the language + "/wiki/" + the title with "_" for spaces, as a URI component.
QString wikiArticleUrl(const QString& lang, const QString& title);
// wikiBase of the language + path, with the parameters percent-encoded in order ("+" too).
QUrl wikiEndpoint(const QString& lang, const QString& path, const std::vector<std::pair<QString, QString>>& query);
// An encyclopedia answer as JSON; throws FormatError with the decoder's text.
nlohmann::ordered_json wikiJson(const QString& text);

// The hits in the answer's order. `lang` is used when it is a valid code (in lower case), else
// the query's script chooses. Throws WebFailure, or FormatError for a body that is not JSON.
QCoro::Task<std::vector<WikiHit>> wikiSearch(QString query, WebAccessCheck check,
                                             std::optional<QString> lang = std::nullopt, int limit = 5);

// "web_search" and "fetch_url", in that order, sharing the session; every fetch calls check.
std::vector<ChatTool> webTools(std::shared_ptr<WebSession> session, WebAccessCheck check);

}  // namespace vorblen
