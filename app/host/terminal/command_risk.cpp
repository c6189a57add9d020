/*
 * Rates a command by its text, without running it: the first rule that matches gives the risk, and
 * no match gives nullopt. commandRisk fills a RiskViews for the shell. PowerShell text is cut into
 * words and heads by regular expressions; bash text goes through BashReader, which undoes quoting
 * and queues nested commands, and BashAnalysis, which finds the programs being run and sets flags.
 * rate() then tests the finished views in a fixed order, so the views must be complete before it
 * is called.
 */
#include "app/host/terminal/command_risk.h"

#include <QRegularExpression>
#include <QSet>
#include <QStringList>
#include <initializer_list>

namespace vorblen {
namespace {

// Patterns are ASCII (no UCP): `\b` and `\w` as the rules mean them.
QRegularExpression riskPattern(const char* pattern, bool multiLine = false, bool caseless = false) {
    // Case counts by default, because most callers match text that is already lower-cased; their
    // patterns therefore have to be written in lower case.
    QRegularExpression::PatternOptions options = QRegularExpression::NoPatternOption;
    if (multiLine) options |= QRegularExpression::MultilineOption;
    if (caseless) options |= QRegularExpression::CaseInsensitiveOption;
    return QRegularExpression(QString::fromLatin1(pattern), options);
}

// Variables are not expanded in the text, so the folders are listed both as plain paths and in
// their PowerShell and cmd spellings.
const QRegularExpression& systemDirPattern() {
    static const QRegularExpression re = riskPattern(
        "c:\\\\windows|\\$env:windir|\\$env:systemroot|%windir%|%systemroot%|program files|\\$env:programfiles|"
        "\\$\\{env:programfiles|%programfiles%|c:\\\\programdata|\\$env:programdata");
    return re;
}

const QRegularExpression& callOperatorPattern() {
    // An & or . counts at the start of a command and before a quote, a variable or a bracket: &
    // $tool matches, a & b does not. Multi-line mode lets ^ match at each line start.
    static const QRegularExpression re = riskPattern("(^|[;|{(\\n]|&&)\\s*[&.]\\s*[$'\"({]", true);
    return re;
}

// A folder must follow the start, a space, a quote or one of = : < >, so x=/etc/hosts matches and
// /home/me/etc/hosts does not. The \b keeps /etcetera out. Device names after /dev/ need no such
// start.
const QRegularExpression& linuxSystemDirPattern() {
    static const QRegularExpression re = riskPattern(
        "(^|[\\s'\"=:<>])/(etc|usr|boot|bin|sbin|lib|lib64|sys)(/|\\b|$)|/dev/(sd|hd|vd|xvd|nvme|mmcblk|loop|dm-|md)");
    return re;
}

using Words = QSet<QString>;

bool holdsAny(const Words& set, std::initializer_list<const char*> members) {
    for (const char* member : members) {
        if (set.contains(QString::fromLatin1(member))) return true;
    }
    return false;
}

// The word has to be longer than the prefix: remove-job matches remove-, but the bare prefix does
// not.
bool anyStartsWith(const Words& set, const char* prefix) {
    const QString p = QString::fromLatin1(prefix);
    for (const QString& word : set) {
        if (word.size() > p.size() && word.startsWith(p)) return true;
    }
    return false;
}

// Unlike in anyStartsWith, a word equal to the suffix counts.
bool anyEndsWith(const Words& set, const char* suffix) {
    const QString s = QString::fromLatin1(suffix);
    for (const QString& word : set) {
        if (word.endsWith(s)) return true;
    }
    return false;
}

// The views the rules read, and what the bash reading found on its own.
struct RiskViews {
    ShellKind shell = ShellKind::powerShell;
    QString lower;
    QString sent;  // in its own case, for curl's short options
    // Words come from any position in the command, while heads are those found where a program is
    // named. A rule that uses words also catches a name passed as an argument.
    Words words;
    Words heads;
    // Keeps the heads in the order found, with repeats, so that BashAnalysis can pick out those
    // added by one statement. The PowerShell reading leaves it empty.
    QStringList headList;
    // This flag and the ones below are set by the bash reading; for PowerShell they stay false and
    // the rules rely on the text, words and heads.
    bool unclear = false;
    bool obfuscated = false;
    bool upload = false;
    bool disk = false;
    bool deletes = false;
    bool system = false;
    bool systemRedirect = false;
    bool install = false;
    bool service = false;
    bool process = false;
    bool elevate = false;
    // Set when bash starts a shell, eval or source. Together with a fetch it makes the command a
    // download.
    bool runs = false;
};

// Matches the lower-cased view, so a pattern containing a capital letter would never match it.
bool has(const RiskViews& views, const char* pattern, bool multiLine = false) {
    return riskPattern(pattern, multiLine).match(views.lower).hasMatch();
}

// ---- the PowerShell reading ----

QStringList psWords(const QString& text) {
    // Quotes do not hold words together here: a quoted text with spaces gives several words, each
    // stripped of quotes at its ends. The input must be lower-cased for the .exe ending to be
    // found; "c:\tools\x.exe" becomes c:\tools\x.
    static const QRegularExpression split(QStringLiteral("[\\s;|&(){}\\[\\],=<>]+"));
    QStringList out;
    for (QString piece : text.split(split, Qt::SkipEmptyParts)) {
        qsizetype start = 0;
        while (start < piece.size() && QStringLiteral("\"'`@").contains(piece[start])) ++start;
        qsizetype end = piece.size();
        while (end > start && QStringLiteral("\"'`").contains(piece[end - 1])) --end;
        piece = piece.mid(start, end - start);
        if (piece.endsWith(QStringLiteral(".exe"))) piece.chop(4);
        if (!piece.isEmpty()) out << piece;
    }
    return out;
}

Words psHeads(const QString& text) {
    // A new piece also starts inside brackets and braces, so the first command of a script block
    // becomes a head. A single & is not a cut, but psWords drops it, so & foo gives foo.
    static const QRegularExpression split(QStringLiteral("[;|\\n{}()]|&&"));
    static const Words launchers{
        QStringLiteral("."),        QStringLiteral("/c"),   QStringLiteral("/k"),    QStringLiteral("-c"),
        QStringLiteral("-command"), QStringLiteral("sudo"), QStringLiteral("gsudo"), QStringLiteral("start-process"),
        QStringLiteral("saps"),     QStringLiteral("start")};
    Words heads;
    for (const QString& piece : text.split(split)) {
        const QStringList words = psWords(piece);
        for (qsizetype i = 0; i < words.size(); ++i) {
            // A word after a launcher is a head as well: sudo start-process notepad gives sudo,
            // start-process and notepad.
            if (i == 0 || launchers.contains(words[i - 1])) heads.insert(words[i]);
        }
    }
    return heads;
}

// True for a script by its ending or for a path, whose effect the command text does not tell:
// deploy.ps1, ./tool or c:\x\y. A leading dash keeps an option that holds a backslash from
// counting as a path.
bool psOpaque(const QString& head) {
    static const QRegularExpression script(QStringLiteral("\\.(ps1|psm1|bat|cmd|vbs|vbe|wsf|hta|scr|com|lnk|js)$"));
    return script.match(head).hasMatch() || head.startsWith(QStringLiteral(".\\")) ||
           head.startsWith(QStringLiteral("./")) || (head.contains(u'\\') && !head.startsWith(u'-'));
}

// ---- the bash reading ----

struct BashWord {
    QString text;
    // Turns false when any part comes from an expansion, a glob or $'...'. The text is then an
    // approximation and cannot be relied on as a program name.
    bool literal = true;
    // Judged on the source text with its quotes, so 'A=b' in quotes remains an ordinary word.
    bool assignment = false;
};

struct BashStatement {
    QList<BashWord> words;
    QString heredoc;
    // Set as soon as the delimiter is read, while the body arrives only after the line ends; until
    // then heredoc is empty.
    bool hasHeredoc = false;
};

const Words& shellWords() {
    static const Words set{QStringLiteral("sh"),  QStringLiteral("bash"), QStringLiteral("dash"),
                           QStringLiteral("zsh"), QStringLiteral("ksh"),  QStringLiteral("busybox")};
    return set;
}

// Scans the text once with m_i, joining pieces into words and words into statements. Quotes and
// escapes are resolved on the way, so r''m reads as rm. Commands inside substitutions are appended
// to the nested list for a later reader, and an unfinished quote or bracket sets the unclear flag
// instead of failing. The position is never reset, so one object serves one read().
class BashReader {
public:
    BashReader(const QString& text, QStringList& nested, QStringList& redirects, bool& unclear, bool& obfuscated)
        : m_s(text), m_nested(nested), m_redirects(redirects), m_unclear(unclear), m_obfuscated(obfuscated) {}

