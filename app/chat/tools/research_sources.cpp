/*
 * Gathers article texts from wikis for a question, within a budget of characters. The queries are
 * searched concurrently, the hits are merged into one ranked list, and the chosen articles are
 * read concurrently, each held to its share by keeping the paragraphs that match the search terms
 * best. A non-English article can bring in an English one, through its language link or through a
 * Latin name found in its text. A failed search or article stays within its own step, so the
 * access check runs again after each concurrent round to let switched-off web access end the
 * whole.
 */
#include "app/chat/tools/research_sources.h"

#include <QRegularExpression>
#include <QSet>
#include <algorithm>
#include <memory>
#include <utility>

#include "app/chat/tools/web_tools.h"
#include "app/core/async/when_all.h"
#include "app/core/json_value.h"
#include "app/core/text_cut.h"

namespace vorblen {

namespace {

// Fixed by the gathering's design.
constexpr int kSearchedQueries = 3;
constexpr int kFallbackHits = 2;             // hits that may add their English article
constexpr qsizetype kShortArticle = 2000;    // below this a non-English article gets that fallback
constexpr qsizetype kArticleChars = 60'000;  // an article's text before scoring
constexpr qsizetype kMaxQueryRunes = 60;     // a longer line of a model's answer is no query
constexpr int kMaxQueries = 3;
constexpr qsizetype kMinAliasChars = 3;

const char* const kStopWords[] = {
    "a",   "an",  "the",    "is",    "are",   "was",   "were",  "be",    "been", "do",   "does",
    "did", "who", "whom",   "whose", "what",  "which", "when",  "where", "why",  "how",  "of",
    "in",  "on",  "at",     "to",    "for",   "and",   "or",    "it",    "its",  "this", "that",
    "me",  "my",  "please", "tell",  "about", "can",   "could", "you",   "i",    "much", "many",
};

bool isStopWord(const QString& lower) {
    for (const char* word : kStopWords) {
        if (lower == QLatin1String(word)) return true;
    }
    return false;
}

// Splits a Chinese question at its filler. Alternatives are tried from left to right, so a longer
// phrase has to stand before its own parts: with 什么 ahead of 什么时候, the split would leave 时候 behind
// as a search piece.
const QRegularExpression& zhFiller() {
    static const QRegularExpression pattern(QStringLiteral(
        "请问|帮我|帮忙|给我|我想知道|我想问|想知道|想问|查一下|查一查|查查|搜一下|搜索一下|搜索|查询|告诉我|"
        "介绍一下|讲一下|说一下|一下|是什么|是谁|是哪|什么时候|什么|哪一个|哪个|哪些|哪里|哪儿|哪国|谁|怎么样|"
        "怎样|怎么|如何|为什么|为何|多少|是否|有没有|能不能|吗|呢|吧|啊|的|主要|现在|目前|最新|最近|关于|"
        "[\\s\"，。！？、；：,!?;:()（）“”《》【】\\[\\]…—]+"));
    return pattern;
}

bool inBlock(char32_t c, char32_t low, char32_t high) {
    return c >= low && c <= high;
}

// Whether any code point of the text lies in one of the ranges.
bool holds(const QString& text, std::initializer_list<std::pair<char32_t, char32_t>> ranges) {
    for (const char32_t c : text.toUcs4()) {
        for (const auto& [low, high] : ranges) {
            if (inBlock(c, low, high)) return true;
        }
    }
    return false;
}

bool holdsIdeograph(const QString& text) {
    return holds(text, {{0x4E00, 0x9FFF}});
}

// Counts code points, not UTF-16 units: a letter followed by a character beyond the BMP has size 3
// and counts as 2. A lone surrogate counts as 1.
qsizetype runes(QStringView text) {
    qsizetype count = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
        ++count;
    }
    return count;
}

void addOnce(QStringList& set, const QString& text) {
    if (!set.contains(text)) set.append(text);
}

QStringList words(const QString& text) {
    static const QRegularExpression space(QStringLiteral("\\s+"));
    return text.split(space, Qt::SkipEmptyParts);
}

// The result can refer into the answer, so the answer must outlive it. The pages are expected as
// an array, which the API gives with formatversion 2.
const Json& firstPage(const Json& answer) {
    static const Json missing;
    const Json& pages = jsonMember(jsonMember(answer, "query"), "pages");
    if (!pages.is_array() || pages.empty() || !pages.front().is_object()) return missing;
    return pages.front();
}

// What the gathering's concurrent steps share.
struct Gathering {
    std::optional<WebFailure> failure;  // the last search failure
    std::optional<QString> alias;       // the first Latin alias a non-English article gave
};

// None means that the search failed; an empty list means that it ran and found nothing. The caller
// throws only when no search gave a list, so the two must stay apart.
QCoro::Task<std::optional<std::vector<WikiHit>>> searchQuery(QString query, WebAccessCheck check, int count,
                                                             std::shared_ptr<Gathering> gathering) {
    try {
        static const QRegularExpression blankOrQuote(QStringLiteral("[\\s\"]"));
        if (holds(query, {{0x4E00, 0x9FFF}, {0x3040, 0x30FF}}) && !query.contains(blankOrQuote)) {
            // An exact phrase first: a bare CJK search matches its characters anywhere.
            auto exact = wikiSearch(QLatin1Char('"') + query + QLatin1Char('"'), check, std::nullopt, count);
            std::vector<WikiHit> hits = co_await std::move(exact);
            if (!hits.empty()) co_return hits;
        }
        auto bare = wikiSearch(query, check, std::nullopt, count);
        std::vector<WikiHit> hits = co_await std::move(bare);
        co_return hits;
    } catch (const WebFailure& failure) {
        gathering->failure = failure;
    }
    co_return std::nullopt;
}

// Ranks a hit: 0 when its title equals a query, 1 when its title, description or excerpt holds
// one, 2 otherwise. For the query "rust", the title "Rust" gives 0 and "Rust (programming
// language)" gives 1. The queries must already be in lower case.
int tierOf(const WikiHit& hit, const QStringList& lowerQueries) {
    const QString title = hit.title.toLower();
    for (const QString& query : lowerQueries) {
        if (title == query) return 0;
    }
    const QString all = title + QLatin1Char(' ') + hit.description.toLower() + QLatin1Char(' ') + hit.excerpt.toLower();
    for (const QString& query : lowerQueries) {
        if (all.contains(query)) return 1;
    }
    return 2;
}

bool allAscii(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() > 0x7F) return false;
    }
    return true;
}

