// The web tools and the encyclopedia search against the fake encyclopedia on 127.0.0.1, which
// records every request (its language, query and Accept-Language).
#include "app/chat/tools/web_tools.h"

#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat/tools/testing/wiki_site.h"
#include "app/core/errors.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

using Args = nlohmann::ordered_json;
using test::runTask;

// The result refers into the vector passed in, so that vector must outlive it and must not be
// resized meanwhile. A name that is not there throws, so a renamed tool stops the test with its
// name instead of leaving a bad reference.
const ChatTool& toolNamed(const std::vector<ChatTool>& tools, const char* name) {
    for (const ChatTool& tool : tools) {
        if (tool.name == QLatin1String(name)) return tool;
    }
    throw std::runtime_error(std::string("no tool ") + name);
}

// The tool's result, or "failure: " and a ToolFailure's text.
QString outcomeOf(const ChatTool& tool, Args arguments) {
    // Only a ToolFailure becomes text. Any other exception passes through and fails the test,
    // unless the test catches it itself.
    try {
        return runTask(tool.run(std::move(arguments)));
    } catch (const ToolFailure& failure) {
        return QStringLiteral("failure: ") + failure.text();
    }
}

TEST(WikiAddressing, LanguageByScriptAndValidCodes) {
    struct Case {
        const char* text;
        const char* lang;
    };
    // The whole text decides, not its first character: "漢字とかな" starts with ideographs but its kana
    // make it "ja", and the Hangul in "한국 漢字" wins over the ideographs after it. Cyrillic and the
    // empty text fall through to "en".
    const Case scripts[] = {
        {"Paris", "en"},  {"北京大学", "zh"}, {"東京タワー", "ja"}, {"ひらがな", "ja"},  {"서울", "ko"},
        {"Москва", "en"}, {"", "en"},         {"漢字とかな", "ja"}, {"한국 漢字", "ko"},
    };
    for (const Case& c : scripts) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(wikiLang(QString::fromUtf8(c.text)), QString::fromUtf8(c.lang));
    }
    struct Code {
        const char* code;
        bool valid;
    };
    // Capitals are refused here although a search accepts "EN", because the search puts the code
    // in lower case before it checks it. The underscore, the empty last part of "en-" and the 13
    // letters without a hyphen are refused as well.
    const Code codes[] = {
        {"en", true},   {"zh-yue", true},         {"be-tarask", true},  {"zh-min-nan", true},
        {"EN", false},  {"zh_yue", false},        {"e", false},         {"en-", false},
        {"a-b", false}, {"abcdefghijklm", false}, {"en-us-x-y", false},
    };
    for (const Code& c : codes) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(isWikiLang(QString::fromUtf8(c.code)), c.valid);
    }
}

// Only the language and the title are set, since the address depends on nothing else in the hit.
WikiHit hitOf(const char* lang, const char* title) {
    WikiHit hit;
    hit.lang = QString::fromUtf8(lang);
    hit.title = QString::fromUtf8(title);
    return hit;
}

TEST(WikiAddressing, ArticleAddressesAreUriComponents) {
    // wikiBase is shared by the whole program, so the old function is kept and put back below. The
    // checks in between are EXPECT and not ASSERT: an ASSERT that failed would leave the test
    // before the restore and send later tests to site.test.
    const auto base = wikiBase;
    wikiBase = [](const QString& lang) { return QStringLiteral("https://") + lang + QStringLiteral(".site.test"); };
    // Spaces become "_" before the encoding, and "/" becomes %2F, so a slash in a title cannot
    // start a new path segment. The "+" becomes %2B.
    EXPECT_EQ(hitOf("en", "AC/DC + Friends").url(), QStringLiteral("https://en.site.test/wiki/AC%2FDC_%2B_Friends"));
    // The marks ' ( ) ! ~ * stay as they are, as in JavaScript's encodeURIComponent; a general
    // percent-encoder that also escapes them would fail here.
    EXPECT_EQ(hitOf("en", "Rock 'n' Roll (music)!~*").url(),
              QStringLiteral("https://en.site.test/wiki/Rock_'n'_Roll_(music)!~*"));
    // Each character is encoded by its UTF-8 bytes: 北 is E5 8C 97 and 京 is E4 BA AC.
    EXPECT_EQ(hitOf("zh", "北京").url(), QStringLiteral("https://zh.site.test/wiki/%E5%8C%97%E4%BA%AC"));
    wikiBase = base;
    // This checks the default function, so it holds only after the restore above and only if no
    // earlier test left its own function behind.
    EXPECT_EQ(wikiBase(QStringLiteral("de")), QStringLiteral("https://de.wikipedia.org"));
    EXPECT_EQ(wikiHeaders(QStringLiteral("zh")).value(QStringLiteral("Accept-Language")), QStringLiteral("zh-CN"));
    // The header belongs to the exact code "zh"; a regional code that merely starts with it gets
    // none.
    EXPECT_TRUE(wikiHeaders(QStringLiteral("zh-yue")).isEmpty());
}

