// An answer's markdown read into blocks of our own by md4c (GitHub dialect, raw HTML off, so a tag
// stays its own source text): paragraphs, headings, list items, quotes, tables, code and rules,
// each with its inline runs. A soft break stays a line break; images stay placeholders (their
// label, nothing to load). Nesting of lists and quotes is kept only to a fixed depth. Any thread.
#pragma once

#include <QString>
#include <optional>
#include <vector>

namespace vorblen {

enum MdStyle : int {
    mdStrong = 1,
    mdEmphasis = 2,
    mdCode = 4,
    mdStrike = 8,
    mdLink = 16,
    mdImage = 32,
};

struct MdRun {
    QString text;
    int styles = 0;
    QString href;  // links only: the target as written
    bool operator==(const MdRun&) const = default;
};

enum class MdBlockKind { paragraph, heading, code, rule, table };

struct MdBlock {
    MdBlockKind kind = MdBlockKind::paragraph;
    int level = 0;             // headings: 1 to 6
    int quoteDepth = 0;        // enclosing block quotes
    int listDepth = 0;         // enclosing list items; 0 outside every list
    QString marker;            // the first block of a list item: "•" or "3."; empty otherwise
    std::optional<bool> task;  // the first block of a task item: whether it is checked
    std::vector<MdRun> runs;   // paragraphs and headings
    QString language;          // code: the info string's first word
    QString code;              // code: one trailing line break removed
    std::vector<std::vector<std::vector<MdRun>>> rows;  // tables: rows of cells; the first is the header
    bool operator==(const MdBlock&) const = default;
};

inline constexpr int kMdMaxDepth = 8;

std::vector<MdBlock> parseMarkdown(const QString& text);
// The text a block copies as: runs' text, cells by tabs and rows by line breaks, code as it is.
QString plainTextOf(const MdBlock& block);

}  // namespace vorblen