QCoro::Task<std::vector<WebSource>> readHit(WikiHit hit, int position, QStringList terms, QStringList queries,
                                            qsizetype share, WebAccessCheck check,
                                            std::shared_ptr<Gathering> gathering) {
    // Declared outside the try, so that a failure while fetching the English article still leaves
    // the first one to return.
    std::vector<WebSource> sources;
    try {
        auto reading = wikiExtract(hit.lang, hit.title, check);
        const QString text = co_await std::move(reading);
        const bool english = hit.lang == QLatin1String("en");
        if (!english && !gathering->alias) gathering->alias = latinAliasOf(text, queries);
        const QString excerpt = relevantExcerpt(text, terms, share);
        sources.push_back(WebSource{.title = hit.title, .url = hit.url(), .text = excerpt});
        // The English article is fetched for a hit near the top whose own text is short and leaves
        // room. With a share of 4000, an article of 1500 characters is kept whole and leaves 2500
        // for the English one.
        if (position >= kFallbackHits || english || text.size() >= kShortArticle || excerpt.size() >= share) {
            co_return sources;
        }
        auto linking = wikiEnglishTitle(hit.lang, hit.title, check);
        const std::optional<QString> englishTitle = co_await std::move(linking);
        if (!englishTitle) co_return sources;
        auto readingEnglish = wikiExtract(QStringLiteral("en"), *englishTitle, check);
        const QString englishText = co_await std::move(readingEnglish);
        QStringList englishTerms{*englishTitle};
        for (const QString& term : terms) {
            if (allAscii(term)) addOnce(englishTerms, term);
        }
        sources.push_back(WebSource{.title = *englishTitle,
                                    .url = wikiArticleUrl(QStringLiteral("en"), *englishTitle),
                                    .text = relevantExcerpt(englishText, englishTerms, share - excerpt.size())});
    } catch (const WebFailure&) {
        // This article ends here with what it has; the others go on.
    }
    co_return sources;
}