// The order of the members matters, because they are initialised from top to bottom: the session
// must exist before the tools that share it, and the tools before the two references into the
// vector. Tests must not add to or replace the vector. The access check does nothing, so web
// access counts as on, and the shared session lets a test allow an address itself or see what a
// search allowed.
class WebTools : public test::WikiSite {
protected:
    std::shared_ptr<WebSession> session = std::make_shared<WebSession>();
    std::vector<ChatTool> tools = webTools(session, [] {});
    const ChatTool& search = toolNamed(tools, "web_search");
    const ChatTool& fetch = toolNamed(tools, "fetch_url");
};

TEST_F(WebTools, TheTwoToolsAsSent) {
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].name, QStringLiteral("web_search"));
    EXPECT_EQ(tools[1].name, QStringLiteral("fetch_url"));
    // The schema is compared as text, so the order of the keys and the wording of the descriptions
    // count too. "lang" is missing from "required", which leaves the script of the query to choose
    // the language.
    EXPECT_EQ(
        tools[0].toJson()["function"]["parameters"].dump(),
        R"({"type":"object","properties":{"query":{"type":"string","description":"Search terms."},"lang":{"type":"string","description":"Wikipedia language code such as en, zh, ja (optional)."}},"required":["query"]})");
    EXPECT_EQ(
        tools[1].toJson()["function"]["parameters"].dump(),
        R"({"type":"object","properties":{"url":{"type":"string","description":"The page URL."}},"required":["url"]})");
    EXPECT_FALSE(tools[0].label.has_value());
    EXPECT_EQ(search.detail(Args{{"query", "Paris"}}), QStringLiteral("Paris"));
    // A call without its argument gives an empty detail instead of throwing. In Qt a null QString
    // equals an empty one, so either would pass.
    EXPECT_EQ(search.detail(Args::object()), QString());
    EXPECT_EQ(fetch.detail(Args{{"url", "https://a.test/"}}), QStringLiteral("https://a.test/"));
}

