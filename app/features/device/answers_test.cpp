// Answers offscreen: the markdown block model over md4c, links, the highlighter's grammars, budget
// and cache, code blocks in and out of a run scope (and over a real bash side pane), selection
// across blocks, and the answer view's actions.
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <map>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/features/device/answer_view.h"
#include "app/features/device/chat_markdown.h"
#include "app/features/device/code_highlight.h"
#include "app/features/device/markdown_blocks.h"
#include "app/host/terminal/code_block_run.h"
#include "app/host/terminal/side_pane_controller.h"
#include "app/host/terminal/testing/terminal_testing.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/toast.h"
#include "tests/support/async_process.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;

// The returned root owns the widgets that the tests create with plain new, so it has to stay alive
// for as long as they are used. Scopes are set on it before any child exists. With margins of 20,
// the default width of 720 leaves 680 px for the content. It is also the overlay host, which is
// where the copy test looks for its toast.
std::unique_ptr<QWidget> themedRoot(Brightness brightness = Brightness::light, int width = 720) {
    installAppStyle();
    auto root = std::make_unique<QWidget>();
    setThemeScope(root.get(), brightness);
    setMotionScope(root.get(), true);
    setLocalizationScope(root.get(), AppLocale::fromTag(QStringLiteral("en")));
    setOverlayHost(root.get());
    root->resize(width, 900);
    auto* column = new QVBoxLayout(root.get());
    column->setContentsMargins(20, 20, 20, 20);
    return root;
}

QString runsText(const MdBlock& block) {
    return plainTextOf(block);
}

// ---- Block model -------------------------------------------------------------------------------

TEST(MarkdownBlocks, ReadsEveryKindOfBlock) {
    // The result is a flat list in which each list item is a block of its own. The indexes below
    // are heading 0, paragraph 1, bullet items 2 and 3, numbered items 4 and 5, quote 6, table 7,
    // fenced code 8, indented code 9, rule 10 and the image paragraph 11.
    const auto blocks = parseMarkdown(QStringLiteral(
        "# Title\n\nline one\nline two\n\n- a\n- [x] done\n\n3. three\n4. four\n\n> quoted\n\n| h1 | h2 |\n|---|---|\n"
        "| a | b |\n\n```Python\nprint(1)\n\n```\n\n    indented\n\n---\n\n![chart](http://x/c.png) ![  "
        "](http://x/d.png)"));
    // The checks read up to blocks[11], so fewer than twelve blocks must end the test here.
    ASSERT_GE(blocks.size(), 12u);
    EXPECT_EQ(blocks[0].kind, MdBlockKind::heading);
    EXPECT_EQ(blocks[0].level, 1);
    EXPECT_EQ(runsText(blocks[1]), QStringLiteral("line one\nline two"));  // a soft break stays
    // The source's dash becomes the bullet that is shown; depth counts from 1 for an outermost
    // list.
    EXPECT_EQ(blocks[2].marker, QStringLiteral("•"));
    EXPECT_EQ(blocks[2].listDepth, 1);
    // The brackets turn into the optional task flag and leave the text, which is just "done". The
    // flag being optional lets a plain item differ from an unticked one.
    EXPECT_EQ(blocks[3].task, std::optional<bool>(true));
    EXPECT_EQ(runsText(blocks[3]), QStringLiteral("done"));
    // Numbering goes on from the number in the source, 3 and then 4, and does not start again at
    // 1.
    EXPECT_EQ(blocks[4].marker, QStringLiteral("3."));
    EXPECT_EQ(blocks[5].marker, QStringLiteral("4."));
    // A quote is a depth on the paragraph inside it, not a block that contains others.
    EXPECT_EQ(blocks[6].quoteDepth, 1);
    EXPECT_EQ(blocks[7].kind, MdBlockKind::table);
    // The whole table is one block. Its plain text has tabs between cells and a line break between
    // rows, the same form that a copied selection has.
    EXPECT_EQ(runsText(blocks[7]), QStringLiteral("h1\th2\na\tb"));
    EXPECT_EQ(blocks[8].kind, MdBlockKind::code);
    // The name keeps the capital it was written with; ignoring case is left to the grammar lookup.
    EXPECT_EQ(blocks[8].language, QStringLiteral("Python"));
    // The fence holds "print(1)", then an empty line. That is two line breaks, and the one that
    // remains stands for the empty line.
    EXPECT_EQ(blocks[8].code, QStringLiteral("print(1)\n"));  // only one line break goes
    EXPECT_EQ(blocks[9].kind, MdBlockKind::code);
    // Indented code has no place for a language name. QString compares null and empty as equal, so
    // this accepts either.
    EXPECT_EQ(blocks[9].language, QString());
    EXPECT_EQ(blocks[9].code, QStringLiteral("indented"));
    EXPECT_EQ(blocks[10].kind, MdBlockKind::rule);
    // The runs are the first image's alt text, the space between the images, and the second
    // image's address, used because its alt text is only blanks. Images thus appear as text with
    // the mdImage style.
    ASSERT_EQ(blocks[11].runs.size(), 3u);
    EXPECT_EQ(blocks[11].runs[0].text, QStringLiteral("chart"));
    EXPECT_TRUE(blocks[11].runs[0].styles & mdImage);
    EXPECT_EQ(blocks[11].runs[2].text, QStringLiteral("http://x/d.png"));  // blank alt: the address
}

TEST(MarkdownBlocks, RawHtmlStaysItsSourceText) {
    const auto blocks =
        parseMarkdown(QStringLiteral("<b>x</b> and <img src=\"http://127.0.0.1:1/a.png\">\n\n<iframe src=x></iframe>"));
    // The first block has inline tags inside a paragraph, the second is HTML at block level. Both
    // paths must yield the literal source, with the tags neither removed nor interpreted.
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(runsText(blocks[0]), QStringLiteral("<b>x</b> and <img src=\"http://127.0.0.1:1/a.png\">"));
    EXPECT_EQ(runsText(blocks[1]), QStringLiteral("<iframe src=x></iframe>"));
}

// Each input repeats one construct far beyond ordinary use. Apart from the depth limit, the test
// asks that parsing comes to an end at all; a recursion that followed the nesting could run out of
// stack here.
TEST(MarkdownBlocks, HostileInputKeepsNestingFlat) {
    struct Case {
        const char* name;
        QString text;
    };
    const Case cases[] = {
        {"deep quotes", QString(100000, u'>') + QStringLiteral(" x")},
        {"deep lists",
         [] {
             QString s;
             // Line i is indented by 2 * i blanks, so each item nests in the one before and the
             // last has 5,998 in front of it. The text grows with the square of the count, to
             // about nine million characters.
             for (int i = 0; i < 3000; ++i) s += QString(i * 2, u' ') + QStringLiteral("- x\n");
             return s;
         }()},
        {"stars", QString(1 << 20, u'*')},
        {"brackets", QString(1 << 20, u'[')},
        {"backticks", QString(1 << 20, u'`')},
        {"huge table",
         [] {
             QString s = QStringLiteral("|a|b|c|\n|-|-|-|\n");
             // Breadth in place of depth: one header with 20,000 body rows of three cells.
             for (int i = 0; i < 20000; ++i) s += QStringLiteral("|1|2|3|\n");
             return s;
         }()},
    };
    for (const Case& c : cases) {
        const auto blocks = parseMarkdown(c.text);
        for (const MdBlock& block : blocks) {
            // The depth is capped, not refused: deeper levels may still give blocks, but none may
            // report a depth above kMdMaxDepth. The case name in the message tells which input
            // failed.
            EXPECT_LE(block.quoteDepth, kMdMaxDepth) << c.name;
            EXPECT_LE(block.listDepth, kMdMaxDepth) << c.name;
        }
    }
}