// The alias's English article in front, unless a source already has it.
QCoro::Task<> putAliasFirst(QString alias, qsizetype share, WebAccessCheck check, std::vector<WebSource>* sources) {
    try {
        auto searching = wikiSearch(alias, check, QStringLiteral("en"), 1);
        const std::vector<WikiHit> hits = co_await std::move(searching);
        if (hits.empty()) co_return;
        const WikiHit& hit = hits.front();
        const QString url = hit.url();
        // The caller compared titles only; the search may have led from the alias to an article
        // that is already there under another title.
        for (const WebSource& source : *sources) {
            if (source.url == url) co_return;
        }
        auto reading = wikiExtract(QStringLiteral("en"), hit.title, check);
        const QString text = co_await std::move(reading);
        QStringList terms{alias};
        addOnce(terms, hit.title);
        sources->insert(sources->begin(),
                        WebSource{.title = hit.title, .url = url, .text = relevantExcerpt(text, terms, share)});
    } catch (const WebFailure&) {
        check();  // web access switched off ends the gathering; any other failure leaves the sources
    }
}

}  // namespace

// Reduces a question to what a wiki search can use. Chinese is split at its filler, plain ASCII
// loses its stop words, and other text, such as Japanese, Korean or accented Latin, is passed on
// whole. The result is empty only for a blank question.
QStringList searchQueriesFor(const QString& question) {
    const QString trimmed = question.trimmed();
    if (trimmed.isEmpty()) return {};
    // Kana or hangul next to ideographs marks the text as Japanese or Korean, which the Chinese
    // filler would cut in the wrong places.
    if (holdsIdeograph(trimmed) && !holds(trimmed, {{0x3040, 0x30FF}, {0xAC00, 0xD7AF}})) {
        static const QRegularExpression edges(QStringLiteral("^[.\\-]+|[.\\-]+$"));
        QStringList pieces;
        for (QString piece : trimmed.split(zhFiller())) {
            piece.remove(edges);
            if (runes(piece) >= 2) pieces.append(piece);
        }
        if (pieces.isEmpty()) return {trimmed};
        QStringList queries{pieces.front()};
        // 北京和上海哪个人口多 splits at 哪个 and gives two queries: 北京和上海 alone, then 北京和上海 人口多. The second
        // joins three pieces at most.
        if (pieces.size() >= 2) queries.append(pieces.mid(0, 3).join(QLatin1Char(' ')));
        return queries;
    }
    static const QRegularExpression ascii(QStringLiteral("^[\\x00-\\x7f]+$"));
    if (ascii.match(trimmed).hasMatch()) {
        // The dot, plus, hash and hyphen are no separators, so C++, C# and 3.11 stay whole. "What
        // is the capital of France?" becomes "capital France".
        static const QRegularExpression separators(QStringLiteral("[^A-Za-z0-9.+#\\-]+"));
        QStringList kept;
        for (const QString& piece : trimmed.split(separators, Qt::SkipEmptyParts)) {
            if (!isStopWord(piece.toLower())) kept.append(piece);
        }
        if (kept.isEmpty()) return {trimmed};
        return {kept.join(QLatin1Char(' '))};
    }
    return {trimmed};
}

QStringList parseSearchQueries(const QString& answer) {
    static const QRegularExpression marks(QStringLiteral("^[\\s\\-*•\\d.)、]+"));
    static const QRegularExpression quotes(QStringLiteral("[\"“”「」`]"));
    QStringList queries;
    for (const QString& line : answer.split(QLatin1Char('\n'))) {
        QString query = line;
        query.remove(marks);
        query.remove(quotes);
        query = query.trimmed();
        if (query.isEmpty() || runes(query) > kMaxQueryRunes) continue;
        if (query.endsWith(QLatin1Char(':')) || query.endsWith(QChar(0xFF1A))) continue;
        const bool seen = std::any_of(queries.cbegin(), queries.cend(), [&query](const QString& earlier) {
            return earlier.compare(query, Qt::CaseInsensitive) == 0;
        });
        if (seen) continue;
        queries.append(query);
        if (queries.size() == kMaxQueries) break;
    }
    return queries;
}

