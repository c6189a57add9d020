/*
 * Looks up one variable in saved environment files and expands the references in its value.
 * savedEnvironmentVariableIn() ties the steps together: it parses the user's files in sorted
 * order, turns to the system file when they leave nothing but a blank, and expands the chosen text
 * last. Parsing goes line by line and resolves quotes and escapes in each matching value.
 * savedEnvironmentVariable() runs the same lookup on the default places and the live process
 * environment.
 */
#include "app/core/saved_environment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>

namespace vorblen {
namespace {

// Environment files are small; anything larger is not one.
constexpr qint64 kMaxFileSize = 1 << 20;

std::optional<QByteArray> readFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Asking for one byte more than the limit tells a file of exactly 1 MiB, which is accepted,
    // from a larger one.
    QByteArray data = file.read(kMaxFileSize + 1);
    if (data.size() > kMaxFileSize) return std::nullopt;
    return data;
}

// The value text after "=": quotes removed, escapes resolved, unquoted outer white space dropped.
QString unquote(const QString& raw) {
    QString out;
    qsizetype keepUntil = 0;  // length of out that must survive trimming at the end
    // A quote only switches the mode, so quoted and plain stretches may adjoin: a"b c"d gives ab
    // cd.
    enum class Mode { plain, single, dbl } mode = Mode::plain;
    for (qsizetype i = 0; i < raw.size(); ++i) {
        const QChar c = raw[i];
        switch (mode) {
            case Mode::plain:
                if (c == QLatin1Char('\'')) {
                    mode = Mode::single;
                } else if (c == QLatin1Char('"')) {
                    mode = Mode::dbl;
                } else if (c == QLatin1Char('\\') && i + 1 < raw.size()) {
                    out += raw[++i];
                    keepUntil = out.size();
                } else {
                    out += c;
                    if (!c.isSpace()) keepUntil = out.size();
                }
                break;
            case Mode::single:
                if (c == QLatin1Char('\'')) {
                    mode = Mode::plain;
                } else {
                    out += c;
                }
                keepUntil = out.size();
                break;
            // Inside double quotes a backslash escapes only the double quote, backslash, backquote
            // and dollar sign; before anything else it stays in the text, so "a\b" keeps its
            // backslash.
            case Mode::dbl:
                if (c == QLatin1Char('"')) {
                    mode = Mode::plain;
                } else if (c == QLatin1Char('\\') && i + 1 < raw.size() &&
                           QStringLiteral("\"\\`$").contains(raw[i + 1])) {
                    out += raw[++i];
                } else {
                    out += c;
                }
                keepUntil = out.size();
                break;
        }
    }
    // Quoted characters move keepUntil even when they are spaces, plain spaces do not: "a "
    // followed by two spaces builds four characters with keepUntil at 2, and the outer two are
    // cut.
    out.truncate(keepUntil);
    return out;
}

// Tests the trimmed text but hands the value back untrimmed.
std::optional<QString> nonBlank(std::optional<QString> value) {
    if (!value || value->trimmed().isEmpty()) return std::nullopt;
    return value;
}

}  // namespace

SavedEnvironmentSources defaultSavedEnvironmentSources() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The XDG rules require an absolute path here, so a relative one is ignored like an unset one.
    if (config.isEmpty() || QDir::isRelativePath(config)) config = QDir::homePath() + QStringLiteral("/.config");
    return {config + QStringLiteral("/environment.d"), QStringLiteral("/etc/environment")};
}

std::optional<QString> parseEnvironmentFileValue(const QByteArray& content, const QString& name) {
    std::optional<QString> value;
    for (const QByteArray& rawLine : content.split('\n')) {
        // Trimming also removes the carriage return of a CRLF line.
        QString line = QString::fromUtf8(rawLine).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')) || line.startsWith(QLatin1Char(';'))) continue;
        if (line.startsWith(QLatin1String("export ")) || line.startsWith(QLatin1String("export\t"))) {
            // Seven characters are "export" and one blank; trimming takes any further ones.
            line = line.mid(7).trimmed();
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        // Skips lines without "=" and lines with nothing before it. Only the first "=" splits, so
        // V=a=b has the value a=b.
        if (equals <= 0) continue;
        if (line.left(equals).trimmed() != name) continue;
        value = unquote(line.mid(equals + 1).trimmed());
    }
    return value;
}

QString expandEnvironment(const QString& text, const QProcessEnvironment& environment) {
    // Group 1 is a braced name, anything up to the closing brace; group 2 is a bare name of
    // letters, digits and underscores that does not start with a digit.
    static const QRegularExpression reference(QStringLiteral("\\$\\{([^}]+)\\}|\\$([A-Za-z_][A-Za-z0-9_]*)"));
    QString out;
    qsizetype last = 0;
    for (auto it = reference.globalMatch(text); it.hasNext();) {
        const auto match = it.next();
        const QString name = match.hasCaptured(1) ? match.captured(1) : match.captured(2);
        out += QStringView(text).mid(last, match.capturedStart() - last);
        // Inserted values go straight to the output and are not scanned again, so a "$" inside one
        // stays as it is.
        out += environment.contains(name) ? environment.value(name) : match.captured(0);
        last = match.capturedEnd();
    }
    out += QStringView(text).mid(last);
    return out;
}

std::optional<QString> savedEnvironmentVariableIn(const QString& name, const SavedEnvironmentSources& sources,
                                                  const QProcessEnvironment& environment) {
    if (name.isEmpty()) return std::nullopt;
    std::optional<QString> user;
    QStringList files = QDir(sources.userFolder).entryList({QStringLiteral("*.conf")}, QDir::Files);
    std::sort(files.begin(), files.end());  // lexical, as the session manager orders them
    for (const QString& file : files) {
        const auto content = readFile(sources.userFolder + QLatin1Char('/') + file);
        if (!content) continue;
        // A later file replaces the earlier value even with a blank one, and the lookup then goes
        // on to the system file.
        if (auto value = parseEnvironmentFileValue(*content, name)) user = std::move(value);
    }
    std::optional<QString> found = nonBlank(user);
    if (!found) {
        if (const auto content = readFile(sources.systemFile))
            found = nonBlank(parseEnvironmentFileValue(*content, name));
    }
    if (!found) return std::nullopt;
    // Expansion can itself leave a blank, for example when the value is only a reference to an
    // empty variable; that reads as none too.
    return nonBlank(expandEnvironment(found->trimmed(), environment));
}

// There is no co_await inside, so the files are read on the calling thread.
QCoro::Task<std::optional<QString>> savedEnvironmentVariable(QString name) {
    co_return savedEnvironmentVariableIn(name, defaultSavedEnvironmentSources(),
                                         QProcessEnvironment::systemEnvironment());
}

}  // namespace vorblen