// ---- Links -------------------------------------------------------------------------------------

class UrlCatcher : public QObject {
    Q_OBJECT
public:
    // Filled by open(), which QDesktopServices calls by its name as a slot. That needs Q_OBJECT,
    // and a Q_OBJECT class inside a .cpp is why the file ends by including its own moc output.
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

TEST(OpenLink, OnlyWebAddressesWithAHostOpen) {
    // Handlers are registered for the refused schemes too. If openLink let one of them through,
    // the address would land in the catcher and be counted, and no program on the machine would be
    // started.
    UrlCatcher catcher;
    for (const char* scheme : {"http", "https", "HTTP", "Https", "javascript", "file", "data", "mailto"})
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &catcher, "open");
    struct Case {
        const char* target;
        bool opens;
    };
    // The scheme is matched without regard to case, so "hTtPs" opens. A web scheme alone is not
    // enough: "http:nohost" names no host and is refused, as are relative, empty and blank
    // targets.
    const Case cases[] = {
        {"https://example.org/a", true},
        {"HTTP://example.org", true},
        {"hTtPs://example.org/x?y=1", true},
        {"javascript:alert(1)", false},
        {"file:///etc/passwd", false},
        {"data:text/html,<b>x</b>", false},
        {"mailto:a@example.org", false},
        {"/relative/path", false},
        {"relative", false},
        {"http:nohost", false},
        {"", false},
        {"   ", false},
    };
    for (const Case& c : cases) {
        // Cleared for each target, so the count below belongs to this case alone.
        catcher.opened.clear();
        // The return value and the handler's count are checked separately, so neither a false
        // report nor an opening without a report can pass.
        EXPECT_EQ(openLink(QString::fromLatin1(c.target)), c.opens) << c.target;
        EXPECT_EQ(catcher.opened.size(), c.opens ? 1 : 0) << c.target;
    }
    // Handlers belong to the whole process and the catcher dies with this test, so they are
    // removed here; later tests would otherwise inherit them.
    for (const char* scheme : {"http", "https", "HTTP", "Https", "javascript", "file", "data", "mailto"})
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

TEST(OpenLink, AClickOnARenderedLinkOpensItOnce) {
    UrlCatcher catcher;
    // Both schemes go to the same catcher, so a mail link that opened would raise the count
    // checked at the end.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    QDesktopServices::setUrlHandler(QStringLiteral("mailto"), &catcher, "open");
    auto root = themedRoot();
    auto* view =
        new ChatMarkdown(QStringLiteral("see [site](https://example.org/x) or [mail](mailto:a@b.c)"), root.get());
    root->layout()->addWidget(view);
    // Link positions come from laid-out text, so the view is shown and its events are handled
    // before they are asked for.
    root->show();
    QCoreApplication::processEvents();
    const QPoint site = view->linkPosition(QStringLiteral("https://example.org/x"));
    // Makes sure that there is a point to click. Without it, a missing link would show up only as
    // a puzzling count of zero.
    ASSERT_GE(site.x(), 0);
    QTest::mouseClick(view, Qt::LeftButton, {}, site);
    const QPoint mail = view->linkPosition(QStringLiteral("mailto:a@b.c"));
    // This click is expected to do nothing: the count stays at one, from the web link before it.
    QTest::mouseClick(view, Qt::LeftButton, {}, mail);
    ASSERT_EQ(catcher.opened.size(), 1);
    EXPECT_EQ(catcher.opened[0], QUrl(QStringLiteral("https://example.org/x")));
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDesktopServices::unsetUrlHandler(QStringLiteral("mailto"));
}

TEST(ChatMarkdownSafety, NothingLoadsWhileAnAnswerIsShownAndUsed) {
    QTcpServer server;
    // Listening without a port lets the system pick a free one, so serverPort() has a meaning only
    // after this call has succeeded.
    ASSERT_TRUE(server.listen(QHostAddress::LocalHost));
    int connections = 0;
    QObject::connect(&server, &QTcpServer::newConnection, [&] {
        // One signal may stand for several waiting connections, so the queue is emptied until it
        // gives null. Each socket is released through the event loop because it is still being
        // handled here.
        while (QTcpSocket* socket = server.nextPendingConnection()) {
            ++connections;
            socket->deleteLater();
        }
    });
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
    // Every %1 becomes the local server's address. The text tries direct and reference images, raw
    // img, iframe and stylesheet tags, a file image and bare addresses, so a load from any of the
    // %1 places would reach the server.
    const QString text =
        QStringLiteral(
            "![pic](%1/a.png)\n\n![ref][r]\n\n<img src=\"%1/b.png\">\n\n<iframe src=\"%1/f\"></iframe>\n\n"
            "<link rel=stylesheet href=\"%1/s.css\">\n\n![file](file:///etc/hosts) %1/auto www.example.org\n\n"
            "[r]: %1/ref.png\n")
            .arg(base);
    auto root = themedRoot();
    auto* view = new ChatMarkdown(text, root.get());
    root->layout()->addWidget(view);
    root->show();
    QCoreApplication::processEvents();
    // From here the view is used as a reader would use it: hover, drag over everything, select
    // all, copy, change the theme and repaint. Each of these could be the moment when a resource
    // is fetched late.
    QTest::mouseMove(view, QPoint(10, 10));
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(2, 2));
    QTest::mouseMove(view, QPoint(view->width() - 2, view->height() - 2));
    QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(view->width() - 2, view->height() - 2));
    view->selectAll();
    view->copySelection();
    setThemeScope(root.get(), Brightness::dark);
    view->repaint();
    QCoreApplication::processEvents();
    // A connection is reported through the event loop and may take a moment to arrive; checking at
    // once could find zero too early.
    QTest::qWait(50);
    EXPECT_EQ(connections, 0);
    // The tags are still in the text, so the zero above does not come from the parser having
    // dropped them.
    EXPECT_TRUE(view->selectedText().contains(QStringLiteral("<img src=")));
}

// ---- Highlighting ------------------------------------------------------------------------------

TextStyle codeStyle() {
    return {.size = 13.8, .weight = 400, .height = 1.45, .color = QColor(Qt::black)};
}