QCoro::Task<std::vector<WebSource>> wikiSources(QString question, int budget, WebAccessCheck check, int count,
                                                std::optional<QStringList> given) {
    if (!check) check = [] {};
    QStringList queries;
    for (const QString& query : given ? *given : searchQueriesFor(question)) {
        const QString trimmed = query.trimmed();
        if (!trimmed.isEmpty()) queries.append(trimmed);
    }
    if (queries.isEmpty()) queries.append(question);

    auto gathering = std::make_shared<Gathering>();
    std::vector<QCoro::Task<std::optional<std::vector<WikiHit>>>> searches;
    for (const QString& query : queries.mid(0, kSearchedQueries)) {
        searches.push_back(searchQuery(query, check, count, gathering));
    }
    auto searching = whenAll(std::move(searches));
    const std::vector<std::optional<std::vector<WikiHit>>> lists = co_await std::move(searching);
    // A search that failed because access was switched off kept that to itself; this call lets it
    // end the gathering.
    check();
    const bool anyList = std::any_of(lists.cbegin(), lists.cend(), [](const auto& list) { return list.has_value(); });
    if (!anyList && gathering->failure) throw WebFailure(*gathering->failure);

    // Turns across the queries, so that every query's best hit comes before any query's second.
    QStringList lowerQueries;
    for (const QString& query : queries) lowerQueries.append(query.toLower());
    // For two queries with hits a1, a2 and b1, b2, the turns give a1, b1, a2, b2, and the tiers
    // then bring the better matches forward without changing the order inside a tier. An article
    // found by both queries keeps its earliest turn.
    std::vector<WikiHit> tiers[3];
    QSet<QString> taken;
    for (int position = 0; position < count; ++position) {
        for (const auto& list : lists) {
            if (!list || position >= int(list->size())) continue;
            const WikiHit& hit = (*list)[size_t(position)];
            const QString url = hit.url();
            if (taken.contains(url)) continue;
            taken.insert(url);
            tiers[tierOf(hit, lowerQueries)].push_back(hit);
        }
    }
    std::vector<WikiHit> chosen;
    for (const auto& tier : tiers) {
        for (const WikiHit& hit : tier) {
            if (int(chosen.size()) < count) chosen.push_back(hit);
        }
    }

    QStringList terms;
    for (const QString& query : queries) addOnce(terms, query);
    for (const QString& query : queries) {
        for (const QString& word : words(query)) addOnce(terms, word);
    }
    // With given queries, the words of the question itself still count; otherwise addOnce drops
    // them as repeats.
    for (const QString& query : searchQueriesFor(question)) {
        for (const QString& word : words(query)) addOnce(terms, word);
    }
    // The maximum keeps an empty choice from dividing by zero. With a budget of 12000 and 5 hits,
    // each gets 2400, which an article shares with its English fallback.
    const qsizetype share = budget / std::max<qsizetype>(1, qsizetype(chosen.size()));

    std::vector<QCoro::Task<std::vector<WebSource>>> reads;
    for (size_t i = 0; i < chosen.size(); ++i) {
        reads.push_back(readHit(chosen[i], int(i), terms, queries, share, check, gathering));
    }
    auto reading = whenAll(std::move(reads));
    const std::vector<std::vector<WebSource>> perHit = co_await std::move(reading);
    check();
    std::vector<WebSource> sources;
    qsizetype total = 0;
    for (const auto& list : perHit) {
        for (const WebSource& source : list) {
            if (total >= budget) break;
            total += source.text.size();
            sources.push_back(source);
        }
    }

    // The title test saves a search when the English article is already there. Otherwise that
    // article gets a share of its own, on top of what the hits used.
    if (const std::optional<QString> alias = gathering->alias) {
        const bool present = std::any_of(sources.cbegin(), sources.cend(), [&alias](const WebSource& source) {
            return source.title.compare(*alias, Qt::CaseInsensitive) == 0;
        });
        if (!present) {
            auto adding = putAliasFirst(*alias, share, check, &sources);
            co_await std::move(adding);
        }
    }
    co_return sources;
}

