// Colours code blocks with grammars shaped like highlight.js's (modes with begin and end
// patterns, nested modes and keyword tables, under the same scope names), so that the GitHub
// palettes apply scope by scope. Matching is anchored at a cursor with precompiled expressions and
// counts its steps: past a budget proportional to the code's length there is no result and the
// block stays plain. A search that PCRE2 gives up on (its match limit) reads as "nothing follows":
// the rest of the code keeps the colour of the mode it is in. Main thread (the cache is not shared).
#pragma once

#include <QList>
#include <QString>
#include <QTextLayout>
#include <optional>
#include <vector>

#include "app/ui/app_theme.h"

namespace vorblen {

// One scope over a stretch of the code. Spans nest: an inner one lies wholly inside an outer one
// that comes before it in the list.
struct HighlightSpan {
    qsizetype start = 0;
    qsizetype length = 0;
    QString scope;
    bool operator==(const HighlightSpan&) const = default;
};

struct HighlightResult {
    std::vector<HighlightSpan> spans;
    qsizetype steps = 0;  // anchored match attempts made
};

// The code coloured: its text and the colour of every stretch (the base colour over the whole,
// then each token's), ready for a QTextLayout.
struct HighlightedCode {
    QString text;
    QList<QTextLayout::FormatRange> formats;
};

// The most anchored match attempts per character of code before highlighting gives up.
inline constexpr qsizetype kHighlightStepsPerChar = 48;
inline constexpr qsizetype kHighlightMaxChars = 20000;
inline constexpr int kHighlightCacheSize = 64;

// The trimmed, lower-cased name is a registered grammar or one of their aliases.
bool canHighlight(const QString& language);
// The registered names of the grammars, in table order.
QStringList highlightLanguages();
// The scopes of the code under the grammar the name finds; none when no grammar knows the name
// or the work ran past its budget.
std::optional<HighlightResult> highlightSpans(const QString& code, const QString& language);
// None for empty code, code over 20000 characters, an unknown language or a failed match; the
// result is cached under (code, name, dark, style), 64 entries, least recently used out first.
std::optional<HighlightedCode> highlightCode(const QString& code, const QString& language, const TextStyle& style,
                                             bool dark);

// The palette a block uses: the console one for the runnable shell names, else GitHub's.
// Scope to colour; a scope not in it keeps the base colour.
struct HighlightPalette {
    std::vector<std::pair<QString, QColor>> entries;
    std::optional<QColor> colorOf(const QString& scope) const;
};
const HighlightPalette& githubPalette(bool dark);
const HighlightPalette& consolePalette(bool dark);
QColor highlightBaseColor(bool dark);

// How the cache has been used since the program started (for tests).
struct HighlightCacheStats {
    qsizetype hits = 0;
    qsizetype misses = 0;
    qsizetype size = 0;
};
HighlightCacheStats highlightCacheStats();
void clearHighlightCache();

}  // namespace vorblen
