/*
 * Turns the bytes of a zipped workbook, OpenDocument file, EPUB, word processing document or
 * presentation into plain text. officeText opens an Archive over the caller's bytes, chooses a
 * reader by the member names present, and the reader pulls members from the Archive, scans their
 * markup by hand and joins the text. The Archive carries the shared state: one inflation budget
 * that its reads draw on, after which a reader stops and keeps what it has. A member that cannot
 * be read is skipped or taken as empty, while a DocumentFailure thrown at any depth gives up the
 * whole document. Where tags are stripped, entities are decoded afterwards, so that an escaped
 * "&lt;" is not taken for markup.
 */
#include "app/chat/tools/office_text.h"

#include <QByteArray>
#include <QHash>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QStringList>
#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

#include "app/chat/tools/markup_scan.h"
#include "app/core/raw_inflate.h"

namespace vorblen {

namespace {

using markup::ForwardFind;
using markup::isSpace;
using markup::startsWithAt;

// Fixed by the ZIP format.
constexpr std::uint32_t kEndSignature = 0x06054B50;
constexpr std::uint32_t kCentralSignature = 0x02014B50;
constexpr std::uint32_t kLocalSignature = 0x04034B50;
constexpr qsizetype kEndRecordSize = 22;
constexpr qsizetype kEndSearchSpan = 65'557;  // the end record and the longest comment
constexpr qsizetype kCentralHeaderSize = 46;
constexpr qsizetype kLocalHeaderSize = 30;

// Chosen here.
constexpr qsizetype kMemberLimit = 64 << 20;
// Checked by DocumentTotal against the size of each member a reader takes, after inflation.
constexpr qint64 kDocumentLimit = 30 << 20;   // bytes of members used
// Counted in the sink of inflate, so a member stored without compression does not draw on it.
constexpr qint64 kInflateBudget = 256 << 20;  // bytes inflated for one document, used or not
constexpr std::size_t kInflateSlice = 16 << 10;
constexpr std::size_t kInflateOutput = 64 << 10;

// The whole document gives none.
struct DocumentFailure {};
// The member inflates past its limit.
struct TooLarge {};
// The document's inflation budget is spent.
struct Spent {};

// A member as the central directory describes it. localOffset leads to the member's local header,
// not to its data; Archive::read works out where the data starts. No uncompressed size is kept,
// because the limits are enforced by counting what really comes out.
struct ZipEntry {
    QString name;
    std::uint16_t method = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t localOffset = 0;
};

// Little-endian, through unsigned char so that bytes from 0x80 up are not sign-extended. The
// caller must have checked that both bytes lie inside the view.
std::uint16_t u16(QByteArrayView bytes, qsizetype at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    return std::uint16_t(p[0] | (p[1] << 8));
}

// Each byte is widened before its shift, since shifting an int by 24 could reach the sign bit. The
// bytes 50 4B 01 02 give 0x02014B50, which is kCentralSignature. The same range rule holds as for
// u16.
std::uint32_t u32(QByteArrayView bytes, qsizetype at) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// Without an end record the list is empty. Such input then reaches wordText, which finds no
// members and answers none.
std::vector<ZipEntry> zipEntries(QByteArrayView bytes) {
    const qsizetype length = bytes.size();
    qsizetype end = -1;
    // Searched from the back, as only a comment may follow the end record: 22 bytes plus at most
    // 65,535 make the span of 65,557. With fewer than 22 bytes the start is negative and the loop
    // does not run.
    for (qsizetype at = length - kEndRecordSize; at >= 0 && at >= length - kEndSearchSpan; --at) {
        if (u32(bytes, at) == kEndSignature) {
            end = at;
            break;
        }
    }
    std::vector<ZipEntry> entries;
    if (end < 0) return entries;
    const std::uint16_t count = u16(bytes, end + 10);
    // 64 bits wide, so that adding header and name lengths to a 32-bit offset cannot wrap before
    // it is compared with the length.
    qint64 at = u32(bytes, end + 16);
    // The stated count is only an upper bound: a directory that is cut off or shows another
    // signature ends the loop, and the entries read so far stay in use.
    while (entries.size() < count && at + kCentralHeaderSize <= length) {
        if (u32(bytes, at) != kCentralSignature) break;
        const qsizetype nameLength = u16(bytes, at + 28);
        const qsizetype extraLength = u16(bytes, at + 30);
        const qsizetype commentLength = u16(bytes, at + 32);
        // sliced() below needs the name to lie inside the bytes. The extra field and the comment
        // are only stepped over, so the loop condition checks where they lead.
        if (at + kCentralHeaderSize + nameLength > length) throw DocumentFailure{};
        ZipEntry entry;
        entry.method = u16(bytes, at + 10);
        entry.compressedSize = u32(bytes, at + 20);
        entry.localOffset = u32(bytes, at + 42);
        entry.name = QString::fromUtf8(bytes.sliced(at + kCentralHeaderSize, nameLength));
        entries.push_back(std::move(entry));
        at += kCentralHeaderSize + nameLength + extraLength + commentLength;
    }
    return entries;
}

// The members of one document and what reading them has cost so far.
class Archive {
public:
    // The Archive keeps a view, so the caller's bytes must outlive it. An entry's index in
    // m_entries is its identity throughout: m_byName maps to it and m_tooLarge runs parallel to
    // it.
    explicit Archive(QByteArrayView bytes) : m_bytes(bytes), m_entries(zipEntries(bytes)) {
        m_tooLarge.resize(m_entries.size(), false);
        for (size_t i = 0; i < m_entries.size(); ++i) {
            // For a duplicate name the first entry wins in find(), but entries() still lists both,
            // so readers that walk the entries see each of them.
            if (!m_byName.contains(m_entries[i].name)) m_byName.insert(m_entries[i].name, int(i));
        }
    }