    QList<BashStatement> read() {
        const qsizetype n = m_s.size();
        while (m_i < n) {
            const QChar c = m_s[m_i];
            // A carriage return counts as a blank, so text with CRLF line ends gives the same
            // words.
            if (c == u' ' || c == u'\t' || c == u'\r') {
                endWord();
                ++m_i;
            } else if (c == u'\n') {
                // The order matters: endWord queues a waiting here-document delimiter,
                // endStatement stores the statement the body belongs to, and the bodies begin just
                // after the line feed.
                endWord();
                endStatement();
                ++m_i;
                readHeredocBodies();
            } else if (c == u'#' && !m_inWord) {
                while (m_i < n && m_s[m_i] != u'\n') ++m_i;
            } else if (c == u'&' && m_i + 1 < n && m_s[m_i + 1] == u'>') {
                // Handled before the separators, because there the & of &> would end the
                // statement.
                redirect();
            } else if (c == u';' || c == u'&' || c == u'|' || c == u'(' || c == u')') {
                // Each of these characters ends a statement, and && simply does so twice; the
                // second time the statement is empty and nothing is stored. ls && rm x gives two
                // statements, ls and rm x.
                endWord();
                endStatement();
                ++m_i;
            } else if (c == u'<' || c == u'>') {
                redirect();
            } else if (c == u'\\') {
                startWord();
                // A backslash at a line end joins the two lines; elsewhere the next character
                // loses its meaning and is taken as it is, so r\m reads as rm.
                if (m_i + 1 < n && m_s[m_i + 1] == u'\n') {
                    m_i += 2;
                } else {
                    if (m_i + 1 < n) m_word.text += m_s[m_i + 1];
                    m_i += 2;
                }
            } else if (c == u'\'') {
                startWord();
                const qsizetype close = m_s.indexOf(u'\'', m_i + 1);
                // Without a closing quote the rest of the text becomes part of the word, so its
                // content is still seen, and the reading is marked unclear.
                if (close < 0) {
                    m_unclear = true;
                    m_word.text += m_s.mid(m_i + 1);
                    m_i = n;
                } else {
                    m_word.text += m_s.mid(m_i + 1, close - m_i - 1);
                    m_i = close + 1;
                }
            } else if (c == u'"') {
                startWord();
                doubleQuoted();
            } else if (c == u'`') {
                startWord();
                backtick();
            } else if (c == u'$') {
                startWord();
                dollar(false);
            } else {
                startWord();
                // A glob may expand to another name, so a command such as /bin/r? must not be
                // judged by its spelling.
                if (c == u'*' || c == u'?') m_word.literal = false;
                m_word.text += c;
                ++m_i;
            }
        }
        // The text may end without a separator; these two calls file what is still open.
        endWord();
        endStatement();
        if (!m_heredocs.isEmpty()) m_unclear = true;  // a here-document without its end
        return m_statements;
    }

private:
    // What the next finished word stands for. redirect() sets it after an operator, and endWord()
    // uses it once and goes back to word.
    enum class Next { word, target, input, hereString, heredocDelimiter };

    // Does nothing inside a word, so pieces that touch are joined: "r"m gives rm. The start
    // position lets endWord and redirect look at the source text of the word.
    void startWord() {
        if (m_inWord) return;
        m_inWord = true;
        m_wordStart = m_i;
        m_word = BashWord{};
    }

    // Files the finished word by what m_next expected. Output targets, here-strings and delimiters
    // go to their own lists, input file names are dropped, and anything else joins the statement.
    void endWord() {
        if (!m_inWord) return;
        m_inWord = false;
        // The source slice still has its quotes, which decide whether a brace, an exclamation mark
        // or an assignment has its special meaning; m_word.text has lost them.
        const QString raw = m_s.mid(m_wordStart, m_i - m_wordStart);
        const Next next = m_next;
        m_next = Next::word;
        if (next == Next::target) {
            m_redirects << m_word.text;
            return;
        }
        if (next == Next::input) return;
        if (next == Next::hereString) {
            m_nested << m_word.text;
            return;
        }
        if (next == Next::heredocDelimiter) {
            m_heredocs << m_word.text;
            m_current.hasHeredoc = true;
            return;
        }
        // Ends the statement so that the word after a brace or ! stands first in the next one and
        // is read as a command.
        if (raw == QStringLiteral("{") || raw == QStringLiteral("}") || raw == QStringLiteral("!")) {
            endStatement();
            return;
        }
        // Accepts a plain name, an array element and appending: X=rm, a[1]=x and PATH+=:/opt.
        static const QRegularExpression assignment(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*(\\[[^\\]]*\\])?\\+?="));
        m_word.assignment = assignment.match(raw).hasMatch();
        m_current.words << m_word;
    }

    void endStatement() {
        // A statement that has a here-document but no words is kept as well, so that the body has
        // somewhere to go.
        if (!m_current.words.isEmpty() || m_current.hasHeredoc) m_statements << m_current;
        m_current = BashStatement{};
    }

    void readHeredocBodies() {
        while (!m_heredocs.isEmpty()) {
            const QString delimiter = m_heredocs.takeFirst();
            QString body;
            bool closed = false;
            while (m_i < m_s.size()) {
                qsizetype end = m_s.indexOf(u'\n', m_i);
                if (end < 0) end = m_s.size();
                const QString line = m_s.mid(m_i, end - m_i);
                m_i = end + 1;
                // Leading tabs are removed for the comparison, as <<- allows, while the body keeps
                // the line as written.
                QString bare = line;
                while (bare.startsWith(u'\t')) bare.remove(0, 1);
                if (bare == delimiter) {
                    closed = true;
                    break;
                }
                body += line + u'\n';
            }
            if (!closed) m_unclear = true;
            for (qsizetype k = m_statements.size() - 1; k >= 0; --k) {
                if (m_statements[k].hasHeredoc && m_statements[k].heredoc.isEmpty()) {
                    // An empty heredoc marks a statement still waiting for its body, so an empty
                    // body is stored as a line feed.
                    m_statements[k].heredoc = body.isEmpty() ? QStringLiteral("\n") : body;
                    break;
                }
            }
        }
    }

