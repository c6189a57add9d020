// The research sources: the query and excerpt routines as tables, and wikiSources against the
// fake encyclopedia on 127.0.0.1, whose request journal shows what was asked and in which order.
#include "app/chat/tools/research_sources.h"

#include <QString>
#include <QStringList>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/chat/tools/testing/wiki_site.h"
#include "app/core/errors.h"
#include "tests/support/in_flight.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

using Json = nlohmann::json;
using test::runTask;
using test::spinUntil;

// Checks the pure text routines with tables of cases, and the gathering by scripting a local
// encyclopedia, running a task and comparing its sources and its requests. Answers have to be
// scripted before the task that asks for them starts. Most gatherings run to their end through the
// fixture's gather; those that need a look between two steps are started in flight, and the event
// loop turns until a condition holds. Tests that hold an answer back first shorten the shared
// webToolLimits.budget, so that the hold soon ends in a time-out.
QString q(const char* text) {
    return QString::fromUtf8(text);
}

QStringList list(std::initializer_list<const char*> texts) {
    QStringList out;
    for (const char* text : texts) out.append(q(text));
    return out;
}

// Counts copies, not UTF-16 units: ten copies of one emoji are 20 units long, as each takes a
// surrogate pair.
QString repeated(const char* text, int times) {
    return q(text).repeated(times);
}

