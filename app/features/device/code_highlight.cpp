/*
 * Turns source text and a language name into coloured ranges. Each language is a small table of
 * regex modes that a Builder joins into one search pattern per mode; runGrammar() walks the text
 * with a stack of open modes and emits scoped spans. highlightCode() wraps that: it checks name
 * and size, asks the cache, maps scopes to palette colours and stores the result. Grammars and
 * palettes are built on first use and then only read. The cache is one static object without a
 * lock, so calls that use it must not overlap across threads.
 */
#include "app/features/device/code_highlight.h"

#include <QHash>
#include <QRegularExpression>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>

namespace vorblen {
namespace {

// PCRE2 gives up on one search past this many backtracking steps; Qt reports that as no match.
constexpr int kPcreMatchLimit = 20000;

// One rule of a grammar. Modes name each other by their index in Grammar::modes, which lets a mode
// contain itself and means that the order must not change once indexes are handed out.
struct Mode {
    // Empty for a mode that consumes text without drawing a span of its own.
    QString scope;
    // Kept as text because take() joins it into the pattern of every mode that contains this one.
    QString beginPattern;
    QString endPattern;   // empty: no end of its own
    // Needed to number the groups behind this one once the pattern is part of a longer
    // alternation.
    int beginGroups = 0;  // capturing groups of the begin pattern
    // Every contained begin, then the end, as one alternation searched forward from the cursor;
    // alternative i is group alternatives[i].
    QRegularExpression terminators;
    // With children of 0, 2 and 0 inner groups the values are 1, 2 and 5: each child takes one
    // group for itself plus its inner ones.
    std::vector<int> alternatives;
    // Stays -1 when the grammar gives no end pattern; a mode closed by its own begin gets its end
    // group in the Frame instead.
    int endGroup = -1;
    bool hasEnd = false;
    bool endsWithParent = false;
    bool excludeBegin = false;
    bool excludeEnd = false;
    bool endSameAsBegin = false;                         // the end is capture 1 of the begin, literally
    // The numbers count within the begin pattern, so 1 is its first group wherever the pattern
    // stands in an alternation.
    std::vector<std::pair<int, QString>> captureScopes;  // a begin-only mode's groups
    bool notKeyword = false;
    // An index into Grammar::keywordTables, or -1 when plain text in this mode is not looked up.
    int keywords = -1;
    // The order is a priority: when two children match at the same position, the earlier one wins.
    std::vector<int> contains;
    // Such a mode is a finished token as soon as its begin matches, so runGrammar() opens no frame
    // for it.
    bool beginOnly() const { return !hasEnd && !endsWithParent; }
};

// A finished language: built by a Builder, then only read. Every mode and table index points into
// the two vectors here.
struct Grammar {
    QString name;
    QStringList aliases;
    // Affects both halves: the patterns get the option, and table words and looked-up words are
    // put in lower case.
    bool caseInsensitive = false;
    std::vector<Mode> modes;  // modes[0] is the top
    // Each table maps a word to its scope; several modes may share one table.
    std::vector<QHash<QString, QString>> keywordTables;
    QString wordStart;     // besides letters and '_'
    QString wordContinue;  // besides letters, digits and '_'
};

// The words of one table, by scope; a space-separated list each.
struct Words {
    const char* scope;
    const char* list;
};

// The input of Builder::add(). The defaults let a call name just the fields it needs; without an
// end and with the flags left alone it describes a single token.
struct Def {
    QString scope;
    QString begin;
    QString end = {};
    bool endsWithParent = false;
    bool excludeBegin = false;
    bool excludeEnd = false;
    bool endSameAsBegin = false;
    std::vector<std::pair<int, QString>> captureScopes = {};
    bool notKeyword = false;  // no match when the whole begin is a word of the mode's table
};

// Builds one Grammar in steps: add modes, link them with contains(), give them keyword tables,
// then call take() once at the end. The methods that add a mode return its index for the later
// calls.
class Builder {
public:
    Builder(QString name, QStringList aliases, bool caseInsensitive = false) {
        m_g.name = std::move(name);
        m_g.aliases = std::move(aliases);
        m_g.caseInsensitive = caseInsensitive;
        // Index 0 is the top mode. It has no begin, no end and no scope, and it is where
        // runGrammar() starts.
        m_g.modes.emplace_back();
    }
    static constexpr int top = 0;

    // Widens what counts as a word in the keyword lookup only; \w and \b in the patterns stay as
    // they are.
    void setWordChars(const QString& start, const QString& more) {
        m_g.wordStart = start;
        m_g.wordContinue = more;
    }
    // Returns the index of the new mode. The vector may move its modes when it grows, so callers
    // keep the index and not a reference.
    int add(const Def& def) {
        Mode mode;
        mode.scope = def.scope;
        mode.beginPattern = def.begin;
        // Compiled here just to count its groups; the pattern that runs is the joined one from
        // take().
        mode.beginGroups = compile(def.begin).captureCount();
        // A mode closed by its own begin has an empty end pattern but does have an end, so it must
        // not be taken for a single token.
        mode.hasEnd = !def.end.isEmpty() || def.endSameAsBegin;
        mode.endPattern = def.end;
        mode.endsWithParent = def.endsWithParent;
        mode.excludeBegin = def.excludeBegin;
        mode.excludeEnd = def.excludeEnd;
        mode.endSameAsBegin = def.endSameAsBegin;
        mode.captureScopes = def.captureScopes;
        mode.notKeyword = def.notKeyword;
        m_g.modes.push_back(std::move(mode));
        return static_cast<int>(m_g.modes.size()) - 1;
    }
    void contains(int parent, std::initializer_list<int> children) {
        // The reference is taken after the children have been added as arguments; an add() while
        // it is held could leave it dangling.
        auto& list = m_g.modes[static_cast<size_t>(parent)].contains;
        list.insert(list.end(), children.begin(), children.end());
    }
    void contains(int parent, const std::vector<int>& children) {
        auto& list = m_g.modes[static_cast<size_t>(parent)].contains;
        list.insert(list.end(), children.begin(), children.end());
    }
    // Gives a mode its own table. A word listed in two groups keeps the scope of the later group,
    // because insert() replaces the earlier entry, so the order of the groups matters.
    void keywords(int mode, std::initializer_list<Words> words) {
        QHash<QString, QString> table;
        for (const Words& group : words) {
            const QString scope = QString::fromLatin1(group.scope);
            // Empty parts are skipped, so a doubled space in a list adds no empty word.
            for (const QString& word : QString::fromLatin1(group.list).split(u' ', Qt::SkipEmptyParts))
                table.insert(m_g.caseInsensitive ? word.toLower() : word, scope);
        }
        m_g.keywordTables.push_back(std::move(table));
        // The new table is the last one, so its index is the size minus one.
        m_g.modes[static_cast<size_t>(mode)].keywords = static_cast<int>(m_g.keywordTables.size()) - 1;
    }
    // The same table as another mode's.
    void shareKeywords(int mode, int from) {
        // Copies the index and not the words, so the other mode must have received its table
        // before; otherwise this copies -1.
        m_g.modes[static_cast<size_t>(mode)].keywords = m_g.modes[static_cast<size_t>(from)].keywords;
    }

    // Common modes, as highlight.js names them.
    int backslashEscape() { return add({.scope = {}, .begin = QStringLiteral(R"(\\[\s\S])")}); }
    int doctag() {
        return add({.scope = QStringLiteral("doctag"),
                    .begin = QStringLiteral(R"(\b(?:TODO|FIXME|NOTE|BUG|OPTIMIZE|HACK|XXX):)")});
    }
    int comment(const QString& begin, const QString& end) {
        const int m = add({.scope = QStringLiteral("comment"), .begin = begin, .end = end});
        contains(m, {doctag()});
        return m;
    }
    // In multiline mode $ matches before the line break with length 0, so the comment closes there
    // and the line break is left to the parent.
    int lineComment(const QString& begin) { return comment(begin, QStringLiteral("$")); }
    // The quote text is both begin and end. Without escapes a backslash is an ordinary character,
    // so the next quote closes the string.
    int string(const QString& quote, bool escapes = true) {
        const int m = add({.scope = QStringLiteral("string"), .begin = quote, .end = quote});
        if (escapes) contains(m, {backslashEscape()});
        return m;
    }
    // Covers hex, binary, octal and decimal with underscores and an exponent, plus trailing
    // letters as a suffix: 0xFFu and 1_000.5e3f are one number each.
    int number(
        const QString& pattern = QStringLiteral(
            R"(\b(?:0[xX][a-fA-F0-9_]+|0[bB][01_]+|0[oO][0-7_]+|(?:\d[\d_]*(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?)[a-zA-Z]*)")) {
        return add({.scope = QStringLiteral("number"), .begin = pattern});
    }
    // Colours a keyword and the name after it in one match: in "def run" group 1 is the keyword,
    // group 2 the space and group 3 the name. The keyword pattern must have no capturing group of
    // its own, or 1 and 3 would point elsewhere.
    int titleAfter(const QString& keywordPattern, const QString& titleScope) {
        return add({.scope = {},
                    .begin = QStringLiteral("(%1)(\\s+)([A-Za-z_$][\\w$]*)").arg(keywordPattern),
                    .captureScopes = {{1, QStringLiteral("keyword")}, {3, titleScope}}});
    }

    // Joins the begins of the children and the own end into one pattern per mode. It must come
    // after all add() and contains() calls, since it reads their result, and it moves the grammar
    // out of the builder.
    Grammar take() {
        for (Mode& mode : m_g.modes) {
            QString pattern;
            int group = 1;
            for (int child : mode.contains) {
                const Mode& c = m_g.modes[static_cast<size_t>(child)];
                if (!pattern.isEmpty()) pattern += u'|';
                // The extra parentheses give each child a group of its own, by which runGrammar()
                // sees which child matched.
                pattern += u'(' + c.beginPattern + u')';
                mode.alternatives.push_back(group);
                // Skips the child's own group and its inner ones: after a child at group 2 with
                // two inner groups the next one is 5.
                group += 1 + c.beginGroups;
            }
            // The end comes last, so a child that matches at the same position wins. SQL strings
            // rely on this: two quotes in a row are tried before the single closing quote.
            if (!mode.endPattern.isEmpty()) {
                if (!pattern.isEmpty()) pattern += u'|';
                pattern += u'(' + mode.endPattern + u')';
                mode.endGroup = group;
            }
            // A mode with neither children nor an end keeps an empty pattern, which runGrammar()
            // takes as plain text up to the end.
            if (!pattern.isEmpty()) mode.terminators = compile(pattern);
        }
        return std::move(m_g);
    }