// Collects the scope of each span whose text is exactly the piece. There can be several, as a
// piece may occur more than once or spans may share the same range. An unknown language or an
// abandoned run gives an empty list, which makes the caller's search fail.
std::vector<QString> scopesOf(const QString& code, const QString& language, const QString& piece) {
    std::vector<QString> out;
    const auto result = highlightSpans(code, language);
    if (!result) return out;
    for (const HighlightSpan& span : result->spans)
        if (code.mid(span.start, span.length) == piece) out.push_back(span.scope);
    return out;
}

TEST(CodeHighlight, NamesAndAliasesFindTheirGrammar) {
    // Pins the number of grammars, so adding or removing one has to be matched here. Aliases do
    // not count: the names below reach the same grammars by other spellings.
    EXPECT_EQ(highlightLanguages().size(), 26);
    // Names are trimmed and compared without case, as "PY" and " py " show.
    for (const char* name :
         {"PY",  " py ", "python", "sh",  "console", "pwsh", "ps1", "cmd", "js",   "tsx",   "yml",  "svg", "h",
          "c++", "c#",   "jsp",    "kts", "golang",  "rs",   "rb",  "md",  "toml", "patch", "dart", "php"})
        EXPECT_TRUE(canHighlight(QString::fromLatin1(name))) << name;
    // Only listed aliases match, never a beginning: "python3" is unknown although "python" is
    // known, and "batch" is unknown although "cmd" is known.
    for (const char* name : {"", "  ", "batch", "brainfuck", "python3"})
        EXPECT_FALSE(canHighlight(QString::fromLatin1(name))) << name;
}

TEST(CodeHighlight, TokensCarryHighlightJsScopes) {
    struct Case {
        const char* language;
        const char* code;
        const char* piece;
        const char* scope;
    };
    const Case cases[] = {
        {"python", "def greet(name):\n    return f\"hi {name}\"\n", "greet", "title.function"},
        {"python", "def greet(name):\n    return f\"hi {name}\"\n", "return", "keyword"},
        {"python", "x = r'raw\\d' # note\n", "# note", "comment"},
        {"bash", "cat <<EOF\nhello $USER\nEOF\necho \"$HOME\"\n", "EOF\nhello $USER\nEOF", "string"},
        {"bash", "echo \"$HOME\"\n", "$HOME", "variable"},
        {"json", "{\"a\": [1, true, null]}", "\"a\"", "attr"},
        {"json", "{\"a\": [1, true, null]}", "true", "literal"},
        {"javascript", "const s = `a ${b + 1} c`;", "${b + 1}", "subst"},
        {"powershell", "$x = @\"\nhere $name\n\"@\nWrite-Host $x", "Write-Host", "built_in"},
        {"powershell", "Get-ChildItem | Where-Object { $_.Length -gt 1kb }", "-gt", "operator"},
        {"rust", "/* a /* nested */ still */ fn main() {}", "/* a /* nested */ still */", "comment"},
        {"cpp", "auto s = R\"x(a \"quoted\" )\" b)x\";", "R\"x(a \"quoted\" )\" b)x\"", "string"},
        {"diff", "+added\n-removed\n", "+added", "addition"},
    };
    for (const Case& c : cases) {
        const auto scopes =
            scopesOf(QString::fromUtf8(c.code), QString::fromLatin1(c.language), QString::fromUtf8(c.piece));
        // One span with the expected scope is enough; other spans over the same piece do not
        // matter.
        EXPECT_NE(std::find(scopes.begin(), scopes.end(), QString::fromLatin1(c.scope)), scopes.end())
            << c.language << ": " << c.piece;
    }
}

TEST(CodeHighlight, LengthLimitAndPlainFallbacks) {
    const TextStyle style = codeStyle();
    // A leading '#' turns the text into one long Python comment of exactly the allowed length.
    // That length is accepted and one character more is refused, so the limit itself is included.
    QString exact(kHighlightMaxChars, u'a');
    exact[0] = u'#';
    EXPECT_TRUE(highlightCode(exact, QStringLiteral("python"), style, false).has_value());
    EXPECT_FALSE(highlightCode(exact + u'a', QStringLiteral("python"), style, false).has_value());
    // Empty code, an unknown language and a missing language all give no value, the same answer as
    // text that is too long, so a caller needs only one fallback to plain text.
    EXPECT_FALSE(highlightCode(QString(), QStringLiteral("python"), style, false).has_value());
    EXPECT_FALSE(highlightCode(QStringLiteral("echo 1"), QStringLiteral("batch"), style, false).has_value());
    EXPECT_FALSE(highlightCode(QStringLiteral("x"), QString(), style, false).has_value());
}

TEST(CodeHighlight, PalettesAndBaseColours) {
    const TextStyle style = codeStyle();
    const auto light = highlightCode(QStringLiteral("# note\nx = 1"), QStringLiteral("python"), style, false);
    const auto dark = highlightCode(QStringLiteral("# note\nx = 1"), QStringLiteral("python"), style, true);
    ASSERT_TRUE(light && dark);
    // formats[0] carries the base colour for the code and formats[1] the first token, here the
    // comment, so the two pairs of checks cover the base and the token colours of both themes.
    EXPECT_EQ(light->formats[0].format.foreground().color(), QColor(0x24, 0x29, 0x2E));
    EXPECT_EQ(dark->formats[0].format.foreground().color(), QColor(0xC9, 0xD1, 0xD9));
    EXPECT_EQ(light->formats[1].format.foreground().color(), QColor(0x6A, 0x73, 0x7D));  // comment
    EXPECT_EQ(dark->formats[1].format.foreground().color(), QColor(0x8B, 0x94, 0x9E));
    // The console palette for the runnable shells: a string in console blue, not GitHub's.
    const auto console = highlightCode(QStringLiteral("echo 'x'"), QStringLiteral("powershell"), style, true);
    ASSERT_TRUE(console);
    // The string is the last token in "echo 'x'", so its format is the last one in the list.
    EXPECT_EQ(console->formats.back().format.foreground().color(), QColor(0x3A, 0x96, 0xDD));
    // A scope without a colour gives no value instead of a default, which leaves the choice to the
    // caller.
    EXPECT_FALSE(consolePalette(false).colorOf(QStringLiteral("number")).has_value());
    // The spelling with a trailing underscore must resolve to a colour as well; it is the form in
    // which highlight.js writes this scope as a CSS class.
    EXPECT_EQ(githubPalette(false).colorOf(QStringLiteral("title.function_")), QColor(0x6F, 0x42, 0xC1));
}

