/*
 * Turns a page into plain lines by sending it through a fixed chain of passes, each of which
 * returns a new string for the next. Whole blocks go first, then list items, breaks, block ends
 * and the remaining tags are replaced, and only then are character references decoded and the
 * lines tidied. The order matters, because each pass relies on the earlier ones having taken out
 * what it must not see. The title is found on a path of its own that shares only the decoding.
 * Nothing is kept between calls.
 */
#include "app/chat/tools/html_text.h"

#include <array>

#include "app/chat/tools/markup_scan.h"

namespace vorblen {

namespace {

using markup::ForwardFind;
using markup::isSpace;
using markup::startsWithAt;

// The closing tag has to lie within these characters too, or the title counts as missing.
constexpr qsizetype kTitleSearchChars = 200'000;

// Elements dropped with their content, tried in this order.
constexpr std::array<QLatin1StringView, 11> kDroppedElements = {
    QLatin1StringView("title"),    QLatin1StringView("script"),  QLatin1StringView("style"),
    QLatin1StringView("noscript"), QLatin1StringView("svg"),     QLatin1StringView("head"),
    QLatin1StringView("nav"),      QLatin1StringView("footer"),  QLatin1StringView("form"),
    QLatin1StringView("iframe"),   QLatin1StringView("template")};

// Block ends that become line breaks.
constexpr std::array<QLatin1StringView, 18> kBlockEnds = {
    QLatin1StringView("p"),       QLatin1StringView("div"),     QLatin1StringView("h1"),
    QLatin1StringView("h2"),      QLatin1StringView("h3"),      QLatin1StringView("h4"),
    QLatin1StringView("h5"),      QLatin1StringView("h6"),      QLatin1StringView("tr"),
    QLatin1StringView("section"), QLatin1StringView("article"), QLatin1StringView("blockquote"),
    QLatin1StringView("pre"),     QLatin1StringView("table"),   QLatin1StringView("ul"),
    QLatin1StringView("ol"),      QLatin1StringView("dd"),      QLatin1StringView("dt")};

// The name must end here, so "<scripting>" is not a script. A slash is not among the ends:
// "<svg/>" is left for the later passes as an ordinary tag.
bool endsStartTagName(QChar c) {
    return c == u'\t' || c == u'\n' || c == u'\r' || c == u' ' || c == u'>';
}

// Comments and the dropped elements as one space each; an unclosed one drops the rest.
QString dropBlocks(QStringView html) {
    QString out;
    out.reserve(html.size());
    // The finders live through the whole loop and are asked from positions that only grow, which
    // is what lets the pass stay linear. The closings are in the order of kDroppedElements,
    // because the index of the matched name picks its finder.
    ForwardFind commentEnd(html, QLatin1StringView("-->"));
    ForwardFind tagEnd(html, QLatin1StringView(">"));
    std::array<ForwardFind, kDroppedElements.size()> closings = {
        ForwardFind(html, QLatin1StringView("</title"), true),
        ForwardFind(html, QLatin1StringView("</script"), true),
        ForwardFind(html, QLatin1StringView("</style"), true),
        ForwardFind(html, QLatin1StringView("</noscript"), true),
        ForwardFind(html, QLatin1StringView("</svg"), true),
        ForwardFind(html, QLatin1StringView("</head"), true),
        ForwardFind(html, QLatin1StringView("</nav"), true),
        ForwardFind(html, QLatin1StringView("</footer"), true),
        ForwardFind(html, QLatin1StringView("</form"), true),
        ForwardFind(html, QLatin1StringView("</iframe"), true),
        ForwardFind(html, QLatin1StringView("</template"), true)};
    qsizetype i = 0;
    while (true) {
        const qsizetype open = html.indexOf(u'<', i);
        if (open < 0) break;
        out.append(html.mid(i, open - i));
        if (startsWithAt(html, open, QLatin1StringView("<!--"), false)) {
            // The search starts behind the "<!--", so the hyphens of "<!-->" do not close the
            // comment they open.
            const qsizetype end = commentEnd.from(open + 4);
            if (end < 0) return out;
            out.append(u' ');
            i = end + 3;
            continue;
        }
        qsizetype matched = -1;
        for (size_t n = 0; n < kDroppedElements.size(); ++n) {
            const QLatin1StringView name = kDroppedElements[n];
            const qsizetype after = open + 1 + name.size();
            // The size is checked before the character behind the name is read. A name at the very
            // end, as in "a<script", therefore does not match and stays as text.
            if (after < html.size() && startsWithAt(html, open + 1, name, true) && endsStartTagName(html[after])) {
                matched = qsizetype(n);
                break;
            }
        }
        if (matched < 0) {
            // Only the angle is copied and the search goes on right behind it, so another "<"
            // inside this tag is still looked at.
            out.append(u'<');
            i = open + 1;
            continue;
        }
        const qsizetype closing = closings[size_t(matched)].from(open);
        if (closing < 0) return out;
        // The search for ">" starts behind "</" and the name, so in "</stylesheet junk>" the
        // closing of a style reaches past "junk".
        const qsizetype end = tagEnd.from(closing + 2 + kDroppedElements[size_t(matched)].size());
        out.append(u' ');
        if (end < 0) return out;
        i = end + 1;
    }
    out.append(html.mid(i));
    return out;
}

QString listItems(QStringView text) {
    ForwardFind tagEnd(text, QLatin1StringView(">"));
    // The function gives -1 for a tag that is no list item, -2 when no ">" is left in the text,
    // and otherwise the position behind the tag. Only the letters "li" are compared, so "<link
    // rel=a>" becomes an item as well.
    return markup::replaceAtAngles(text, u"\n- ", [&](qsizetype open) -> qsizetype {
        if (!startsWithAt(text, open + 1, QLatin1StringView("li"), true)) return -1;
        const qsizetype end = tagEnd.from(open + 3);
        return end < 0 ? -2 : end + 1;
    });
}

// Each line with its white-space runs as one space and trimmed; empty lines and lines that are
// only "-" dropped.
QString tidyLines(QStringView text) {
    QString out;
    out.reserve(text.size());
    QString line;
    // Adds the line unless it is empty or a lone hyphen, and clears it in both cases. The break is
    // put before a line and not after it, so the result never ends with one.
    const auto flush = [&] {
        const QStringView kept = markup::trimSpace(line);
        if (!kept.isEmpty() && kept != u"-") {
            if (!out.isEmpty()) out.append(u'\n');
            out.append(kept);
        }
        line.clear();
    };
    bool inSpace = false;
    for (const QChar c : text) {
        // Checked before the other white space, since a line break ends the line instead of
        // becoming a space.
        if (c == u'\n') {
            flush();
            inSpace = false;
        } else if (isSpace(c)) {
            if (!inSpace) line.append(u' ');
            inSpace = true;
        } else {
            line.append(c);
            inSpace = false;
        }
    }
    // The last line has no break behind it that would add it.
    flush();
    return out;
}

}  // namespace

QString decodeEntities(QStringView text) {
    // Numeric references go first and "&amp;" last, so nothing is decoded twice: "&amp;#65;"
    // becomes "&#65;" and not "A".
    QString out = markup::decodeNumericReferences(text, false);
    out.replace(QLatin1StringView("&nbsp;"), QLatin1StringView(" "));
    out.replace(QLatin1StringView("&lt;"), QLatin1StringView("<"));
    out.replace(QLatin1StringView("&gt;"), QLatin1StringView(">"));
    out.replace(QLatin1StringView("&quot;"), QLatin1StringView("\""));
    out.replace(QLatin1StringView("&#39;"), QLatin1StringView("'"));
    out.replace(QLatin1StringView("&apos;"), QLatin1StringView("'"));
    out.replace(QLatin1StringView("&amp;"), QLatin1StringView("&"));
    return out;
}

QString htmlToText(QStringView html) {
    const QString kept = dropBlocks(html);
    const QString items = listItems(kept);
    const QString broken = markup::replaceBreaks(items);
    const QString blocks = markup::replaceEndTags(broken, kBlockEnds);
    const QString plain = markup::replaceTags(blocks, u" ");
    // Decoding comes after the tags are gone, so "&lt;b&gt;" stays in the text as "<b>". Tidying
    // comes last, so a break written as "&#10;" also parts lines.
    return tidyLines(decodeEntities(plain));
}

std::optional<QString> htmlTitle(QStringView html) {
    const QStringView head = html.left(kTitleSearchChars);
    ForwardFind start(head, QLatin1StringView("<title"), true);
    const qsizetype open = start.from(0);
    if (open < 0) return std::nullopt;
    // Starts behind the six characters of "<title", so attributes are passed over.
    const qsizetype tagEnd = head.indexOf(u'>', open + 6);
    if (tagEnd < 0) return std::nullopt;
    ForwardFind end(head, QLatin1StringView("</title>"), true);
    const qsizetype close = end.from(tagEnd + 1);
    if (close < 0) return std::nullopt;
    const QString title = decodeEntities(head.mid(tagEnd + 1, close - tagEnd - 1)).trimmed();
    // A title of white space only is treated like a missing one.
    if (title.isEmpty()) return std::nullopt;
    return title;
}

}  // namespace vorblen
