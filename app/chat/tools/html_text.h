// HTML as plain text for a language model: blocks that hold no reading text (scripts, styles,
// navigation, forms, ...) and comments dropped, list items, breaks and block ends as line breaks,
// every other tag as a space, character references decoded, white space squeezed per line. Not
// an HTML parser: nesting is not tracked and malformed markup is read as it lies. Every step is
// one forward pass, so hostile input (tags or comments left open) costs time linear in its
// length. Pure; any thread.
#pragma once

#include <QString>
#include <QStringView>
#include <optional>

namespace vorblen {

QString htmlToText(QStringView html);

// The decoded, trimmed text of the first title element among the first 200,000 characters;
// none when there is none or it is empty.
std::optional<QString> htmlTitle(QStringView html);

// Numeric references ("&#233;", "&#xE9;"; one beyond U+10FFFF, or digits that are no number in
// their base, are removed), then "&nbsp;", "&lt;", "&gt;", "&quot;", "&#39;", "&apos;" and last
// "&amp;", each replaced throughout the text in that order.
QString decodeEntities(QStringView text);

}  // namespace vorblen