TEST(CodeHighlight, CacheKeepsOneEntryPerThemeAndEvictsTheLeastUsed) {
    clearHighlightCache();
    const TextStyle style = codeStyle();
    const QString first = QStringLiteral("x = 0");
    // The same code and language with the dark flag changed must take a second place, since the
    // stored result has the colours in it. One shared entry would show light colours in the dark
    // theme.
    highlightCode(first, QStringLiteral("python"), style, false);
    highlightCode(first, QStringLiteral("python"), style, true);
    EXPECT_EQ(highlightCacheStats().size, 2);
    clearHighlightCache();
    const HighlightCacheStats before = highlightCacheStats();
    // From here 65 different texts compete for 64 places: first, kept, and x = 1 to x = 63. The
    // last of them pushes out first, which nobody has asked for since this line.
    highlightCode(first, QStringLiteral("python"), style, false);
    const QString kept = QStringLiteral("kept = 1");
    highlightCode(kept, QStringLiteral("python"), style, false);
    for (int i = 1; i < 64; ++i) {
        highlightCode(QStringLiteral("x = %1").arg(i), QStringLiteral("python"), style, false);
        if (i == 40) highlightCode(kept, QStringLiteral("python"), style, false);  // used again: stays
    }
    EXPECT_EQ(highlightCacheStats().size, 64);
    // Misses are compared with this reading and not with a fixed number, so the check does not
    // rest on how many came before.
    const qsizetype misses = highlightCacheStats().misses;
    // Asked before first on purpose: bringing first back stores it again and pushes out another
    // entry.
    highlightCode(kept, QStringLiteral("python"), style, false);
    EXPECT_EQ(highlightCacheStats().misses, misses);  // a hit
    highlightCode(first, QStringLiteral("python"), style, false);
    EXPECT_EQ(highlightCacheStats().misses, misses + 1);  // the 65th evicted it
    EXPECT_GT(highlightCacheStats().hits, before.hits);
}

// Bounds the work by counting steps, not by time, so the result does not depend on how fast or
// busy the machine is.
TEST(CodeHighlight, HostileInputStaysWithinTheStepBound) {
    // Most of these open something and never close it: strings, comments, substitutions, brackets,
    // here-documents and raw strings. A highlighter that scanned to the end from each opening
    // would need time in the square of the length. The third text starts as 10,000 slashes and
    // becomes 5,000 comment openings.
    const QString hostile[] = {
        QString(20000, u'"'),
        QStringLiteral("\"") + QString(19999, u'a'),
        QString(10000, u'/').replace(QStringLiteral("//"), QStringLiteral("/*")),
        QString(20000, u'\\'),
        QStringLiteral("${").repeated(10000),
        QString(10000, u'(') + QString(10000, u'['),
        QStringLiteral("<<EOF\n") + QStringLiteral("x\n").repeated(9990),
        QStringLiteral("R\"(").repeated(6000),
        QStringLiteral("'").repeated(20000),
        QStringLiteral("@\"\n").repeated(6000),
    };
    // Each text goes through every grammar, not only the one whose syntax it imitates: 26
    // languages and ten texts make 260 runs.
    for (const QString& language : highlightLanguages()) {
        for (const QString& code : hostile) {
            // Cut to the length limit, so that the step budget is what is tested and not the
            // refusal of long text.
            const auto result = highlightSpans(code.left(kHighlightMaxChars), language);
            if (!result) continue;  // gave up: plain text
            // The bound grows in line with the length; the added one leaves a budget even for
            // empty text and for work at the very end.
            EXPECT_LE(result->steps, kHighlightStepsPerChar * (code.left(kHighlightMaxChars).size() + 1))
                << language.toStdString();
        }
    }
}

// ---- highlight.js as the peer ------------------------------------------------------------------

struct PeerSample {
    // The name is used three ways: it selects the grammar here, is sent to the peer, and begins
    // each key in the table of known differences.
    const char* language;
    const char* code;
};

// The table of known differences gives offsets into these exact strings. Changing a single
// character moves the offsets of all spans behind it, so the table's entries for that language
// must be worked out again. The order matters as well, since the peer's results are matched by
// index.
const PeerSample kPeerSamples[] = {
    {"python",
     "import os\n\ndef size(path: str) -> int:\n    \"\"\"Sum.\"\"\"\n    return os.stat(path).st_size  # "
     "bytes\n\nclass Box:\n    x = f\"v {1 + 2}\"\n"},
    {"bash",
     "#!/bin/bash\nfor f in \"$HOME\"/*.log; do\n  echo \"rotating $f\" # keep\n  gzip -9 $f\ndone\ncat "
     "<<EOF\nhello\nEOF\n"},
    {"json", "{\n  \"name\": \"cache\",\n  \"size\": 512,\n  \"on\": true,\n  \"p\": [null, -1.5e3]\n}"},
    {"powershell",
     "$files = Get-ChildItem -Path $env:TEMP\nforeach ($f in $files) {\n  if ($f.Length -gt 1MB) { Write-Host \"big: "
     "$($f.Name)\" }\n}\n# done\n$s = @\"\nhere $x\n\"@\n"},
    {"javascript",
     "const s = `a ${b + 1} c`;\nfunction add(a, b) {\n  return a + b; // sum\n}\nconsole.log(add(1, 2), \"x\", "
     "null);\n"},
    {"cpp", "#include <vector>\n// note\nint main() {\n  auto s = R\"x(a)x\";\n  return 0;\n}\n"},
    {"rust", "/* a /* b */ c */\nfn main() {\n    let x: i32 = 5;\n    println!(\"{}\", x);\n}\n"},
    {"yaml", "# c\nname: app\nitems:\n  - one\n  - 2\non: true\n"},
    {"sql", "SELECT name, count(*) FROM users WHERE id = 'x' -- c\n"},
    {"diff", "--- a\n+++ b\n@@ -1 +1 @@\n-old\n+new\n"},
    {"ini", "[core]\nname = \"x\"\nn = 5\n; c\n"},
    {"go", "package main\n\nfunc main() {\n\tx := 5 // c\n\tfmt.Println(\"hi\", x)\n}\n"},
    {"typescript",
     "interface Box { size: number }\nconst b: Box = { size: 1 };\nexport function area(x: number): number {\n  return "
     "x * 2; // twice\n}\n"},
    {"csharp",
     "using System;\nclass Program {\n  static void Main() {\n    var s = \"hi\"; // c\n    Console.WriteLine(s);\n  "
     "}\n}\n"},
    {"java", "public class Main {\n  @Override\n  public String toString() { return \"x\" + 1; }\n}\n"},
    {"kotlin", "fun main() {\n    val x: Int = 5 // c\n    println(\"v $x\")\n}\n"},
    {"swift", "func greet(name: String) -> String {\n    return \"Hi \\(name)\" // c\n}\nlet x = 5\n"},
    {"php", "<?php\nfunction add($a, $b) {\n  return $a + $b; // sum\n}\necho add(1, 2);\n"},
    {"ruby", "class Box\n  def size(x)\n    @n = x * 2 # c\n    puts \"n #{@n}\"\n  end\nend\n"},
    {"xml", "<?xml version=\"1.0\"?>\n<!-- c -->\n<root a=\"1\">\n  <item>text &amp; more</item>\n</root>\n"},
    {"css",
     "/* c */\n.box, #main > a:hover {\n  color: #fff;\n  margin: 0 4px !important;\n}\n@media screen { p { top: 1em } "
     "}\n"},
    {"markdown", "# Title\n\nSome *em* and **strong** and `code`.\n\n- item\n\n[link](http://x)\n"},
    {"c", "#include <stdio.h>\n/* c */\nint main(void) {\n  printf(\"%d\\n\", 42);\n  return 0;\n}\n"},
    {"dos", "@echo off\nrem comment\nset NAME=x\nif exist %NAME% goto done\n:done\n"},
    {"dart", "void main() {\n  final s = 'hi'; // c\n  print(s);\n}\n"},
};

