// The passages of a conversation's folders (or the host's library folder) that best match a
// question, for the prompt: the question's terms (Latin words and pairs of Chinese characters,
// less stop words), every readable file cut into chunks at blank lines, chunks ranked by term
// frequency and inverse document frequency. Lexical only; no index is kept, every call reads the
// files again. Lengths count UTF-16 code units.
//
// Threads: queryTerms, splitChunks and selectExcerpts are pure or blocking and run on any thread;
// folderExcerpts is a task of the main thread that runs the selection on a thread of its own.
#pragma once

#include <QCoroTask>
#include <QString>
#include <QStringList>
#include <vector>

#include "app/chat/chat_request.h"

namespace vorblen {

inline constexpr int kExcerptScanLimit = 1500;
inline constexpr int kExcerptCount = 6;
inline constexpr qsizetype kExcerptChunkChars = 900;

// The question's terms in order of first appearance: Latin terms first, then Chinese pairs.
QStringList queryTerms(const QString& question);

// The text's chunks in order: paragraphs joined up to 900 units, longer ones cut into pieces.
QStringList splitChunks(const QString& text);

// Each chunk's score for the terms: over the terms found in it, (1 + ln tf) × ln(1 + N / df),
// tf counting overlapping occurrences, df the chunks that hold the term, N the chunks. The
// chunks are lower-cased already.
std::vector<double> scoreChunks(const QStringList& terms, const QStringList& loweredChunks);

// At most 6 (display path, chunk) pairs, best first; empty without terms, and then no file is
// read. Blocking.
std::vector<Excerpt> selectExcerpts(const QStringList& folders, const QString& question);

// selectExcerpts on a worker thread that reaches the PDF service.
QCoro::Task<std::vector<Excerpt>> folderExcerpts(QStringList folders, QString question);

}  // namespace vorblen