    void redirect() {
        // A word of digits just before the operator is the descriptor, not an argument.
        if (m_inWord) {
            const QString raw = m_s.mid(m_wordStart, m_i - m_wordStart);
            bool digits = !raw.isEmpty();
            for (QChar ch : raw) digits = digits && ch.isDigit();
            // In 2>err the 2 is dropped as a descriptor. In >5>b the 5 is itself the awaited
            // target, so it is filed through endWord like a name.
            if (digits && m_next == Next::word) {
                m_inWord = false;
            } else {
                endWord();
            }
        }
        const qsizetype n = m_s.size();
        const QChar first = m_s[m_i];
        if ((first == u'<' || first == u'>') && m_i + 1 < n && m_s[m_i + 1] == u'(') {
            m_i += 2;
            // balanced() expects the opening bracket to be passed already. The command inside is
            // queued, and the word becomes a descriptor path such as bash would pass: bash <(curl
            // -s srv) leaves bash and /dev/fd/63 here, with curl -s srv read later.
            m_nested << balanced();
            startWord();
            m_word.literal = false;
            m_word.text += QStringLiteral("/dev/fd/63");
            return;
        }
        // The longest operator is tested first; otherwise <<< would be taken for a here-document
        // and wait for a body that never comes.
        if (m_s.mid(m_i, 3) == QStringLiteral("<<<")) {
            m_i += 3;
            m_next = Next::hereString;
            return;
        }
        if (m_s.mid(m_i, 2) == QStringLiteral("<<")) {
            m_i += 2;
            if (m_i < n && m_s[m_i] == u'-') ++m_i;
            m_next = Next::heredocDelimiter;
            return;
        }
        // What remains is a plain redirect of any length, such as >>, >| or &>. In 2>&1 the
        // characters >& are passed over and 1 is filed as the target.
        const bool output = first == u'>' || first == u'&';
        while (m_i < n && (m_s[m_i] == u'<' || m_s[m_i] == u'>' || m_s[m_i] == u'&' || m_s[m_i] == u'|')) ++m_i;
        m_next = output ? Next::target : Next::input;
    }

    // The text up to the parenthesis closing one already passed, quotes respected.
    QString balanced() {
        const qsizetype start = m_i;
        int depth = 1;
        const qsizetype n = m_s.size();
        while (m_i < n) {
            const QChar c = m_s[m_i];
            // Passing two characters keeps an escaped bracket or quote from being counted.
            if (c == u'\\') {
                m_i += 2;
                continue;
            }
            if (c == u'\'') {
                const qsizetype close = m_s.indexOf(u'\'', m_i + 1);
                m_i = close < 0 ? n : close + 1;
                continue;
            }
            if (c == u'"') {
                ++m_i;
                while (m_i < n && m_s[m_i] != u'"') m_i += m_s[m_i] == u'\\' ? 2 : 1;
                ++m_i;
                continue;
            }
            if (c == u'(') ++depth;
            if (c == u')' && --depth == 0) {
                const QString inner = m_s.mid(start, m_i - start);
                ++m_i;
                return inner;
            }
            ++m_i;
        }
        // With no closing bracket the remaining text is still returned, so its commands are read
        // even though the result is marked unclear.
        m_unclear = true;
        m_i = n;
        return m_s.mid(start);
    }

    void backtick() {
        ++m_i;
        QString inner;
        const qsizetype n = m_s.size();
        while (m_i < n && m_s[m_i] != u'`') {
            if (m_s[m_i] == u'\\' && m_i + 1 < n) {
                // One level of backslashes is removed, so an escaped inner backtick opens a
                // substitution of its own when the queued text is read.
                inner += m_s[m_i + 1];
                m_i += 2;
                continue;
            }
            inner += m_s[m_i++];
        }
        if (m_i >= n) m_unclear = true;
        ++m_i;
        m_nested << inner;
        m_word.literal = false;
    }

    void doubleQuoted() {
        ++m_i;
        const qsizetype n = m_s.size();
        while (m_i < n && m_s[m_i] != u'"') {
            const QChar c = m_s[m_i];
            if (c == u'\\' && m_i + 1 < n) {
                const QChar e = m_s[m_i + 1];
                // Inside double quotes a backslash acts only on these four characters and on a
                // line feed, which disappears with it. Before any other character it stays in the
                // word, so "\d" keeps both.
                if (e == u'$' || e == u'`' || e == u'"' || e == u'\\') {
                    m_word.text += e;
                } else if (e != u'\n') {
                    m_word.text += c;
                    m_word.text += e;
                }
                m_i += 2;
            } else if (c == u'$') {
                dollar(true);
            } else if (c == u'`') {
                backtick();
            } else {
                m_word.text += c;
                ++m_i;
            }
        }
        if (m_i >= n) m_unclear = true;
        ++m_i;
    }

    // Handles what follows a dollar sign. The quoted flag is set from inside double quotes, where
    // $' does not open an ANSI-C string.
    void dollar(bool quoted) {
        const qsizetype n = m_s.size();
        const QChar next = m_i + 1 < n ? m_s[m_i + 1] : QChar();
        if (next == u'\'' && !quoted) {
            m_i += 2;
            ansiC();
            return;
        }
        if (next == u'(') {
            m_word.literal = false;
            if (m_i + 2 < n && m_s[m_i + 2] == u'(') {
                m_i += 3;
                // Arithmetic: in $((1+2)) balanced() stops after the first closing bracket and the
                // next line passes the second. The word is no longer literal and gets no text for
                // the value.
                balanced();
                if (m_i < n && m_s[m_i] == u')') ++m_i;
                return;
            }
            m_i += 2;
            m_nested << balanced();
            return;
        }
        if (next == u'{') {
            m_word.literal = false;
            const qsizetype close = m_s.indexOf(u'}', m_i + 2);
            const qsizetype end = close < 0 ? n : close;
            if (close < 0) m_unclear = true;
            // Braces are dropped, so ${HOME}/x reads as $HOME/x and patterns see one spelling for
            // both forms.
            m_word.text += u'$' + m_s.mid(m_i + 2, end - m_i - 2);
            m_i = end + 1;
            return;
        }
        qsizetype end = m_i + 1;
        // Special parameters such as $1 and $? are one character long, so in $10 the 0 is ordinary
        // text, as in bash.
        if (end < n && (m_s[end].isDigit() || QStringLiteral("@*#?$!-").contains(m_s[end]))) {
            ++end;
        } else {
            while (end < n && m_s[end].unicode() < 128 && (m_s[end].isLetterOrNumber() || m_s[end] == u'_')) ++end;
        }
        // A dollar sign that names nothing remains a plain character and leaves the word literal.
        if (end > m_i + 1) m_word.literal = false;
        m_word.text += m_s.mid(m_i, end - m_i);
        m_i = end;
    }