QCoro::Task<QString> wikiExtract(QString lang, QString title, WebAccessCheck check) {
    // explaintext keeps section titles as lines like == History ==, which relevantExcerpt looks
    // for; formatversion 2 gives the pages as the array that firstPage expects.
    std::vector<std::pair<QString, QString>> query{
        {QStringLiteral("action"), QStringLiteral("query")},
        {QStringLiteral("prop"), QStringLiteral("extracts")},
        {QStringLiteral("explaintext"), QStringLiteral("1")},
        {QStringLiteral("redirects"), QStringLiteral("1")},
        {QStringLiteral("format"), QStringLiteral("json")},
        {QStringLiteral("formatversion"), QStringLiteral("2")},
        {QStringLiteral("titles"), title},
    };
    // Terms are compared character by character, so the text is asked for in the mainland
    // Simplified form; Traditional characters would not match a Simplified term.
    if (lang == QLatin1String("zh")) query.emplace_back(QStringLiteral("variant"), QStringLiteral("zh-cn"));
    const QUrl address = wikiEndpoint(lang, QStringLiteral("/w/api.php"), query);
    auto getting = webGet(address, std::move(check), wikiHeaders(lang), webToolLimits);
    const WebResponse response = co_await std::move(getting);
    const std::optional<QString> extract = jsonText(jsonMember(firstPage(wikiJson(response.text)), "extract"));
    // An article without text counts as a failure, so readHit ends there and does not list an
    // empty source.
    if (!extract || extract->trimmed().isEmpty()) throw WebFailure(QStringLiteral("No text for ") + title);
    co_return firstChars(extract->trimmed(), kArticleChars);
}

QCoro::Task<std::optional<QString>> wikiEnglishTitle(QString lang, QString title, WebAccessCheck check) {
    const QUrl address = wikiEndpoint(lang, QStringLiteral("/w/api.php"),
                                      {
                                          {QStringLiteral("action"), QStringLiteral("query")},
                                          {QStringLiteral("prop"), QStringLiteral("langlinks")},
                                          {QStringLiteral("lllang"), QStringLiteral("en")},
                                          {QStringLiteral("redirects"), QStringLiteral("1")},
                                          {QStringLiteral("format"), QStringLiteral("json")},
                                          {QStringLiteral("formatversion"), QStringLiteral("2")},
                                          {QStringLiteral("titles"), title},
                                      });
    auto getting = webGet(address, std::move(check), wikiHeaders(lang), webToolLimits);
    const WebResponse response = co_await std::move(getting);
    const Json answer = wikiJson(response.text);
    const Json& links = jsonMember(firstPage(answer), "langlinks");
    if (!links.is_array() || links.empty()) co_return std::nullopt;
    const std::optional<QString> english = jsonText(jsonMember(links.front(), "title"));
    if (!english || english->trimmed().isEmpty()) co_return std::nullopt;
    co_return english->trimmed();
}

// Finds a Latin name in brackets right after a query, with room for a short label before it: for
// the query 量子计算机, the text 量子计算机（英语：Quantum computer） gives Quantum computer. Queries without
// ideographs are passed over, and the first query that gives a name wins.
std::optional<QString> latinAliasOf(const QString& text, const QStringList& queries) {
    for (const QString& query : queries) {
        if (!holdsIdeograph(query)) continue;
        const QRegularExpression pattern(
            QRegularExpression::escape(query) +
            QStringLiteral(
                "\\s*[（(]\\s*(?:[^A-Za-z（()）]{0,6}[:：]\\s*)?([A-Za-z][A-Za-z .'\\-]{2,40}?)\\s*[,，;；)）]"));
        const QRegularExpressionMatch match = pattern.match(text);
        if (!match.hasMatch()) continue;
        const QString name = match.captured(1).trimmed();
        // The pattern counts blanks, so (Ab ) matches with three characters but is only two after
        // trimming and is passed over.
        if (name.size() >= kMinAliasChars) return name;
    }
    return std::nullopt;
}