    const std::vector<ZipEntry>& entries() const { return m_entries; }
    bool has(const QString& name) const { return m_byName.contains(name); }
    // The first member of that name.
    int find(const QString& name) const { return m_byName.value(name, -1); }
    // Once spent, every reader stops with what it has.
    bool spent() const { return m_spent; }

    // The member's bytes, or none when it is unreadable (or the budget is spent).
    std::optional<QByteArray> read(int index) {
        // Accepts the -1 that find() gives for a missing name. A member already found too large is
        // refused at once, so asking for it again does not spend budget a second time.
        if (index < 0 || m_spent || m_tooLarge[size_t(index)]) return std::nullopt;
        const ZipEntry& entry = m_entries[size_t(index)];
        const qint64 length = m_bytes.size();
        const qint64 local = entry.localOffset;
        if (local + kLocalHeaderSize > length || u32(m_bytes, local) != kLocalSignature) return std::nullopt;
        // The local header has its own name and extra lengths, which may differ from the
        // directory's, so the data start has to come from here. With a 15-character name and no
        // extra field it is local + 45.
        const qint64 start = local + kLocalHeaderSize + u16(m_bytes, local + 26) + u16(m_bytes, local + 28);
        // Keeps the slice inside the bytes; a member that claims more is unreadable but does not
        // fail the document.
        if (start + qint64(entry.compressedSize) > length) return std::nullopt;
        const QByteArrayView data = m_bytes.sliced(start, entry.compressedSize);
        // Method 0 is stored and 8 is deflate. A member packed in another way counts as
        // unreadable.
        if (entry.method == 0) return data.toByteArray();
        if (entry.method != 8) return std::nullopt;
        return inflate(data, index);
    }

    // The member's text (UTF-8, malformed sequences replaced); empty when it is unreadable.
    QString text(int index) {
        // The caller cannot tell an unreadable member from an empty one. That suits optional
        // parts: a workbook without shared strings simply has an empty list of them.
        const std::optional<QByteArray> data = read(index);
        return data ? QString::fromUtf8(*data) : QString();
    }

private:
    std::optional<QByteArray> inflate(QByteArrayView data, int index) {
        QByteArray out;
        // The sink ends the inflation early by throwing, and the handlers below turn the two types
        // into lasting state: one marks this member, the other stops the whole archive. Either way
        // the partial output is dropped.
        const RawInflater::Sink sink = [&](const unsigned char* piece, std::size_t size) {
            // Tested before the append, so the output never grows beyond 64 MiB.
            if (out.size() + qsizetype(size) > kMemberLimit) throw TooLarge{};
            // Pieces stay counted even if the member is given up later, since the budget limits
            // the work done and not the text gained.
            m_inflated += qint64(size);
            if (m_inflated > kInflateBudget) throw Spent{};
            if (out.capacity() - out.size() < qsizetype(size)) {
                // Doubles the capacity to keep copying rare, but not past the member limit: from
                // 40 MiB it goes to 64, not 80. The cap cannot fall below the size needed, because
                // the check above has already passed.
                out.reserve(std::min(kMemberLimit, std::max(2 * out.capacity(), out.size() + qsizetype(size))));
            }
            out.append(reinterpret_cast<const char*>(piece), qsizetype(size));
        };
        try {
            rawInflate(data, sink, kInflateSlice, kInflateOutput);
        } catch (const TooLarge&) {
            m_tooLarge[size_t(index)] = true;
            return std::nullopt;
        } catch (const Spent&) {
            m_spent = true;
            return std::nullopt;
        } catch (const std::exception&) {
            throw DocumentFailure{};  // a corrupt stream
        }
        return out;
    }

    QByteArrayView m_bytes;
    std::vector<ZipEntry> m_entries;
    QHash<QString, int> m_byName;
    std::vector<bool> m_tooLarge;
    qint64 m_inflated = 0;
    bool m_spent = false;
};

// The members' bytes used by one reader; false once they pass 30 MiB.
class DocumentTotal {
public:
    // The size is added before the comparison, so the member that crosses the limit is the one its
    // reader leaves out. A total of exactly 30 MiB still passes.
    bool add(qsizetype size) {
        m_total += size;
        return m_total <= kDocumentLimit;
    }

private:
    qint64 m_total = 0;
};

// Numeric references (a bad one fails the document), then the five named ones, "&amp;" last.
QString unescape(QStringView text) {
    QString out;
    try {
        // Strict decoding: "&#12a;" (a hex digit in a decimal reference) or "&#x110000;" throws
        // and ends the document. "&#;" has no digits, so it is not taken for a reference and stays
        // as text.
        out = markup::decodeNumericReferences(text, true);
    } catch (const std::exception&) {
        throw DocumentFailure{};
    }
    out.replace(QLatin1StringView("&lt;"), QLatin1StringView("<"));
    out.replace(QLatin1StringView("&gt;"), QLatin1StringView(">"));
    out.replace(QLatin1StringView("&quot;"), QLatin1StringView("\""));
    out.replace(QLatin1StringView("&apos;"), QLatin1StringView("'"));
    // Were this done earlier, "&amp;lt;" would first become "&lt;" and then "<", although the
    // author of the text wrote a literal "&lt;".
    out.replace(QLatin1StringView("&amp;"), QLatin1StringView("&"));
    return out;
}

// Gives the readers one meaning for no text: a result of nothing but white space becomes none, and
// other text is trimmed at both ends.
std::optional<QString> nonEmpty(QStringView text) {
    const QString trimmed = text.trimmed().toString();
    if (trimmed.isEmpty()) return std::nullopt;
    return trimmed;
}

// --- word processing and presentations ---------------------------------------------------------

// Finds text runs "<t>text</t>" and "<t attributes>text</t>" (the name as given) without
// rescanning: the searches after a bare open tag and after one with attributes each move only
// forward.
class TextRuns {
public:
    explicit TextRuns(QStringView text)
        : m_text(text),
          m_tagEnd(text, QLatin1StringView(">")),
          m_afterBare(text, QLatin1StringView("<")),
          m_afterAttributes(text, QLatin1StringView("<")) {}