    void ansiC() {
        m_word.literal = false;
        const qsizetype n = m_s.size();
        while (m_i < n && m_s[m_i] != u'\'') {
            if (m_s[m_i] != u'\\' || m_i + 1 >= n) {
                m_word.text += m_s[m_i++];
                continue;
            }
            const QChar e = m_s[m_i + 1];
            m_i += 2;
            // Reads at most the given number of hexadecimal digits and moves m_i behind them, so
            // the characters after a short escape stay in the text.
            auto hex = [&](int most) {
                qsizetype end = m_i;
                while (end < n && end - m_i < most && isxdigit(m_s[end].toLatin1())) ++end;
                const uint code = m_s.mid(m_i, end - m_i).toUInt(nullptr, 16);
                m_i = end;
                return code;
            };
            if (e == u'x') {
                m_obfuscated = true;
                m_word.text += QChar(hex(2));
            } else if (e == u'u' || e == u'U') {
                m_obfuscated = true;
                const uint code = hex(e == u'u' ? 4 : 8);
                m_word.text += QString::fromUcs4(reinterpret_cast<const char32_t*>(&code), 1);
            } else if (e >= u'0' && e <= u'7') {
                m_obfuscated = true;
                // Takes up to three octal digits: \162 goes 1, then 1*8+6=14, then 14*8+2=114,
                // which is r.
                uint code = e.unicode() - u'0';
                for (int k = 0; k < 2 && m_i < n && m_s[m_i] >= u'0' && m_s[m_i] <= u'7'; ++k)
                    code = code * 8 + (m_s[m_i++].unicode() - u'0');
                m_word.text += QChar(code);
            } else if (e == u'n') {
                m_word.text += u'\n';
            } else if (e == u't') {
                m_word.text += u'\t';
            } else {
                m_word.text += e;
            }
        }
        if (m_i >= n) m_unclear = true;
        ++m_i;
    }

    const QString m_s;  // a copy: the queue it came from grows while it is read
    QStringList& m_nested;
    QStringList& m_redirects;
    bool& m_unclear;
    bool& m_obfuscated;
    // May pass the end of the text after a final backslash or a missing closing quote, so loops
    // have to test m_i < n rather than inequality.
    qsizetype m_i = 0;
    bool m_inWord = false;
    qsizetype m_wordStart = 0;
    BashWord m_word;
    Next m_next = Next::word;
    BashStatement m_current;
    QList<BashStatement> m_statements;
    // Delimiters whose bodies have not been read yet, in the order they appeared on the line. Any
    // left at the end make the reading unclear.
    QStringList m_heredocs;
};

// A lone dash usually stands for standard input, so it is an argument and not an option.
bool isOption(const BashWord& word) {
    return word.text.startsWith(u'-') && word.text.size() > 1;
}

// Works through a queue that starts with the whole command and grows by the commands nested in it.
// For each statement it gathers the words, follows wrappers such as sudo or env to the program
// they start, and sets the flags in the views. It also writes a plain version of what it read,
// without quotes, for the pattern rules.
class BashAnalysis {
public:
    explicit BashAnalysis(RiskViews& views) : m_views(views) {}

    void readAll(const QString& text) {
        QStringList queue{text};
        // Substitutions within substitutions: past this many texts the reading gives up.
        constexpr int kMostTexts = 64;
        // Counts by index because the reader and headsFrom append to the queue during the loop.
        for (int index = 0; index < queue.size(); ++index) {
            // Indexes 0 to 63 are read. A 65th text makes the result unclear instead of being
            // ignored, which also bounds the work on deeply nested input.
            if (index >= kMostTexts) {
                m_views.unclear = true;
                break;
            }
            QStringList redirects;
            BashReader reader(queue[index], queue, redirects, m_views.unclear, m_views.obfuscated);
            const QList<BashStatement> statements = reader.read();
            for (const QString& target : redirects) {
                // Bash opens a network connection for these paths, so writing to one sends data
                // out.
                const QString lower = target.toLower();
                if (lower.startsWith(QStringLiteral("/dev/tcp/")) || lower.startsWith(QStringLiteral("/dev/udp/")))
                    m_views.upload = true;
                if (linuxSystemDirPattern().match(lower).hasMatch()) m_views.systemRedirect = true;
                // Puts the redirect back in a uniform form, without descriptor or quotes: 2>'a b'
                // becomes > a b.
                m_reading += QStringLiteral("> ") + target + u'\n';
            }
            for (const BashStatement& statement : statements) {
                // Remembers where this statement's heads begin, so the here-document test below
                // ignores those of earlier statements.
                const qsizetype before = m_views.headList.size();
                QStringList line;
                for (const BashWord& word : statement.words) {
                    line << word.text;
                    const QString lower = word.text.toLower();
                    m_views.words.insert(lower);
                    if (word.assignment) {
                        const qsizetype eq = lower.indexOf(u'=');
                        // The value counts as a word of its own: X=rm; $X -rf x never names rm as
                        // a command, but the word rm is there for the delete rule.
                        m_views.words.insert(lower.mid(eq + 1));
                    }
                }
                m_reading += line.join(u' ') + u'\n';
                headsFrom(statement.words, 0, statement.words.size(), queue, true);
                if (statement.hasHeredoc) {
                    bool toShell = false;
                    for (qsizetype k = before; k < m_views.headList.size(); ++k) {
                        const QString& head = m_views.headList[k];
                        // A here-document is treated as commands when the statement hands it to a
                        // shell or a similar reader. For something like cat it is data and is not
                        // queued.
                        toShell = toShell || shellWords().contains(head) || head == QStringLiteral("eval") ||
                                  head == QStringLiteral("source") || head == QStringLiteral(".");
                    }
                    if (toShell) {
                        m_views.unclear = true;
                        queue << statement.heredoc;
                    }
                }
            }
        }
    }

    const QString& reading() const { return m_reading; }

private:
    void addHead(const QString& head) {
        m_views.heads.insert(head);
        // Also added to the words, because the base name of /bin/rm does not occur there by itself
        // and many rules look at words alone.
        m_views.words.insert(head);
        m_views.headList << head;
    }

    void unsafeAssignment(const BashWord& word) {
        // These variables change which program, library or start-up code is used, or how words are
        // split, so the names that follow no longer tell what runs. The case is kept, so path= is
        // an ordinary variable.
        static const QRegularExpression risky(
            QStringLiteral("^(LD_PRELOAD|LD_LIBRARY_PATH|LD_AUDIT|PATH|BASH_ENV|ENV|PROMPT_COMMAND|IFS)\\+?="));
        if (risky.match(word.text).hasMatch()) m_views.unclear = true;
    }

    static bool opaquePath(const QString& head) {
        static const QRegularExpression script(QStringLiteral("\\.(sh|bash|zsh|ps1|bat|cmd|run|bin|appimage)$"));
        // A script ending makes the head opaque even without a folder. Otherwise a bare name
        // passes, and a path passes when it lies directly in a standard bin folder: /usr/bin/ls
        // does, ./ls and /opt/x do not.
        if (script.match(head).hasMatch()) return true;
        if (!head.contains(u'/')) return false;
        static const QRegularExpression systemBin(QStringLiteral("^/(usr/(local/)?)?s?bin/[^/]+$"));
        return !systemBin.match(head).hasMatch();
    }

