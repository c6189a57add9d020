// The sources gathered before the model answers a "search" or "research" request: encyclopedia
// queries guessed from the question or read from a model's answer, the articles that best match
// them, and of each article the paragraphs most relevant to the question.
//
// wikiSources runs its searches, and then its article reads, at the same time on the main loop;
// they share only the Latin alias found first and the last search failure. A failing query or
// article leaves the others; only every query failing fails the gathering, with the last failure.
// The check routine ends it at any step. An answer that is not JSON ends it with FormatError.
// Lengths are UTF-16 units and no cut splits a surrogate pair; "runes" are code points. Nothing
// of a question, query or article is logged. Main thread (the pure routines on any thread).
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

#include "app/chat/chat_tool_kit.h"
#include "app/core/chat_tool.h"

namespace vorblen {

// Up to two queries for a question: its names without Chinese filler words, or its English words
// without stop words, or the trimmed question itself. Empty for a blank question.
QStringList searchQueriesFor(const QString& question);
// At most 3 distinct queries of a model's answer, one per line, list marks and quotes removed.
QStringList parseSearchQueries(const QString& answer);

// At most `count` sources whose texts share `budget` characters (the last one taken may pass it).
// Throws WebFailure.
QCoro::Task<std::vector<WebSource>> wikiSources(QString question, int budget, WebAccessCheck check, int count,
                                                std::optional<QStringList> queries = std::nullopt);
// The article's plain text, cut to 60,000 characters; WebFailure "No text for " + title without one.
QCoro::Task<QString> wikiExtract(QString lang, QString title, WebAccessCheck check);
// The title of the English article the language's article links to, or none.
QCoro::Task<std::optional<QString>> wikiEnglishTitle(QString lang, QString title, WebAccessCheck check);
// The Latin-script name an article gives in brackets right after a Chinese query, or none.
std::optional<QString> latinAliasOf(const QString& text, const QStringList& queries);
// The text's lead and its paragraphs that score highest for the terms, in text order, within
// `limit` characters; "…" marks a gap.
QString relevantExcerpt(const QString& text, const QStringList& terms, qsizetype limit);

}  // namespace vorblen