    // For the open tag's name ending before `p`: the run's text and the position of its closing
    // tag (found among `closings`), or false.
    template <typename Closings>
    bool at(qsizetype p, const Closings& closings, QStringView* run, qsizetype* close) {
        // Callers must pass positions that grow from call to call, as the finders are fast only
        // then.
        if (p >= m_text.size()) return false;
        qsizetype openEnd = -1;
        qsizetype next = -1;
        if (m_text[p] == u'>') {
            openEnd = p;
            next = m_afterBare.from(p + 1);
        } else if (isSpace(m_text[p])) {
            // An open tag with attributes, such as xml:space="preserve". Its search for the next
            // "<" has a finder of its own, so that it does not disturb the one used after bare
            // tags.
            openEnd = m_tagEnd.from(p + 1);
            if (openEnd < 0) return false;
            next = m_afterAttributes.from(openEnd + 1);
        } else {
            // The name goes on, as in "<w:tbl>", so this is another element.
            return false;
        }
        if (next < 0) return false;
        // The run must end at the very next "<"; with another tag in between, it is refused. In
        // "<w:t>Hi</w:t>" p is 4 and next is 7, so the run is the two characters from 5 and the
        // close position is 13.
        for (const QLatin1StringView closing : closings) {
            if (startsWithAt(m_text, next, closing, false)) {
                *run = m_text.mid(openEnd + 1, next - openEnd - 1);
                *close = next + closing.size();
                return true;
            }
        }
        return false;
    }

private:
    QStringView m_text;
    ForwardFind m_tagEnd;
    ForwardFind m_afterBare;
    ForwardFind m_afterAttributes;
};

// Allows white space but no attributes before "/>", and sets *end only when it answers true.
// "<w:br />" matches from just behind the name.
bool selfClosingAt(QStringView text, qsizetype p, qsizetype* end) {
    while (p < text.size() && isSpace(text[p])) ++p;
    if (startsWithAt(text, p, QLatin1StringView("/>"), false)) {
        *end = p + 2;
        return true;
    }
    return false;
}

// Only the text inside runs is copied. Whatever else stands between tags is ignored, and paragraph
// ends, breaks and tabs are added as characters.
QString xmlText(QStringView text) {
    static constexpr std::array<QLatin1StringView, 2> kRunEnds = {QLatin1StringView("</w:t>"),
                                                                  QLatin1StringView("</a:t>")};
    QString out;
    TextRuns runs(text);
    qsizetype i = 0;
    while (true) {
        const qsizetype open = text.indexOf(u'<', i);
        if (open < 0) break;
        // Set before the tests, so that a "<" matching none of them moves the scan on by one
        // character; each match then overwrites it with its own end.
        i = open + 1;
        const bool wordOrDrawing = startsWithAt(text, open, QLatin1StringView("<w:"), false) ||
                                   startsWithAt(text, open, QLatin1StringView("<a:"), false);
        QStringView run;
        qsizetype end = 0;
        // open + 3 is just behind "<w:" or "<a:", which have the same length, so one test serves
        // both vocabularies.
        if (wordOrDrawing && startsWithAt(text, open + 3, QLatin1StringView("t"), false) &&
            runs.at(open + 4, kRunEnds, &run, &end)) {
            out += unescape(run);
            i = end;
            continue;
        }
        if (startsWithAt(text, open, QLatin1StringView("</w:p>"), false) ||
            startsWithAt(text, open, QLatin1StringView("</a:p>"), false)) {
            out += u'\n';
            i = open + 6;
            continue;
        }
        if (wordOrDrawing && startsWithAt(text, open + 3, QLatin1StringView("br"), false) &&
            selfClosingAt(text, open + 5, &end)) {
            out += u'\n';
            i = end;
            continue;
        }
        if (startsWithAt(text, open, QLatin1StringView("<w:tab"), false) && selfClosingAt(text, open + 6, &end)) {
            out += u'\t';
            i = end;
        }
    }
    return markup::squeezeLineBreaks(out);
}

// The digits just before ".xml" at the end of the name, or none.
QStringView numberBeforeXml(QStringView name) {
    // "ppt/slides/slide12.xml" gives "12" and "word/header.xml" an empty view. isDigit() also
    // accepts digits of other scripts, hence the additional limit to ASCII.
    if (!name.endsWith(QLatin1StringView(".xml"))) return {};
    qsizetype end = name.size() - 4;
    qsizetype start = end;
    while (start > 0 && name[start - 1].isDigit() && name[start - 1].unicode() < 128) --start;
    return name.mid(start, end - start);
}

// The keys are compared as text. The main document comes first with "0", and the other word
// members follow by name behind a "1". Slide numbers are padded to five digits with a final 0 for
// the slide or 1 for its notes: slide2 is "000020", notesSlide2 "000021" and slide10 "000100", so
// notes follow the slide of their number.
QString orderKey(const QString& name) {
    if (name == QLatin1String("word/document.xml")) return QStringLiteral("0");
    if (name.startsWith(QLatin1String("word/"))) return QLatin1Char('1') + name;
    const QStringView digits = numberBeforeXml(name);
    QString key = digits.isEmpty() ? QStringLiteral("0") : digits.toString();
    while (key.size() < 5) key.prepend(u'0');
    return key + (name.contains(QLatin1String("notesSlide")) ? u'1' : u'0');
}

std::optional<QString> wordText(Archive& archive) {
    static const QRegularExpression headerOrFooter(QStringLiteral("^word/(header|footer)\\d*\\.xml$"));
    static const QRegularExpression slideOrNotes(
        QStringLiteral("^ppt/(slides/slide|notesSlides/notesSlide)\\d+\\.xml$"));
    std::vector<std::pair<QString, int>> members;
    for (size_t i = 0; i < archive.entries().size(); ++i) {
        const QString& name = archive.entries()[i].name;
        if (name == QLatin1String("word/document.xml") || name == QLatin1String("word/footnotes.xml") ||
            name == QLatin1String("word/endnotes.xml") || name == QLatin1String("word/comments.xml") ||
            headerOrFooter.match(name).hasMatch() || slideOrNotes.match(name).hasMatch()) {
            members.emplace_back(orderKey(name), int(i));
        }
    }
    // This is the last reader tried, so an archive of an unknown kind ends here.
    if (members.empty()) return std::nullopt;
    // Stable, so members with equal keys keep their order in the archive.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    QString out;
    DocumentTotal total;
    for (const auto& [key, index] : members) {
        const std::optional<QByteArray> data = archive.read(index);
        // Asked before looking at the data, because read() also answers none once the budget is
        // spent: that ends the loop with the text so far, whereas a merely unreadable member is
        // skipped.
        if (archive.spent()) break;
        if (!data) continue;
        if (!total.add(data->size())) break;
        out += xmlText(QString::fromUtf8(*data));
        out += u'\n';
    }
    return nonEmpty(out);
}

// --- OpenDocument ------------------------------------------------------------------------------

// "</text:p>" directly (white space apart) before "</table:table-cell>" dropped.
QString dropCellParagraphEnds(QStringView text) {
    // A cell end later becomes a tab and a paragraph end a line feed. Without this step a cell
    // holding one paragraph would give "a", a line feed and a tab, and its row would break apart;
    // inner paragraph ends of the cell are kept.
    QString out;
    out.reserve(text.size());
    qsizetype copied = 0;
    qsizetype i = 0;
    const QLatin1StringView end("</text:p>");
    while (true) {
        const qsizetype at = text.indexOf(end, i);
        if (at < 0) break;
        qsizetype p = at + end.size();
        while (p < text.size() && isSpace(text[p])) ++p;
        if (startsWithAt(text, p, QLatin1StringView("</table:table-cell>"), false)) {
            out.append(text.mid(copied, at - copied));
            // Continues at the cell's end tag, so the white space before it goes too.
            copied = p;
        }
        i = p;
    }
    out.append(text.mid(copied));
    return out;
}

// "<name\s*/>" replaced.
QString replaceEmptyElement(QStringView text, QLatin1StringView name, QStringView replacement) {
    return markup::replaceAtAngles(text, replacement, [&](qsizetype open) -> qsizetype {
        // A longer name with the same beginning is refused by selfClosingAt, which accepts only
        // white space and "/>" behind the name.
        if (!startsWithAt(text, open + 1, name, false)) return -1;
        qsizetype end = 0;
        return selfClosingAt(text, open + 1 + name.size(), &end) ? end : -1;
    });
}

// "<text:s/>" and "<text:s text:c="3"/>" as one space.
QString replaceSpaces(QStringView text) {
    ForwardFind tagEnd(text, QLatin1StringView(">"));
    return markup::replaceAtAngles(text, u" ", [&](qsizetype open) -> qsizetype {
        if (!startsWithAt(text, open, QLatin1StringView("<text:s"), false)) return -1;
        // Just behind "<text:s". In "<text:span" a "p" stands here, so the white space test below
        // refuses it.
        const qsizetype p = open + 7;
        if (startsWithAt(text, p, QLatin1StringView("/>"), false)) return p + 2;
        if (p >= text.size() || !isSpace(text[p])) return -1;
        const qsizetype end = tagEnd.from(p + 1);
        // A missing ">" gives -1, which fails the first comparison too. In "<text:s />" p is 7 and
        // ">" stands at 9 with "/" before it, so the match ends at 10.
        return end >= p + 2 && text[end - 1] == u'/' ? end + 1 : -1;
    });
}

// Tabs directly before a line feed dropped.
QString dropTabsBeforeLineFeeds(QStringView text) {
    QString out;
    out.reserve(text.size());
    // Tabs are held back until the next character decides: before a line feed they vanish,
    // otherwise they are written out. Since each cell ends in a tab, a row would otherwise end in
    // one or more of them.
    qsizetype tabs = 0;
    for (const QChar c : text) {
        if (c == u'\t') {
            ++tabs;
            continue;
        }
        if (c != u'\n') out.append(QString(tabs, u'\t'));
        tabs = 0;
        out.append(c);
    }
    out.append(QString(tabs, u'\t'));
    return out;
}

std::optional<QString> odfText(Archive& archive) {
    // A missing or unreadable member gives empty text here, which nonEmpty turns into none at the
    // end.
    QString text = archive.text(archive.find(QStringLiteral("content.xml")));
    // Must run before the paragraph and cell ends are replaced below, as it recognises them by
    // their tags.
    text = dropCellParagraphEnds(text);
    text = replaceEmptyElement(text, QLatin1StringView("text:tab"), u"\t");
    text = replaceEmptyElement(text, QLatin1StringView("text:line-break"), u"\n");
    text = replaceSpaces(text);
    text.replace(QLatin1StringView("</table:table-cell>"), QLatin1StringView("\t"));
    text.replace(QLatin1StringView("</table:table-row>"), QLatin1StringView("\n"));
    text.replace(QLatin1StringView("</text:p>"), QLatin1StringView("\n"));
    text.replace(QLatin1StringView("</text:h>"), QLatin1StringView("\n"));
    text.replace(QLatin1StringView("</draw:page>"), QLatin1StringView("\n\n"));
    // Everything that carries layout has become a character by now, so the remaining tags can go.
    // The two cells "a" and "b" of a row are now "a", tab, "b", tab, line feed, and the tab before
    // the line feed is dropped below.
    text = markup::replaceTags(text, u"");
    text = unescape(text);
    text = dropTabsBeforeLineFeeds(text);
    return nonEmpty(markup::squeezeLineBreaks(text));
}

// --- workbooks ---------------------------------------------------------------------------------

// The unescaped texts of every "<t>" or "<t attributes>" element of the text, joined.
QString joinedTexts(QStringView text) {
    static constexpr std::array<QLatin1StringView, 1> kRunEnd = {QLatin1StringView("</t>")};
    QString out;
    TextRuns runs(text);
    qsizetype i = 0;
    while (true) {
        // Also stops at names that merely begin with "t"; TextRuns refuses those by the character
        // after it.
        const qsizetype open = text.indexOf(QLatin1StringView("<t"), i);
        if (open < 0) break;
        i = open + 1;
        QStringView run;
        qsizetype end = 0;
        if (!runs.at(open + 2, kRunEnd, &run, &end)) continue;
        out += unescape(run);
        i = end;
    }
    return out;
}

// Cells refer to these strings by position, so each "<si>" must add exactly one entry, an empty
// one included. A string split into several formatted runs is joined into one.
std::vector<QString> sharedStrings(QStringView text) {
    std::vector<QString> strings;
    qsizetype i = 0;
    while (true) {
        const qsizetype open = text.indexOf(QLatin1StringView("<si>"), i);
        if (open < 0) break;
        const qsizetype close = text.indexOf(QLatin1StringView("</si>"), open + 4);
        if (close < 0) break;
        strings.push_back(joinedTexts(text.mid(open + 4, close - open - 4)));
        i = close + 5;
    }
    return strings;
}

// The value of the last `name="..."` (name ending an attribute's name) in [from, to): the value
// runs to the next double quote, wherever it is. Answers the value and the end of the match.
std::optional<std::pair<QString, qsizetype>> lastNameValue(QStringView text, qsizetype from, qsizetype to) {
    const QLatin1StringView marker("name=\"");
    qsizetype last = -1;
    qsizetype previous = -1;
    for (qsizetype at = text.indexOf(marker, from); at >= 0 && at + marker.size() <= to;
         at = text.indexOf(marker, at + 1)) {
        previous = last;
        last = at;
    }
    // Two candidates are enough: if no quote follows the last marker, the one before it finds at
    // least the quote that is part of the last marker itself.
    for (const qsizetype at : {last, previous}) {
        if (at < 0) continue;
        const qsizetype start = at + marker.size();
        const qsizetype quote = text.indexOf(u'"', start);
        if (quote >= 0) return std::make_pair(text.mid(start, quote - start).toString(), quote + 1);
    }
    return std::nullopt;
}

QStringList sheetNames(QStringView text) {
    QStringList names;
    ForwardFind tagEnd(text, QLatin1StringView(">"));
    qsizetype i = 0;
    while (true) {
        const qsizetype open = text.indexOf(QLatin1StringView("<sheet"), i);
        if (open < 0) break;
        const qsizetype p = open + 6;
        // White space must follow, which rules out the enclosing "<sheets>".
        if (p >= text.size() || !isSpace(text[p])) {
            i = open + 1;
            continue;
        }
        const qsizetype end = tagEnd.from(p + 1);
        const qsizetype to = end < 0 ? text.size() : end;
        const auto found = lastNameValue(text, p + 1, to);
        if (!found) {
            i = to;  // no tag that begins before its end can name a sheet either
            continue;
        }
        names.append(unescape(found->first));
        // The value may have run past the tag's end, so the scan goes on behind its closing quote
        // and not behind the tag.
        i = found->second;
    }
    return names;
}

// The value of the attribute `name` (starting a word) in the attributes, or none; `nonEmpty`
// skips empty values.
std::optional<QString> attribute(QStringView attributes, QLatin1StringView name, bool nonEmptyOnly) {
    // The name must not follow a word character: looking for "t" skips the end of ht="15".
    const QString marker = name + QLatin1String("=\"");
    for (qsizetype at = attributes.indexOf(marker); at >= 0; at = attributes.indexOf(marker, at + 1)) {
        if (at > 0 && markup::isWordChar(attributes[at - 1])) continue;
        const qsizetype start = at + marker.size();
        const qsizetype quote = attributes.indexOf(u'"', start);
        // No quote from here on also means no later marker, since the marker itself contains one.
        if (quote < 0) return std::nullopt;
        if (nonEmptyOnly && quote == start) continue;
        return attributes.mid(start, quote - start).toString();
    }
    return std::nullopt;
}

// The text of the first "<v>...</v>" of a cell's body.
std::optional<QStringView> cellValue(QStringView body) {
    qsizetype i = 0;
    while (true) {
        const qsizetype open = body.indexOf(QLatin1StringView("<v>"), i);
        if (open < 0) return std::nullopt;
        // A value cannot contain a "<". If something other than "</v>" comes next, the search
        // resumes there; other elements, such as a formula before the value, are passed over.
        const qsizetype close = body.indexOf(u'<', open + 3);
        if (close < 0) return std::nullopt;
        if (startsWithAt(body, close, QLatin1StringView("</v>"), false)) return body.mid(open + 3, close - open - 3);
        i = close;
    }
}

// An optional sign and then nothing but digits: empty text, a lone sign or "1.5" give none.
std::optional<qsizetype> decimalIndex(QStringView text) {
    const QStringView digits = text.trimmed();
    qsizetype p = 0;
    bool negative = false;
    if (p < digits.size() && (digits[p] == u'+' || digits[p] == u'-')) negative = digits[p++] == u'-';
    if (p == digits.size()) return std::nullopt;
    qint64 value = 0;
    for (; p < digits.size(); ++p) {
        const char16_t u = digits[p].unicode();
        if (u < '0' || u > '9') return std::nullopt;
        // Held at 2^40, so that a long digit string cannot overflow the next multiplication. The
        // capped value is still far too large to be a valid index.
        value = std::min<qint64>(value * 10 + (u - '0'), qint64(1) << 40);
    }
    return negative ? -qsizetype(value) : qsizetype(value);
}

QString cellText(QStringView attributes, QStringView body, const std::vector<QString>& strings) {
    const std::optional<QString> type = attribute(attributes, QLatin1StringView("t"), false);
    const std::optional<QStringView> value = cellValue(body);
    // A cell without a type compares unequal to both texts and falls through to its plain value.
    if (type == QLatin1String("s")) {
        if (!value) return {};
        const std::optional<qsizetype> index = decimalIndex(*value);
        // Also the normal outcome when the shared strings could not be read: the list is empty, so
        // every index is out of range and the cell is empty. Indexes count from 0, so "3" means
        // the fourth string.
        if (!index || *index < 0 || *index >= qsizetype(strings.size())) return {};
        return strings[size_t(*index)];
    }
    if (type == QLatin1String("inlineStr")) return joinedTexts(body);
    // The value as stored; number formats are not applied.
    return value ? unescape(*value) : QString();
}

// Tabs and line feeds separate cells and rows in the output, so inside a cell a run of them
// becomes one space: "a", carriage return, line feed, "b" gives "a b".
QString oneLineCell(QStringView text) {
    QString out;
    out.reserve(text.size());
    bool inBreak = false;
    for (const QChar c : text) {
        if (c == u'\t' || c == u'\r' || c == u'\n') {
            if (!inBreak) out.append(u' ');
            inBreak = true;
        } else {
            out.append(c);
            inBreak = false;
        }
    }
    return out;
}

void appendRow(QStringView body, const std::vector<QString>& strings, QString& out) {
    QStringList cells;
    ForwardFind tagEnd(body, QLatin1StringView(">"));
    ForwardFind cellEnd(body, QLatin1StringView("</c>"));
    qsizetype i = 0;
    while (true) {
        const qsizetype open = body.indexOf(QLatin1StringView("<c"), i);
        if (open < 0) break;
        i = open + 1;
        // Rules out longer names that begin with "c", such as "<col".
        if (!markup::wordEndsAt(body, open + 2)) continue;
        const qsizetype end = tagEnd.from(open + 2);
        if (end < 0) break;
        // A formatted empty cell, <c r="B1" s="1"/>, before the paired form, which would
        // otherwise take it for an open tag and swallow the next cell.
        if (body[end - 1] == u'/') {
            cells.append(QString());
            i = end + 1;
            continue;
        }
        const qsizetype close = cellEnd.from(end + 1);
        // No cell end lies ahead, but a later self-closing cell still counts as a column, so the
        // scan goes on.
        if (close < 0) continue;
        cells.append(
            oneLineCell(cellText(body.mid(open + 2, end - open - 2), body.mid(end + 1, close - end - 1), strings)));
        i = close + 4;
    }
    while (!cells.isEmpty() && cells.last().isEmpty()) cells.removeLast();
    // Empty cells at the row's end have been removed, while inner ones stay to hold their column:
    // "a", empty, "b", empty gives "a", two tabs, "b". A row with nothing left writes no line.
    if (cells.isEmpty()) return;
    out += cells.join(u'\t');
    out += u'\n';
}

void appendRows(QStringView sheet, const std::vector<QString>& strings, QString& out) {
    ForwardFind tagEnd(sheet, QLatin1StringView(">"));
    ForwardFind rowEnd(sheet, QLatin1StringView("</row>"));
    qsizetype i = 0;
    while (true) {
        const qsizetype open = sheet.indexOf(QLatin1StringView("<row"), i);
        if (open < 0) break;
        i = open + 1;
        // Rules out "<rowBreaks" and the like.
        if (!markup::wordEndsAt(sheet, open + 4)) continue;
        const qsizetype end = tagEnd.from(open + 4);
        if (end < 0) break;
        const qsizetype close = rowEnd.from(end + 1);
        // Without a row end after this tag there is none after a later one either.
        if (close < 0) break;
        appendRow(sheet.mid(end + 1, close - end - 1), strings, out);
        i = close + 6;
    }
}

// Compares decimal digit texts by value.
bool lessNumber(QStringView a, QStringView b) {
    while (a.size() > 1 && a[0] == u'0') a = a.mid(1);
    while (b.size() > 1 && b[0] == u'0') b = b.mid(1);
    // Once leading zeros are gone, fewer digits mean a smaller number, and equal lengths compare
    // correctly as text: "9" comes before "10", and "007" equals "7". Nothing is converted, so
    // long digit strings cannot overflow.
    if (a.size() != b.size()) return a.size() < b.size();
    return a < b;
}

std::optional<QString> xlsxText(Archive& archive) {
    static const QRegularExpression sheetMember(QStringLiteral("^xl/worksheets/sheet\\d+\\.xml$"));
    // Read before the sheets, whose cells point into it, and charged to the same inflation budget.
    const std::vector<QString> strings =
        sharedStrings(archive.text(archive.find(QStringLiteral("xl/sharedStrings.xml"))));
    const QStringList names = sheetNames(archive.text(archive.find(QStringLiteral("xl/workbook.xml"))));
    std::vector<std::pair<QString, int>> sheets;
    for (size_t i = 0; i < archive.entries().size(); ++i) {
        const QString& name = archive.entries()[i].name;
        if (!sheetMember.match(name).hasMatch()) continue;
        const QStringView digits = numberBeforeXml(name);
        sheets.emplace_back(digits.isEmpty() ? QStringLiteral("0") : digits.toString(), int(i));
    }
    // By number, so that sheet2 comes before sheet10.
    std::stable_sort(sheets.begin(), sheets.end(),
                     [](const auto& a, const auto& b) { return lessNumber(a.first, b.first); });
    QString out;
    DocumentTotal total;
    for (size_t position = 0; position < sheets.size(); ++position) {
        // Reading the strings, the names or an earlier sheet may have spent the budget already.
        // The second check, after the read, separates that case from a sheet that is merely
        // unreadable.
        if (archive.spent()) break;
        const std::optional<QByteArray> data = archive.read(sheets[position].second);
        if (archive.spent()) break;
        if (!data) continue;
        if (!total.add(data->size())) break;
        out += QStringLiteral("## ");
        // Names go by position in the sorted list. A skipped sheet still uses up its position, so
        // the names after it do not shift; without a name the first position reads "Sheet 1".
        out += qsizetype(position) < names.size() ? names[qsizetype(position)]
                                                  : QString(QStringLiteral("Sheet ") + QString::number(position + 1));
        out += u'\n';
        appendRows(QString::fromUtf8(*data), strings, out);
        out += u'\n';
    }
    return nonEmpty(out);
}

// --- EPUB --------------------------------------------------------------------------------------

constexpr std::array<QLatin1StringView, 3> kDroppedChapterParts = {
    QLatin1StringView("script"), QLatin1StringView("style"), QLatin1StringView("head")};
// Must be lower case, because the comparison lowers only the letters of the text.
constexpr std::array<QLatin1StringView, 12> kChapterBlockEnds = {
    QLatin1StringView("p"),  QLatin1StringView("div"), QLatin1StringView("h1"),         QLatin1StringView("h2"),
    QLatin1StringView("h3"), QLatin1StringView("h4"),  QLatin1StringView("h5"),         QLatin1StringView("h6"),
    QLatin1StringView("li"), QLatin1StringView("tr"),  QLatin1StringView("blockquote"), QLatin1StringView("section")};

// Scripts, styles and the head, with their content, as one space each.
QString dropChapterParts(QStringView text) {
    // In the order of kDroppedChapterParts, as both arrays are indexed by the same n. Each closing
    // tag has its own finder, which keeps the searches moving forward.
    std::array<ForwardFind, 3> closings = {ForwardFind(text, QLatin1StringView("</script>"), true),
                                           ForwardFind(text, QLatin1StringView("</style>"), true),
                                           ForwardFind(text, QLatin1StringView("</head>"), true)};
    return markup::replaceAtAngles(text, u" ", [&](qsizetype open) -> qsizetype {
        for (size_t n = 0; n < kDroppedChapterParts.size(); ++n) {
            const QLatin1StringView name = kDroppedChapterParts[n];
            const qsizetype after = open + 1 + name.size();
            if (after >= text.size() || !startsWithAt(text, open + 1, name, true)) continue;
            // Keeps "<header>" from being taken for "<head>".
            if (!isSpace(text[after]) && text[after] != u'>') continue;
            const qsizetype close = closings[n].from(after + 1);
            // The three extra characters are "</" and ">". Without a closing tag the part is not
            // dropped: its open tag goes with the other tags later and its content stays.
            return close < 0 ? -1 : close + name.size() + 3;
        }
        return -1;
    });
}

QString htmlish(QStringView chapter) {
    // Has to come first: once the tags are stripped, script and style content could not be told
    // from the chapter's text.
    QString text = dropChapterParts(chapter);
    text = markup::replaceBreaks(text);
    text = markup::replaceEndTags(text, kChapterBlockEnds);
    text = markup::replaceTags(text, u"");
    text = unescape(text);
    // Not among the names unescape knows. Replaced before the loop below, so that it merges with
    // neighbouring spaces.
    text.replace(QLatin1StringView("&nbsp;"), QLatin1StringView(" "));
    QString out;
    out.reserve(text.size());
    bool inRun = false;
    for (const QChar c : text) {
        // Line feeds are left out of the run, as they carry the paragraph structure made above.
        if (c == u' ' || c == u'\t') {
            if (!inRun) out.append(u' ');
            inRun = true;
        } else {
            out.append(c);
            inRun = false;
        }
    }
    return out.trimmed();
}

// Percent escapes decoded as UTF-8; a malformed escape or byte sequence fails the document.
QString percentDecoded(const QString& text) {
    if (!text.contains(u'%')) return text;
    // Collected as bytes and decoded together at the end, because one character may need several
    // escapes: "%C3%A9" is two bytes but one letter.
    QByteArray bytes;
    const QByteArray utf8 = text.toUtf8();
    for (qsizetype i = 0; i < utf8.size(); ++i) {
        if (utf8[i] != '%') {
            bytes.append(utf8[i]);
            continue;
        }
        if (i + 2 >= utf8.size() || !markup::isHexDigit(QChar(uchar(utf8[i + 1]))) ||
            !markup::isHexDigit(QChar(uchar(utf8[i + 2])))) {
            throw DocumentFailure{};
        }
        bytes.append(char(QByteArray::fromHex(utf8.mid(i + 1, 2)).at(0)));
        i += 2;
    }
    // Stateless makes a sequence cut off at the end an error instead of something kept for a
    // following call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding happens in the conversion to QString, so hasError() has an answer only after this
    // line.
    QString decoded = decoder(bytes);
    if (decoder.hasError()) throw DocumentFailure{};
    return decoded;
}

// The first non-empty `full-path="..."` of the container.
std::optional<QString> packagePath(QStringView container) {
    // An empty path is passed over and the search goes on with the next attribute.
    const QLatin1StringView marker("full-path=\"");
    for (qsizetype at = container.indexOf(marker); at >= 0; at = container.indexOf(marker, at + 1)) {
        const qsizetype start = at + marker.size();
        const qsizetype quote = container.indexOf(u'"', start);
        if (quote < 0) return std::nullopt;
        if (quote > start) return container.mid(start, quote - start).toString();
    }
    return std::nullopt;
}

// Each tag "<name" + white space ... ">" in order, to `visit`.
template <typename Visit>
void forEachTag(QStringView text, QLatin1StringView name, Visit visit) {
    ForwardFind tagEnd(text, QLatin1StringView(">"));
    qsizetype i = 0;
    while (true) {
        const qsizetype open = text.indexOf(name, i);
        if (open < 0) return;
        i = open + 1;
        const qsizetype p = open + name.size();
        // The required white space is what separates "<item" from "<itemref" in the same package
        // text.
        if (p >= text.size() || !isSpace(text[p])) continue;
        const qsizetype end = tagEnd.from(p + 1);
        if (end < 0) return;
        // The visitor ends the walk by answering false.
        if (!visit(text.mid(open, end + 1 - open))) return;
        i = end + 1;
    }
}

std::optional<QString> epubText(Archive& archive) {
    const std::optional<QString> package =
        packagePath(archive.text(archive.find(QStringLiteral("META-INF/container.xml"))));
    if (!package) return std::nullopt;
    const int packageIndex = archive.find(*package);
    if (packageIndex < 0) return std::nullopt;
    const QString opf = archive.text(packageIndex);
    const qsizetype slash = package->lastIndexOf(u'/');
    // Keeps the slash: "OEBPS/content.opf" gives "OEBPS/", and a package at the archive's root
    // gives an empty prefix.
    const QString base = slash < 0 ? QString() : package->left(slash + 1);

    QHash<QString, QString> manifest;
    forEachTag(opf, QLatin1StringView("<item"), [&](QStringView tag) {
        const std::optional<QString> id = attribute(tag, QLatin1StringView("id"), true);
        const std::optional<QString> href = attribute(tag, QLatin1StringView("href"), true);
        // The link is percent-encoded while member names are looked up as they are, so it is
        // decoded here. For a repeated id the last one wins.
        if (id && href) manifest.insert(*id, percentDecoded(*href));
        return true;
    });

    QString out;
    DocumentTotal total;
    // The order of these references is the reading order, which need not match that of the
    // manifest or the archive.
    forEachTag(opf, QLatin1StringView("<itemref"), [&](QStringView tag) {
        const std::optional<QString> idref = attribute(tag, QLatin1StringView("idref"), true);
        if (!idref) return true;
        const auto href = manifest.constFind(*idref);
        if (href == manifest.constEnd()) return true;
        // Links are relative to the package's folder; one that is not found there is tried from
        // the archive's root.
        int index = archive.find(base + *href);
        if (index < 0) index = archive.find(*href);
        if (index < 0) return true;
        const std::optional<QByteArray> data = archive.read(index);
        // False stops the walk and keeps the chapters so far; true, as for an unreadable chapter,
        // only passes to the next reference.
        if (archive.spent()) return false;
        if (!data) return true;
        if (!total.add(data->size())) return false;
        out += htmlish(QString::fromUtf8(*data));
        out += u'\n';
        return true;
    });
    return nonEmpty(markup::squeezeLineBreaks(out));
}

}  // namespace

std::optional<QString> officeText(QByteArrayView bytes) {
    try {
        Archive archive(bytes);
        if (archive.has(QStringLiteral("xl/workbook.xml"))) return xlsxText(archive);
        // Both names are required, because an EPUB has a mimetype member as well.
        if (archive.has(QStringLiteral("content.xml")) && archive.has(QStringLiteral("mimetype"))) {
            return odfText(archive);
        }
        if (archive.has(QStringLiteral("META-INF/container.xml"))) return epubText(archive);
        return wordText(archive);
    } catch (...) {
        // The catch-all is needed, as DocumentFailure does not derive from std::exception. The
        // caller sees either text or none, never a throw.
        return std::nullopt;
    }
}

}  // namespace vorblen