    // Heads of words [k, end): past keywords, assignments and the wrappers that run the next word.
    void headsFrom(const QList<BashWord>& words, qsizetype k, qsizetype end, QStringList& queue, bool statementStart) {
        static const Words keywords{QStringLiteral("then"),  QStringLiteral("do"),   QStringLiteral("else"),
                                    QStringLiteral("elif"),  QStringLiteral("if"),   QStringLiteral("while"),
                                    QStringLiteral("until"), QStringLiteral("time"), QStringLiteral("!"),
                                    QStringLiteral("{"),     QStringLiteral("}"),    QStringLiteral("fi"),
                                    QStringLiteral("done"),  QStringLiteral("esac"), QStringLiteral("coproc")};
        while (k < end) {
            const BashWord& word = words[k];
            if (word.assignment) {
                unsafeAssignment(word);
                ++k;
                continue;
            }
            // Keywords are skipped only at the start of a statement; after a wrapper such as sudo
            // the same word would name a program.
            if (statementStart && word.literal && keywords.contains(word.text)) {
                ++k;
                continue;
            }
            break;
        }
        if (k >= end) return;
        const BashWord& first = words[k];
        // The name is known only when bash runs the command, so there is nothing to look up and
        // the arguments are not followed.
        if (!first.literal || first.text.isEmpty()) {
            m_views.unclear = true;
            return;
        }
        const QString head = first.text.toLower();
        const QString base = head.mid(head.lastIndexOf(u'/') + 1);
        addHead(head);
        // Both spellings are added, so /usr/bin/rm meets the rules for rm while the full path
        // remains visible.
        if (base != head) addHead(base);
        if (opaquePath(head)) m_views.unclear = true;
        ++k;
        // Moves k past options, their values and assignments to the word the wrapper runs: in sudo
        // -u bob rm x it passes -u and bob and stops at rm. A value joined with = is part of the
        // option and needs no entry. k may end up beyond end when a value is missing, so later
        // code compares with <.
        auto skipOptions = [&](std::initializer_list<const char*> withValue) {
            while (k < end && (isOption(words[k]) || words[k].assignment)) {
                if (words[k].assignment) unsafeAssignment(words[k]);
                const QString option = words[k].text;
                ++k;
                if (option == QStringLiteral("--")) break;
                for (const char* name : withValue) {
                    if (option == QString::fromLatin1(name)) ++k;
                }
            }
        };
        const auto args = [&]() {
            QStringList out;
            for (qsizetype j = k; j < end; ++j) out << words[j].text;
            return out;
        };
        // The first argument that is no option, such as install in apt -y install foo; empty when
        // there is none.
        auto verb = [&]() {
            for (qsizetype j = k; j < end; ++j) {
                if (!isOption(words[j])) return words[j].text.toLower();
            }
            return QString();
        };
        if (base == QStringLiteral("env")) {
            skipOptions({"-u", "-C", "-S", "--unset", "--chdir"});
        } else if (base == QStringLiteral("command") || base == QStringLiteral("builtin") ||
                   base == QStringLiteral("exec") || base == QStringLiteral("nohup") ||
                   base == QStringLiteral("setsid") || base == QStringLiteral("time") ||
                   base == QStringLiteral("busybox") || base == QStringLiteral("stdbuf")) {
            skipOptions({"-a", "-i", "-o", "-e"});
        } else if (base == QStringLiteral("nice")) {
            skipOptions({"-n"});
        } else if (base == QStringLiteral("timeout")) {
            skipOptions({"-s", "-k", "--signal", "--kill-after"});
            // In timeout -s KILL 5 rm x the options take -s and KILL, this step takes 5, and rm
            // becomes the next head.
            ++k;  // the duration
        } else if (base == QStringLiteral("sudo") || base == QStringLiteral("doas") ||
                   base == QStringLiteral("pkexec")) {
            m_views.elevate = true;
            skipOptions({"-u", "-g", "-C", "-D", "-h", "-p", "-r", "-t", "-U", "--user"});
        } else if (base == QStringLiteral("su")) {
            // The word after su is a user, not a program, so nothing is followed there; the text
            // given to -c is queued instead.
            m_views.elevate = true;
            for (qsizetype j = k; j + 1 < end; ++j) {
                if (words[j].text == QStringLiteral("-c") || words[j].text == QStringLiteral("--command"))
                    queue << words[j + 1].text;
            }
            return;
        } else if (base == QStringLiteral("xargs")) {
            skipOptions({"-I", "-i", "-n", "-L", "-d", "-P", "-s", "-E", "-a", "-e"});
        } else if (shellWords().contains(base)) {
            if (base == QStringLiteral("busybox")) return;
            m_views.runs = true;
            while (k < end && isOption(words[k])) {
                const QString option = words[k].text;
                ++k;
                // A c anywhere in a short option group counts, so -lc works like -c. The next word
                // is the script and goes to the queue: sh -c 'rm x' leads to rm x being read as a
                // text of its own.
                if (!option.startsWith(QStringLiteral("--")) && option.contains(u'c')) {
                    if (k < end) queue << words[k].text;
                    return;
                }
                // These two take a value, which would otherwise be mistaken for a script file.
                if (option == QStringLiteral("-o") || option == QStringLiteral("-O")) ++k;
            }
            if (k < end) m_views.unclear = true;  // a script file: what it does is not in the text
            return;
        } else if (base == QStringLiteral("eval")) {
            m_views.runs = true;
            // eval joins its arguments with spaces before it runs them, so they are read as one
            // text in the same way.
            queue << args().join(u' ');
            return;
        } else if (base == QStringLiteral("source") || base == QStringLiteral(".")) {
            m_views.runs = true;
            m_views.unclear = true;
            return;
        } else if (base == QStringLiteral("find")) {
            for (qsizetype j = k; j < end; ++j) {
                const QString arg = words[j].text.toLower();
                if (arg == QStringLiteral("-delete")) m_views.deletes = true;
                if (arg == QStringLiteral("-exec") || arg == QStringLiteral("-execdir") ||
                    arg == QStringLiteral("-ok") || arg == QStringLiteral("-okdir")) {
                    // The command after -exec runs up to ; or +, and an escaped \; has already
                    // become ; in the word. find . -exec rm {} + gives the head rm, and the search
                    // goes on after the terminator for further actions.
                    qsizetype stop = j + 1;
                    while (stop < end && words[stop].text != QStringLiteral(";") &&
                           words[stop].text != QStringLiteral("+"))
                        ++stop;
                    headsFrom(words, j + 1, stop, queue, false);
                    j = stop;
                }
            }
            return;
        } else {
            facts(base, args(), verb());
            return;
        }
        // Reached after a wrapper: the next word is treated as a command in turn, so sudo env nice
        // rm x is peeled down to rm. k has grown by at least one, so the recursion ends.
        headsFrom(words, k, end, queue, false);
    }

