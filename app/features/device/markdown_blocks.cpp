/*
 * Turns markdown text into a flat list of blocks and gives the plain text a block copies as.
 * parseMarkdown() lets md4c walk the text in document order and call one Reader, which tracks the
 * open quotes, lists, spans and table as they are entered and left. Text goes to the open code
 * block, image label, table cell or paragraph, whichever applies first. Nesting is not kept as a
 * tree: a block only carries its depths and, at the start of a list item, a marker. Whatever is
 * still open when the parse ends is added last.
 */
#include "app/features/device/markdown_blocks.h"

#include <QByteArray>
#include <QStringList>

#include <md4c.h>

namespace vorblen {
namespace {

QString fromUtf8(const MD_CHAR* text, MD_SIZE size) {
    return QString::fromUtf8(text, static_cast<qsizetype>(size));
}

// Takes the raw text whole, without resolving entities in it, so a link target stays as it was
// written.
QString attributeText(const MD_ATTRIBUTE& attribute) {
    return attribute.text ? fromUtf8(attribute.text, attribute.size) : QString();
}

// The few named entities answers use, and every numeric one; others stay as written.
QString decodeEntity(const QString& entity) {
    if (entity.startsWith(QStringLiteral("&#"))) {
        const bool hex = entity.size() > 2 && (entity[2] == u'x' || entity[2] == u'X');
        bool ok = false;
        // Cuts off the prefix and the closing semicolon. "&#65;" has 5 characters, so 2 are read
        // from position 2: "65" in decimal. "&#x41;" has 6, so 2 are read from position 3: "41" in
        // hex. Both give "A".
        const uint code = entity.mid(hex ? 3 : 2, entity.size() - (hex ? 4 : 3)).toUInt(&ok, hex ? 16 : 10);
        // Zero, surrogates, numbers past the last code point and numbers too big for toUInt()
        // become the replacement character.
        if (!ok || code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return QString(QChar(0xFFFD));
        const char32_t c = code;
        // Goes through UCS-4 because a code point above 0xFFFF needs two QChars.
        return QString::fromUcs4(&c, 1);
    }
    static const std::pair<const char*, char16_t> named[] = {
        {"&amp;", u'&'},      {"&lt;", u'<'},     {"&gt;", u'>'},     {"&quot;", u'"'},    {"&apos;", u'\''},
        {"&nbsp;", 0x00A0},   {"&copy;", 0x00A9}, {"&reg;", 0x00AE},  {"&mdash;", 0x2014}, {"&ndash;", 0x2013},
        {"&hellip;", 0x2026}, {"&rarr;", 0x2192}, {"&larr;", 0x2190}, {"&times;", 0x00D7}, {"&deg;", 0x00B0},
    };
    for (const auto& [name, c] : named)
        if (entity == QLatin1StringView(name)) return QString(QChar(c));
    return entity;
}

// The state between md4c's callbacks. Counters and stacks are raised on entering and lowered on
// leaving, so the two sides must stay in step. The callbacks return 0, since any other value makes
// md4c stop.
struct Reader {
    std::vector<MdBlock> blocks;
    std::optional<MdBlock> current;  // the paragraph or heading being read
    std::optional<MdBlock> table;
    bool inCell = false;
    bool inCode = false;
    int quoteDepth = 0;
    int listDepth = 0;
    struct List {
        bool ordered = false;
        unsigned next = 1;
    };
    // Open lists, innermost last; each keeps its own next number, so an outer list counts on after
    // a nested one ends.
    std::vector<List> lists;
    // Set when a list item opens and taken by the first block started inside it.
    QString pendingMarker;
    std::optional<bool> pendingTask;
    struct Span {
        int style = 0;
        QString href;
    };
    std::vector<Span> spans;
    int imageDepth = 0;
    QString imageAlt;
    QString imageSource;

    // Moves the pending marker and task state into the new block, so a second paragraph in the
    // same item gets none. Depths are capped here and not in the counters: at 10 nested quotes the
    // block says 8, while the counter stays at 10 and comes back to 0 correctly.
    MdBlock start(MdBlockKind kind) {
        MdBlock block;
        block.kind = kind;
        block.quoteDepth = std::min(quoteDepth, kMdMaxDepth);
        block.listDepth = std::min(listDepth, kMdMaxDepth);
        block.marker = std::exchange(pendingMarker, {});
        block.task = std::exchange(pendingTask, std::nullopt);
        return block;
    }
    // Ends the open paragraph or heading. A paragraph with neither runs nor a marker is dropped; a
    // heading is kept even when empty.
    void flush() {
        if (!current) return;
        if (!current->runs.empty() || !current->marker.isEmpty() || current->kind == MdBlockKind::heading)
            blocks.push_back(std::move(*current));
        current.reset();
    }
    int styles() const {
        int s = 0;
        for (const Span& span : spans) s |= span.style;
        return s;
    }
    // Searches from the innermost span outwards, so text in bold inside a link still finds the
    // link's target.
    QString href() const {
        for (auto it = spans.rbegin(); it != spans.rend(); ++it)
            if (it->style & mdLink) return it->href;
        return {};
    }
    // Finds where inline text belongs. Outside a cell it opens a paragraph when none is open,
    // which tight list items need: md4c reports their text without a paragraph block around it.
    std::vector<MdRun>* runs() {
        if (inCell && table && !table->rows.empty() && !table->rows.back().empty()) return &table->rows.back().back();
        if (!current) current = start(MdBlockKind::paragraph);
        return &current->runs;
    }
    // Joins text to the last run when style and link match: "a&amp;b" arrives in three pieces and
    // becomes one run "a&b". Images are never joined, so two in a row stay two placeholders.
    void append(const QString& text, int style, const QString& link) {
        std::vector<MdRun>* list = runs();
        if (!list->empty() && list->back().styles == style && list->back().href == link && !(style & mdImage)) {
            list->back().text += text;
            return;
        }
        list->push_back({text, style, link});
    }

    int enterBlock(MD_BLOCKTYPE type, void* detail) {
        switch (type) {
            case MD_BLOCK_QUOTE:
                flush();
                ++quoteDepth;
                break;
            case MD_BLOCK_UL:
            case MD_BLOCK_OL:
                // An item's own text has to be stored before its nested list, or the children
                // would come first.
                flush();
                lists.push_back(
                    {type == MD_BLOCK_OL, type == MD_BLOCK_OL ? static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start : 1});
                break;
            case MD_BLOCK_LI: {
                flush();
                ++listDepth;
                List& list = lists.empty() ? lists.emplace_back() : lists.back();
                // A list starting at 3 gives "3.", then "4.", whatever numbers the later items
                // were written with.
                pendingMarker = list.ordered ? QStringLiteral("%1.").arg(list.next++) : QStringLiteral("•");
                const auto* li = static_cast<MD_BLOCK_LI_DETAIL*>(detail);
                // Stays unset for an ordinary item, so "not a task" differs from "not checked".
                if (li->is_task) pendingTask = li->task_mark == 'x' || li->task_mark == 'X';
                break;
            }
            case MD_BLOCK_HR:
                flush();
                blocks.push_back(start(MdBlockKind::rule));
                break;
            case MD_BLOCK_H:
                flush();
                current = start(MdBlockKind::heading);
                current->level = static_cast<int>(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level);
                break;
            case MD_BLOCK_CODE: {
                flush();
                MdBlock block = start(MdBlockKind::code);
                block.language = attributeText(static_cast<MD_BLOCK_CODE_DETAIL*>(detail)->lang);
                // Stored at once, unlike a paragraph, and filled through blocks.back(); no other
                // block may be added until the code block is left.
                blocks.push_back(std::move(block));
                inCode = true;
                break;
            }
            case MD_BLOCK_P:
            case MD_BLOCK_HTML:
                if (!inCell) {
                    flush();
                    current = start(MdBlockKind::paragraph);
                }
                break;
            case MD_BLOCK_TABLE:
                flush();
                // Kept apart from the block list until it closes, while rows and cells are added
                // to its end.
                table = start(MdBlockKind::table);
                break;
            case MD_BLOCK_TR:
                if (table) table->rows.emplace_back();
                break;
            case MD_BLOCK_TH:
            case MD_BLOCK_TD:
                if (table && !table->rows.empty()) table->rows.back().emplace_back();
                inCell = true;
                break;
            default:
                break;
        }
        return 0;
    }
    int leaveBlock(MD_BLOCKTYPE type) {
        switch (type) {
            case MD_BLOCK_QUOTE:
                flush();
                --quoteDepth;
                break;
            case MD_BLOCK_UL:
            case MD_BLOCK_OL:
                flush();
                if (!lists.empty()) lists.pop_back();
                break;
            case MD_BLOCK_LI:
                flush();
                --listDepth;
                // An item with no content leaves its marker untaken; without this the next
                // paragraph after the list would get it.
                pendingMarker.clear();
                pendingTask.reset();
                break;
            case MD_BLOCK_H:
            case MD_BLOCK_P:
            case MD_BLOCK_HTML:
                if (!inCell) flush();
                break;
            case MD_BLOCK_CODE:
                inCode = false;
                // md4c ends each code line with a break, so "a\n" becomes "a". Only one is
                // removed: a blank last line survives.
                if (!blocks.empty() && blocks.back().code.endsWith(u'\n')) blocks.back().code.chop(1);
                break;
            case MD_BLOCK_TH:
            case MD_BLOCK_TD:
                inCell = false;
                break;
            case MD_BLOCK_TABLE:
                if (table) blocks.push_back(std::move(*table));
                table.reset();
                break;
            default:
                break;
        }
        return 0;
    }
    int enterSpan(MD_SPANTYPE type, void* detail) {
        // Inside an image label, styles are ignored and nothing is pushed; only nested images are
        // counted, so that leaveSpan() can tell which end closes the outer one.
        if (imageDepth > 0) {
            if (type == MD_SPAN_IMG) ++imageDepth;
            return 0;
        }
        switch (type) {
            case MD_SPAN_EM:
                spans.push_back({mdEmphasis, {}});
                break;
            case MD_SPAN_STRONG:
                spans.push_back({mdStrong, {}});
                break;
            case MD_SPAN_CODE:
                spans.push_back({mdCode, {}});
                break;
            case MD_SPAN_DEL:
                spans.push_back({mdStrike, {}});
                break;
            case MD_SPAN_A:
                spans.push_back({mdLink, attributeText(static_cast<MD_SPAN_A_DETAIL*>(detail)->href)});
                break;
            case MD_SPAN_IMG:
                imageDepth = 1;
                imageAlt.clear();
                imageSource = attributeText(static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src);
                break;
            default:
                // Spans without a style of their own are pushed too, because leaveSpan() pops one
                // entry whatever the type.
                spans.push_back({0, {}});
                break;
        }
        return 0;
    }
    int leaveSpan(MD_SPANTYPE type) {
        if (imageDepth > 0) {
            if (type == MD_SPAN_IMG && --imageDepth == 0) {
                const QString alt = imageAlt.trimmed();
                // The placeholder shows the label, or the image's source when the label is blank.
                append(alt.isEmpty() ? imageSource : alt, styles() | mdImage, {});
            }
            return 0;
        }
        if (!spans.empty()) spans.pop_back();
        return 0;
    }
    // Code is tested first, then image labels, so neither leaks into a paragraph as runs.
    int text(MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size) {
        QString piece;
        switch (type) {
            case MD_TEXT_NULLCHAR:
                piece = QString(QChar(0xFFFD));
                break;
            case MD_TEXT_BR:
            case MD_TEXT_SOFTBR:
                piece = QStringLiteral("\n");
                break;
            case MD_TEXT_ENTITY:
                piece = decodeEntity(fromUtf8(data, size));
                break;
            default:
                piece = fromUtf8(data, size);
                break;
        }
        if (inCode && !blocks.empty()) {
            blocks.back().code += piece;
            return 0;
        }
        if (imageDepth > 0) {
            imageAlt += piece;
            return 0;
        }
        append(piece, styles(), href());
        return 0;
    }
};

}  // namespace

std::vector<MdBlock> parseMarkdown(const QString& text) {
    // md4c hands out pointers into these bytes, so they have to live until md_parse() returns.
    const QByteArray utf8 = text.toUtf8();
    Reader reader;
    MD_PARSER parser{};
    parser.abi_version = 0;
    parser.flags = MD_DIALECT_GITHUB | MD_FLAG_NOHTML;
    // The lambdas capture nothing, as md4c takes plain function pointers; the Reader comes back
    // through the last argument.
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
        return static_cast<Reader*>(self)->enterBlock(type, detail);
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void*, void* self) {
        return static_cast<Reader*>(self)->leaveBlock(type);
    };
    parser.enter_span = [](MD_SPANTYPE type, void* detail, void* self) {
        return static_cast<Reader*>(self)->enterSpan(type, detail);
    };
    parser.leave_span = [](MD_SPANTYPE type, void*, void* self) { return static_cast<Reader*>(self)->leaveSpan(type); };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* data, MD_SIZE size, void* self) {
        return static_cast<Reader*>(self)->text(type, data, size);
    };
    md_parse(utf8.constData(), static_cast<MD_SIZE>(utf8.size()), &parser, &reader);
    reader.flush();
    // Leaving a table resets it, so one is left here only if the parse stopped inside it; its rows
    // so far are kept.
    if (reader.table) reader.blocks.push_back(std::move(*reader.table));
    // A member is not moved on return by itself; without the move the whole list would be copied.
    return std::move(reader.blocks);
}

// List markers are not part of the copied text. An empty table cell still adds its tab, which
// keeps the columns aligned.
QString plainTextOf(const MdBlock& block) {
    auto join = [](const std::vector<MdRun>& runs) {
        QString out;
        for (const MdRun& run : runs) out += run.text;
        return out;
    };
    switch (block.kind) {
        case MdBlockKind::code:
            return block.code;
        case MdBlockKind::rule:
            return {};
        case MdBlockKind::table: {
            QStringList rows;
            for (const auto& row : block.rows) {
                QStringList cells;
                for (const auto& cell : row) cells << join(cell);
                rows << cells.join(u'\t');
            }
            return rows.join(u'\n');
        }
        default:
            return join(block.runs);
    }
}

}  // namespace vorblen