TEST_F(WebTools, SearchLanguageAndHeaderByScriptOrCode) {
    struct Case {
        const char* name;
        Args arguments;
        const char* lang;
        Args acceptLanguage;
    };
    // A valid code wins over the script: "EN" sends 北京 to the English site. "zh_yue" and the empty
    // code are not valid, so the query's script decides, which gives "zh" and "en". The nullptr
    // entries become JSON null, the recorded value expected when no Accept-Language is sent.
    const Case cases[] = {
        {"ideographs", {{"query", "北京大学"}}, "zh", "zh-CN"},
        {"kana and kanji", {{"query", "東京タワー"}}, "ja", nullptr},
        {"hangul", {{"query", "서울"}}, "ko", nullptr},
        {"latin", {{"query", "Paris"}}, "en", nullptr},
        {"capital code", {{"query", "北京"}, {"lang", "EN"}}, "en", nullptr},
        {"underscore code", {{"query", "北京"}, {"lang", "zh_yue"}}, "zh", "zh-CN"},
        {"regional code", {{"query", "香港"}, {"lang", "zh-yue"}}, "zh-yue", nullptr},
        {"empty code", {{"query", "Paris"}, {"lang", ""}}, "en", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No pages were set up for these queries, so the answer is empty. That is a normal result
        // and not a failure; what matters here is the recorded request.
        EXPECT_EQ(outcomeOf(search, c.arguments), QStringLiteral("No results."));
        // Requests of earlier cases stay in this list, so the last one belongs to this case. The
        // list is kept in a local because the reference below points into it.
        const Args requests = requestsTo("search");
        // Taking the back of an empty JSON array is undefined, so the loop must not go on without
        // a request.
        ASSERT_FALSE(requests.empty());
        const Args& last = requests.back();
        EXPECT_EQ(last["lang"], c.lang);
        EXPECT_EQ(last["query"]["q"], c.arguments["query"]);
        EXPECT_EQ(last["query"]["limit"], "5");
        EXPECT_EQ(last["acceptLanguage"], c.acceptLanguage);
    }
}

TEST_F(WebTools, SearchResultLinesAndAddresses) {
    // The four pages cover the gaps an answer can have: the one without a title is dropped, a
    // description that is a number counts as none, and an empty excerpt adds no line. In the first
    // excerpt the tags go and the entities are decoded, so &#233; becomes é.
    wiki.search({{"lang", "en"},
                 {"q", "C++ & Rust #1"},
                 {"pages",
                  {{{"title", "C++"},
                    {"description", "Programming language"},
                    {"excerpt", "<span class=\"searchmatch\">C++</span> is a language &amp; more &#233;"}},
                   {{"title", "AC/DC + Friends"}},
                   {{"description", "a page without a title"}},
                   {{"title", "Rust"}, {"description", 7}, {"excerpt", ""}}}}});
    const std::string en = site("en");
    // Numbers are given after the dropping, so "Rust" is [3] although it was fourth in the answer.
    // Each result ends with an empty line, the last one included.
    EXPECT_EQ(outcomeOf(search, {{"query", "C++ & Rust #1"}}).toStdString(),
              "[1] C++ — Programming language\n" + en + "/wiki/C%2B%2B\nC++ is a language & more \xC3\xA9\n\n" +
                  "[2] AC/DC + Friends\n" + en + "/wiki/AC%2FDC_%2B_Friends\n\n" + "[3] Rust\n" + en +
                  "/wiki/Rust\n\n");
    // The query must arrive unchanged: a raw "+" would be read as a space, "&" would end the
    // parameter and "#" would cut off the rest of the address.
    EXPECT_EQ(requestsTo("search").back()["query"]["q"], "C++ & Rust #1");
    EXPECT_TRUE(session->allows(QString::fromStdString(en + "/wiki/C%2B%2B")));
    EXPECT_TRUE(session->allows(QString::fromStdString(en + "/wiki/AC%2FDC_%2B_Friends")));
    // Three titles were kept, so three addresses are allowed; the page without a title adds
    // nothing.
    EXPECT_EQ(session->allowed.size(), 3);
}

TEST_F(WebTools, FetchOpensOnlyWhatTheUserOrASearchGave) {
    const std::string en = site("en");
    wiki.article(
        {{"lang", "en"},
         {"title", "Fox"},
         {"html", "<title>Fox</title><p>A fox. See <a href=\"" + en + "/wiki/Wolf\">" + en + "/wiki/Wolf</a></p>"}});
    // The site does serve this page, so when it is refused below, the session refused it and not a
    // missing page.
    wiki.article({{"lang", "en"}, {"title", "Wolf"}, {"extract", "A wolf."}});
    wiki.article({{"lang", "en"}, {"title", "Dog"}, {"extract", "A dog."}});
    wiki.search({{"lang", "en"}, {"q", "fox"}, {"pages", {{{"title", "Fox"}}}}});
    // The address is followed by a full-width bracket with no space between, so the link must end
    // before the bracket to match the page.
    session->addLinksIn(QString::fromStdString("看看（" + en + "/wiki/Dog）吧"));

    // The page exists but no search has named it yet; the search that follows is what opens it.
    EXPECT_EQ(outcomeOf(fetch, {{"url", en + "/wiki/Fox"}}),
              QStringLiteral("failure: Only URLs given by the user or returned by web_search can be opened"));
    (void)outcomeOf(search, {{"query", "fox"}});
    const std::string refused = "failure: Only URLs given by the user or returned by web_search can be opened";
    struct Case {
        const char* name;
        std::string url;
        std::string start;  // of the outcome
        std::string end;
    };
    const std::string foxText = "\n\nA fox. See " + en + "/wiki/Wolf";
    // The order counts: Wolf is asked for after Fox, whose text links to it, was fetched, which
    // shows that reading a page does not allow its links. The fragment and the final slash are
    // ignored only when the address is compared with the allowed ones; the outcome for
    // "/wiki/Fox/" still shows the slash, while the spaces around it are gone.
    const Case cases[] = {
        {"a hit", en + "/wiki/Fox", "Fox\n" + en + "/wiki/Fox\n", foxText},
        {"with a fragment", en + "/wiki/Fox#Diet", "Fox\n" + en + "/wiki/Fox", foxText},
        {"with a final slash", "  " + en + "/wiki/Fox/ ", "Fox\n" + en + "/wiki/Fox/\n", foxText},
        {"only in a fetched page", en + "/wiki/Wolf", refused, refused},
        {"written by the user before a full-width bracket", en + "/wiki/Dog", "Dog\n" + en + "/wiki/Dog\n",
         "\n\nA dog."},
        {"missing", "", "failure: Missing url", "failure: Missing url"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty url in the table means a call without the argument; a blank one is checked
        // after the loop.
        const Args arguments = c.url.empty() ? Args::object() : Args{{"url", c.url}};
        const std::string outcome = outcomeOf(fetch, arguments).toStdString();
        EXPECT_TRUE(outcome.starts_with(c.start)) << outcome;
        EXPECT_TRUE(outcome.ends_with(c.end)) << outcome;
    }
    // Three forms of the Fox address and the Dog page make four. The refused and missing calls
    // never reached the site.
    EXPECT_EQ(requestsTo("page").size(), 4u);
    EXPECT_EQ(outcomeOf(fetch, {{"url", "   "}}), QStringLiteral("failure: Missing url"));
    EXPECT_EQ(outcomeOf(search, {{"query", " "}}), QStringLiteral("failure: Missing query"));
    // A number is not turned into text; it counts as a missing query.
    EXPECT_EQ(outcomeOf(search, {{"query", 5}}), QStringLiteral("failure: Missing query"));
}

TEST_F(WebTools, FailuresOfTheSite) {
    wiki.search({{"lang", "en"}, {"q", "down"}, {"status", 503}});
    wiki.search({{"lang", "en"}, {"q", "odd"}, {"raw", "<html>maintenance</html>"}});
    wiki.search({{"lang", "en"}, {"q", "shapeless"}, {"raw", "{\"pages\": {\"title\": \"x\"}}"}});
    EXPECT_EQ(outcomeOf(search, {{"query", "down"}}), QStringLiteral("failure: HTTP 503"));
    // This body is valid JSON, but "pages" is an object and not a list. That reads as no results,
    // unlike the body that is not JSON at all.
    EXPECT_EQ(outcomeOf(search, {{"query", "shapeless"}}), QStringLiteral("No results."));
    try {
        runTask(search.run(Args{{"query", "odd"}}));
        // Without this line a search that returned normally would pass the test unnoticed.
        ADD_FAILURE() << "no failure";
    } catch (const FormatError& error) {
        EXPECT_TRUE(error.text().startsWith(QStringLiteral("FormatException: "))) << error.text().toStdString();
    }
    // Web access switched off: the check stops the call before it goes out.
    auto off = webTools(session, [] { throw WebFailure(QStringLiteral("Web access is off")); });
    const int before = int(wiki.requests().size());
    EXPECT_EQ(outcomeOf(off[0], {{"query", "fox"}}), QStringLiteral("failure: Web access is off"));
    // The new tools share this session, so the address is allowed and only the access check can be
    // what stops the fetch.
    session->allowed.insert(QStringLiteral("https://a.test/x"));
    EXPECT_EQ(outcomeOf(off[1], {{"url", "https://a.test/x"}}), QStringLiteral("failure: Web access is off"));
    EXPECT_EQ(int(wiki.requests().size()), before);
}

TEST(WebSessionNormal, OneEntryPerPage) {
    struct Case {
        const char* address;
        const char* normal;
    };
    const Case cases[] = {
        {"https://a.test/x", "https://a.test/x"},
        {" https://a.test/x/ ", "https://a.test/x"},
        {"https://a.test/x#part", "https://a.test/x"},
        {"https://a.test/x/#part", "https://a.test/x"},
        {"https://a.test", "https://a.test"},
        {"not an address", "not an address"},
        {"http://[::1", "http://[::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(WebSession::normal(QString::fromUtf8(c.address)), QString::fromUtf8(c.normal));
    }
    WebSession session;
    // Each address ends at a different closing mark: ">", a quote, ")", "】" and "）". The ftp
    // address is not taken, so five remain.
    session.addLinksIn(
        QStringLiteral("see <https://a.test/one> and \"https://a.test/two\" (https://a.test/three) "
                       "【https://a.test/four】 https://a.test/five）, ftp://a.test/six"));
    // Sorted so that the comparison does not depend on the order in which the session keeps its
    // addresses.
    QStringList allowed(session.allowed.begin(), session.allowed.end());
    allowed.sort();
    EXPECT_EQ(allowed, QStringList({QStringLiteral("https://a.test/five"), QStringLiteral("https://a.test/four"),
                                    QStringLiteral("https://a.test/one"), QStringLiteral("https://a.test/three"),
                                    QStringLiteral("https://a.test/two")}));
}

}  // namespace
}  // namespace vorblen