    // Sets flags for programs whose risk depends on their name, arguments or verb. The arguments
    // keep their case, because options such as -d and -D can differ.
    void facts(const QString& base, const QStringList& args, const QString& verb) {
        auto argsHold = [&](std::initializer_list<const char*> names) {
            for (const char* name : names) {
                if (args.contains(QString::fromLatin1(name))) return true;
            }
            return false;
        };
        static const Words disk{QStringLiteral("dd"),     QStringLiteral("fdisk"),  QStringLiteral("sfdisk"),
                                QStringLiteral("parted"), QStringLiteral("wipefs"), QStringLiteral("mkswap")};
        static const Words system{QStringLiteral("chmod"),   QStringLiteral("chown"),   QStringLiteral("chattr"),
                                  QStringLiteral("setfacl"), QStringLiteral("sysctl"),  QStringLiteral("modprobe"),
                                  QStringLiteral("insmod"),  QStringLiteral("rmmod"),   QStringLiteral("iptables"),
                                  QStringLiteral("nft"),     QStringLiteral("usermod"), QStringLiteral("visudo"),
                                  QStringLiteral("chgrp")};
        static const Words process{QStringLiteral("pkill"), QStringLiteral("killall"), QStringLiteral("reboot"),
                                   QStringLiteral("poweroff"), QStringLiteral("halt")};
        static const Words readOnly{QStringLiteral("list"),      QStringLiteral("search"),   QStringLiteral("show"),
                                    QStringLiteral("info"),      QStringLiteral("outdated"), QStringLiteral("status"),
                                    QStringLiteral("--version"), QStringLiteral("-v"),       QStringLiteral("--info"),
                                    QStringLiteral("--help"),    QStringLiteral("policy")};
        if (disk.contains(base) || base.startsWith(QStringLiteral("mkfs"))) m_views.disk = true;
        if (base == QStringLiteral("shred") || base == QStringLiteral("unlink")) m_views.deletes = true;
        if (system.contains(base)) m_views.system = true;
        if (process.contains(base)) m_views.process = true;
        if (base == QStringLiteral("base64") && argsHold({"-d", "--decode", "-D"})) m_views.obfuscated = true;
        if (base == QStringLiteral("xxd") &&
            (argsHold({"-r", "-revert"}) || args.join(u' ').contains(QStringLiteral("-r"))))
            m_views.obfuscated = true;
        if ((base == QStringLiteral("apt") || base == QStringLiteral("apt-get") || base == QStringLiteral("snap") ||
             base == QStringLiteral("flatpak")) &&
            !readOnly.contains(verb) && !verb.isEmpty())
            m_views.install = true;
        if (base == QStringLiteral("dpkg") && argsHold({"-i", "--install", "-r", "--remove", "-P", "--purge"}))
            m_views.install = true;
        // The status, show, list- and is- verbs only query, so they are left out; other verbs
        // count as a change.
        if (base == QStringLiteral("systemctl") && !verb.isEmpty() && verb != QStringLiteral("status") &&
            verb != QStringLiteral("show") && !verb.startsWith(QStringLiteral("list-")) &&
            !verb.startsWith(QStringLiteral("is-")))
            m_views.service = true;
        if (base == QStringLiteral("service")) m_views.service = true;
        if (base == QStringLiteral("crontab") && argsHold({"-e", "-r"})) m_views.service = true;
    }