// A span as text: "scope@start+length" for the difference lists below.
std::set<std::string> spanKeys(const std::vector<HighlightSpan>& spans) {
    // A span of scope attr at 16 with length 4 becomes "attr@16+4". The set drops order and
    // duplicates, so two lists compare equal when they mark the same ranges with the same scopes,
    // however they were produced.
    std::set<std::string> keys;
    for (const HighlightSpan& s : spans)
        keys.insert(QStringLiteral("%1@%2+%3").arg(s.scope).arg(s.start).arg(s.length).toStdString());
    return keys;
}

TEST(CodeHighlightPeer, SpansAgreeWithHighlightJsButForTheListedDifferences) {
    nlohmann::json input;
    // push_back turns the still empty "samples" value into an array, and the samples go in by
    // order, which the peer's "spans" array has to follow.
    for (const PeerSample& s : kPeerSamples) input["samples"].push_back({{"language", s.language}, {"code", s.code}});
    const auto peer =
        test::runPeerWhileServing(QStringLiteral("highlight_peer.mjs"), QByteArray::fromStdString(input.dump()));
    // A peer that did not run has no usable output; stopping here shows its error text in place of
    // a JSON parse error.
    ASSERT_EQ(peer.exitCode, 0) << peer.err.toStdString();
    const nlohmann::json theirs = nlohmann::json::parse(peer.out.toStdString());
    // Where we part from highlight.js, and why. Ours only: a span highlight.js does not make;
    // theirs only: a span we do not make.
    const std::map<std::string, std::string> known = {
        {"typescript theirs attr@16+4",
         "highlight.js marks TypeScript object keys and annotated names as attr; we leave them plain"},
        {"typescript theirs attr@37+1",
         "highlight.js marks TypeScript object keys and annotated names as attr; we leave them plain"},
        {"typescript theirs attr@48+4",
         "highlight.js marks TypeScript object keys and annotated names as attr; we leave them plain"},
        {"typescript theirs params@80+9",
         "parameter lists are not a scope of ours; their text keeps the base colour either way"},
        {"typescript theirs title.class@40+3",
         "a type name after a colon: we mark class names only after their keyword"},
        {"csharp ours title.class@20+7",
         "we mark names after their keyword and before a '(' as highlight.js's JavaScript grammar does; this grammar "
         "there names them otherwise"},
        {"csharp ours title.function@44+4",
         "we mark names after their keyword and before a '(' as highlight.js's JavaScript grammar does; this grammar "
         "there names them otherwise"},
        {"csharp ours title.function@88+9",
         "we mark names after their keyword and before a '(' as highlight.js's JavaScript grammar does; this grammar "
         "there names them otherwise"},
        {"csharp theirs function@32+18",
         "highlight.js wraps a function head in an unscoped-colour 'function' span; we mark only its name"},
        {"csharp theirs title@20+7",
         "highlight.js names this grammar's function and class heads 'title'; we say title.function or title.class"},
        {"csharp theirs title@44+4",
         "highlight.js names this grammar's function and class heads 'title'; we say title.function or title.class"},
        {"java ours built_in@41+6", "our keyword table lists this name as a built-in"},
        {"java theirs params@56+2",
         "parameter lists are not a scope of ours; their text keeps the base colour either way"},
        {"kotlin ours built_in@41+7", "our keyword table lists this name as a built-in"},
        {"kotlin ours title.function@4+4",
         "we mark names after their keyword and before a '(' as highlight.js's JavaScript grammar does; this grammar "
         "there names them otherwise"},
        {"kotlin theirs function@0+10",
         "highlight.js wraps a function head in an unscoped-colour 'function' span; we mark only its name"},
        {"kotlin theirs params@8+2",
         "parameter lists are not a scope of ours; their text keeps the base colour either way"},
        {"kotlin theirs title@4+4",
         "highlight.js names this grammar's function and class heads 'title'; we say title.function or title.class"},
        {"kotlin theirs variable@52+2", "string interpolation of this language is not modelled"},
        {"swift theirs operator@74+1", "operators are not a scope of ours in Swift"},
        {"swift theirs params@11+4",
         "parameter lists are not a scope of ours; their text keeps the base colour either way"},
        {"swift theirs subst@52+7", "string interpolation of this language is not modelled"},
        {"php ours title.function@15+3",
         "we mark names after their keyword and before a '(' as highlight.js's JavaScript grammar does; this grammar "
         "there names them otherwise"},
        {"php ours title.function@61+3",
         "we mark names after their keyword and before a '(' as highlight.js's JavaScript grammar does; this grammar "
         "there names them otherwise"},
        {"php theirs function@6+21",
         "highlight.js wraps a function head in an unscoped-colour 'function' span; we mark only its name"},
        {"php theirs meta@0+5", "PHP's open tag and calls are marked differently by highlight.js"},
        {"php theirs params@19+6",
         "parameter lists are not a scope of ours; their text keeps the base colour either way"},
        {"php theirs title.function.invoke@61+3", "PHP's open tag and calls are marked differently by highlight.js"},
        {"php theirs title@15+3",
         "highlight.js names this grammar's function and class heads 'title'; we say title.function or title.class"},
        {"ruby ours built_in@47+4", "our keyword table lists this name as a built-in"},
        {"ruby theirs params@21+1",
         "parameter lists are not a scope of ours; their text keeps the base colour either way"},
        {"xml ours attr@6+7", "we mark the attributes of the <?xml?> prolog too"},
        {"css ours selector-tag@84+6", "inside @media we read words as selectors, highlight.js reads the media query"},
        {"css theirs selector-tag@93+1",
         "inside @media we read words as selectors, highlight.js reads the media query"},
        {"c theirs keyword@1+7",
         "highlight.js marks the directive word inside #include again as a keyword; we keep the meta span"},
        {"c theirs params@35+6",
         "parameter lists are not a scope of ours; their text keeps the base colour either way"},
        {"dos ours symbol@59+5", "we mark labels as symbols; highlight.js 11.9's dos grammar does not"},
        {"dart ours title.function@5+4",
         "we mark names after their keyword and before a '(' as highlight.js's JavaScript grammar does; this grammar "
         "there names them otherwise"},
        {"python theirs params@20+9",
         "parameter lists are not a scope of ours; their text keeps the base colour either way"},
        {"bash theirs built_in@31+3",
         "highlight.js also marks zsh built-ins (here 'log' of *.log); we keep the shell's own"},
        {"bash theirs built_in@85+3",
         "highlight.js also marks GNU core utilities (cat); we keep the shell's own built-ins"},
        {"json theirs keyword@44+4",
         "highlight.js 11.9 nests a keyword span inside the literal of true and null; same colour class"},
        {"json theirs keyword@58+4", "as above, for null"},
        {"powershell ours subst@108+10",
         "we mark $( ... ) inside a string as one substitution; highlight.js marks its dollar and variable"},
        {"powershell theirs literal@23+5",
         "highlight.js marks a cmdlet's -Parameter as a literal; we leave parameters plain"},
        {"powershell theirs variable@108+1", "see the substitution difference above"},
        {"javascript theirs params@39+4",
         "parameter lists are not a scope of ours; their text keeps the base colour either way"},
        {"cpp ours title.function@30+4", "see the 'title' difference: the name of a function head or call"},
        {"cpp theirs function@26+11",
         "highlight.js wraps a C or Go function head in an unscoped-colour 'function' span; we mark only its name"},
        {"cpp theirs keyword@1+7",
         "highlight.js marks the directive word inside #include again as a keyword; we keep the meta span"},
        {"cpp theirs params@34+2",
         "parameter lists are not a scope of ours; their text keeps the base colour either way"},
        {"cpp theirs title@30+4",
         "highlight.js names a C or Go function head 'title', we 'title.function' (both purple in GitHub's palettes)"},
        {"rust theirs built_in@54+8", "macros with ! are not words of our keyword tables"},
        {"rust theirs variable@38+1", "highlight.js marks the name bound by let; we leave it plain"},
        {"yaml theirs string@10+3", "highlight.js marks plain scalars as strings; we leave them plain"},
        {"yaml theirs string@25+3", "as above"},
        {"go ours title.function@19+4", "see the 'title' difference: the name of a function head or call"},
        {"go ours title.function@46+7", "see the 'title' difference: the name of a function head or call"},
        {"go theirs function@14+11",
         "highlight.js wraps a C or Go function head in an unscoped-colour 'function' span; we mark only its name"},
        {"go theirs params@23+2",
         "parameter lists are not a scope of ours; their text keeps the base colour either way"},
        {"go theirs title@19+4",
         "highlight.js names a C or Go function head 'title', we 'title.function' (both purple in GitHub's palettes)"},

    };
    // Compares each sample in both directions, so a span that only one side makes is reported
    // whichever side it is.
    for (size_t i = 0; i < std::size(kPeerSamples); ++i) {
        const QString code = QString::fromUtf8(kPeerSamples[i].code);
        std::vector<HighlightSpan> theirSpans;
        // Offsets and lengths are used as they come: JavaScript and QString both count in UTF-16
        // units.
        for (const auto& s : theirs["spans"][i])
            theirSpans.push_back({s["start"].get<qsizetype>(), s["length"].get<qsizetype>(),
                                  QString::fromStdString(s["scope"].get<std::string>())});
        // Giving up is a failure here, unlike in the step-bound test: these samples are short and
        // ordinary.
        const auto ours = highlightSpans(code, QString::fromLatin1(kPeerSamples[i].language));
        ASSERT_TRUE(ours.has_value()) << kPeerSamples[i].language;
        // A name that both sides mark but call differently needs two entries. In the csharp sample
        // "using System;" and its line break take 14 characters and "class " six more, so Program
        // is at 20 with length 7: "title.class@20+7" on our side and "title@20+7" on theirs.
        const std::set<std::string> a = spanKeys(ours->spans), b = spanKeys(theirSpans);
        for (const std::string& key : a) {
            if (!b.contains(key)) {
                // The table lists differences that are permitted, not required. An entry whose
                // difference has gone away does not fail the test, while any new difference does
                // until it is listed with its reason.
                EXPECT_TRUE(known.contains(std::string(kPeerSamples[i].language) + " ours " + key))
                    << kPeerSamples[i].language << " ours only: " << key;
            }
        }
        for (const std::string& key : b) {
            if (!a.contains(key)) {
                EXPECT_TRUE(known.contains(std::string(kPeerSamples[i].language) + " theirs " + key))
                    << kPeerSamples[i].language << " theirs only: " << key;
            }
        }
    }
}