TEST(SearchQueries, FromAQuestion) {
    struct Case {
        const char* question;
        QStringList queries;
    };
    // Several Chinese names give two queries: the first name alone, then up to three names joined
    // by spaces, so 深圳 is left out. 和 does not part names, so 宋庆龄和蒋介石 stays whole. A question of
    // nothing but stop words or fillers comes back as it is, and so do the Japanese, Russian and
    // Korean ones, trimmed.
    const Case cases[] = {
        {"What is the capital of France?", list({"capital France"})},
        {"  ", {}},
        {"who is it", list({"who is it"})},
        {"C++ vs C#: which is faster?", list({"C++ vs C# faster"})},
        {"请问孙中山是谁", list({"孙中山"})},
        {"孙中山，宋庆龄", list({"孙中山", "孙中山 宋庆龄"})},
        {"请问孙中山、宋庆龄和蒋介石的关系是什么？", list({"孙中山", "孙中山 宋庆龄和蒋介石 关系"})},
        {"北京、上海、广州、深圳", list({"北京", "北京 上海 广州"})},
        {"吗", list({"吗"})},
        {"查一下 --Qt6-- 的", list({"Qt6"})},
        {"东京タワーはどこですか", list({"东京タワーはどこですか"})},
        {" Где находится Москва? ", list({"Где находится Москва?"})},
        {"서울 날씨", list({"서울 날씨"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.question);
        EXPECT_EQ(searchQueriesFor(q(c.question)), c.queries);
    }
}

TEST(SearchQueries, FromAModelsAnswer) {
    struct Case {
        const char* name;
        QString answer;
        QStringList queries;
    };
    // The repeat differs from the first line in case alone and still gives no second query. A line
    // that ends in a colon is a heading and gives none either. In "• 3) 杭州" both marks go, not
    // just the outer one. The length limit counts runes: 60 emoji pass although they are 120
    // UTF-16 units.
    const Case cases[] = {
        {"marks, quotes, a heading, a repeat",
         q("1. Alan Turing\n- \"Enigma machine\"\nRelated topics:\nalan turing\n"),
         list({"Alan Turing", "Enigma machine"})},
        {"brackets and backquotes", q("「北京」\n`Beijing`\n“Peking”"), list({"北京", "Beijing", "Peking"})},
        {"a fourth line is never read", q("one\ntwo\nthree\nfour"), list({"one", "two", "three"})},
        {"full-width heading and numbering", q("相关条目：\n2、上海\n• 3) 杭州"), list({"上海", "杭州"})},
        {"60 runes kept, 61 skipped", repeated("😀", 61) + q("\n") + repeated("😀", 60), QStringList{repeated("😀", 60)}},
        {"blank", q("\n  \n-\n"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parseSearchQueries(c.answer), c.queries);
    }
}

TEST(RelevantExcerpt, LeadThenBestParagraphsInTextOrder) {
    // No paragraph here holds "history"; the two under that heading are taken for the heading's
    // sake. The excerpt is 38 units long, so "unrelated three." with its gap mark (19 more) would
    // still fit in 60, but it is left out because it matches nothing.
    const QString sections = q("Lead para.\n== History ==\nfox story one.\nplain two.\n== Other ==\nunrelated three.");
    // The first alpha paragraph has the most matches but is 51 units long, more than the whole
    // limit of 40. Passing over it must not end the selection: the two short ones still follow.
    const QString ranked =
        q("Intro.\nalpha alpha alpha, a paragraph far too long to fit.\nbeta.\nalpha once.\nalpha two.");
    struct Case {
        const char* name;
        QString text;
        QStringList terms;
        qsizetype limit;
        QString excerpt;
    };
    // Without a usable term or match the excerpt is a plain cut from the start; "t" and " o " are
    // too short to count as terms. With a limit of 15 the lead may take 5 units, just "ab\ncd";
    // the gap mark with its line breaks and "gh zz" add 8, which makes 13. A limit of 5 falls
    // inside the third emoji, so two remain.
    const Case cases[] = {
        {"the limit holds the text", q("a\n\nb"), list({"zz"}), 4, q("a\n\nb")},
        {"one paragraph is cut", q("abcdefgh"), list({"abc"}), 5, q("abcde")},
        {"no term of two runes", q("one\ntwo words\nthree"), list({"t", " o "}), 6, q("one\ntw")},
        {"a heading lifts its section", sections, list({"history"}), 60,
         q("Lead para.\n…\nfox story one.\nplain two.")},
        {"no match anywhere", q("aaaa\nbbbb\ncccc"), list({"zz"}), 7, q("aaaa\nbb")},
        {"a candidate that does not fit is skipped", ranked, list({"alpha"}), 40,
         q("Intro.\n…\nalpha once.\nalpha two.")},
        {"the lead takes a third of the limit", q("ab\ncd\nef\ngh zz\nij"), list({"zz"}), 15, q("ab\ncd\n…\ngh zz")},
        {"a cut keeps surrogate pairs whole", repeated("😀", 10), list({"x"}), 5, repeated("😀", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(relevantExcerpt(c.text, c.terms, c.limit), c.excerpt);
    }
}

TEST(LatinAlias, TheNameInBracketsAfterTheQuery) {
    struct Case {
        const char* name;
        const char* text;
        QStringList queries;
        std::optional<QString> alias;
    };
    // The language label before the colon is skipped and the name ends at the comma. "Li" is too
    // short for an alias. 北京 is not in its text, so the next query is tried. The query 孙.山 must
    // not match 孙中山, as it would if its dot reached a regular expression unescaped.
    const Case cases[] = {
        {"full-width, with a label", "孙中山（英语：Sun Yat-sen，1866年11月12日）", list({"孙中山"}), q("Sun Yat-sen")},
        {"ASCII brackets", "孙中山 (Sun Yat-sen) 是", list({"孙中山"}), q("Sun Yat-sen")},
        {"the second query", "东京（Tokyo）", list({"北京", "东京"}), q("Tokyo")},
        {"two letters", "张三（英语：Li，生于）", list({"张三"}), std::nullopt},
        {"a label too long", "孙中山（这是一个很长的标签：Sun Yat-sen）", list({"孙中山"}), std::nullopt},
        {"no ideograph in the query", "Sun (Sun Yat-sen)", list({"Sun"}), std::nullopt},
        {"the query's pattern characters are literal", "孙中山（Sun Yat-sen）", list({"孙.山"}), std::nullopt},
        {"the query as written", "孙.山（Sun Yat-sen）", list({"孙.山"}), q("Sun Yat-sen")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(latinAliasOf(q(c.text), c.queries), c.alias);
    }
}

// A text of paragraphs that mention `word`, longer than `chars` characters.
std::string articleAbout(const std::string& word, int chars) {
    std::string text = word + " is the subject of this article.";
    // The size is in UTF-8 bytes, so a Chinese word fills the text faster than its UTF-16 length
    // suggests: 孙中山 adds 9 bytes but 3 units.
    for (int i = 0; int(text.size()) < chars; ++i) {
        text += "\nParagraph " + std::to_string(i) + " tells more about " + word + " and other things besides.";
    }
    return text;
}

class ResearchSources : public test::WikiSite {
protected:
    // The check passed here does nothing, so web access stays on for the whole run. A failure of
    // the task is thrown on to the test.
    std::vector<WebSource> gather(const char* question, int budget, int count,
                                  std::optional<QStringList> queries = std::nullopt) {
        return runTask(wikiSources(
            q(question), budget, [] {}, count, std::move(queries)));
    }
    std::vector<std::string> searchedQueries() {
        std::vector<std::string> queries;
        for (const auto& request : requestsTo("search")) queries.push_back(request["query"]["q"]);
        return queries;
    }
    // A set, because articles are read at the same time and their order is not fixed. Lookups of
    // the English title go to "api" too, so their titles are included.
    std::set<std::string> readTitles() {
        std::set<std::string> titles;
        for (const auto& request : requestsTo("api")) titles.insert(request["query"]["titles"].get<std::string>());
        return titles;
    }
    static std::vector<std::string> titlesOf(const std::vector<WebSource>& sources) {
        std::vector<std::string> titles;
        for (const WebSource& source : sources) titles.push_back(source.title.toStdString());
        return titles;
    }
};

TEST_F(ResearchSources, ThreeQueriesAtOnceAndAllFailingGivesTheLastFailure) {
    webToolLimits.budget = std::chrono::milliseconds(1500);
    // This search fails at once while the other two wait for the time-out, so the last failure has
    // to be theirs and not the status 500.
    wiki.search({{"lang", "en"}, {"q", "one"}, {"status", 500}});
    wiki.search({{"lang", "en"}, {"q", "two"}, {"hold", true}});
    wiki.search({{"lang", "en"}, {"q", "three"}, {"hold", true}});
    // The blank query is skipped without using up one of the three places, and "four" comes too
    // late for one.
    auto gathering = test::startInFlight(wikiSources(
        q("x"), 1000, [] {}, 3, list({"one", " ", "two", "three", "four"})));
    // The held searches are all out before either answers.
    EXPECT_TRUE(spinUntil([&] { return requestsTo("search").size() == 3; }));
    EXPECT_FALSE(gathering->done);
    ASSERT_TRUE(spinUntil([&] { return gathering->done; }));
    ASSERT_TRUE(gathering->error);
    try {
        std::rethrow_exception(gathering->error);
    } catch (const WebFailure& failure) {
        EXPECT_EQ(failure.text(), QStringLiteral("Timed out"));
    }
    const std::vector<std::string> searched = searchedQueries();
    EXPECT_EQ(std::set<std::string>(searched.begin(), searched.end()), (std::set<std::string>{"one", "two", "three"}));
}

TEST_F(ResearchSources, ExactPhraseThenBareForCjkOnly) {
    // The bare name alone is scripted, so the quoted phrase finds nothing and the second search
    // has to follow. For 東京タワー the phrase already has a hit, so no bare search may come after it.
    wiki.search({{"lang", "zh"}, {"q", "孙中山"}, {"pages", {{{"title", "孙中山"}}}}});
    wiki.search({{"lang", "ja"}, {"q", "\"東京タワー\""}, {"pages", {{{"title", "東京タワー"}}}}});
    EXPECT_TRUE(gather("x", 1000, 4, list({"孙中山", "東京タワー", "New York"})).empty());  // no article has text
    std::vector<std::string> zh, ja, en;
    for (const auto& request : requestsTo("search")) {
        // Queries of different languages run at once and mix in the journal. Split by language,
        // the order within one query, phrase before bare name, can be compared.
        auto& into = request["lang"] == "zh" ? zh : request["lang"] == "ja" ? ja : en;
        into.push_back(request["query"]["q"]);
        EXPECT_EQ(request["query"]["limit"], "4");
        EXPECT_EQ(request["acceptLanguage"], request["lang"] == "zh" ? Json("zh-CN") : Json(nullptr));
    }
    EXPECT_EQ(zh, (std::vector<std::string>{"\"孙中山\"", "孙中山"}));
    EXPECT_EQ(ja, (std::vector<std::string>{"\"東京タワー\""}));
    EXPECT_EQ(en, (std::vector<std::string>{"New York"}));
    EXPECT_EQ(readTitles(), (std::set<std::string>{"孙中山", "東京タワー"}));
}

TEST_F(ResearchSources, TiersTakenInTurnsAndTheSharePerHit) {
    // Both searches put another page ahead of the wanted one, so the order of the hits alone would
    // give the wrong pair. Alpha comes up twice but must be one source.
    wiki.search({{"lang", "en"}, {"q", "alpha"}, {"pages", {{{"title", "Gamma thing"}}, {{"title", "Alpha"}}}}});
    wiki.search({{"lang", "en"},
                 {"q", "beta"},
                 {"pages", {{{"title", "Alpha"}}, {{"title", "Delta"}, {"excerpt", "about <b>Beta</b>"}}}}});
    for (const char* title : {"Gamma thing", "Alpha", "Delta"}) {
        wiki.article({{"lang", "en"}, {"title", title}, {"extract", articleAbout(title, 1500)}});
    }
    const std::vector<WebSource> sources = gather("x", 900, 2, list({"alpha", "beta"}));
    // Alpha names a query; Delta's excerpt holds one; Gamma thing only came up.
    EXPECT_EQ(titlesOf(sources), (std::vector<std::string>{"Alpha", "Delta"}));
    for (const WebSource& source : sources) {
        // Two hits share 900 units, 450 each. The articles are about 1,500 long, so a text of 300
        // or less would mean that the share was not used.
        EXPECT_LE(source.text.size(), 450);
        EXPECT_GT(source.text.size(), 300);
        EXPECT_EQ(source.url.toStdString(), site("en") + "/wiki/" + source.title.toStdString());
    }
    EXPECT_EQ(readTitles(), (std::set<std::string>{"Alpha", "Delta"}));
}

TEST_F(ResearchSources, EachHitsSourcesFitItsShare) {
    wiki.search({{"lang", "en"},
                 {"q", "fox"},
                 {"pages", {{{"title", "Fox"}}, {{"title", "Red fox"}}, {{"title", "Fox terrier"}}}}});
    // Three hits get 200 units each. This article uses 4 of its share, and the 196 left over must
    // not go to the next one.
    wiki.article({{"lang", "en"}, {"title", "Fox"}, {"extract", "Fox."}});
    wiki.article({{"lang", "en"}, {"title", "Red fox"}, {"extract", articleAbout("Red fox", 5000)}});
    wiki.article({{"lang", "en"}, {"title", "Fox terrier"}, {"extract", articleAbout("Fox terrier", 5000)}});
    const std::vector<WebSource> sources = gather("fox", 600, 3);
    ASSERT_EQ(titlesOf(sources), (std::vector<std::string>{"Fox", "Red fox", "Fox terrier"}));
    EXPECT_EQ(sources[0].text, QStringLiteral("Fox."));
    EXPECT_LE(sources[1].text.size(), 200);
}

TEST_F(ResearchSources, TheEnglishArticleBehindAShortChineseOne) {
    wiki.search({{"lang", "zh"}, {"q", "\"孙中山\""}, {"pages", {{{"title", "孙中山"}}}}});
    // The plain extract is in traditional characters and the zh-cn variant in simplified ones, so
    // the text of the source tells whether the variant was asked for.
    wiki.article({{"lang", "zh"},
                  {"title", "孙中山"},
                  {"extract", "孫中山是革命家。"},
                  {"variants", {{"zh-cn", "孙中山是革命家。"}}},
                  {"english", "Sun Yat-sen"}});
    wiki.article({{"lang", "en"}, {"title", "Sun Yat-sen"}, {"extract", articleAbout("Sun Yat-sen", 3000)}});
    const std::vector<WebSource> sources = gather("请问孙中山是谁", 2000, 3);
    ASSERT_EQ(titlesOf(sources), (std::vector<std::string>{"孙中山", "Sun Yat-sen"}));
    EXPECT_EQ(sources[0].text, q("孙中山是革命家。"));
    EXPECT_EQ(sources[1].url.toStdString(), site("en") + "/wiki/Sun_Yat-sen");
    // The Chinese text takes 8 units, which leaves at most 1,992 for the English article of the
    // same hit.
    EXPECT_LE(sources[1].text.size(), 2000 - sources[0].text.size());
    EXPECT_TRUE(sources[1].text.startsWith(QStringLiteral("Sun Yat-sen is the subject")));
    for (const auto& request : requestsTo("api")) {
        SCOPED_TRACE(request.dump());
        const bool zh = request["lang"] == "zh";
        EXPECT_EQ(request["acceptLanguage"], zh ? Json("zh-CN") : Json(nullptr));
        // Two kinds of request arrive here: article texts, and lookups of the English title. The
        // variant belongs to Chinese texts alone, the lllang to the lookups.
        const bool extract = request["query"]["prop"] == "extracts";
        EXPECT_EQ(request["query"].contains("variant"), zh && extract);
        if (!extract) {
            EXPECT_EQ(request["query"]["lllang"], "en");
        }
        EXPECT_EQ(request["query"]["formatversion"], "2");
        EXPECT_EQ(request["query"]["redirects"], "1");
    }
}

TEST_F(ResearchSources, TheLatinAliasArticleGoesInFront) {
    // The padding makes the Chinese article long, unlike the one in the test before, so the
    // English article is not there to make up for a short text. It has to come from the name in
    // brackets.
    const std::string chinese =
        "孙中山（英语：Sun Yat-sen，1866年11月12日）是革命家。\n" + articleAbout("孙中山", 2500);
    wiki.search({{"lang", "zh"}, {"q", "\"孙中山\""}, {"pages", {{{"title", "孙中山"}}}}});
    wiki.article({{"lang", "zh"}, {"title", "孙中山"}, {"extract", chinese}, {"english", "Sun Yat-sen"}});
    wiki.search({{"lang", "en"}, {"q", "Sun Yat-sen"}, {"pages", {{{"title", "Sun Yat-sen"}}, {{"title", "Other"}}}}});
    wiki.article({{"lang", "en"}, {"title", "Sun Yat-sen"}, {"extract", articleAbout("Sun Yat-sen", 3000)}});
    const std::vector<WebSource> sources = gather("孙中山", 1000, 3);
    ASSERT_EQ(titlesOf(sources), (std::vector<std::string>{"Sun Yat-sen", "孙中山"}));
    EXPECT_LE(sources[0].text.size(), 1000);
    // The alias is known once the Chinese article has been read, so its search is the last in the
    // journal. It asks for a single page, which keeps "Other" out.
    const Json searches = requestsTo("search");
    EXPECT_EQ(searches.back()["query"]["limit"], "1");
    EXPECT_EQ(searches.back()["lang"], "en");
}

TEST_F(ResearchSources, OneFailingQueryAmongOthers) {
    wiki.search({{"lang", "en"}, {"q", "broken"}, {"status", 500}});
    wiki.search({{"lang", "en"}, {"q", "fine"}, {"pages", {{{"title", "Fine"}}}}});
    wiki.article({{"lang", "en"}, {"title", "Fine"}, {"extract", "Fine text."}});
    EXPECT_EQ(titlesOf(gather("x", 1000, 3, list({"broken", "fine"}))), (std::vector<std::string>{"Fine"}));
}

TEST_F(ResearchSources, AFailingArticleLeavesTheOthers) {
    webToolLimits.budget = std::chrono::milliseconds(1500);
    wiki.search({{"lang", "en"},
                 {"q", "many"},
                 {"pages", {{{"title", "Huge"}}, {{"title", "Held"}}, {{"title", "Missing"}}, {{"title", "Good"}}}}});
    // One byte over 3 MiB (3 × 1,048,576 = 3,145,728). "Largest" has exactly that size and is
    // accepted, which fixes the limit from both sides.
    wiki.article({{"lang", "en"}, {"title", "Huge"}, {"bodyBytes", 3145729}});
    wiki.article({{"lang", "en"}, {"title", "Held"}, {"hold", true}});
    wiki.article({{"lang", "en"}, {"title", "Good"}, {"extract", "Good text."}});
    wiki.article({{"lang", "en"}, {"title", "Largest"}, {"bodyBytes", 3145728}});
    EXPECT_EQ(titlesOf(gather("many", 1000, 4)), (std::vector<std::string>{"Good"}));

    // The gathering drops a failing article without a word, so each one is read again directly to
    // see its reason. An exception other than WebFailure passes through and fails the test.
    const auto extractFailure = [](const char* title) {
        try {
            runTask(wikiExtract(QStringLiteral("en"), q(title), [] {}));
        } catch (const WebFailure& failure) {
            return failure.text();
        }
        return QStringLiteral("no failure");
    };
    EXPECT_EQ(extractFailure("Huge"), QStringLiteral("The page is too large"));
    EXPECT_EQ(extractFailure("Held"), QStringLiteral("Timed out"));
    EXPECT_EQ(extractFailure("Missing"), QStringLiteral("No text for Missing"));
    EXPECT_EQ(extractFailure("Largest"), QStringLiteral("no failure"));
}

TEST_F(ResearchSources, AnswerThatIsNotJsonEndsTheGathering) {
    wiki.search({{"lang", "en"}, {"q", "fox"}, {"pages", {{{"title", "Fox"}}}}});
    // A failing article is normally left out, but an answer that is not JSON must end everything,
    // for an article as for the search below.
    wiki.article({{"lang", "en"}, {"title", "Fox"}, {"raw", "<html>maintenance</html>"}});
    EXPECT_THROW(gather("fox", 1000, 3), FormatError);
    wiki.search({{"lang", "en"}, {"q", "odd"}, {"raw", "not json"}});
    EXPECT_THROW(gather("odd", 1000, 3), FormatError);
}

TEST_F(ResearchSources, WebAccessSwitchedOffMidGathering) {
    // If the check were not run again during the hold, the read would just time out and be left
    // out, and the gathering would end without an error.
    webToolLimits.budget = std::chrono::milliseconds(1500);
    wiki.search({{"lang", "en"}, {"q", "slow"}, {"pages", {{{"title", "Slow"}}}}});
    wiki.article({{"lang", "en"}, {"title", "Slow"}, {"hold", true}});
    // Shared with the check, which the task keeps: a change made here is seen at its next call.
    auto on = std::make_shared<bool>(true);
    auto gathering = test::startInFlight(wikiSources(
        q("slow"), 1000,
        [on] {
            if (!*on) throw WebFailure(QStringLiteral("Web access is off"));
        },
        3));
    // The switch goes off once the article request is out, so the search has passed its checks and
    // the failure must come from the wait for the article.
    ASSERT_TRUE(spinUntil([&] { return !requestsTo("api").empty(); }));
    *on = false;
    ASSERT_TRUE(spinUntil([&] { return gathering->done; }));
    ASSERT_TRUE(gathering->error);
    try {
        std::rethrow_exception(gathering->error);
    } catch (const WebFailure& failure) {
        EXPECT_EQ(failure.text(), QStringLiteral("Web access is off"));
    }
}

TEST_F(ResearchSources, ArticleTextAndEnglishTitle) {
    // The text is 59,999 + 2 + 1 units long. A cut at 60,000 would split the emoji, so 59,999
    // remain. The "b" stands in a literal of its own because "\x80b" would be read as one longer
    // escape.
    wiki.article({{"lang", "en"}, {"title", "Long"}, {"extract", std::string(59999, 'a') + "\xF0\x9F\x98\x80" + "b"}});
    wiki.article({{"lang", "en"}, {"title", "Blank"}, {"extract", "  \n "}});
    wiki.article({{"lang", "de"}, {"title", "Fuchs"}, {"extract", "  Ein Fuchs.  "}, {"english", " Fox "}});
    wiki.article({{"lang", "de"}, {"title", "Wolf"}, {"extract", "Ein Wolf."}});
    EXPECT_EQ(runTask(wikiExtract(QStringLiteral("en"), QStringLiteral("Long"), [] {})).size(), 59999);
    EXPECT_EQ(runTask(wikiExtract(QStringLiteral("de"), QStringLiteral("Fuchs"), [] {})), QStringLiteral("Ein Fuchs."));
    EXPECT_THROW(runTask(wikiExtract(QStringLiteral("en"), QStringLiteral("Blank"), [] {})), WebFailure);
    EXPECT_EQ(runTask(wikiEnglishTitle(QStringLiteral("de"), QStringLiteral("Fuchs"), [] {})), QStringLiteral("Fox"));
    // An article without an English link and one that does not exist both give no title, not a
    // failure.
    EXPECT_EQ(runTask(wikiEnglishTitle(QStringLiteral("de"), QStringLiteral("Wolf"), [] {})), std::nullopt);
    EXPECT_EQ(runTask(wikiEnglishTitle(QStringLiteral("de"), QStringLiteral("Nothing"), [] {})), std::nullopt);
}

// A Qt message handler is a plain function and cannot capture, so the list it fills is reached
// through this pointer. While it is null, lines are dropped.
QStringList* g_loggedForTesting = nullptr;

void keepLogLine(QtMsgType, const QMessageLogContext&, const QString& message) {
    if (g_loggedForTesting) g_loggedForTesting->append(message);
}

TEST_F(ResearchSources, NothingOfTheQuestionQueriesOrArticlesIsLogged) {
    // Logging is likeliest where something fails, so one search fails here, and "Gone" below is a
    // hit without an article.
    wiki.search({{"lang", "en"}, {"q", "secretword"}, {"status", 500}});
    wiki.search({{"lang", "en"}, {"q", "hiddenname"}, {"pages", {{{"title", "Privatetitle"}}, {{"title", "Gone"}}}}});
    wiki.article({{"lang", "en"}, {"title", "Privatetitle"}, {"extract", "Confidential article body."}});
    QStringList logged;
    g_loggedForTesting = &logged;
    // Installed after the pointer is set and removed before it is cleared, so no line of the run
    // is missed and none reaches the list later.
    const QtMessageHandler previous = qInstallMessageHandler(keepLogLine);
    const std::vector<WebSource> sources =
        gather("tell me about secretword", 1000, 3, list({"secretword", "hiddenname"}));
    auto tools = webTools(std::make_shared<WebSession>(), [] {});
    (void)runTask(tools[0].run(nlohmann::ordered_json{{"query", "hiddenname"}}));
    qInstallMessageHandler(previous);
    g_loggedForTesting = nullptr;
    EXPECT_EQ(titlesOf(sources), (std::vector<std::string>{"Privatetitle"}));
    for (const QString& line : logged) {
        for (const char* secret : {"secretword", "hiddenname", "Privatetitle", "Confidential", "Gone"}) {
            EXPECT_FALSE(line.contains(QLatin1String(secret))) << line.toStdString();
        }
    }
}

}  // namespace
}  // namespace vorblen
