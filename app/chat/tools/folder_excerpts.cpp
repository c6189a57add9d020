/*
 * Picks the passages of the user's folders that best match a question. The question becomes a list
 * of lower-case terms, each scanned file with text is split into chunks, and every chunk is scored
 * by how often it holds the terms and how rare they are among all chunks. The best kExcerptCount
 * are returned with their paths. folderExcerpts is the asynchronous way in and runs selectExcerpts
 * on the folder worker.
 */
#include "app/chat/tools/folder_excerpts.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringView>
#include <algorithm>
#include <cmath>

#include "app/chat/tools/file_text.h"
#include "app/chat/tools/folder_tools.h"
#include "app/core/errors.h"

namespace vorblen {

namespace {

// Entries must be lower-case, since queryTerms lowers the question before looking words up. Single
// letters need no entry: its pattern asks for at least two characters.
const QSet<QString>& excerptStopWords() {
    static const QSet<QString> words = {
        QStringLiteral("the"),   QStringLiteral("and"),  QStringLiteral("for"),  QStringLiteral("are"),
        QStringLiteral("was"),   QStringLiteral("what"), QStringLiteral("how"),  QStringLiteral("why"),
        QStringLiteral("with"),  QStringLiteral("this"), QStringLiteral("that"), QStringLiteral("from"),
        QStringLiteral("about"), QStringLiteral("can"),  QStringLiteral("you"),  QStringLiteral("please"),
        QStringLiteral("does"),  QStringLiteral("is"),   QStringLiteral("of"),   QStringLiteral("to"),
        QStringLiteral("in"),    QStringLiteral("on"),   QStringLiteral("it"),   QStringLiteral("be"),
        QStringLiteral("an"),    QStringLiteral("or"),   QStringLiteral("me"),   QStringLiteral("my")};
    return words;
}

// Holds two-character windows, not words, so some entries are fragments. 怎么样 is cut into 怎么 and
// 么样, and both must be listed for it to leave no term.
const QSet<QString>& excerptStopPairs() {
    static const QSet<QString> pairs = {QStringLiteral("什么"), QStringLiteral("怎么"), QStringLiteral("为什"),
                                        QStringLiteral("么样"), QStringLiteral("一下"), QStringLiteral("请问"),
                                        QStringLiteral("可以"), QStringLiteral("是不"), QStringLiteral("不是"),
                                        QStringLiteral("这个"), QStringLiteral("那个"), QStringLiteral("我们"),
                                        QStringLiteral("你们"), QStringLiteral("他们"), QStringLiteral("哪些"),
                                        QStringLiteral("如何"), QStringLiteral("帮我"), QStringLiteral("一个"),
                                        QStringLiteral("里面"), QStringLiteral("有没"), QStringLiteral("没有")};
    return pairs;
}

// Occurrences of the term, overlapping ones included.
int termOccurrences(const QString& text, const QString& term) {
    int count = 0;
    // Moves on by one character, not by the term's length: "aa" in "aaa" counts 2. Matches are
    // plain substrings, so "cost" is also found in "costs".
    for (qsizetype at = text.indexOf(term); at >= 0; at = text.indexOf(term, at + 1)) ++count;
    return count;
}

// Keeps the original text for the answer beside the lowered copy for matching. The lowered copy is
// moved out before scoring and must not be read afterwards.
struct ExcerptCandidate {
    QString path;
    QString text;
    QString lowered;
    double score = 0;
};

}  // namespace

// Adds (1 + ln tf) * ln(1 + chunks / df) for each term. With 4 chunks, a term found once in a
// single chunk gives it ln 5, about 1.61; a term found once in all 4 gives each ln 2, about 0.69.
// Both lists must already be lower-case. Scores come back in the order of the chunks.
std::vector<double> scoreChunks(const QStringList& terms, const QStringList& loweredChunks) {
    const std::size_t count = std::size_t(loweredChunks.size());
    std::vector<double> scores(count, 0.0);
    std::vector<int> tf(count, 0);
    for (const QString& term : terms) {
        int df = 0;
        for (std::size_t c = 0; c < count; ++c) {
            // Overwrites every entry for each term, so tf needs no reset between terms.
            tf[c] = termOccurrences(loweredChunks[qsizetype(c)], term);
            if (tf[c] > 0) ++df;
        }
        if (df == 0) continue;
        const double idf = std::log(1.0 + double(count) / double(df));
        for (std::size_t c = 0; c < count; ++c) {
            // The test keeps log away from zero, which would make the score minus infinity.
            if (tf[c] > 0) scores[c] += (1.0 + std::log(double(tf[c]))) * idf;
        }
    }
    return scores;
}

// "Where is the river forecast?" gives where, river and forecast. Dots, dashes and underscores
// inside a word stay, so a file name can be one term. Duplicates are dropped, as a repeated term
// would be scored twice.
QStringList queryTerms(const QString& question) {
    static const QRegularExpression latin(QStringLiteral("[a-z0-9][a-z0-9_.\\-]+"));
    static const QRegularExpression chinese(QStringLiteral("[\\x{4E00}-\\x{9FFF}]+"));
    const QString lowered = question.toLower();
    QStringList terms;
    const auto add = [&terms](const QString& term) {
        if (!terms.contains(term)) terms.append(term);
    };
    for (auto it = latin.globalMatch(lowered); it.hasNext();) {
        const QString word = it.next().captured();
        if (!excerptStopWords().contains(word)) add(word);
    }
    for (auto it = chinese.globalMatch(lowered); it.hasNext();) {
        const QString run = it.next().captured();
        // Chinese has no spaces to split at, so each run gives its overlapping pairs: 合同金额 becomes
        // 合同, 同金 and 金额. A run of one character gives none.
        for (qsizetype i = 0; i + 1 < run.size(); ++i) {
            const QString pair = run.mid(i, 2);
            if (!excerptStopPairs().contains(pair)) add(pair);
        }
    }
    return terms;
}

// Gathers short paragraphs into one chunk while they fit and cuts long ones into pieces, keeping
// the order of the text.
QStringList splitChunks(const QString& text) {
    QStringList chunks;
    QString buffer;
    const auto handle = [&chunks, &buffer](QStringView raw) {
        const QStringView paragraph = raw.trimmed();
        if (paragraph.isEmpty()) return;
        // An oversized paragraph always gets here with a full sum, so waiting text is flushed
        // before its pieces and the order holds.
        if (!buffer.isEmpty() && buffer.size() + paragraph.size() > kExcerptChunkChars) {
            chunks.append(buffer);
            buffer.clear();
        }
        if (paragraph.size() <= kExcerptChunkChars) {
            if (!buffer.isEmpty()) buffer += QStringLiteral("\n\n");
            buffer += paragraph;
            return;
        }
        const QString whole = paragraph.toString();
        // Each piece starts where the last ended, so nothing is lost or repeated. The loop relies
        // on safeCutEnd returning a position beyond start.
        for (qsizetype start = 0; start < whole.size();) {
            const qsizetype end = safeCutEnd(whole, start, kExcerptChunkChars);
            chunks.append(whole.mid(start, end - start));
            start = end;
        }
    };
    // Paragraphs end at blank lines ("\n\s*\n"): a run of white space that holds two line feeds.
    // Since paragraphs are trimmed, the white space around the feeds goes with them either way.
    const QStringView all(text);
    qsizetype start = 0;
    for (qsizetype i = 0; i < all.size();) {
        if (!all[i].isSpace()) {
            ++i;
            continue;
        }
        qsizetype end = i;
        int feeds = 0;
        for (; end < all.size() && all[end].isSpace(); ++end) feeds += all[end] == u'\n';
        // "a\n \nb" has two feeds in its run and splits into a and b. With a single feed start
        // stays put, so the line break remains inside the paragraph.
        if (feeds >= 2) {
            handle(all.sliced(start, i - start));
            start = end;
        }
        i = end;
    }
    // The last paragraph has no blank line after it. If the text ended in one, this view is empty
    // and handle drops it.
    handle(all.sliced(start));
    if (!buffer.isEmpty()) chunks.append(buffer);
    return chunks;
}

std::vector<Excerpt> selectExcerpts(const QStringList& folders, const QString& question) {
    const QStringList terms = queryTerms(question);
    // Without terms nothing could score, so the folders are not even scanned.
    if (terms.isEmpty()) return {};
    std::vector<ExcerptCandidate> candidates;
    for (const FolderFile& file : scanFolders(folders, kExcerptScanLimit)) {
        const std::optional<QString> text = scannedFileText(file);
        if (!text) continue;
        for (QString& chunk : splitChunks(*text)) {
            // Must come before the chunk is moved into the candidate on the next line.
            QString lowered = chunk.toLower();
            candidates.push_back(ExcerptCandidate{file.path, std::move(chunk), std::move(lowered), 0});
        }
    }
    if (candidates.empty()) return {};
    QStringList lowered;
    lowered.reserve(qsizetype(candidates.size()));
    // Keeps the order of the candidates, which is what lets scores[c] be given back to
    // candidates[c].
    for (ExcerptCandidate& candidate : candidates) lowered.append(std::move(candidate.lowered));
    const std::vector<double> scores = scoreChunks(terms, lowered);
    for (std::size_t c = 0; c < candidates.size(); ++c) candidates[c].score = scores[c];
    // Points into candidates, which must not grow or be reordered from here on.
    std::vector<const ExcerptCandidate*> ranked;
    for (const ExcerptCandidate& candidate : candidates) {
        // Any hit scores above zero, since the rarity factor is at least ln 2. Chunks without a
        // term are left out even when fewer than kExcerptCount remain.
        if (candidate.score > 0) ranked.push_back(&candidate);
    }
    // Equal scores keep the scan's order.
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const ExcerptCandidate* a, const ExcerptCandidate* b) { return a->score > b->score; });
    std::vector<Excerpt> excerpts;
    for (std::size_t i = 0; i < ranked.size() && i < std::size_t(kExcerptCount); ++i) {
        excerpts.push_back(Excerpt{ranked[i]->path, ranked[i]->text});
    }
    return excerpts;
}

// Takes its arguments by value and moves them into the work, so the worker does not depend on the
// caller's strings staying alive.
QCoro::Task<std::vector<Excerpt>> folderExcerpts(QStringList folders, QString question) {
    auto selecting = onFolderWorker(
        [folders = std::move(folders), question = std::move(question)] { return selectExcerpts(folders, question); });
    co_return co_await std::move(selecting);
}

}  // namespace vorblen