    RiskViews& m_views;
    QString m_reading;
};

// ---- the upload, git and package tests ----

bool curlUploads(const QString& text, bool exe, bool cased) {
    // Both callers use this: with cased false the long options alone are judged, since in
    // lower-cased text -F and -f look the same. Short options are read when exe and cased are both
    // true.
    static const QRegularExpression quotes(QStringLiteral("^[\"']|[\"']$"));
    static const QRegularExpression sending(QStringLiteral("^[\"']?(post|put|patch|delete)"),
                                            QRegularExpression::CaseInsensitiveOption);
    QStringList tokens = text.trimmed().split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    for (QString& token : tokens) token.remove(quotes);
    for (qsizetype i = 0; i < tokens.size(); ++i) {
        const QString& token = tokens[i];
        if (token.startsWith(QStringLiteral("--"))) {
            const QString name = token.section(u'=', 0, 0).toLower();
            if (name.startsWith(QStringLiteral("--data")) || name.startsWith(QStringLiteral("--form")) ||
                name == QStringLiteral("--json") || name == QStringLiteral("--upload-file") ||
                name == QStringLiteral("--url-query"))
                return true;
            // The comparison with the whole token means the method was not joined with =, so it
            // has to be the next token.
            if (name == token.toLower() && name == QStringLiteral("--request") && i + 1 < tokens.size() &&
                sending.match(tokens[i + 1]).hasMatch())
                return true;
            continue;
        }
        if (!(exe && cased) || !token.startsWith(u'-') || token.size() < 2) continue;
        const QString body = token.mid(1);
        // Splits a short group at X, since what follows it is the method: -sXPUT gives the flags s
        // and the method PUT. Options that send data are looked for before the X, so the letters
        // of the method are not taken for flags.
        const qsizetype x = body.indexOf(u'X');
        const QString flags = x < 0 ? body : body.left(x);
        if (flags.contains(u'd') || flags.contains(u'F') || flags.contains(u'T')) return true;
        if (x >= 0) {
            QString method = body.mid(x + 1);
            // With nothing after X the method is the next token, as in -X POST.
            if (method.isEmpty()) method = i + 1 < tokens.size() ? tokens[i + 1] : QString();
            if (sending.match(method).hasMatch()) return true;
        }
    }
    return false;
}

// The tests before the fetches check apply to any command. Those after it look at the arguments of
// each fetching program, since a plain fetch is not an upload.
bool uploads(const RiskViews& v, bool fetches) {
    const QString& lower = v.lower;
    if (has(v, "\\.upload(file|string|data|values)(async|taskasync)?\\s*\\(")) return true;
    if (has(v, "\\.(post|put|patch|send)async\\s*\\(")) return true;
    if (has(v, "-transfertype[:\\s]+[\"']?upload\\b")) return true;
    if (v.words.contains(QStringLiteral("send-mailmessage"))) return true;
    if (holdsAny(v.heads, {"ssh", "scp", "sftp", "ftp", "rsync", "nc", "ncat"})) return true;
    if (has(v, "\\bnet(\\.exe)?\\s+use\\b")) return true;
    static const Words writeWords{QStringLiteral("set-content"), QStringLiteral("add-content"),
                                  QStringLiteral("ac"),          QStringLiteral("out-file"),
                                  QStringLiteral("new-item"),    QStringLiteral("ni"),
                                  QStringLiteral("copy-item"),   QStringLiteral("copy"),
                                  QStringLiteral("cp"),          QStringLiteral("cpi"),
                                  QStringLiteral("move-item"),   QStringLiteral("move"),
                                  QStringLiteral("mv"),          QStringLiteral("mi"),
                                  QStringLiteral("rename-item"), QStringLiteral("ren"),
                                  QStringLiteral("rni"),         QStringLiteral("tee-object"),
                                  QStringLiteral("tee"),         QStringLiteral("expand-archive"),
                                  QStringLiteral("xcopy"),       QStringLiteral("robocopy"),
                                  QStringLiteral("mklink"),      QStringLiteral("-outfile")};
    if (v.words.intersects(writeWords) && has(v, "(^|[\\s\"'(=,])\\\\\\\\[^\\\\\\s\"']+\\\\")) return true;
    // Output piped into one of these programs can become the body of its request.
    if (has(v, "\\|\\s*(invoke-restmethod|irm|invoke-webrequest|iwr|curl|wget)(\\.exe)?\\b")) return true;
    if (v.upload) return true;
    if (!fetches) return false;
    static const QRegularExpression segmentSplit(QStringLiteral("\\|\\||&&|[;|\\n]"));
    static const QRegularExpression fetchStart(
        QStringLiteral("^\\s*[&.]?\\s*(invoke-restmethod|irm|invoke-webrequest|iwr|curl|wget)(\\.exe)?\\b"));
    const bool bash = v.shell == ShellKind::bash;
    // Each part of a command line is judged alone, so an option of one program is not blamed on a
    // fetch beside it.
    for (const QString& segment : lower.split(segmentSplit)) {
        const QRegularExpressionMatch m = fetchStart.match(segment);
        if (!m.hasMatch()) continue;
        const QString tool = m.captured(1);
        const bool exe = !m.captured(2).isEmpty();
        const QString rest = segment.mid(m.capturedEnd());
        auto in = [&](const char* pattern) { return riskPattern(pattern).match(rest).hasMatch(); };
        // PowerShell accepts shortened parameter names, hence the nested groups: -me, -meth and
        // -method all match.
        if (!exe && in("(^|\\s)-me(t(h(o(d)?)?)?)?\\s*[:\\s]\\s*[\"']?(post|put|patch|delete)\\b")) return true;
        // Left out for bash, where curl and wget are programs with their own short options.
        if (!exe && !bash && in("(^|\\s)-(b(o(d(y)?)?)?|inf(i(l(e)?)?)?|fo(r(m)?)?)(?=[\\s:]|$)")) return true;
        if (rest.contains(QStringLiteral("$("))) return true;
        // A splatted table supplies parameters that cannot be seen in this segment.
        if (in("(^|[\\s(])@[a-z_]\\w*")) return true;
        // An environment reference counts too: a token in a query string leaves unasked otherwise.
        if (in("\\$(?!_\\b|_\\.|true\\b|false\\b|null\\b|psitem\\b)[a-z_{]\\w*")) return true;
        if (in("(^|[\\s(])(gc|get-content|cat|type)\\b")) return true;
        if (rest.contains(QStringLiteral("[io.file]::read")) || rest.contains(QStringLiteral("[system.io.file]::read")))
            return true;
        if (tool == QStringLiteral("wget") && in("--(post|body)-(file|data)\\b|--method\\b")) return true;
        if (tool == QStringLiteral("curl") && curlUploads(rest, exe, false)) return true;
    }
    // Short options of curl differ by case only: read from the text as sent. In bash plain curl
    // is the real program, so they count after it.
    static const QRegularExpression curlExe(QStringLiteral("^\\s*[&.]?\\s*curl\\.exe\\b"),
                                            QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression curlPlain(QStringLiteral("^\\s*curl(\\.exe)?\\b"),
                                              QRegularExpression::CaseInsensitiveOption);
    for (const QString& segment : v.sent.split(segmentSplit)) {
        const QRegularExpressionMatch m = (bash ? curlPlain : curlExe).match(segment);
        if (m.hasMatch() && curlUploads(segment.mid(m.capturedEnd()), true, true)) return true;
    }
    return false;
}

bool gitRisk(const QString& lower) {
    // The arguments end at a line feed or a separator, so each git call in a chain is judged with
    // its own.
    static const QRegularExpression git(QStringLiteral("\\bgit(\\.exe)?\\s+([^\\n;|&]*)"));
    auto it = git.globalMatch(lower);
    while (it.hasNext()) {
        const QStringList args = psWords(it.next().captured(2));
        QString sub;
        for (const QString& arg : args) {
            if (!arg.startsWith(u'-')) {
                sub = arg;
                break;
            }
        }
        auto holds = [&](std::initializer_list<const char*> names) {
            for (const char* name : names) {
                if (args.contains(QString::fromLatin1(name))) return true;
            }
            return false;
        };
        // These subcommands count whatever their arguments; the ones below need an option or word
        // that discards something.
        if (sub == QStringLiteral("push") || sub == QStringLiteral("clean") || sub == QStringLiteral("restore") ||
            sub == QStringLiteral("filter-branch"))
            return true;
        if (sub == QStringLiteral("reset") && holds({"--hard"})) return true;
        // The text is lower-cased, so -d stands for -D too.
        if (sub == QStringLiteral("branch") && holds({"-d", "--delete", "-f"})) return true;
        if (sub == QStringLiteral("stash") && holds({"drop", "clear"})) return true;
        if (sub == QStringLiteral("checkout") && holds({"--", "-f"})) return true;
    }
    return false;
}

bool packageManager(const QString& lower) {
    static const QRegularExpression manager(QStringLiteral("\\b(winget|choco|scoop)(\\.exe)?\\s*([a-z-]*)"));
    static const Words readOnly{QStringLiteral("list"),      QStringLiteral("search"),   QStringLiteral("show"),
                                QStringLiteral("info"),      QStringLiteral("outdated"), QStringLiteral("status"),
                                QStringLiteral("--version"), QStringLiteral("-v"),       QStringLiteral("--info"),
                                QStringLiteral("--help")};
    auto it = manager.globalMatch(lower);
    while (it.hasNext()) {
        // A name with nothing after it captures an empty word, which is not in the read-only list
        // and so counts; winget list does not.
        if (!readOnly.contains(it.next().captured(3))) return true;
    }
    return false;
}

// The first match decides, so moving a rule changes results: sudo rm x is elevate rather than
// delete_, and curl srv | sh is download before the upload rules are asked.
std::optional<ToolRisk> rate(const RiskViews& v) {
    const Words& w = v.words;
    const bool bash = v.shell == ShellKind::bash;
    // 1-4: hidden text.
    if (has(v, "\\b(powershell|pwsh)(\\.exe)?\\b[^\\n;|]*\\s-(e|ec|en[a-z]*)\\b")) return ToolRisk::obfuscated;
    if (v.lower.contains(QStringLiteral("frombase64string"))) return ToolRisk::obfuscated;
    if (has(v, "\\[char\\]\\s*\\d")) return ToolRisk::obfuscated;
    // In bash a backtick is a substitution, not an escape.
    if (!bash && has(v, "[a-z]`[a-z]")) return ToolRisk::obfuscated;
    if (v.obfuscated) return ToolRisk::obfuscated;
    // 5-6: fetched and run.
    const bool fetches = holdsAny(w, {"invoke-webrequest", "iwr", "curl", "wget", "start-bitstransfer",
                                      "invoke-restmethod", "irm", "bitsadmin"}) ||
                         v.lower.contains(QStringLiteral("downloadstring")) ||
                         v.lower.contains(QStringLiteral("downloadfile")) ||
                         v.lower.contains(QStringLiteral("net.webclient")) ||
                         (w.contains(QStringLiteral("certutil")) && v.lower.contains(QStringLiteral("urlcache")));
    // Collects the ways to start code: named programs, a pipe into a shell, the PowerShell call
    // operator, and shells found by the bash reading. Running alone is not rated here; it takes a
    // fetch in the same command.
    const bool runs = holdsAny(w, {"invoke-expression", "iex", "start-process", "saps", "start", "powershell", "pwsh",
                                   "cmd", "msiexec", "rundll32", "regsvr32", "mshta", "wscript", "cscript"}) ||
                      has(v, "\\|\\s*(powershell|pwsh|cmd|sh|bash)\\b") ||
                      (!bash && callOperatorPattern().match(v.lower).hasMatch()) || v.runs ||
                      holdsAny(v.heads, {"sh", "bash", "dash", "zsh", "source", ".", "eval", "exec"});
    if (fetches && runs) return ToolRisk::download;
    // certutil with urlcache is a download by itself, without anything being run.
    if (w.contains(QStringLiteral("certutil")) && v.lower.contains(QStringLiteral("urlcache")))
        return ToolRisk::download;
    // 7
    if (uploads(v, fetches)) return ToolRisk::upload;
    // 8-9
    if (has(v, "-verb\\s+[\"']?runas")) return ToolRisk::elevate;
    if (holdsAny(w, {"runas", "sudo", "gsudo", "doas", "pkexec"}) || v.elevate) return ToolRisk::elevate;
    // Tested as a head, because su among the arguments starts nothing.
    if (bash && v.heads.contains(QStringLiteral("su"))) return ToolRisk::elevate;
    // 10-11
    if (holdsAny(w, {"format-volume", "diskpart", "clear-disk", "initialize-disk", "resize-partition", "new-partition",
                     "set-partition", "mountvol", "bcdedit"}) ||
        v.disk)
        return ToolRisk::disk;
    // format, and later cli and sc, have to stand where a command is named: echo format is not
    // rated here.
    if (v.heads.contains(QStringLiteral("format"))) return ToolRisk::disk;
    // 12-18
    if (holdsAny(w, {"remove-item", "rm", "del", "erase", "rd", "rmdir", "ri", "clear-content", "clc",
                     "clear-recyclebin", "clear-item", "cipher"}) ||
        v.deletes)
        return ToolRisk::delete_;
    if (v.heads.contains(QStringLiteral("cli"))) return ToolRisk::delete_;
    // Catches cmdlets that are not listed above by their verb, such as remove-job.
    if (anyStartsWith(w, "remove-")) return ToolRisk::delete_;
    if (v.lower.contains(QStringLiteral("::delete("))) return ToolRisk::delete_;
    if (has(v, "\\.(delete|moveto)\\s*\\(")) return ToolRisk::delete_;
    // Calls inside program code count too, for example Python text passed on the command line.
    for (const char* needle : {"::move(", "rmtree", "os.remove(", "os.unlink("}) {
        if (v.lower.contains(QString::fromLatin1(needle))) return ToolRisk::delete_;
    }
    // Both options make robocopy delete files at the target that the source does not have.
    if (w.contains(QStringLiteral("robocopy")) && holdsAny(w, {"/mir", "/purge"})) return ToolRisk::delete_;
    // 19-23
    if (holdsAny(w, {"set-executionpolicy", "icacls", "cacls", "takeown", "set-acl", "regedit", "netsh",
                     "set-mppreference", "add-mppreference", "sfc", "attrib", "fsutil", "setx", "auditpol", "secedit",
                     "set-netfirewallprofile", "set-netfirewallrule", "new-netfirewallrule"}) ||
        v.system)
        return ToolRisk::system;
    if (anyStartsWith(w, "disable-") || anyStartsWith(w, "enable-")) return ToolRisk::system;
    // Needs both a registry path and a word that writes, so reading a key does not match this
    // rule.
    if (has(v, "\\b(hklm|hkcu|hkcr|hku|hkcc):|hkey_|registry::") &&
        holdsAny(w, {"set-item", "si", "new-item", "ni", "rename-item", "rni", "copy-item", "cpi", "move-item", "mi",
                     "set-itemproperty", "sp", "new-itemproperty", "rename-itemproperty", "clear-itemproperty"}))
        return ToolRisk::system;
    if (has(v, "\\breg(\\.exe)?\\s+(add|delete|import|copy|restore|load|unload)\\b")) return ToolRisk::system;
    if (anyEndsWith(w, ".reg")) return ToolRisk::system;
    // 24-27
    if (holdsAny(w, {"msiexec", "install-package", "install-module", "install-script", "update-module",
                     "add-appxpackage", "add-appxprovisionedpackage", "dism"}) ||
        v.install)
        return ToolRisk::install;
    if (anyStartsWith(w, "install-") || anyStartsWith(w, "uninstall-")) return ToolRisk::install;
    if (anyEndsWith(w, ".msi")) return ToolRisk::install;
    if (packageManager(v.lower)) return ToolRisk::install;
    // 28-30
    if (holdsAny(w, {"set-service", "new-service", "stop-service", "restart-service", "suspend-service",
                     "register-scheduledtask", "unregister-scheduledtask", "set-scheduledtask"}) ||
        v.service)
        return ToolRisk::service;
    if (v.heads.contains(QStringLiteral("sc"))) return ToolRisk::service;
    // The query form only lists tasks; other uses count as a change.
    if (w.contains(QStringLiteral("schtasks")) && !w.contains(QStringLiteral("/query"))) return ToolRisk::service;
    // 31
    if (holdsAny(w, {"stop-process", "kill", "spps", "taskkill", "tskill", "stop-computer", "restart-computer",
                     "suspend-computer", "shutdown", "logoff"}) ||
        v.process)
        return ToolRisk::process;
    // 32-33
    if (has(v, "::(writealltext|writeallbytes|writealllines|copy|replace)\\s*\\(|\\.copyto\\s*\\("))
        return ToolRisk::overwrite;
    // Also used by the bash rule below, which is why install, ln, rsync and truncate stand beside
    // the PowerShell names.
    const bool writes = holdsAny(
        w,
        {"set-content", "add-content", "ac",        "out-file",       "new-item", "ni",       "copy-item",   "copy",
         "cp",          "cpi",         "move-item", "move",           "mv",       "mi",       "rename-item", "ren",
         "rni",         "tee-object",  "tee",       "expand-archive", "xcopy",    "robocopy", "mklink",      "-outfile",
         "install",     "ln",          "rsync",     "truncate"});
    // The folder and the write need not be tied together: any > in the text is enough.
    if (!bash && systemDirPattern().match(v.lower).hasMatch() && (writes || v.lower.contains(u'>')))
        return ToolRisk::systemWrite;
    // A redirect is judged by its own target. With a writing program the folder may be any
    // argument, so cp /etc/hosts /tmp is rated as well.
    if (bash && (v.systemRedirect || (writes && linuxSystemDirPattern().match(v.lower).hasMatch())))
        return ToolRisk::systemWrite;
    // 34
    if (gitRisk(v.lower)) return ToolRisk::git;
    // 35-39
    if (!bash && callOperatorPattern().match(v.lower).hasMatch()) return ToolRisk::unclear;
    if (holdsAny(w, {"invoke-expression", "iex", "invoke-command", "icm", "add-type", "invoke-item", "ii", "mshta",
                     "rundll32", "regsvr32", "wscript", "cscript", "invoke-wmimethod", "invoke-cimmethod", "set-alias",
                     "new-alias", "sal", "nal"}))
        return ToolRisk::unclear;
    if (v.lower.contains(QStringLiteral("[scriptblock]::create")) || v.lower.contains(QStringLiteral(".invoke(")) ||
        v.lower.contains(QStringLiteral("$executioncontext")))
        return ToolRisk::unclear;
    if (!bash) {
        // Runs after the specific rules, so a script path counts as unclear only when nothing more
        // definite was found.
        for (const QString& head : v.heads) {
            if (psOpaque(head)) return ToolRisk::unclear;
        }
    }
    if (has(v, "\\s-(file|f)\\s+\\S+\\.ps1")) return ToolRisk::unclear;
    // The doubts of the bash reading come last, so a definite rule wins: X=rm; $X -rf x sets
    // unclear, but the word rm has already made it delete_.
    if (v.unclear) return ToolRisk::unclear;
    return std::nullopt;
}

}  // namespace

std::optional<ToolRisk> commandRisk(const QString& text, ShellKind shell) {
    RiskViews views;
    views.shell = shell;
    if (shell == ShellKind::powerShell) {
        views.lower = text.toLower();
        views.sent = text;
        // Split from the lower-cased text, because the rules hold their names in lower case.
        const QStringList words = psWords(views.lower);
        views.words = Words(words.begin(), words.end());
        views.heads = psHeads(views.lower);
        return rate(views);
    }
    BashAnalysis analysis(views);
    // Fills the words, heads and flags, and must come before reading() is used below.
    analysis.readAll(text);
    // The rules' patterns read both the text as sent and the words as bash will see them.
    views.sent = text + u'\n' + analysis.reading();
    // For r''m -rf x the combined view also holds the line rm -rf x, so a pattern finds a name
    // that quotes had split.
    views.lower = views.sent.toLower();
    return rate(views);
}

}  // namespace vorblen