TEST(CodeHighlightPeer, PalettesEqualTheGithubStylesOfThePackage) {
    // The same script serves both peer tests; what it is given on input decides whether it returns
    // spans or palettes.
    const auto peer =
        test::runPeerWhileServing(QStringLiteral("highlight_peer.mjs"), QByteArrayLiteral("{\"palettes\":true}"));
    ASSERT_EQ(peer.exitCode, 0) << peer.err.toStdString();
    const nlohmann::json theirs = nlohmann::json::parse(peer.out.toStdString());
    for (bool dark : {false, true}) {
        std::map<std::string, std::string> ours;
        // QColor::name() gives "#rrggbb" in lower case, so the peer has to report its colours in
        // that form to compare equal.
        for (const auto& [scope, color] : githubPalette(dark).entries)
            ours[scope.toStdString()] = color.name().toStdString();
        std::map<std::string, std::string> expected;
        for (const auto& [scope, color] : theirs[dark ? "dark" : "light"].items())
            expected[scope] = color.get<std::string>();
        // Comparing whole maps also catches a scope that only one side has, not just a colour that
        // differs.
        EXPECT_EQ(ours, expected) << (dark ? "dark" : "light");
    }
}

// ---- Code blocks -------------------------------------------------------------------------------

struct Ran {
    // One call of the run callback, kept so that a test can see what the click handed over.
    QString code, language;
};

