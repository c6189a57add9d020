/*
 * Checks the conversion and the title search against tables of small pages, against a second
 * implementation made of regular expressions, and against large pages of unclosed markup. The
 * tables fix single rules, the expressions show that the rules work together on mixed markup, and
 * the large pages show that the time does not explode. Each test passes its page straight to the
 * functions, so no state is shared.
 */
#include "app/chat/tools/html_text.h"

#include <QRegularExpression>
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

// The name becomes part of the test's name, so it may hold only letters and digits and must be
// unique within its table.
struct HtmlCase {
    const char* name;
    QString html;
    QString text;
};

class HtmlToText : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlToText, GivesTheReadableText) {
    EXPECT_EQ(htmlToText(GetParam().html), GetParam().text);
}

// Some results follow from the order of the passes. In "<nav><nav>a</nav>b</nav>c" the first
// closing ends the block, so b stays and the second closing becomes a space. In the block end case
// only "</h1>", "</DIV>" and the row and table ends break lines; "<div>" is just a space, which
// leaves "x y" on one line. "<li></li><li> </li>x" gives two hyphens, of which the first stands
// alone and is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlToText,
    ::testing::Values(
        HtmlCase{"ParagraphsAreLines", QStringLiteral("<p>a</p><p>b</p>"), QStringLiteral("a\nb")},
        HtmlCase{"ListItemIsAHyphenLine", QStringLiteral("<ul><li class=x>x</li></ul>"), QStringLiteral("- x")},
        HtmlCase{"CapitalScriptWithAttributesDropped",
                 QStringLiteral("before<SCRIPT type=\"text/javascript\">var a = '<p>no</p>';</SCRIPT>after"),
                 QStringLiteral("before after")},
        HtmlCase{"ScriptingIsNoScript", QStringLiteral("<scripting>kept</scripting>"), QStringLiteral("kept")},
        HtmlCase{"NameAtTheEndDoesNotMatch", QStringLiteral("a<script"), QStringLiteral("a<script")},
        HtmlCase{"UnendedScriptDropsTheRest", QStringLiteral("a<p>b</p><script>c<p>d</p>"), QStringLiteral("a b")},
        HtmlCase{"ClosingNameComparesOnlyItsLetters", QStringLiteral("a<style>x</stylesheet junk>b"),
                 QStringLiteral("a b")},
        HtmlCase{"ClosingWithoutAngleDropsTheRest", QStringLiteral("a<nav>x</nav"), QStringLiteral("a")},
        HtmlCase{"EveryDroppedKind",
                 QStringLiteral("<head><title>T</title></head><nav>n</nav><form>f</form><svg>s</svg>"
                                "<noscript>ns</noscript><iframe>i</iframe><template>t</template>"
                                "<footer>foot</footer><p>body</p>"),
                 QStringLiteral("body")},
        HtmlCase{"NestingIsNotTracked", QStringLiteral("<nav><nav>a</nav>b</nav>c"), QStringLiteral("b c")},
        HtmlCase{"CommentIsASpace", QStringLiteral("a<!-- hidden -->b"), QStringLiteral("a b")},
        HtmlCase{"UnclosedCommentDropsTheRest", QStringLiteral("a<!-- b <p>c</p>"), QStringLiteral("a")},
        HtmlCase{"AmpersandLtStaysEscapedOnce", QStringLiteral("&amp;lt;"), QStringLiteral("&lt;")},
        HtmlCase{"HexReferenceGivesTheEmoji", QStringLiteral("&#x1F600;"), QString::fromUcs4(U"\U0001F600")},
        HtmlCase{"ReferenceBeyondUnicodeIsRemoved", QStringLiteral("a&#1114112;b"), QStringLiteral("ab")},
        HtmlCase{"DecimalReferenceWithHexDigitsIsRemoved", QStringLiteral("a&#1F600;b"), QStringLiteral("ab")},
        HtmlCase{"CapitalXIsNoReference", QStringLiteral("&#X41;"), QStringLiteral("&#X41;")},
        HtmlCase{"NamedReferences", QStringLiteral("&lt;b&gt; &quot;q&quot; &#39;s&apos;&nbsp;x"),
                 QStringLiteral("<b> \"q\" 's' x")},
        HtmlCase{"BreaksAndRules", QStringLiteral("a<br>b<BR />c<hr/>d<br x>e"), QStringLiteral("a\nb\nc\nd e")},
        HtmlCase{"BlockEndsAreLineBreaks",
                 QStringLiteral("<h1>t</h1>x<div>y</DIV><table><tr><td>1</td><td>2</td></tr></table>"),
                 QStringLiteral("t\nx y\n1 2")},
        HtmlCase{"WhiteSpaceRunsSqueezed", QStringLiteral("  a \t\r b  \n\n  c  "), QStringLiteral("a b\nc")},
        HtmlCase{"LoneHyphenLinesDropped", QStringLiteral("<li></li><li> </li>x"), QStringLiteral("- x")},
        HtmlCase{"UnclosedTagsStay", QStringLiteral("a < b <c"), QStringLiteral("a < b <c")},
        HtmlCase{"EmptyTagStays", QStringLiteral("a<>b"), QStringLiteral("a<>b")},
        HtmlCase{"TagReachesTheNextAngle", QStringLiteral("a<b<i>c"), QStringLiteral("a c")},
        HtmlCase{"UnclosedListItemStays", QStringLiteral("x<li"), QStringLiteral("x<li")},
        HtmlCase{"ListItemPrefixMatchesLink", QStringLiteral("<link rel=a>b"), QStringLiteral("- b")},
        HtmlCase{"ReferenceMakesALineBreak", QStringLiteral("a&#10;b"), QStringLiteral("a\nb")},
        HtmlCase{"NothingReadable", QStringLiteral("<script>only"), QString()}),
    [](const auto& info) { return std::string(info.param.name); });