    // Multiline mode ties ^ and $ to lines; a rule for the start of the whole text needs \A.
    QRegularExpression compile(const QString& pattern) const {
        QRegularExpression::PatternOptions options = QRegularExpression::MultilineOption;
        if (m_g.caseInsensitive) options |= QRegularExpression::CaseInsensitiveOption;
        // PCRE2 accepts this setting only at the very start of a pattern, so it goes in front here
        // and not into the parts that get joined.
        QRegularExpression re(QStringLiteral("(*LIMIT_MATCH=%1)").arg(kPcreMatchLimit) + pattern, options);
        Q_ASSERT_X(re.isValid(), "highlight grammar", qPrintable(pattern + QStringLiteral(": ") + re.errorString()));
        // Prepares the pattern now and not during its first uses; the grammars are kept and
        // matched many times.
        re.optimize();
        return re;
    }
    Grammar m_g;
};

// ---- The grammars ----------------------------------------------------------------------------

Grammar bashGrammar(const QString& name, const QStringList& aliases) {
    // The top keywords are set early because the command substitution shares that table further
    // down.
    Builder b(name, aliases);
    const int top = Builder::top;
    b.keywords(top, {{"keyword", "if then else elif fi for while until in do done case esac function select"},
                     {"literal", "true false"},
                     {"built_in",
                      "break cd continue eval exec exit export getopts hash pwd readonly return shift test times "
                      "trap umask unset alias bind builtin caller command declare echo enable help let local logout "
                      "mapfile printf read readarray source type typeset ulimit unalias set shopt"}});
    // \A holds only at the first character of the text, so a later line that starts the same way
    // is an ordinary comment.
    const int shebang = b.add({.scope = QStringLiteral("meta"), .begin = QStringLiteral(R"(\A#![^\n]*)")});
    // A # right after a word character or a dollar sign opens no comment, as in a#b or $#.
    const int comment = b.lineComment(QStringLiteral(R"((?<![\w$])#)"));
    // Named variables, one special character or digit, or a braced form on one line; the 0 in $10
    // is therefore outside the variable.
    const int variable = b.add({.scope = QStringLiteral("variable"),
                                .begin = QStringLiteral(R"(\$(?:[A-Za-z_]\w*|[#@?!$*0-9-]|\{[^}\n]*\}))")});
    // The lookbehind wants << or <<- just before the word, so the word itself is the begin and its
    // group 1. For EOF the end becomes a line with nothing but EOF, blanks before it allowed.
    const int heredoc = b.add({.scope = QStringLiteral("string"),
                               .begin = QStringLiteral(R"((?:(?<=<<)|(?<=<<-))(\w+))"),
                               .endSameAsBegin = true});
    const int subst =
        b.add({.scope = QStringLiteral("subst"), .begin = QStringLiteral(R"(\$\()"), .end = QStringLiteral(R"(\))")});
    const int quote =
        b.add({.scope = QStringLiteral("string"), .begin = QStringLiteral("\""), .end = QStringLiteral("\"")});
    const int apos =
        b.add({.scope = QStringLiteral("string"), .begin = QStringLiteral("'"), .end = QStringLiteral("'")});
    const int arithmetic = b.add(
        {.scope = QStringLiteral("subst"), .begin = QStringLiteral(R"(\$\(\()"), .end = QStringLiteral(R"(\)\))")});
    // Colours the name alone; the opening brace is looked at but not taken, so the body is read as
    // ordinary text.
    const int function = b.add({.scope = {},
                                .begin = QStringLiteral(R"(([\w.-]+)(\s*\(\s*\)\s*)(?=\{))"),
                                .captureScopes = {{1, QStringLiteral("title.function")}}});
    const int number = b.number(QStringLiteral(R"(\b\d+\b)"));
    b.contains(quote, {b.backslashEscape(), variable, arithmetic, subst});
    // The substitution contains itself and both quotes, so nested ones are followed to their own
    // end.
    b.contains(subst, {quote, apos, variable, arithmetic, subst});
    b.shareKeywords(subst, top);
    b.contains(arithmetic, {variable, number});
    // Arithmetic stands before substitution because "$((" also begins with "$(". Numbers are
    // absent here, so digits in plain commands keep the base colour.
    b.contains(top, {shebang, function, arithmetic, comment, heredoc, quote, apos, variable, subst});
    return b.take();
}

// Marks only the prompt at the start of a line: in "~/src$ ls" the span is "~/src$ " and the
// command stays plain. There is no keyword table.
Grammar shellGrammar() {
    Builder b(QStringLiteral("shell"), {QStringLiteral("console"), QStringLiteral("shellsession")});
    const int prompt = b.add(
        {.scope = QStringLiteral("meta.prompt"), .begin = QStringLiteral(R"(^\s{0,3}[/~\w\d[\]()@-]*[>%$#][ ]?)")});
    b.contains(Builder::top, {prompt});
    return b.take();
}

Grammar powershellGrammar() {
    Builder b(QStringLiteral("powershell"), {QStringLiteral("pwsh"), QStringLiteral("ps"), QStringLiteral("ps1")},
              true);
    // The hyphen and the dollar sign may start a word and the hyphen may continue one, so -eq is
    // looked up whole; without this the lookup would see eq and miss the operator.
    b.setWordChars(QStringLiteral("-$"), QStringLiteral("-"));
    const int top = Builder::top;
    b.keywords(top, {{"keyword",
                      "if else foreach return do while until elseif begin for trap data dynamicparam end break throw "
                      "param continue finally in switch exit filter try process catch hidden static parameter"},
                     {"built_in",
                      "ac asnp cat cd cfs chdir clc clear clhy cli clp cls clv cnsn compare copy cp cpi cpp curl cvpa "
                      "dbp del diff dir dnsn ebp echo epal epcsv epsn erase etsn exsn fc fhx fl ft fw gal gbp gc gcb "
                      "gci gcm gcs gdr gerr ghy gi gin gjb gl gm gmo gp gps gpv group gsn gsnp gsv gtz gu gv gwmi h "
                      "history icm iex ihy ii ipal ipcsv ipmo ipsn irm ise iwmi iwr kill lp ls man md measure mi mount "
                      "move mp mv nal ndr ni nmo npssc nsn nv ogv oh popd ps pushd pwd r rbp rcjb rcsn rd rdr ren ri "
                      "rjb rm rmdir rmo rni rnp rp rsn rsnp rujb rv rvpa rwmi sajb sal saps sasv sbp sc scb select set "
                      "shcm si sl sleep sls sort sp spjb spps spsv start stz sujb sv swmi tee trcm type wget where wjb "
                      "write"},
                     {"literal", "$null $true $false"},
                     {"operator",
                      "-ne -eq -lt -gt -ge -le -not -like -notlike -match -notmatch -contains -notcontains -in "
                      "-notin -replace -and -or -xor -band -bor -bxor -bnot -shl -shr -is -isnot -as -f"}});
    const int comment = b.lineComment(QStringLiteral("#"));
    const int block = b.comment(QStringLiteral("<#"), QStringLiteral("#>"));
    // Has to stand before the variable in the top list, since $true fits both patterns.
    const int literal =
        b.add({.scope = QStringLiteral("literal"), .begin = QStringLiteral(R"(\$(?:null|true|false)\b)")});
    const int variable =
        b.add({.scope = QStringLiteral("variable"), .begin = QStringLiteral(R"(\$(?:[\w:]+|\{[^}\n]*\}))")});
    // Opens with @" at the end of a line and closes with "@ at the start of one, so quotes within
    // the text do not end it.
    const int hereQuote =
        b.add({.scope = QStringLiteral("string"), .begin = QStringLiteral("@\"\\s*$"), .end = QStringLiteral("^\"@")});
    const int hereApos =
        b.add({.scope = QStringLiteral("string"), .begin = QStringLiteral("@'\\s*$"), .end = QStringLiteral("^'@")});
    const int subst =
        b.add({.scope = QStringLiteral("subst"), .begin = QStringLiteral(R"(\$\()"), .end = QStringLiteral(R"(\))")});
    // The escape character is the backtick here, so the shared backslash rule would not fit.
    const int escape = b.add({.scope = {}, .begin = QStringLiteral("`[\\s\\S]")});
    const int quote =
        b.add({.scope = QStringLiteral("string"), .begin = QStringLiteral("\""), .end = QStringLiteral("\"")});
    const int apos =
        b.add({.scope = QStringLiteral("string"), .begin = QStringLiteral("'"), .end = QStringLiteral("'")});
    // A fixed list of verbs, a hyphen and letters, as in Get-ChildItem; other hyphenated words are
    // left to the keyword table.
    const int cmdlet = b.add(
        {.scope = QStringLiteral("built_in"),
         .begin = QStringLiteral(
             R"(\b(?:Add|Clear|Close|Copy|Enter|Exit|Find|Format|Get|Hide|Join|Lock|Move|New|Open|Optimize|Pop|Push|Redo|Remove|Rename|Reset|Resize|Search|Select|Set|Show|Skip|Split|Step|Switch|Undo|Unlock|Watch|Backup|Checkpoint|Compare|Compress|Convert|ConvertFrom|ConvertTo|Dismount|Edit|Expand|Export|Group|Import|Initialize|Limit|Merge|Mount|Out|Publish|Restore|Save|Sync|Unpublish|Update|Approve|Assert|Build|Complete|Confirm|Deny|Deploy|Disable|Enable|Install|Invoke|Register|Request|Restart|Resume|Start|Stop|Submit|Suspend|Uninstall|Unregister|Wait|Debug|Measure|Ping|Repair|Resolve|Test|Trace|Connect|Disconnect|Read|Receive|Send|Write|Block|Grant|Protect|Revoke|Unblock|Unprotect|Use|ForEach|Sort|Tee|Where)-[A-Za-z]+\b)")});
    // A bracketed name with an optional pair of brackets inside: [string] and [int[]] both match
    // as a whole.
    const int type = b.add({.scope = QStringLiteral("type"), .begin = QStringLiteral(R"(\[[\w.]+(?:\[\])?\])")});
    const int number = b.number(QStringLiteral(R"(\b\d+(?:\.\d+)?)"));
    // Variables and substitutions work in double quotes; the single-quoted string gets no children
    // and stays one colour.
    b.contains(quote, {escape, variable, subst});
    b.contains(hereQuote, {variable, subst});
    b.contains(subst, {quote, apos, variable, number, subst});
    b.shareKeywords(subst, top);
    // The order settles ties at one position: literal before variable. A here-string or a block
    // comment starts one character before its quote or hash and wins by position.
    b.contains(top, {hereQuote, hereApos, block, comment, cmdlet, type, literal, variable, quote, apos, subst, number});
    return b.take();
}

// Case-insensitive, so ECHO and echo meet the same table entry.
Grammar dosGrammar() {
    Builder b(QStringLiteral("dos"), {QStringLiteral("bat"), QStringLiteral("cmd")}, true);
    const int top = Builder::top;
    b.keywords(top,
               {{"keyword", "if else goto for in do call exit not exist errorlevel defined equ neq lss leq gtr geq"},
                {"built_in",
                 "prn nul lpt3 lpt2 lpt1 con com4 com3 com2 com1 aux shift cd dir echo setlocal endlocal set "
                 "pause copy append assoc at attrib break cacls cd chcp chdir chkdsk chkntfs cls cmd color comp "
                 "compact convert date dir diskcomp diskcopy doskey erase fs find findstr format ftype graftabl "
                 "help keyb label md mkdir mode more move path pause print popd pushd promt rd recover rem "
                 "rename replace restore rmdir shift sort start subst time title tree type ver verify vol ping "
                 "net ipconfig taskkill xcopy ren del"}});
    const int comment = b.comment(QStringLiteral(R"((?:^|(?<=\s))(?:rem\b|::)[^\n]*)"), QStringLiteral("$"));
    // A single colon and a name at the start of a line; a double colon is left to the comment
    // rule.
    const int label = b.add({.scope = QStringLiteral("symbol"), .begin = QStringLiteral(R"(^\s*:[A-Za-z_]\w*)")});
    // Takes %PATH%, %%i, %1 and !name! with one pattern; the closing percent sign is optional for
    // the short forms.
    const int variable =
        b.add({.scope = QStringLiteral("variable"), .begin = QStringLiteral(R"(%%?[\w~]+%?|![\w]+!)")});
    const int number = b.number(QStringLiteral(R"(\b\d+\b)"));
    // No escapes: a backslash is a path separator, so in "C:\dir\" the last quote still closes the
    // string.
    const int quote = b.string(QStringLiteral("\""), false);
    b.contains(quote, {variable});
    b.contains(top, {variable, comment, label, quote, number});
    return b.take();
}

Grammar pythonGrammar() {
    Builder b(QStringLiteral("python"), {QStringLiteral("py"), QStringLiteral("gyp"), QStringLiteral("ipython")});
    const int top = Builder::top;
    b.keywords(top,
               {{"keyword",
                 "and as assert async await break case class continue def del elif else except finally for from "
                 "global if import in is lambda match nonlocal not or pass raise return try while with yield"},
                {"built_in",
                 "__import__ abs all any ascii bin bool breakpoint bytearray bytes callable chr classmethod compile "
                 "complex delattr dict dir divmod enumerate eval exec filter float format frozenset getattr "
                 "globals hasattr hash help hex id input int isinstance issubclass iter len list locals map max "
                 "memoryview min next object oct open ord pow print property range repr reversed round set "
                 "setattr slice sorted staticmethod str sum super tuple type vars zip"},
                {"literal", "__debug__ Ellipsis False None NotImplemented True"},
                {"type", "Any Callable Coroutine Dict List Literal Generic Optional Sequence Set Tuple Type Union"}});
    const int comment = b.lineComment(QStringLiteral("#"));
    // The optional prefix letters belong to the string, so the span begins at the prefix.
    const int tripleQuote = b.add({.scope = QStringLiteral("string"),
                                   .begin = QStringLiteral(R"((?:[uUbBrR]|[rR][bB]|[bB][rR])?""")"),
                                   .end = QStringLiteral(R"(""")")});
    const int tripleApos = b.add({.scope = QStringLiteral("string"),
                                  .begin = QStringLiteral(R"((?:[uUbBrR]|[rR][bB]|[bB][rR])?''')"),
                                  .end = QStringLiteral(R"(''')")});
    const int fstringQuote = b.add(
        {.scope = QStringLiteral("string"), .begin = QStringLiteral(R"([fF][rR]?")"), .end = QStringLiteral("\"")});
    const int fstringApos = b.add(
        {.scope = QStringLiteral("string"), .begin = QStringLiteral(R"([fF][rR]?')"), .end = QStringLiteral("'")});
    const int subst = b.add(
        {.scope = QStringLiteral("subst"), .begin = QStringLiteral(R"(\{(?!\{))"), .end = QStringLiteral(R"(\})")});
    // Raw strings get no escape child, so a backslash in them is plain text of the string.
    const int rawQuote = b.add({.scope = QStringLiteral("string"),
                                .begin = QStringLiteral(R"~((?:[rR][bB]?|[bB][rR])")~"),
                                .end = QStringLiteral("\"")});
    const int rawApos = b.add({.scope = QStringLiteral("string"),
                               .begin = QStringLiteral(R"((?:[rR][bB]?|[bB][rR])')"),
                               .end = QStringLiteral("'")});
    // Also ends at the end of the line, so a quote left open colours its own line and not the rest
    // of the code.
    const int quote = b.add(
        {.scope = QStringLiteral("string"), .begin = QStringLiteral(R"([uUbB]?")"), .end = QStringLiteral(R"("|$)")});
    const int apos = b.add(
        {.scope = QStringLiteral("string"), .begin = QStringLiteral(R"([uUbB]?')"), .end = QStringLiteral(R"('|$)")});
    const int escape = b.backslashEscape();
    const int number = b.number(QStringLiteral(
        R"(\b(?:0[xXoObB][\da-fA-F_]+|\d[\d_]*(?:\.[\d_]*)?(?:[eE][+-]?\d+)?[jJ]?|\.\d+(?:[eE][+-]?\d+)?[jJ]?)\b)"));
    const int def = b.titleAfter(QStringLiteral(R"(\bdef)"), QStringLiteral("title.function"));
    const int cls = b.titleAfter(QStringLiteral(R"(\bclass)"), QStringLiteral("title.class"));
    // Blanks and tabs before the @ are allowed, but nothing else, so the @ operator within an
    // expression is not taken.
    const int decorator = b.add({.scope = QStringLiteral("meta"), .begin = QStringLiteral(R"(^[\t ]*@[\w.]+)")});
    // Text inside the braces is read as code: strings and numbers here, words through the top
    // table shared below.
    b.contains(subst, {quote, apos, number});
    b.shareKeywords(subst, top);
    b.contains(tripleQuote, {escape});
    b.contains(tripleApos, {escape});
    b.contains(fstringQuote, {escape, subst});
    b.contains(fstringApos, {escape, subst});
    b.contains(quote, {escape});
    b.contains(apos, {escape});
    // Triple quotes stand before single ones, because three quotes begin like one: tried later,
    // they would be read as an empty string and a new opening quote.
    b.contains(top, {decorator, def, cls, comment, tripleQuote, tripleApos, fstringQuote, fstringApos, rawQuote,
                     rawApos, quote, apos, number});
    return b.take();
}

Grammar jsonGrammar() {
    Builder b(QStringLiteral("json"), {});
    const int top = Builder::top;
    b.keywords(top, {{"literal", "true false null"}});
    // A whole string that is followed by a colon is a key. The colon is only looked at, so the
    // punctuation rule still gets it.
    const int attr =
        b.add({.scope = QStringLiteral("attr"), .begin = QStringLiteral(R"("(?:\\.|[^\\"\r\n])*"(?=\s*:))")});
    const int string = b.string(QStringLiteral("\""));
    const int number =
        b.number(QStringLiteral(R"(-?(?:\b0[xX][a-fA-F0-9]+|(?:\b\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?))"));
    const int punctuation = b.add({.scope = QStringLiteral("punctuation"), .begin = QStringLiteral(R"([{}[\],:])")});
    // Line and block comments are accepted too, although strict JSON has none.
    const int line = b.lineComment(QStringLiteral("//"));
    const int block = b.comment(QStringLiteral(R"(/\*)"), QStringLiteral(R"(\*/)"));
    // The key rule comes before the string rule, since both start at the same quote: in {"a": "b"}
    // the first string becomes a key and the second stays a string.
    b.contains(top, {attr, punctuation, string, number, line, block});
    return b.take();
}

// The C family: one builder with the keyword tables and a few switches.
struct CLike {
    QString name;
    QStringList aliases;
    // The list does not own its words; cLikeGrammar() copies them into a table before it returns.
    std::initializer_list<Words> words;
    bool templateStrings = false;   // `…${x}…`
    bool rawStrings = false;        // C++ R"x(…)x", Rust r#"…"#
    bool nestedComments = false;    // Rust, Swift, Kotlin, Dart
    bool preprocessor = false;      // #include
    bool apostropheStrings = true;  // else apostrophes quote characters
    bool dollarVariables = false;   // PHP
    bool hashComments = false;      // PHP
    // Empty leaves the rule out; a function name is then found by the parenthesis after it.
    QString functionKeyword = {};   // "function", "fn", "func", "fun"
    // Goes into titleAfter(), so a replacement must not contain a capturing group.
    QString classKeyword = QStringLiteral(R"(\b(?:class|interface|struct|enum|trait|record|object))");
    bool annotations = false;  // @Override
};

// Collects the children of the top mode in priority order and links them at the end. The switches
// of the spec decide which rules are added, so a new rule has to be placed before others that
// match at the same position.
Grammar cLikeGrammar(const CLike& spec) {
    Builder b(spec.name, spec.aliases);
    const int top = Builder::top;
    b.keywords(top, spec.words);
    std::vector<int> children;
    const int doc = b.comment(QStringLiteral(R"(/\*\*(?!/))"), QStringLiteral(R"(\*/)"));
    children.push_back(doc);
    const int block = b.comment(QStringLiteral(R"(/\*)"), QStringLiteral(R"(\*/)"));
    if (spec.nestedComments) b.contains(block, {block});
    children.push_back(block);
    children.push_back(b.lineComment(QStringLiteral("//")));
    // A # before an opening bracket is no comment, since PHP attributes start that way.
    if (spec.hashComments) children.push_back(b.lineComment(QStringLiteral("#(?!\\[)")));
    if (spec.preprocessor) {
        // The whole directive is one span up to the end of the line, with the included name or a
        // quoted string marked inside it.
        const int meta = b.add({.scope = QStringLiteral("meta"),
                                .begin = QStringLiteral(R"(^[\t ]*#\s*[a-z]+\b)"),
                                .end = QStringLiteral("$")});
        const int metaString =
            b.add({.scope = QStringLiteral("string"), .begin = QStringLiteral(R"(<[^\n>]*>|"[^\n"]*")")});
        // A backslash with its line break is taken as one piece before the end of the line can
        // match, so a continued directive goes on in the next line.
        b.contains(meta, {metaString, b.add({.scope = {}, .begin = QStringLiteral(R"(\\\n)")})});
        children.push_back(meta);
    }
    // One switch adds both raw forms. Each captures its delimiter as group 1, from which
    // delimiterEnd() builds the end: R"x( closes with )x" and r#" closes with "#.
    if (spec.rawStrings) {
        children.push_back(b.add({.scope = QStringLiteral("string"),
                                  .begin = QStringLiteral(R"((?:u8?|U|L)?R"([^()\\ ]{0,16})\()"),
                                  .endSameAsBegin = true}));
        children.push_back(b.add(
            {.scope = QStringLiteral("string"), .begin = QStringLiteral(R"~(b?r(#*)")~"), .endSameAsBegin = true}));
    }
    if (spec.templateStrings) {
        const int templ =
            b.add({.scope = QStringLiteral("string"), .begin = QStringLiteral("`"), .end = QStringLiteral("`")});
        const int subst = b.add(
            {.scope = QStringLiteral("subst"), .begin = QStringLiteral(R"(\$\{)"), .end = QStringLiteral(R"(\})")});
        // Code inside ${ } uses the top words, while the text around it has no table and stays a
        // string.
        b.shareKeywords(subst, top);
        b.contains(templ, {b.backslashEscape(), subst});
        const int quoteInSubst = b.string(QStringLiteral("\""));
        const int aposInSubst = b.string(QStringLiteral("'"));
        // The template and the substitution contain each other, so a template inside a
        // substitution is followed as well.
        b.contains(subst, {templ, quoteInSubst, aposInSubst, b.number()});
        children.push_back(templ);
    }
    if (spec.annotations)
        children.push_back(b.add({.scope = QStringLiteral("meta"), .begin = QStringLiteral(R"(@[A-Za-z_][\w.]*)")}));
    if (spec.dollarVariables)
        children.push_back(b.add({.scope = QStringLiteral("variable"), .begin = QStringLiteral(R"(\$+[A-Za-z_]\w*)")}));
    children.push_back(b.string(QStringLiteral("\"")));
    if (spec.apostropheStrings)
        children.push_back(b.string(QStringLiteral("'")));
    else
        children.push_back(
            b.add({.scope = QStringLiteral("string"), .begin = QStringLiteral(R"('(?:\\.|[^\\'\n]){1,8}')")}));
    if (!spec.functionKeyword.isEmpty())
        children.push_back(
            b.titleAfter(QStringLiteral("\\b%1").arg(spec.functionKeyword), QStringLiteral("title.function")));
    children.push_back(b.titleAfter(spec.classKeyword, QStringLiteral("title.class")));
    // A name with a parenthesis after it is coloured as a function. notKeyword keeps words such as
    // "if" in "if (x)" for the keyword table. It comes after the title rules, which match at an
    // earlier keyword.
    children.push_back(b.add({.scope = {},
                              .begin = QStringLiteral(R"(([A-Za-z_]\w*)(?=\s*\())"),
                              .captureScopes = {{1, QStringLiteral("title.function")}},
                              .notKeyword = true}));
    children.push_back(b.number());
    b.contains(top, children);
    return b.take();
}

// The only words looked up are the literals; keys, markers and scalars are found by pattern.
Grammar yamlGrammar() {
    Builder b(QStringLiteral("yaml"), {QStringLiteral("yml")});
    const int top = Builder::top;
    b.keywords(top, {{"literal", "true false yes no null"}});
    // Needs the start of a line or a blank before it, so the # in a#b is part of the value.
    const int comment = b.lineComment(QStringLiteral(R"((?:^|(?<=\s))#)"));
    const int attr =
        b.add({.scope = QStringLiteral("attr"),
               .begin = QStringLiteral(R"([\w$][\w$ .-]*:(?=\s|$)|"(?:\\.|[^"\n])*":(?=\s|$)|'[^'\n]*':(?=\s|$))")});
    const int meta = b.add({.scope = QStringLiteral("meta"), .begin = QStringLiteral(R"(^---\s*$|^\.\.\.\s*$)")});
    const int anchor = b.add({.scope = QStringLiteral("type"), .begin = QStringLiteral(R"([&*][\w-]+)")});
    const int tag = b.add({.scope = QStringLiteral("type"), .begin = QStringLiteral(R"(!{1,2}[\w./:-]*)")});
    // A dash counts only before a space or at the end of a line, so -5 and a-b are not list marks.
    const int bullet = b.add({.scope = QStringLiteral("bullet"), .begin = QStringLiteral(R"(-(?=[ ]|$))")});
    // Runs until a line that starts without a blank, or to the end of the text. Empty lines do not
    // end it, since their line break counts as a blank for the lookahead.
    const int block = b.add({.scope = QStringLiteral("string"),
                             .begin = QStringLiteral(R"([|>][+-]?[0-9]?[ ]*\n(\s+))"),
                             .end = QStringLiteral(R"(^(?!\s)|\z)")});
    const int quote = b.string(QStringLiteral("\""));
    // A backslash has no special meaning in single quotes here, so the next apostrophe closes the
    // string.
    const int apos = b.string(QStringLiteral("'"), false);
    const int number = b.number(QStringLiteral(R"(\b[+-]?(?:\d[\d_]*(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?\b)"));
    b.contains(top, {comment, meta, attr, anchor, tag, bullet, block, quote, apos, number});
    return b.take();
}

Grammar xmlGrammar() {
    Builder b(QStringLiteral("xml"),
              {QStringLiteral("html"), QStringLiteral("xhtml"), QStringLiteral("rss"), QStringLiteral("atom"),
               QStringLiteral("xjb"), QStringLiteral("xsd"), QStringLiteral("xsl"), QStringLiteral("plist"),
               QStringLiteral("wsf"), QStringLiteral("svg")});
    const int comment = b.comment(QStringLiteral("<!--"), QStringLiteral("-->"));
    const int cdata = b.add({.scope = QStringLiteral("string"),
                             .begin = QStringLiteral(R"(<!\[CDATA\[)"),
                             .end = QStringLiteral(R"(\]\])")});
    // Needs a letter after the exclamation mark, so comments and CDATA sections do not match it.
    const int doctype =
        b.add({.scope = QStringLiteral("meta"), .begin = QStringLiteral(R"(<![A-Za-z])"), .end = QStringLiteral(">")});
    const int prolog =
        b.add({.scope = QStringLiteral("meta"), .begin = QStringLiteral(R"(<\?xml)"), .end = QStringLiteral(R"(\?>)")});
    const int entity =
        b.add({.scope = QStringLiteral("symbol"), .begin = QStringLiteral(R"(&[a-z]+;|&#[0-9]+;|&#x[a-f0-9]+;)")});
    // Opens at < or </ only when a name follows, so a lone < stays text. The lookahead leaves the
    // name for the rule below.
    const int tag = b.add({.scope = QStringLiteral("tag"),
                           .begin = QStringLiteral(R"(</?(?=[A-Za-z_:]))"),
                           .end = QStringLiteral("/?>")});
    // Only a word directly after < or / is the name; other words in the tag have to be followed by
    // = to count as attributes.
    const int name =
        b.add({.scope = QStringLiteral("name"), .begin = QStringLiteral(R"((?<=[</])[A-Za-z_:][\w.:-]*)")});
    const int attr = b.add({.scope = QStringLiteral("attr"), .begin = QStringLiteral(R"([A-Za-z_:][\w.:-]*(?=\s*=))")});
    // Takes a quoted value as one piece, so a > inside it does not end the tag.
    const int value = b.add({.scope = QStringLiteral("string"), .begin = QStringLiteral(R"("[^"]*"|'[^']*')")});
    b.contains(tag, {name, attr, value});
    b.contains(prolog, {attr, value});
    b.contains(Builder::top, {comment, cdata, doctype, prolog, entity, tag});
    return b.take();
}

// Works in two halves: outside braces the rules are for selectors, inside braces for declarations.
// The body contains itself, so nested blocks close in the right order.
Grammar cssGrammar() {
    Builder b(QStringLiteral("css"), {});
    const int comment = b.comment(QStringLiteral(R"(/\*)"), QStringLiteral(R"(\*/)"));
    const int atRule = b.add({.scope = QStringLiteral("keyword"), .begin = QStringLiteral(R"(@[\w-]+)")});
    const int id = b.add({.scope = QStringLiteral("selector-id"), .begin = QStringLiteral(R"(#[A-Za-z0-9_-]+)")});
    const int cls =
        b.add({.scope = QStringLiteral("selector-class"), .begin = QStringLiteral(R"(\.[A-Za-z_-][\w-]*)")});
    const int pseudo = b.add({.scope = QStringLiteral("selector-pseudo"), .begin = QStringLiteral(R"(::?[\w-]+)")});
    const int attrSel = b.add(
        {.scope = QStringLiteral("selector-attr"), .begin = QStringLiteral(R"(\[)"), .end = QStringLiteral(R"(\])")});
    const int tag = b.add({.scope = QStringLiteral("selector-tag"), .begin = QStringLiteral(R"(\b[a-z][a-z0-9]*\b)")});
    // Has no scope: it draws nothing and only switches the rules between its braces.
    const int body = b.add({.scope = {}, .begin = QStringLiteral(R"(\{)"), .end = QStringLiteral(R"(\})")});
    // A word counts as a property only with a colon after it, which is left in place.
    const int property =
        b.add({.scope = QStringLiteral("attribute"), .begin = QStringLiteral(R"(-{0,2}[A-Za-z][\w-]*(?=\s*:))")});
    // The unit belongs to the number, so 10px and 50% are one span each.
    const int number = b.number(QStringLiteral(R"(-?\b\d+(?:\.\d+)?(?:%|[a-z]+)?|-?\.\d+(?:%|[a-z]+)?)"));
    // Used inside a body alone; outside, the same text, such as #fff, is an id selector.
    const int color = b.add({.scope = QStringLiteral("number"), .begin = QStringLiteral(R"(#[0-9A-Fa-f]{3,8}\b)")});
    const int important = b.add({.scope = QStringLiteral("meta"), .begin = QStringLiteral("!important")});
    const int function = b.add({.scope = QStringLiteral("built_in"), .begin = QStringLiteral(R"([\w-]+(?=\())")});
    const int quote = b.string(QStringLiteral("\""));
    const int apos = b.string(QStringLiteral("'"));
    // Colour comes after the property here, and the quotes are strings with backslash escapes, as
    // at the top level.
    b.contains(body, {comment, property, color, number, important, function, quote, apos, body});
    b.contains(Builder::top, {comment, atRule, id, cls, pseudo, attrSel, body, tag, quote, apos});
    return b.take();
}

Grammar sqlGrammar() {
    // The last argument makes words and patterns ignore case, so SELECT and select are the same.
    Builder b(QStringLiteral("sql"), {}, true);
    const int top = Builder::top;
    b.keywords(
        top, {{"keyword",
               "abort add all alter and any as asc begin between by cascade case check column commit "
               "constraint create cross database default delete desc distinct drop else end escape except "
               "exists explain foreign from full group having if in index inner insert intersect into is join "
               "key left like limit natural not of offset on or order outer primary references replace "
               "returning right rollback select set table then to transaction trigger union unique update "
               "using values view when where with"},
              {"type",
               "bigint binary bit blob boolean char date datetime decimal double float int integer "
               "interval numeric real smallint text time timestamp tinyint varchar"},
              {"literal", "true false null unknown"},
              {"built_in", "avg count max min sum coalesce nullif cast current_date current_time current_timestamp"}});
    const int line = b.lineComment(QStringLiteral("--"));
    const int block = b.comment(QStringLiteral(R"(/\*)"), QStringLiteral(R"(\*/)"));
    const int apos =
        b.add({.scope = QStringLiteral("string"), .begin = QStringLiteral("'"), .end = QStringLiteral("'")});
    // A quoted identifier gets no colour, yet it is taken as one piece, so that a name such as
    // "order" is not looked up as a keyword.
    const int quoted = b.add({.scope = {}, .begin = QStringLiteral(R"("(?:[^"]|"")*")")});
    const int number = b.number(QStringLiteral(R"(\b\d+(?:\.\d+)?(?:[eE][-+]?\d+)?\b)"));
    // Longer operators are tried through optional parts, so <=> and <> are one span and not two or
    // three.
    const int op = b.add({.scope = QStringLiteral("operator"),
                          .begin = QStringLiteral(R"([-+*/=%^~]|&&?|\|\|?|!=?|<(?:=>?|<|>)?|>[>=]?)")});
    // Two quotes in a row are an escaped quote. As a child it is tried before the end of the
    // string, so 'it''s' stays one string.
    b.contains(apos, {b.add({.scope = {}, .begin = QStringLiteral("''")})});
    b.contains(top, {line, block, apos, quoted, number, op});
    return b.take();
}

Grammar rubyGrammar() {
    Builder b(QStringLiteral("ruby"), {QStringLiteral("rb"), QStringLiteral("gemspec"), QStringLiteral("podspec"),
                                       QStringLiteral("thor"), QStringLiteral("irb")});
    const int top = Builder::top;
    b.keywords(top, {{"keyword",
                      "and then defined module in return redo if BEGIN retry end for self when next until do begin "
                      "unless END rescue else break undef not super class case require yield alias while ensure "
                      "elsif or include attr_reader attr_writer attr_accessor __FILE__"},
                     {"built_in", "proc lambda puts require_relative raise loop print p"},
                     {"literal", "true false nil"}});
    const int comment = b.lineComment(QStringLiteral("#"));
    // Both marks count only at the start of a line.
    const int doc = b.comment(QStringLiteral(R"(^=begin)"), QStringLiteral(R"(^=end)"));
    // The begin takes the rest of its line and captures the name, which must start with a capital
    // or an underscore directly after the marks; "a << b" therefore opens nothing. <<~SQL closes
    // at a line that holds just SQL.
    const int heredoc = b.add({.scope = QStringLiteral("string"),
                               .begin = QStringLiteral(R"(<<[-~]?['"]?([A-Z_]\w*)['"]?[^\n]*\n)"),
                               .endSameAsBegin = true});
    const int subst =
        b.add({.scope = QStringLiteral("subst"), .begin = QStringLiteral(R"(#\{)"), .end = QStringLiteral(R"(\})")});
    const int quote =
        b.add({.scope = QStringLiteral("string"), .begin = QStringLiteral("\""), .end = QStringLiteral("\"")});
    const int apos = b.string(QStringLiteral("'"));
    // The lookbehind and the lookahead keep the double colon of Foo::Bar out.
    const int symbol = b.add({.scope = QStringLiteral("symbol"),
                              .begin = QStringLiteral(R"((?<!:):(?!\s|:)(?:[A-Za-z_]\w*[?!=]?|"[^"\n]*"))")});
    const int ivar =
        b.add({.scope = QStringLiteral("variable"), .begin = QStringLiteral(R"(@@?[A-Za-z_]\w*|\$[A-Za-z_]\w*)")});
    const int def = b.titleAfter(QStringLiteral(R"(\bdef)"), QStringLiteral("title.function"));
    const int cls = b.titleAfter(QStringLiteral(R"(\b(?:class|module))"), QStringLiteral("title.class"));
    const int number =
        b.number(QStringLiteral(R"(\b(?:0[xXbBoO][\da-fA-F_]+|\d[\d_]*(?:\.\d[\d_]*)?(?:[eE][+-]?\d+)?)\b)"));
    // Substitution works in double quotes; the string in single quotes knows only the backslash
    // escape.
    b.contains(quote, {b.backslashEscape(), subst});
    b.shareKeywords(subst, top);
    b.contains(subst, {quote, apos, number, ivar});
    b.contains(top, {doc, comment, heredoc, def, cls, quote, apos, symbol, ivar, number});
    return b.take();
}

Grammar markdownGrammar() {
    Builder b(QStringLiteral("markdown"), {QStringLiteral("md"), QStringLiteral("mkdown"), QStringLiteral("mkd")});
    // Either one to six hashes with a blank, or a line of text with = or - signs under it; the
    // second form takes both lines.
    const int section = b.add(
        {.scope = QStringLiteral("section"), .begin = QStringLiteral(R"(^#{1,6}[ \t][^\n]*|^[^\n]+\n(?:=+|-+)$)")});
    // The captured run of marks has to come back in the same length: four backticks are closed by
    // a line with four, not by one with three.
    const int fence = b.add(
        {.scope = QStringLiteral("code"), .begin = QStringLiteral(R"(^(```+|~~~+)[^\n]*\n)"), .endSameAsBegin = true});
    const int code = b.add({.scope = QStringLiteral("code"), .begin = QStringLiteral("`[^`\\n]+`")});
    const int bullet =
        b.add({.scope = QStringLiteral("bullet"), .begin = QStringLiteral(R"(^[ \t]*(?:[*+-]|\d+\.)(?=\s))")});
    const int quote = b.add({.scope = QStringLiteral("quote"), .begin = QStringLiteral(R"(^>[^\n]*)")});
    const int strong =
        b.add({.scope = QStringLiteral("strong"), .begin = QStringLiteral(R"(\*\*[^*\n]+\*\*|__[^_\n]+__)")});
    // The lookarounds on the underscore leave snake_case_names alone.
    const int emphasis =
        b.add({.scope = QStringLiteral("emphasis"), .begin = QStringLiteral(R"(\*[^*\n]+\*|(?<!\w)_[^_\n]+_(?!\w))")});
    // Five groups cover the whole link, but only the text (2) and the target (4) get a scope;
    // brackets and parentheses stay plain.
    const int link = b.add({.scope = {},
                            .begin = QStringLiteral(R"((!?\[)([^\]\n]*)(\]\()([^)\n]*)(\)))"),
                            .captureScopes = {{2, QStringLiteral("string")}, {4, QStringLiteral("link")}}});
    const int rule =
        b.add({.scope = QStringLiteral("section"), .begin = QStringLiteral(R"(^(?:\*{3,}|-{3,}|_{3,})\s*$)")});
    // The bullet stands before emphasis: in "* item *x*" both match at the first star, and it has
    // to be the list mark.
    b.contains(Builder::top, {fence, rule, section, bullet, quote, code, strong, emphasis, link});
    return b.take();
}

Grammar iniGrammar() {
    Builder b(QStringLiteral("ini"), {QStringLiteral("toml")}, true);
    const int top = Builder::top;
    b.keywords(top, {{"literal", "true false yes no on off"}});
    // Either sign opens a comment wherever it stands outside a string or a key.
    const int comment = b.lineComment(QStringLiteral(R"([;#])"));
    // One or more brackets, so [name] and [[name]] are both sections.
    const int section = b.add({.scope = QStringLiteral("section"), .begin = QStringLiteral(R"(^\s*\[+[^\]\n]*\]+)")});
    const int attr = b.add({.scope = QStringLiteral("attr"), .begin = QStringLiteral(R"(^\s*[\w.$"'-]+(?=\s*=))")});
    // Has to stand before the plain quote, or three quotes would be read as an empty string and a
    // new one.
    const int triple =
        b.add({.scope = QStringLiteral("string"), .begin = QStringLiteral(R"(""")"), .end = QStringLiteral(R"(""")")});
    const int quote = b.string(QStringLiteral("\""));
    const int apos = b.string(QStringLiteral("'"), false);
    const int variable =
        b.add({.scope = QStringLiteral("variable"), .begin = QStringLiteral(R"(\$[\w\d"][\w\d_]*|\$\{[^}\n]*\})")});
    const int number = b.number(QStringLiteral(R"([+-]?(?:0[xob][\da-fA-F_]+|\d[\d_]*(?:\.\d+)?(?:[eE][+-]?\d+)?)\b)"));
    b.contains(top, {comment, section, attr, triple, quote, apos, variable, number});
    return b.take();
}

// Every rule takes a line or its start, and several of them begin with the same signs, so the
// order of the list decides.
Grammar diffGrammar() {
    Builder b(QStringLiteral("diff"), {QStringLiteral("patch")});
    const int meta = b.add(
        {.scope = QStringLiteral("meta"),
         .begin = QStringLiteral(R"(^@@ +-\d+,\d+ +\+\d+,\d+ +@@|^\*\*\* +\d+,\d+ +\*\*\*\*$|^--- +\d+,\d+ +----$)")});
    const int comment = b.add(
        {.scope = QStringLiteral("comment"),
         .begin = QStringLiteral(
             R"(^Index: [^\n]*$|^={3,}$|^-{3}[^\n]*$|^\*{3} [^\n]*$|^\+{3}[^\n]*$|^\*{15}$|^diff --git[^\n]*$)")});
    const int addition = b.add({.scope = QStringLiteral("addition"), .begin = QStringLiteral(R"(^[+>!][^\n]*$)")});
    const int deletion = b.add({.scope = QStringLiteral("deletion"), .begin = QStringLiteral(R"(^[-<][^\n]*$)")});
    // Most special first: "--- 1,4 ----" also fits the comment rule, and "--- a/file" also fits
    // the deletion rule, so each must be tried before the wider one.
    b.contains(Builder::top, {meta, comment, addition, deletion});
    return b.take();
}

// The order is also the search order of grammarFor() and the order of highlightLanguages().
std::vector<Grammar> buildGrammars() {
    std::vector<Grammar> all;
    all.push_back(bashGrammar(QStringLiteral("bash"), {QStringLiteral("sh")}));
    all.push_back(shellGrammar());
    all.push_back(powershellGrammar());
    all.push_back(dosGrammar());
    all.push_back(pythonGrammar());
    // No function keyword is given, so function names are found by the parenthesis after them.
    // Apostrophes stay string quotes by default.
    all.push_back(cLikeGrammar(
        {.name = QStringLiteral("dart"),
         .aliases = {},
         .words = {{"keyword",
                    "abstract as assert async await base break case catch class const continue covariant default "
                    "deferred do dynamic else enum export extends extension external factory final finally for get "
                    "hide if implements import in interface is late library mixin new on operator part required "
                    "rethrow return sealed set show static super switch sync this throw try typedef var void when "
                    "while with yield"},
                   {"built_in",
                    "print Comparable DateTime Duration Function Iterable Iterator List Map Match Object "
                    "Pattern RegExp Set Stopwatch String StringBuffer Symbol Type Uri bool double int num "
                    "Future Stream"},
                   {"literal", "false true null"}},
         .templateStrings = false,
         .nestedComments = true,
         .annotations = true}));
    // Kept as a named list and passed in whole; typescript has a longer list of its own.
    const auto jsWords = std::initializer_list<Words>{
        {"keyword",
         "as in of if for while finally var new function do return void else break catch instanceof with throw "
         "case default try switch continue typeof delete let yield const class debugger async await static import "
         "from export extends"},
        {"literal", "true false null undefined NaN Infinity"},
        {"built_in",
         "setInterval setTimeout clearInterval clearTimeout require exports eval isFinite isNaN parseFloat parseInt "
         "decodeURI decodeURIComponent encodeURI encodeURIComponent escape unescape Object Function Boolean Symbol "
         "Math Date Number BigInt String RegExp Array Float32Array Float64Array Int8Array Uint8Array Int16Array "
         "Uint16Array Int32Array Uint32Array Map Set WeakMap WeakSet ArrayBuffer DataView JSON Promise Proxy "
         "Reflect Error EvalError RangeError ReferenceError SyntaxError TypeError URIError"},
        {"variable.language",
         "this super arguments console window document localStorage sessionStorage module global"}};
    all.push_back(cLikeGrammar(
        {.name = QStringLiteral("javascript"),
         .aliases = {QStringLiteral("js"), QStringLiteral("jsx"), QStringLiteral("mjs"), QStringLiteral("cjs")},
         .words = jsWords,
         .templateStrings = true,
         .functionKeyword = QStringLiteral("function")}));
    // "void" stands in two lists; the later one wins, so as a plain word it gets the built_in
    // scope.
    all.push_back(cLikeGrammar(
        {.name = QStringLiteral("typescript"),
         .aliases = {QStringLiteral("ts"), QStringLiteral("tsx"), QStringLiteral("mts"), QStringLiteral("cts")},
         .words = {{"keyword",
                    "as in of if for while finally var new function do return void else break catch instanceof with "
                    "throw case default try switch continue typeof delete let yield const class debugger async await "
                    "static import from export extends type interface enum declare namespace module abstract "
                    "implements private protected public readonly keyof infer is satisfies"},
                   {"literal", "true false null undefined NaN Infinity"},
                   {"built_in",
                    "any unknown never string number boolean symbol bigint object void Object Array Map "
                    "Set Promise JSON Math Date RegExp Error console window document require"},
                   {"variable.language", "this super arguments"}},
         .templateStrings = true,
         .functionKeyword = QStringLiteral("function"),
         .annotations = true}));
    all.push_back(jsonGrammar());
    all.push_back(yamlGrammar());
    all.push_back(xmlGrammar());
    all.push_back(cssGrammar());
    all.push_back(sqlGrammar());
    // Shared by the c and cpp grammars, so a type added here appears in both.
    const char* cTypes =
        "int float char unsigned signed short long double bool void size_t ssize_t int8_t int16_t int32_t int64_t "
        "uint8_t uint16_t uint32_t uint64_t wchar_t FILE";
    // Class titles are limited to struct, union and enum, so a variable named class gets no
    // special treatment.
    all.push_back(cLikeGrammar(
        {.name = QStringLiteral("c"),
         .aliases = {QStringLiteral("h")},
         .words = {{"keyword",
                    "asm auto break case const continue default do else enum extern for fortran goto if inline "
                    "register restrict return sizeof static struct switch typedef union volatile while _Alignas "
                    "_Alignof _Atomic _Generic _Noreturn _Static_assert _Thread_local"},
                   {"type", cTypes},
                   {"literal", "true false NULL"},
                   {"built_in",
                    "printf fprintf sprintf snprintf malloc calloc realloc free memcpy memset strlen "
                    "strcmp strcpy fopen fclose fread fwrite puts exit abort assert"}},
         .preprocessor = true,
         .apostropheStrings = false,
         .classKeyword = QStringLiteral(R"(\b(?:struct|union|enum))")}));
    // true, false and nullptr are keywords here, while NULL is a literal.
    all.push_back(cLikeGrammar(
        {.name = QStringLiteral("cpp"),
         .aliases = {QStringLiteral("cc"), QStringLiteral("c++"), QStringLiteral("h++"), QStringLiteral("hpp"),
                     QStringLiteral("hh"), QStringLiteral("hxx"), QStringLiteral("cxx")},
         .words = {{"keyword",
                    "alignas alignof and and_eq asm atomic_cancel atomic_commit atomic_noexcept auto bitand bitor "
                    "break case catch class co_await co_return co_yield compl concept const_cast consteval constexpr "
                    "constinit continue decltype default delete do dynamic_cast else enum explicit export extern "
                    "false final for friend goto if import inline module mutable namespace new noexcept not not_eq "
                    "nullptr operator or or_eq override private protected public reflexpr register "
                    "reinterpret_cast requires return sizeof static_assert static_cast struct switch synchronized "
                    "template this thread_local throw transaction_safe true try typedef typeid typename union using "
                    "virtual volatile while xor xor_eq const static"},
                   {"type", cTypes},
                   {"literal", "NULL"},
                   {"built_in",
                    "std string wstring vector map set unordered_map unordered_set list deque array "
                    "optional variant tuple pair shared_ptr unique_ptr weak_ptr cout cin cerr endl "
                    "printf malloc free memcpy strlen move forward make_shared make_unique"}},
         .rawStrings = true,
         .preprocessor = true,
         .apostropheStrings = false}));
    // Some words are listed twice and take the later scope: default ends as a literal, enum and
    // delegate as built_in, when they are looked up as plain words.
    all.push_back(cLikeGrammar(
        {.name = QStringLiteral("csharp"),
         .aliases = {QStringLiteral("cs"), QStringLiteral("c#")},
         .words = {{"keyword",
                    "abstract as base break case catch checked const continue default delegate do else event "
                    "explicit extern finally fixed for foreach goto if implicit in interface internal is lock "
                    "namespace new operator out override params private protected public readonly record ref "
                    "return sealed sizeof stackalloc static struct switch this throw try typeof unchecked unsafe "
                    "using virtual void volatile while async await var get set when where yield class enum"},
                   {"built_in",
                    "bool byte char decimal delegate double dynamic enum float int long nint nuint object "
                    "sbyte short string ulong uint ushort"},
                   {"literal", "default false null true"}},
         .apostropheStrings = false,
         .annotations = false}));
    // this and super stand in the keyword list and again under built_in, so they get the built_in
    // scope.
    all.push_back(cLikeGrammar(
        {.name = QStringLiteral("java"),
         .aliases = {QStringLiteral("jsp")},
         .words = {{"keyword",
                    "synchronized abstract private var static if const for while strictfp finally protected import "
                    "native final void enum else break transient catch instanceof volatile case assert package "
                    "default public try switch continue throws protected public private module requires exports do "
                    "sealed yield permits goto when class interface extends implements new return throw this super"},
                   {"literal", "false true null"},
                   {"type", "char boolean long float int byte short double"},
                   {"built_in", "super this String System Object Integer List Map"}},
         .apostropheStrings = false,
         .annotations = true}));
    // A backtick opens no string here, as template strings are off; an apostrophe quotes a
    // character.
    all.push_back(cLikeGrammar(
        {.name = QStringLiteral("kotlin"),
         .aliases = {QStringLiteral("kt"), QStringLiteral("kts")},
         .words = {{"keyword",
                    "abstract as val var vararg get set class object open private protected public noinline "
                    "crossinline dynamic final enum if else do while for when throw try catch finally import "
                    "package is in fun override companion reified inline lateinit init interface annotation data "
                    "sealed internal infix operator out by constructor super tailrec where const inner suspend "
                    "typealias external expect actual return break continue this"},
                   {"built_in",
                    "Byte Short Char Int Long Boolean Float Double Void Unit Nothing String Any List Map "
                    "println listOf mapOf"},
                   {"literal", "true false null"}},
         .templateStrings = false,
         .nestedComments = true,
         .apostropheStrings = false,
         .functionKeyword = QStringLiteral("fun"),
         .annotations = true}));
    // The class rule is bound to "type", so in "type Server struct" the name is the title and
    // struct is then found in the table.
    all.push_back(cLikeGrammar(
        {.name = QStringLiteral("go"),
         .aliases = {QStringLiteral("golang")},
         .words = {{"keyword",
                    "break case chan const continue default defer else fallthrough for func go goto if import "
                    "interface map package range return select struct switch type var"},
                   {"type",
                    "bool byte complex64 complex128 error float32 float64 int8 int16 int32 int64 string "
                    "uint8 uint16 uint32 uint64 int uint uintptr rune any"},
                   {"literal", "true false iota nil"},
                   {"built_in",
                    "append cap close complex copy imag len make new panic print println real recover "
                    "delete"}},
         .templateStrings = false,
         .apostropheStrings = false,
         .functionKeyword = QStringLiteral("func"),
         .classKeyword = QStringLiteral(R"(\btype)")}));
    // impl counts as a class keyword, so the name after it is coloured like the name after struct.
    all.push_back(cLikeGrammar(
        {.name = QStringLiteral("rust"),
         .aliases = {QStringLiteral("rs")},
         .words = {{"keyword",
                    "abstract as async await become box break const continue crate do dyn else enum extern false "
                    "final fn for if impl in let loop macro match mod move mut override priv pub ref return self "
                    "Self static struct super trait true try type typeof unsafe unsized use virtual where while "
                    "yield"},
                   {"type",
                    "i8 i16 i32 i64 i128 isize u8 u16 u32 u64 u128 usize f32 f64 str char bool Box Option "
                    "Result String Vec"},
                   {"literal", "true false Some None Ok Err"},
                   {"built_in",
                    "drop Copy Send Sized Sync Drop Fn FnMut FnOnce ToOwned Clone Debug PartialEq "
                    "PartialOrd Eq Ord AsRef AsMut Into From Default Iterator Extend IntoIterator "
                    "DoubleEndedIterator ExactSizeIterator SliceConcatExt ToString assert! assert_eq! "
                    "format! panic! print! println! vec! write! writeln!"}},
         .rawStrings = true,
         .nestedComments = true,
         .apostropheStrings = false,
         .functionKeyword = QStringLiteral("fn"),
         .classKeyword = QStringLiteral(R"(\b(?:struct|enum|trait|union|impl))")}));
    // The class keywords include extension, protocol and actor, so the names after these are
    // titles as well.
    all.push_back(cLikeGrammar(
        {.name = QStringLiteral("swift"),
         .aliases = {},
         .words = {{"keyword",
                    "actor any associatedtype async await as break case catch class continue convenience default "
                    "defer deinit didSet do dynamic else enum extension fallthrough fileprivate final for func get "
                    "guard if import indirect infix init inout internal in is isolated lazy let mutating "
                    "nonisolated open operator optional override postfix precedencegroup prefix private protocol "
                    "public repeat required rethrows return set some static struct subscript super switch throws "
                    "throw try typealias unowned var weak where while willSet self Self"},
                   {"literal", "false nil true"},
                   {"type", "Int Double Float String Bool Character Array Dictionary Set Optional Any AnyObject Void"},
                   {"built_in", "print abs min max zip stride"}},
         .nestedComments = true,
         .apostropheStrings = false,
         .functionKeyword = QStringLiteral("func"),
         .classKeyword = QStringLiteral(R"(\b(?:class|struct|enum|protocol|extension|actor))"),
         .annotations = true}));
    // The table is matched as written, so false and FALSE are both listed while False is not
    // found. Names with a dollar sign are taken by the variable rule before any lookup.
    all.push_back(cLikeGrammar(
        {.name = QStringLiteral("php"),
         .aliases = {},
         .words = {{"keyword",
                    "__CLASS__ __DIR__ __FILE__ __FUNCTION__ __LINE__ __METHOD__ __NAMESPACE__ __TRAIT__ die echo "
                    "exit include include_once print require require_once array abstract and as binary break case "
                    "catch class clone const continue declare default do else elseif empty enddeclare endfor "
                    "endforeach endif endswitch endwhile enum eval extends final finally fn for foreach from global "
                    "goto if implements instanceof insteadof interface isset list match namespace new or parent "
                    "private protected public readonly return switch throw trait try unset use var void while xor "
                    "yield static function"},
                   {"literal", "false FALSE null NULL true TRUE"},
                   {"built_in",
                    "Error Exception ArrayObject Closure Generator Iterator stdClass count strlen "
                    "array_map array_filter json_encode json_decode"}},
         .dollarVariables = true,
         .hashComments = true,
         .functionKeyword = QStringLiteral("function")}));
    all.push_back(rubyGrammar());
    all.push_back(markdownGrammar());
    all.push_back(iniGrammar());
    all.push_back(diffGrammar());
    return all;
}

// Built on the first call and kept to the end of the program, so pointers and references into it
// stay valid.
const std::vector<Grammar>& grammars() {
    static const std::vector<Grammar> all = buildGrammars();
    return all;
}

// Ignores case and blanks around the name and gives null for an empty or unknown one. All names
// are tried before the first alias, so an alias cannot hide a language of that name.
const Grammar* grammarFor(const QString& language) {
    const QString name = language.trimmed().toLower();
    if (name.isEmpty()) return nullptr;
    for (const Grammar& grammar : grammars())
        if (grammar.name == name) return &grammar;
    for (const Grammar& grammar : grammars())
        if (grammar.aliases.contains(name)) return &grammar;
    return nullptr;
}

// The common part of a word in every grammar; a grammar's extra characters are added where the
// words are read.
bool isWordChar(QChar c) {
    return c.isLetterOrNumber() || c == u'_';
}

// One open mode: where its span is in the output (or -1), and its terminators when its end was
// fixed by its begin.
struct Frame {
    int mode = 0;
    // An index and not a pointer, because the span list may move while it grows.
    qsizetype span = -1;
    // Set only for a mode whose end depends on its begin; otherwise null, and the pattern of the
    // mode is used.
    std::shared_ptr<QRegularExpression> terminators;
    int endGroup = -1;
};

// Builds the end pattern from the text that opened a mode. group is the child's own group in the
// parent's pattern, so group + 1 is the first capture of its begin, which has to hold the
// delimiter.
QString delimiterEnd(const QRegularExpressionMatch& match, int group, const QString& beginPattern) {
    const QString opened = match.captured(group);
    // Escaped, so that a delimiter with special characters is matched literally.
    const QString closing = QRegularExpression::escape(match.captured(group + 1));
    // A raw string's delimiter closes it with a parenthesis or quote around it.
    if (opened.endsWith(u'(')) return QStringLiteral("\\)") + closing + u'"';
    // The form with hashes: r##" gives "## as its end. The begin pattern is asked for a # because
    // other begins may end with a quote as well.
    if (opened.endsWith(u'"') && beginPattern.contains(u'#')) return u'"' + closing;
    // A closing fence stands at the start of its line with nothing but blanks after it.
    if (opened.startsWith(QStringLiteral("```")) || opened.startsWith(QStringLiteral("~~~")))
        return u'^' + closing + QStringLiteral("[ \\t]*$");
    // Heredocs: the word alone on its line, with tabs or spaces before it allowed.
    return QStringLiteral("^[\\t ]*") + closing + u'$';
}

// Walks the text once. Each round searches from pos for the next child begin or end of the
// innermost mode, looks up the words before it, and then closes the mode, emits a token or opens a
// child. Gives no value when the work exceeds the budget.
std::optional<HighlightResult> runGrammar(const Grammar& grammar, const QString& code) {
    HighlightResult result;
    const qsizetype n = code.size();
    // Grows with the length of the text; the extra 1 leaves a budget even for an empty text.
    const qsizetype budget = kHighlightStepsPerChar * (n + 1);
    // A default frame is the top mode without a span.
    std::vector<Frame> stack{Frame{}};
    // Fills in the length left at 0 when the span was opened; a mode without a scope has -1 and is
    // skipped.
    auto closeSpan = [&](qsizetype span, qsizetype end) {
        if (span >= 0)
            result.spans[static_cast<size_t>(span)].length = end - result.spans[static_cast<size_t>(span)].start;
    };
    auto wordStart = [&](QChar c) { return c.isLetter() || c == u'_' || grammar.wordStart.contains(c); };
    auto wordMore = [&](QChar c) { return isWordChar(c) || grammar.wordContinue.contains(c); };
    // The words of plain text between two terminators, looked up in the mode's table.
    auto keywordsIn = [&](const Mode& mode, qsizetype from, qsizetype to) {
        if (mode.keywords < 0) return;
        const QHash<QString, QString>& table = grammar.keywordTables[static_cast<size_t>(mode.keywords)];
        qsizetype i = from;
        while (i < to) {
            // Skips characters that start no word and those in the middle of one. It also looks at
            // the character before the range: in the bash text $1if the variable takes $1, and the
            // rest is not looked up as "if".
            if (!wordStart(code[i]) || (i > 0 && wordMore(code[i - 1]) && isWordChar(code[i]))) {
                ++i;
                continue;
            }
            qsizetype j = i + 1;
            while (j < to && wordMore(code[j])) ++j;
            // Words count towards the budget as well as searches.
            ++result.steps;
            const QString word = code.mid(i, j - i);
            const auto it = table.constFind(grammar.caseInsensitive ? word.toLower() : word);
            // The scope comes from the table; a word that is not in it simply gets no span.
            if (it != table.constEnd()) result.spans.push_back({i, j - i, *it});
            i = j;
        }
    };
    qsizetype pos = 0;
    while (pos < n) {
        // Nothing found so far is returned, so a caller sees either a full result or none.
        if (++result.steps > budget) return std::nullopt;
        // A reference into the stack: it must not be used after the push or pop further down.
        Frame& top = stack.back();
        const Mode& mode = grammar.modes[static_cast<size_t>(top.mode)];
        const QRegularExpression& terminators = top.terminators ? *top.terminators : mode.terminators;
        const int endGroup = top.terminators ? top.endGroup : mode.endGroup;
        // Neither children nor an end: nothing can stop this mode, so the rest is its text.
        if (terminators.pattern().isEmpty()) {
            keywordsIn(mode, pos, n);
            break;
        }
        // Matches with an offset into the whole text and not on a cut piece, so that lookbehinds,
        // ^ and \b see what stands before pos.
        const QRegularExpressionMatch match = terminators.match(code, pos);
        if (!match.hasMatch()) {
            // No terminator ahead (or PCRE2's limit): the rest is this mode's plain text.
            keywordsIn(mode, pos, n);
            break;
        }
        const qsizetype at = match.capturedStart(0);
        const qsizetype length = match.capturedLength(0);
        // The end counts only if its group makes up the whole match. This is tested before the
        // check for length 0, because an end such as $ is empty.
        if (endGroup > 0 && match.capturedStart(endGroup) >= 0 && match.capturedStart(endGroup) == at &&
            match.capturedLength(endGroup) == length) {
            keywordsIn(mode, pos, at);
            const Mode& open = mode;
            // The end text belongs to the span unless the mode excludes it.
            closeSpan(top.span, open.excludeEnd ? at : at + length);
            stack.pop_back();
            // With an empty end pos stays where it was; the round still made progress, since one
            // frame is gone.
            pos = at + length;
            // The top mode has no end, so the stack should not run empty; the check keeps
            // stack.back() valid in any case.
            if (stack.empty()) stack.push_back(Frame{});
            continue;
        }
        // The first alternative with a captured group is the child that matched. The numbers also
        // fit a pattern built for a single frame, since that lists the same children from group 1.
        size_t which = 0;
        while (which < mode.alternatives.size() && match.capturedStart(mode.alternatives[which]) < 0) ++which;
        if (which == mode.alternatives.size() || length == 0) {
            // A begin that matched nothing: step over one character as plain text.
            const qsizetype next = std::max(at, pos) + 1;
            keywordsIn(mode, pos, std::min(next, n));
            pos = next;
            continue;
        }
        const int group = mode.alternatives[which];
        const int child = mode.contains[which];
        const Mode& candidate = grammar.modes[static_cast<size_t>(child)];
        // The word is looked up in the table of the mode around it. In "if (x)" the word "if" is
        // found, so it gets its keyword scope and not that of a function name.
        if (candidate.notKeyword && mode.keywords >= 0) {
            const QString word = match.captured(group + 1);
            const QHash<QString, QString>& table = grammar.keywordTables[static_cast<size_t>(mode.keywords)];
            if (table.contains(grammar.caseInsensitive ? word.toLower() : word)) {
                keywordsIn(mode, pos, at + length);
                pos = at + length;
                continue;
            }
        }
        // The text before the begin still belongs to the parent, so it is looked up there before
        // the child opens.
        keywordsIn(mode, pos, at);
        if (candidate.beginOnly()) {
            // The span of the whole token goes in before those of its groups, so the more exact
            // scopes come later in the list.
            if (!candidate.scope.isEmpty()) result.spans.push_back({at, length, candidate.scope});
            // Group numbers are shifted to the alternation: for a title rule at group 5, its
            // groups 1 and 3 are 6 and 8. Groups that took no part have length 0 and are skipped.
            for (const auto& [inner, scope] : candidate.captureScopes)
                if (match.capturedLength(group + inner) > 0)
                    result.spans.push_back(
                        {match.capturedStart(group + inner), match.capturedLength(group + inner), scope});
            pos = at + length;
            continue;
        }
        Frame frame;
        frame.mode = child;
        if (!candidate.scope.isEmpty()) {
            // Opened with length 0; closeSpan() sets the length when the mode ends. An outer span
            // therefore stands before the spans inside it.
            result.spans.push_back({candidate.excludeBegin ? at + length : at, 0, candidate.scope});
            frame.span = static_cast<qsizetype>(result.spans.size()) - 1;
        }
        // The end is known only now, so this frame gets a pattern of its own, built like the one
        // in Builder::take() but with the end from delimiterEnd().
        if (candidate.endSameAsBegin) {
            // The child's own terminators with the end its begin named.
            QString pattern;
            int g = 1;
            // Each child adds a trailing bar, which is right because an end always follows.
            // Without children the pattern is the end alone, at group 1.
            for (int grandchild : candidate.contains) {
                const Mode& c = grammar.modes[static_cast<size_t>(grandchild)];
                pattern += u'(' + c.beginPattern + QStringLiteral(")|");
                g += 1 + c.beginGroups;
            }
            pattern += u'(' + delimiterEnd(match, group, candidate.beginPattern) + u')';
            frame.endGroup = g;
            // The options and the limit must match those of Builder::compile(), or the children
            // would behave differently inside this mode.
            frame.terminators = std::make_shared<QRegularExpression>(
                QStringLiteral("(*LIMIT_MATCH=%1)").arg(kPcreMatchLimit) + pattern,
                QRegularExpression::MultilineOption |
                    (grammar.caseInsensitive ? QRegularExpression::CaseInsensitiveOption
                                             : QRegularExpression::NoPatternOption));
        }
        stack.push_back(std::move(frame));
        pos = at + length;
    }
    // Modes still open at the end of the text run up to it. The top frame at 0 has no span and is
    // left out.
    for (qsizetype j = static_cast<qsizetype>(stack.size()) - 1; j > 0; --j)
        closeSpan(stack[static_cast<size_t>(j)].span, n);
    // Drops spans that cover nothing, such as an opened mode with no text. It must come after the
    // closing above, since it shifts the indexes the frames hold.
    std::erase_if(result.spans, [](const HighlightSpan& span) { return span.length <= 0; });
    return result;
}

// highlight.js writes scope "title.function" as the classes "title function_": the palettes
// are keyed by that class form.
QString classForm(const QString& scope) {
    // Part number i gets i underscores: title.class.inherited becomes title.class_.inherited__,
    // and a scope without a dot stays as it is.
    const QStringList parts = scope.split(u'.');
    QString out = parts.first();
    for (qsizetype i = 1; i < parts.size(); ++i) out += u'.' + parts[i] + QString(i, u'_');
    return out;
}

// Keeps the alpha byte of the value, so the colours in the tables need it written out as FF.
QColor rgb(QRgb value) {
    return QColor::fromRgba(value);
}

// Spreads each group over its scopes, one entry per scope. Scopes without an entry, such as
// punctuation, tag or link, keep the base colour.
HighlightPalette makeGithub(bool dark) {
    auto pick = [dark](QRgb light, QRgb darkValue) { return rgb(dark ? darkValue : light); };
    struct Group {
        const char* scopes;
        QRgb light, dark;
    };
    // The scopes are in class form, with the underscores classForm() adds; written without them, a
    // dotted scope would not be found.
    const Group groups[] = {
        {"doctag keyword meta-keyword template-tag template-variable type variable.language_", 0xFFD73A49, 0xFFFF7B72},
        {"title title.class_ title.class_.inherited__ title.function_", 0xFF6F42C1, 0xFFD2A8FF},
        {"attr attribute literal meta number operator variable selector-attr selector-class selector-id", 0xFF005CC5,
         0xFF79C0FF},
        {"regexp string meta-string", 0xFF032F62, 0xFFA5D6FF},
        {"built_in symbol", 0xFFE36209, 0xFFFFA657},
        {"comment code formula", 0xFF6A737D, 0xFF8B949E},
        {"name quote selector-tag selector-pseudo", 0xFF22863A, 0xFF7EE787},
        {"subst", 0xFF24292E, 0xFFC9D1D9},
        {"section", 0xFF005CC5, 0xFF1F6FEB},
        {"bullet", 0xFF735C0F, 0xFFF2CC60},
        {"emphasis", 0xFF24292E, 0xFFC9D1D9},
        {"strong", 0xFF24292E, 0xFFC9D1D9},
        {"addition", 0xFF22863A, 0xFFAFF5B4},
        {"deletion", 0xFFB31D28, 0xFFFFDCD7},
    };
    HighlightPalette palette;
    for (const Group& group : groups)
        for (const QString& scope : QString::fromLatin1(group.scopes).split(u' '))
            palette.entries.emplace_back(scope, pick(group.light, group.dark));
    return palette;
}

// The shorter palette for shell languages. A scope that is missing here keeps the base colour.
HighlightPalette makeConsole(bool dark) {
    struct Group {
        const char* scopes;
        // The order is dark first and then light, the reverse of makeGithub(); an empty value
        // leaves the scope out for that brightness.
        std::optional<QRgb> dark, light;
    };
    const Group groups[] = {
        {"built_in title function", 0xFFF9F1A5, 0xFF9A7B00},
        {"keyword variable literal", 0xFF16C60C, 0xFF0E8A0A},
        {"string", 0xFF3A96DD, 0xFF2A78B8},
        {"number", 0xFFF2F2F2, std::nullopt},
        {"comment doctag", 0xFF13A10E, 0xFF13A10E},
        {"operator params", 0xFF767676, 0xFF767676},
        {"type class", 0xFFCCCCCC, 0xFF555555},
    };
    HighlightPalette palette;
    for (const Group& group : groups) {
        const std::optional<QRgb> value = dark ? group.dark : group.light;
        // Skipped and not stored as an empty colour, so colorOf() gives no value and numbers in
        // light mode keep the base colour.
        if (!value) continue;
        for (const QString& scope : QString::fromLatin1(group.scopes).split(u' '))
            palette.entries.emplace_back(scope, rgb(*value));
    }
    return palette;
}

// The names of the shells whose blocks the host could run; fixed, so that the colours of a block
// do not depend on which shells this machine has.
bool consoleLanguage(const QString& name) {
    // Compares the name as highlightCode() has lowered it. Aliases are listed one by one, because
    // this check does not go through grammarFor().
    static const QStringList names{QStringLiteral("powershell"), QStringLiteral("pwsh"), QStringLiteral("ps1"),
                                   QStringLiteral("ps"),         QStringLiteral("cmd"),  QStringLiteral("bat"),
                                   QStringLiteral("batch"),      QStringLiteral("dos")};
    return names.contains(name);
}

// A least-recently-used cache: the list holds the entries in order of use and the hash finds them
// by key. List iterators stay valid while other entries are added, moved or removed, so the hash
// can keep them. Every key has to be in both.
struct Cache {
    std::list<std::pair<QString, HighlightedCode>> entries;  // most recent first
    QHash<QString, std::list<std::pair<QString, HighlightedCode>>::iterator> index;
    HighlightCacheStats stats;
};

// Created at the first use and shared by all callers.
Cache& cache() {
    static Cache c;
    return c;
}

}  // namespace

// A plain search through a short list; the first entry of a name wins. No value means that the
// text keeps its base colour.
std::optional<QColor> HighlightPalette::colorOf(const QString& scope) const {
    for (const auto& [name, color] : entries)
        if (name == scope) return color;
    return std::nullopt;
}

// The first call builds both variants; the returned references stay valid to the end of the
// program.
const HighlightPalette& githubPalette(bool dark) {
    static const HighlightPalette light = makeGithub(false), darkPalette = makeGithub(true);
    return dark ? darkPalette : light;
}

const HighlightPalette& consolePalette(bool dark) {
    static const HighlightPalette light = makeConsole(false), darkPalette = makeConsole(true);
    return dark ? darkPalette : light;
}

// The colour of text without a scope, used with both palettes and equal to the colour of subst in
// the larger one.
QColor highlightBaseColor(bool dark) {
    return rgb(dark ? 0xFFC9D1D9 : 0xFF24292E);
}

// True for names and aliases alike. The first call builds all grammars.
bool canHighlight(const QString& language) {
    return grammarFor(language) != nullptr;
}

QStringList highlightLanguages() {
    // Main names only, in build order; aliases are not listed.
    QStringList names;
    for (const Grammar& grammar : grammars()) names << grammar.name;
    return names;
}

// Runs the grammar with no cache and no size limit. No value means either an unknown language or a
// text that used up the step budget.
std::optional<HighlightResult> highlightSpans(const QString& code, const QString& language) {
    const Grammar* grammar = grammarFor(language);
    if (!grammar) return std::nullopt;
    return runGrammar(*grammar, code);
}

// Gives the text with its colour ranges, or no value when the caller should show it plain: an
// empty or too long text, an unknown language, or a spent budget.
std::optional<HighlightedCode> highlightCode(const QString& code, const QString& language, const TextStyle& style,
                                             bool dark) {
    const QString name = language.trimmed().toLower();
    // Refused before the cache is touched, so these calls count neither as hits nor as misses.
    if (code.isEmpty() || code.size() > kHighlightMaxChars || !canHighlight(name)) return std::nullopt;
    Cache& c = cache();
    // The name goes in as given, so "py" and "python" are separate entries for the same code.
    // Brightness and text style are part of the key too. The separators keep neighbouring fields
    // from running together, and the code stands last because it can contain anything.
    const QString key = QStringLiteral("%1\x1f%2\x1f%3\x1f%4\x1f%5\x1f")
                            .arg(name)
                            .arg(dark ? 1 : 0)
                            .arg(style.size)
                            .arg(style.weight)
                            .arg(style.height) +
                        code;
    if (auto it = c.index.find(key); it != c.index.end()) {
        // Moves the entry to the front without copying it; its iterator stays valid, so the hash
        // needs no change.
        c.entries.splice(c.entries.begin(), c.entries, *it);
        ++c.stats.hits;
        return c.entries.front().second;
    }
    // Counted before the grammar runs. A text that fails is not stored, so each further call for
    // it is a miss and runs again.
    ++c.stats.misses;
    const std::optional<HighlightResult> spans = highlightSpans(code, name);
    if (!spans) return std::nullopt;
    const HighlightPalette& palette = consoleLanguage(name) ? consolePalette(dark) : githubPalette(dark);
    HighlightedCode out;
    out.text = code;
    QTextCharFormat base;
    base.setForeground(highlightBaseColor(dark));
    // The base colour covers the whole text and comes first; the ranges after it lie on top.
    out.formats.append({0, static_cast<int>(code.size()), base});
    for (const HighlightSpan& span : spans->spans) {
        // The span holds the dotted scope and the palette the class form, so the scope is
        // converted before the lookup.
        const std::optional<QColor> color = palette.colorOf(classForm(span.scope));
        if (!color) continue;
        QTextCharFormat format;
        format.setForeground(*color);
        out.formats.append({static_cast<int>(span.start), static_cast<int>(span.length), format});
    }
    // The entry goes into the list first, because the hash stores an iterator to it.
    c.entries.emplace_front(key, out);
    c.index.insert(key, c.entries.begin());
    // One call adds at most one entry, so dropping one is enough. The key is read from the last
    // entry, so the hash is cleaned before that entry goes.
    if (c.entries.size() > static_cast<size_t>(kHighlightCacheSize)) {
        c.index.remove(c.entries.back().first);
        c.entries.pop_back();
    }
    c.stats.size = static_cast<qsizetype>(c.entries.size());
    return out;
}

HighlightCacheStats highlightCacheStats() {
    HighlightCacheStats stats = cache().stats;
    // Taken from the list and not from the stored number, which clearHighlightCache() leaves as it
    // was.
    stats.size = static_cast<qsizetype>(cache().entries.size());
    return stats;
}

// Empties list and hash together, since the hash holds iterators into the list. The counts of hits
// and misses go on.
void clearHighlightCache() {
    cache().entries.clear();
    cache().index.clear();
}

}  // namespace vorblen