// Cuts a text to the limit by keeping its opening and then the paragraphs that score best, in the
// order of the text. With no usable term, a single paragraph or no match there is nothing to
// choose by, and the start of the text is returned.
QString relevantExcerpt(const QString& text, const QStringList& terms, qsizetype limit) {
    if (limit >= text.size()) return text;
    QStringList scoring;
    for (const QString& term : terms) {
        const QString trimmed = term.trimmed();
        if (runes(trimmed) >= 2) addOnce(scoring, trimmed.toLower());
    }
    static const QRegularExpression breaks(QStringLiteral("\n+"));
    QStringList paragraphs;
    for (const QString& piece : text.split(breaks)) {
        const QString trimmed = piece.trimmed();
        if (!trimmed.isEmpty()) paragraphs.append(trimmed);
    }
    if (scoring.isEmpty() || paragraphs.size() < 2) return firstChars(text, limit);

    std::vector<bool> taken(size_t(paragraphs.size()), false);
    // The first paragraph is kept whatever its length; the cut at the end takes care of one beyond
    // the limit.
    taken[0] = true;
    qsizetype used = paragraphs[0].size() + 1;
    // With a limit of 3000 the opening may fill 1000: after a first paragraph of 400 (401 with its
    // line break), one of 500 reaches 901 and is taken, and then one of 200 would reach 1102 and
    // ends it.
    for (qsizetype i = 1; i < paragraphs.size() && used + paragraphs[i].size() <= limit / 3; ++i) {
        taken[size_t(i)] = true;
        used += paragraphs[i].size() + 1;
    }

    // Each occurrence adds the term's length, so longer terms weigh more. One "quantum computer"
    // scores 31 when the phrase and both its words are terms: 16 + 7 + 8.
    const auto scoreOf = [&scoring](const QString& paragraph) {
        const QString lower = paragraph.toLower();
        qsizetype score = 0;
        for (const QString& term : scoring) {
            qsizetype found = 0;
            for (qsizetype at = lower.indexOf(term); at >= 0; at = lower.indexOf(term, at + term.size())) ++found;
            score += found * runes(term);
        }
        return score;
    };
    struct Candidate {
        qsizetype score;
        qsizetype index;
    };
    std::vector<Candidate> candidates;
    qsizetype heading = 0;
    for (qsizetype i = 0; i < paragraphs.size(); ++i) {
        const QString& paragraph = paragraphs[i];
        const qsizetype score = scoreOf(paragraph);
        if (paragraph.startsWith(QLatin1String("==")) && paragraph.endsWith(QLatin1String("=="))) {
            // A heading passes its score on to the paragraphs below it until the next heading,
            // subheadings included, so a section about the term counts even where its text does
            // not repeat it. A heading that scores 0 ends that effect.
            heading = score;
            continue;
        }
        if (!taken[size_t(i)] && score + heading > 0) candidates.push_back({score + heading, i});
    }
    if (candidates.empty()) return firstChars(text, limit);
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
    for (const Candidate& candidate : candidates) {
        const qsizetype size = paragraphs[candidate.index].size() + 1;
        // Goes on instead of stopping, since a shorter paragraph further down may still fit.
        if (used + size > limit) continue;
        taken[size_t(candidate.index)] = true;
        used += size;
    }

    QString excerpt;
    qsizetype previous = -1;
    for (qsizetype i = 0; i < paragraphs.size(); ++i) {
        if (!taken[size_t(i)]) continue;
        if (previous >= 0 && i != previous + 1) excerpt += QStringLiteral("…\n");
        excerpt += paragraphs[i] + QLatin1Char('\n');
        previous = i;
    }
    // The gap marks were not counted in used, so the excerpt can run past the limit until this
    // cut.
    return firstChars(excerpt.trimmed(), limit);
}

}  // namespace vorblen