// No title and an empty one are both expected as nullopt, so no case has an empty string.
struct TitleCase {
    const char* name;
    QString html;
    std::optional<QString> title;
};

class HtmlTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(HtmlTitle, FindsTheFirstTitle) {
    EXPECT_EQ(htmlTitle(GetParam().html), GetParam().title);
}

// Only the ends are trimmed: a line break inside the title stays. In "UnendedTag" the opening tag
// has no ">", in "Unclosed" the closing tag is missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlTitle,
    ::testing::Values(TitleCase{"Plain", QStringLiteral("<html><TITLE lang=en> A &amp; B </title>"),
                                QStringLiteral("A & B")},
                      TitleCase{"First", QStringLiteral("<title>one</title><title>two</title>"), QStringLiteral("one")},
                      TitleCase{"Empty", QStringLiteral("<title>  </title>"), std::nullopt},
                      TitleCase{"None", QStringLiteral("<p>no title</p>"), std::nullopt},
                      TitleCase{"Unclosed", QStringLiteral("<title>open"), std::nullopt},
                      TitleCase{"UnendedTag", QStringLiteral("<title"), std::nullopt},
                      TitleCase{"AcrossLines", QStringLiteral("<title>a\nb</title>"), QStringLiteral("a\nb")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HtmlTitleLimit, LooksOnlyAtTheFirst200000Characters) {
    // The filler leaves room for exactly the seven characters of "<title>", so the text and the
    // closing tag lie past the limit.
    const QString filler(200'000 - 7, u'x');
    EXPECT_EQ(htmlTitle(filler + QStringLiteral("<title>t</title>")), std::nullopt);
    // "<title>t</title>" has 7 + 1 + 8 = 16 characters and ends exactly at the limit, so it is
    // still found.
    EXPECT_EQ(htmlTitle(QString(200'000 - 16, u'x') + QStringLiteral("<title>t</title>")), QStringLiteral("t"));
}

// The rules as whole-text regular expressions, for pages where they cannot take long: the scanner
// must give the same text.
QString byExpressions(const QString& html) {
    // The replacements follow the order of the scanner's passes. Comments and dropped elements are
    // not handled, so the page compared must hold none. Decoding is shared with the scanner and is
    // therefore not checked by this comparison.
    QString text = html;
    text.replace(QRegularExpression(QStringLiteral("<li[^>]*>"), QRegularExpression::CaseInsensitiveOption),
                 QStringLiteral("\n- "));
    // Only white space and a slash may follow the name, so "<br x>" is no break and becomes a
    // space below.
    text.replace(QRegularExpression(QStringLiteral("<(br|hr)\\s*/?>"), QRegularExpression::CaseInsensitiveOption),
                 QStringLiteral("\n"));
    text.replace(
        QRegularExpression(QStringLiteral("</(p|div|h[1-6]|tr|section|article|blockquote|pre|table|ul|ol|dd|dt)>"),
                           QRegularExpression::CaseInsensitiveOption),
        QStringLiteral("\n"));
    // At least one character is needed between the angles, so "<>" stays.
    text.replace(QRegularExpression(QStringLiteral("<[^>]+>")), QStringLiteral(" "));
    text = decodeEntities(text);
    QStringList lines;
    for (const QString& line : text.split(u'\n')) {
        // Trims the line and squeezes its white space in one step.
        const QString kept = line.simplified();
        if (!kept.isEmpty() && kept != QLatin1String("-")) lines.append(kept);
    }
    return lines.join(u'\n');
}

TEST(HtmlToTextRules, AgreeWithTheExpressionsOnMixedMarkup) {
    // The awkward parts are an item without an end tag, a ">" inside an attribute, where the tag
    // ends early and "'>y" is left as text, and a tag that runs over a second "<".
    const QString html = QStringLiteral(
        "<div class=a>One<br/>two <b>bold</b></div><ul><li>x<li data-x='>'>y</ul><p>a<b<i>c</p>"
        "<h3>H</h3>&lt;tag&gt; <pre>p  re</pre><dt>t</dt><dd>d</dd><hr><a href=\"/\">link</a> tail");
    EXPECT_EQ(htmlToText(html), byExpressions(html));
}

// Time is not asserted: a scanner that went back to the end at each "<" would take hours here and
// hit the test's limit. The first four fill 3 MiB, the rest 1 MiB, which is as telling.
TEST(HtmlToTextHostile, UnclosedMarkupOfThreeMebibytesConverts) {
    // "<script" and "<script " are different cases: in the first the next character is "<", which
    // does not end the name, so no element opens; in the second one opens and its closing is never
    // found.
    const QStringList units = {QStringLiteral("<li"),   QStringLiteral("<script"), QStringLiteral("<!--"),
                               QStringLiteral("<p"),    QStringLiteral("<br "),    QStringLiteral("<script "),
                               QStringLiteral("<a "),   QStringLiteral("</p"),     QStringLiteral("&#1"),
                               QStringLiteral("<title")};
    for (qsizetype i = 0; i < units.size(); ++i) {
        const QString& unit = units[i];
        const qsizetype size = i < 4 ? 3 << 20 : 1 << 20;
        QString page;
        // The last unit may run past the size, so its length is reserved as well.
        page.reserve(size + unit.size());
        page += QStringLiteral("start ");
        while (page.size() < size) page += unit;
        const QString text = htmlToText(page);
        // The word in front of the markup must survive even where an unclosed block drops all the
        // rest.
        EXPECT_TRUE(text.startsWith(QLatin1String("start"))) << unit.toStdString();
        // No page holds a complete title: even the one made of "<title" has no ">" at all.
        EXPECT_EQ(htmlTitle(page), std::nullopt) << unit.toStdString();
    }
}

}  // namespace
}  // namespace vorblen