TEST(CodeBlocks, RunButtonOnlyInsideAnEnabledScopeForRunnableNames) {
    auto root = themedRoot();
    std::vector<Ran> ran;
    // The scope gets two functions: the first decides by language name whether a block has a run
    // button, the second receives the code when that button is pressed.
    auto* scope = new CodeRunScope(
        root.get(), true, [](const QString& l) { return isRunnableLanguage(l, ShellKind::powerShell); },
        [&ran](QString code, QString language) -> QCoro::Task<> {
            // The callback finishes without waiting for anything, so one round of events after the
            // click is enough to find its record.
            ran.push_back({code, language});
            co_return;
        });
    QString text;
    const QStringList names{QStringLiteral("PowerShell"),
                            QStringLiteral("pwsh"),
                            QStringLiteral("ps1"),
                            QStringLiteral("ps"),
                            QStringLiteral("bash"),
                            QStringLiteral("python"),
                            QString()};
    // arg() fills both places, so each block's code names its own language and a click on the
    // wrong block would show in the recorded text. The last name is empty and makes a fence
    // without a language.
    for (const QString& name : names) text += QStringLiteral("```%1\necho %1\n```\n\n").arg(name);
    auto* view = new ChatMarkdown(text, root.get());
    root->layout()->addWidget(view);
    root->show();
    QCoreApplication::processEvents();
    const QList<CodeBlock*> blocks = view->codeBlocks();
    ASSERT_EQ(blocks.size(), names.size());
    for (int i = 0; i < names.size(); ++i) {
        // The first four names are PowerShell spellings. bash, python and the unnamed block get no
        // run button in a scope for that shell.
        const bool runnable = i < 4;
        EXPECT_EQ(blocks[i]->findChild<QToolButton*>(QStringLiteral("run-code")) != nullptr, runnable)
            << names[i].toStdString();
        // Copying does not depend on the scope or the language, so each block has this button, the
        // unnamed one included.
        EXPECT_NE(blocks[i]->findChild<QToolButton*>(QStringLiteral("copy-code")), nullptr);
        // The label shows the name as it was written, capitals and all, and is empty for the
        // unnamed block.
        EXPECT_EQ(blocks[i]->findChild<QLabel*>(QStringLiteral("code-language"))->text(), names[i]);
    }
    QTest::mouseClick(blocks[0]->findChild<QToolButton*>(QStringLiteral("run-code")), Qt::LeftButton);
    QCoreApplication::processEvents();
    ASSERT_EQ(ran.size(), 1u);
    // The code arrives without the fence and without the line break before the closing fence.
    EXPECT_EQ(ran[0].code, QStringLiteral("echo PowerShell"));
    EXPECT_EQ(ran[0].language, QStringLiteral("PowerShell"));

    // Flipping the scope rebuilds the code blocks' headers and nothing else.
    const int layouts = view->layouts();
    // Counts the header builds so far; together with the layout count it tells a rebuilt header
    // from a new layout of the text.
    const int builds = blocks[0]->headerBuilds();
    scope->setEnabled(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(blocks[0]->findChild<QToolButton*>(QStringLiteral("run-code")), nullptr);
    // Exactly one more build: the switch must not rebuild the header several times.
    EXPECT_EQ(blocks[0]->headerBuilds(), builds + 1);
    // The text itself is not laid out again, which would be costly in a long answer.
    EXPECT_EQ(view->layouts(), layouts);
    scope->setEnabled(true);
    // Checked without handling events in between, so the button must be back by the time
    // setEnabled returns.
    EXPECT_NE(blocks[0]->findChild<QToolButton*>(QStringLiteral("run-code")), nullptr);
}

TEST(CodeBlocks, WithoutAScopeOnlyCopyAndCopyDropsNothing) {
    auto root = themedRoot();
    auto* view = new ChatMarkdown(QStringLiteral("```powershell\nGet-Date\n```\n"), root.get());
    root->layout()->addWidget(view);
    root->show();
    QCoreApplication::processEvents();
    // value(0) gives a null pointer for an empty list where an index would be out of range, so the
    // next line can report it.
    CodeBlock* block = view->codeBlocks().value(0);
    ASSERT_NE(block, nullptr);
    // With no scope above the view, even a PowerShell block has no run button: running has to be
    // offered by the surroundings.
    EXPECT_EQ(block->findChild<QToolButton*>(QStringLiteral("run-code")), nullptr);
    QTest::mouseClick(block->findChild<QToolButton*>(QStringLiteral("copy-code")), Qt::LeftButton);
    // The copy finishes through the event loop, so the test waits for the text and then for the
    // toast. "Get-Date" has lost nothing but the line break before the closing fence.
    EXPECT_TRUE(test::spinUntil([] { return QGuiApplication::clipboard()->text() == QStringLiteral("Get-Date"); }));
    EXPECT_TRUE(test::spinUntil([&] { return shownToast(root.get()) != nullptr; }));
}

TEST(CodeBlocks, ABashBlockRunsInTheRealSidePane) {
    test::useTestShellEnvironment();
    // Declared before root, so it is destroyed after it. The scope's callback holds a reference to
    // the pane, which therefore has to outlive the widgets that can call it.
    SidePaneController pane(test::bashFactory());
    auto root = themedRoot();
    new CodeRunScope(
        root.get(), true, [](const QString& l) { return isRunnableLanguage(l, ShellKind::bash); },
        [&pane](QString code, QString language) { return pane.run(std::move(code), std::move(language)); });
    auto* view =
        new ChatMarkdown(QStringLiteral("```bash\necho first-$((6*7))\necho second-$((2+3))\n```\n"), root.get());
    root->layout()->addWidget(view);
    root->show();
    QCoreApplication::processEvents();
    auto* run = view->findChild<QToolButton*>(QStringLiteral("run-code"));
    ASSERT_NE(run, nullptr);
    QTest::mouseClick(run, Qt::LeftButton);
    // The click only starts the run; the session appears later, once the event loop has turned.
    ASSERT_TRUE(test::spinUntil([&] { return pane.state().activeSession() != nullptr; }));
    auto session = pane.state().activeSession();
    // The command's own text holds "$((6*7))", so a row with "first-42" can only be output that
    // bash worked out, not the echo of what was typed. The second row shows that the block's
    // second line ran too.
    EXPECT_TRUE(test::waitForRow(session->screen(), QStringLiteral("first-42"))) << test::screenDump(session->screen());
    EXPECT_TRUE(test::waitForRow(session->screen(), QStringLiteral("second-5"))) << test::screenDump(session->screen());
}

// ---- Selection ---------------------------------------------------------------------------------

TEST(ChatMarkdownSelection, ADragAcrossAllBlocksCopiesThePlainTextInOrder) {
    auto root = themedRoot();
    auto* view = new ChatMarkdown(
        QStringLiteral(
            "First **bold** line\n\n- item\n\n```python\nprint(1)\n```\n\n| a | b |\n|---|---|\n| c | d |\n\nLast"),
        root.get());
    root->layout()->addWidget(view);
    root->show();
    QCoreApplication::processEvents();
    // The press is at the top left corner and the release at the bottom right, so the selection
    // has to run through paragraph, list item, code and table.
    QTest::mousePress(view, Qt::LeftButton, {}, QPoint(1, 2));
    // Built by hand to describe a drag: no button changes in a move, while the left one is still
    // held down. A move without the held button would be mere hovering.
    QMouseEvent move(QEvent::MouseMove, QPointF(view->width() - 1, view->height() - 1),
                     view->mapToGlobal(QPointF(view->width() - 1, view->height() - 1)), Qt::NoButton, Qt::LeftButton,
                     Qt::NoModifier);
    QApplication::sendEvent(view, &move);
    QTest::mouseRelease(view, Qt::LeftButton, {}, QPoint(view->width() - 1, view->height() - 1));
    QTest::keyClick(view, Qt::Key_C, Qt::ControlModifier);
    // What is copied is the text as read: no bold marks, bullet or fences, with one line break
    // between blocks and tabs between cells. The answer's own copy button differs, as it gives the
    // markdown source.
    EXPECT_EQ(QGuiApplication::clipboard()->text(),
              QStringLiteral("First bold line\nitem\nprint(1)\na\tb\nc\td\nLast"));
    view->selectAll();
    // Selecting everything must give the same text as the drag, so both ways share one order and
    // one set of separators.
    EXPECT_EQ(view->selectedText(), QStringLiteral("First bold line\nitem\nprint(1)\na\tb\nc\td\nLast"));
}

TEST(ChatMarkdownStreaming, ANewerTextLaysOutOnlyTheChangedBlocks) {
    auto root = themedRoot();
    auto* view = new ChatMarkdown(QStringLiteral("one\n\ntwo\n\nthr"), root.get());
    root->layout()->addWidget(view);
    root->show();
    QCoreApplication::processEvents();
    // Read after the first layout, so only the work caused by the new text is counted.
    const int before = view->layouts();
    CodeBlock* none = nullptr;
    (void)none;
    // The first two paragraphs are the same as before and only the third grows from "thr", as in a
    // reply that is still arriving. Exactly one more layout means the first two were kept.
    view->setText(QStringLiteral("one\n\ntwo\n\nthree and more"));
    QCoreApplication::processEvents();
    EXPECT_EQ(view->layouts(), before + 1);
}

TEST(ChatMarkdownStreaming, ALongAnswerLaysOutOnlyWhatIsNearTheView) {
    auto root = themedRoot(Brightness::light, 700);
    auto* scroll = new QScrollArea(root.get());
    scroll->setWidgetResizable(true);
    // A window of 400 px shows only a small part of the 600 paragraphs, which is what makes laying
    // out on demand visible in the count.
    scroll->setFixedHeight(400);
    root->layout()->addWidget(scroll);
    QString text;
    for (int i = 0; i < 600; ++i)
        text += QStringLiteral("Paragraph %1 of a long answer that wraps over a line or two.\n\n").arg(i);
    // Made without a parent because setWidget below hands it to the scroll area, which then owns
    // it and the view inside.
    auto* column = new QWidget;
    auto* columnLayout = new QVBoxLayout(column);
    auto* view = new ChatMarkdown(text, column);
    columnLayout->addWidget(view);
    scroll->setWidget(column);
    root->show();
    QCoreApplication::processEvents();
    // The starting point for the last check; it is read before the selection and the scrolling,
    // either of which might add to it.
    const int early = view->layouts();
    EXPECT_LT(early, 600 + 600);  // not every block twice
    // Selecting all must give the complete text from paragraph 0 to 599, including paragraphs far
    // below the view that may not have been laid out yet.
    view->selectAll();
    const QString copied = view->selectedText();
    EXPECT_TRUE(copied.startsWith(QStringLiteral("Paragraph 0 ")));
    EXPECT_TRUE(copied.endsWith(QStringLiteral("Paragraph 599 of a long answer that wraps over a line or two.")));
    // Jumps to the end, so the last paragraphs come into view; the repaint below makes sure that
    // they are really drawn before the count is read.
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    view->repaint();
    QCoreApplication::processEvents();
    EXPECT_GT(view->layouts(), early);  // the end was laid out once it came into view
}

// ---- The answer view ---------------------------------------------------------------------------

TEST(AnswerView, SpeedTexts) {
    struct Case {
        double speed;
        const char* text;
    };
    // Covers a cut decimal, whole numbers and a value that rounds up. The double nearest to 0.05
    // is slightly above it, so one decimal gives 0.1 and not 0.0.
    for (const Case& c :
         {Case{12.345, "12.3 tok/s"}, Case{7, "7.0 tok/s"}, Case{42, "42.0 tok/s"}, Case{0.05, "0.1 tok/s"}})
        EXPECT_EQ(replySpeedText(c.speed), QString::fromLatin1(c.text));
}

// Builds five views from small changes of the input and checks which parts each one has. They
// share one root, so lookups by object name start from the single view and not from the root.
TEST(AnswerView, ActionsFollowTheInputs) {
    auto root = themedRoot();
    ChatMessage message{
        .role = QStringLiteral("assistant"), .text = QStringLiteral("Here:\n\n```py\nx = 1\n```\n"), .at = {}};
    message.speed = 12.345;
    int regenerated = 0;
    auto* full = new Answer(
        message, [&] { ++regenerated; }, [] {}, true, root.get());
    // Answer keeps its own copy of the message, so taking the speed away here affects the views
    // made after this line and not the one above.
    message.speed.reset();
    auto* plain = new Answer(
        message, {}, [] {}, true, root.get());
    // With showActions false there is no row at all, even though the message has text.
    auto* streaming = new Answer(message, {}, {}, false, root.get());
    // Empty text with reasoning: no markdown is made, and the action row is left out although the
    // calls below ask for it.
    ChatMessage thinking{.role = QStringLiteral("assistant"), .text = QString(), .at = {}};
    thinking.reasoning = QStringLiteral("step by step");
    auto* reasoningOnly = new Answer(
        thinking, {}, [] {}, true, root.get());
    // A second view of the same message, there to show that the open state belongs to each view.
    auto* second = new Answer(
        thinking, {}, [] {}, true, root.get());
    for (QWidget* w : {static_cast<QWidget*>(full), static_cast<QWidget*>(plain), static_cast<QWidget*>(streaming),
                       static_cast<QWidget*>(reasoningOnly), static_cast<QWidget*>(second)})
        root->layout()->addWidget(w);
    root->show();
    QCoreApplication::processEvents();
    EXPECT_EQ(full->findChild<QLabel*>(QStringLiteral("reply-speed"))->text(), QStringLiteral("12.3 tok/s"));
    EXPECT_EQ(plain->findChild<QLabel*>(QStringLiteral("reply-speed")), nullptr);
    EXPECT_NE(plain->findChild<QToolButton*>(QStringLiteral("fork")), nullptr);
    // The empty callback for this view leaves the button out, while its fork button beside it
    // remains.
    EXPECT_EQ(plain->findChild<QToolButton*>(QStringLiteral("regenerate")), nullptr);
    EXPECT_EQ(streaming->findChild<QToolButton*>(QStringLiteral("copy-answer")), nullptr);
    EXPECT_EQ(reasoningOnly->markdown(), nullptr);
    EXPECT_EQ(reasoningOnly->findChild<QToolButton*>(QStringLiteral("copy-answer")), nullptr);
    auto* regenerate = full->findChild<QToolButton*>(QStringLiteral("regenerate"));
    // The name comes from the button's tooltip in the language set on the root, here English.
    EXPECT_EQ(regenerate->accessibleName(), QStringLiteral("Regenerate"));
    QTest::mouseClick(regenerate, Qt::LeftButton);
    EXPECT_EQ(regenerated, 1);
    // Copy keeps the markdown source, fences and language included.
    QTest::mouseClick(full->findChild<QToolButton*>(QStringLiteral("copy-answer")), Qt::LeftButton);
    // Copying is asynchronous, so the test waits for the clipboard. The expected text is the
    // message's source, unlike a selection, which gives the text without its marks.
    EXPECT_TRUE(test::spinUntil(
        [] { return QGuiApplication::clipboard()->text() == QStringLiteral("Here:\n\n```py\nx = 1\n```\n"); }));
    // Thoughts start closed; opening one leaves the other closed.
    ASSERT_NE(reasoningOnly->thoughts(), nullptr);
    EXPECT_FALSE(reasoningOnly->thoughts()->isOpen());
    // Goes through the header as a user would, which also covers the connection from the click to
    // setOpen.
    QTest::mouseClick(reasoningOnly->findChild<QToolButton*>(QStringLiteral("thoughts")), Qt::LeftButton);
    EXPECT_TRUE(reasoningOnly->thoughts()->isOpen());
    // The header's checked state is what tells a screen reader that the block is open, so it has
    // to agree with isOpen().
    EXPECT_TRUE(reasoningOnly->findChild<QToolButton*>(QStringLiteral("thoughts"))->isChecked());
    EXPECT_FALSE(second->thoughts()->isOpen());
}

}  // namespace
}  // namespace vorblen

#include "answers_test.moc"
