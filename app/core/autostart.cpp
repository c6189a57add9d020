/*
 * Keeps the setting for starting the program at login, either in a desktop entry on disk, in a
 * startup task asked about over a method channel, or in memory. On the desktop path one line
 * parser serves both the on/off query and the repair, and switching on and repairing take their
 * command from the same function, so a repaired entry compares equal on the next repair. On the
 * store path a reply becomes a StartupTaskState, with missing for what can't be read as one. The
 * notifier at the end works over the common interface: it loads once when built, and a change is
 * shown first, then applied, then read back.
 */
#include "app/core/autostart.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QSaveFile>
#include <array>
#include <utility>

#include "app/core/errors.h"

namespace vorblen {
namespace {

const QString kEntryName = QStringLiteral("vorblen.desktop");
const QString kAutostartFlag = QStringLiteral("--autostart");
const QString kDesktopGroup = QStringLiteral("[Desktop Entry]");
// readEntry asks for one byte more than this, so a file of exactly 65536 bytes is parsed while one
// of 65537 counts as no entry.
constexpr qint64 kMaxEntrySize = 64 << 10;

// A string value of the Desktop Entry format: "\" and control characters escaped.
QString escapeStringValue(const QString& text) {
    QString out;
    for (const QChar c : text) {
        // Each input character is looked at once, so the backslash put in for a newline is not
        // doubled afterwards.
        if (c == QLatin1Char('\\')) {
            out += QLatin1String("\\\\");
        } else if (c == QLatin1Char('\n')) {
            out += QLatin1String("\\n");
        } else if (c == QLatin1Char('\t')) {
            out += QLatin1String("\\t");
        } else if (c == QLatin1Char('\r')) {
            out += QLatin1String("\\r");
        } else {
            out += c;
        }
    }
    return out;
}

QString unescapeStringValue(const QString& text) {
    QString out;
    for (qsizetype i = 0; i < text.size(); ++i) {
        // A backslash that ends the text has no partner and is kept as an ordinary character.
        if (text[i] != QLatin1Char('\\') || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const QChar next = text[++i];
        if (next == QLatin1Char('s')) {
            out += QLatin1Char(' ');
        } else if (next == QLatin1Char('n')) {
            out += QLatin1Char('\n');
        } else if (next == QLatin1Char('t')) {
            out += QLatin1Char('\t');
        } else if (next == QLatin1Char('r')) {
            out += QLatin1Char('\r');
        } else if (next == QLatin1Char('\\')) {
            out += QLatin1Char('\\');
        } else {
            // An unknown pair keeps its backslash, because the quoting layer uses pairs of its
            // own: a handwritten "\$" has to reach desktopExecArguments whole.
            out += QLatin1Char('\\');
            out += next;
        }
    }
    return out;
}

// The result of one pass over the file. If Exec is repeated in the main group the last one wins
// for both execLine and exec, so the two describe the same line.
struct Entry {
    QStringList lines;        // as read, for rewriting one key in place
    qsizetype execLine = -1;  // index of the Exec line in the main group
    QString exec;             // its value as written
    bool switchedOff = false;
};

// Together with isFalse this leaves a third case: "True", "yes" or an empty value is neither, and
// readEntry then lets the key pass without effect.
bool isTrue(const QString& value) {
    return value == QLatin1String("true") || value == QLatin1String("1");
}
bool isFalse(const QString& value) {
    return value == QLatin1String("false") || value == QLatin1String("0");
}

// nullopt means the file could not be opened or is too large. An empty file still gives an Entry,
// with execLine at -1, which has to be checked before it is used as an index.
std::optional<Entry> readEntry(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    const QByteArray data = file.read(kMaxEntrySize + 1);
    if (data.size() > kMaxEntrySize) return std::nullopt;
    Entry entry;
    // Splitting and later joining on the same character gives unchanged lines back as they were; a
    // final newline survives as an empty last element.
    entry.lines = QString::fromUtf8(data).split(QLatin1Char('\n'));
    bool inMain = false;
    for (qsizetype i = 0; i < entry.lines.size(); ++i) {
        const QString line = entry.lines[i].trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            // Each group header decides afresh, so an Exec inside a later group such as "[Desktop
            // Action new]" does not replace the main one.
            inMain = line == kDesktopGroup;
            continue;
        }
        if (!inMain || line.startsWith(QLatin1Char('#'))) continue;
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0) continue;
        const QString key = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (key == QLatin1String("Exec")) {
            entry.execLine = i;
            entry.exec = value;
        } else if (key == QLatin1String("Hidden")) {
            // The flag is raised here but not lowered: "Hidden=false" does not undo a switch-off
            // found under the other key.
            if (isTrue(value)) entry.switchedOff = true;
        } else if (key == QLatin1String("X-GNOME-Autostart-enabled")) {
            if (isFalse(value)) entry.switchedOff = true;
        }
    }
    return entry;
}

void writeWhole(const QString& folder, const QString& path, const QByteArray& content) {
    if (!QDir().mkpath(folder)) throw FileSystemError(QStringLiteral("Creation failed"), folder);
    QSaveFile file(path);
    // QSaveFile writes to a temporary file and replaces the target in commit(). A short write
    // counts as a failure too, and the old entry then stays in place when the object is destroyed
    // uncommitted.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit()) {
        throw FileSystemError(QStringLiteral("Cannot write the autostart entry"), path);
    }
}

}  // namespace

QCoro::Task<> Autostart::repair() {
    co_return;
}

// Puts a backslash before the four characters that keep a meaning inside double quotes, so a$b
// becomes "a\$b" with its quotes. Percent signs and the string-value escapes are left to
// commandText.
QString desktopExecQuote(const QString& argument) {
    QString quoted = QStringLiteral("\"");
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\')) {
            quoted += QLatin1Char('\\');
        }
        quoted += c;
    }
    quoted += QLatin1Char('"');
    return quoted;
}

QStringList desktopExecArguments(const QString& execValue) {
    // The reading order of the format: string escapes, then field codes, then quoting.
    const QString unescaped = unescapeStringValue(execValue);
    QString text;
    for (qsizetype i = 0; i < unescaped.size(); ++i) {
        // The character after the percent sign is consumed here in either case, so "%%u" gives
        // "%u" and not a field code. A percent sign at the very end is kept.
        if (unescaped[i] == QLatin1Char('%') && i + 1 < unescaped.size()) {
            if (unescaped[++i] == QLatin1Char('%')) text += QLatin1Char('%');
            continue;  // other field codes stand for arguments we never pass
        }
        text += unescaped[i];
    }
    QStringList arguments;
    QString current;
    // Tells an empty argument from none: a pair of quotes with nothing between them sets this and
    // yields an empty string, while a run of spaces yields nothing.
    bool inArgument = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n')) {
            if (inArgument) arguments << current;
            current.clear();
            inArgument = false;
            continue;
        }
        inArgument = true;
        if (c == QLatin1Char('"')) {
            // The loop stops on the closing quote and the outer loop steps over it, so text that
            // follows directly joins the same argument. A backslash before any other character
            // than the four is kept, and a missing closing quote lets the argument run to the end.
            for (++i; i < text.size() && text[i] != QLatin1Char('"'); ++i) {
                if (text[i] == QLatin1Char('\\') && i + 1 < text.size() &&
                    QStringLiteral("\"`$\\").contains(text[i + 1])) {
                    ++i;
                }
                current += text[i];
            }
        } else if (c == QLatin1Char('\'')) {
            for (++i; i < text.size() && text[i] != QLatin1Char('\''); ++i) current += text[i];
        } else if (c == QLatin1Char('\\') && i + 1 < text.size()) {
            current += text[++i];
        } else {
            current += c;
        }
    }
    if (inArgument) arguments << current;
    return arguments;
}

XdgAutostart::XdgAutostart(QString executable, QString autostartFolder)
    : m_executable(std::move(executable)), m_folder(std::move(autostartFolder)) {}

QString XdgAutostart::defaultAutostartFolder() {
    QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (config.isEmpty() || QDir::isRelativePath(config)) config = QDir::homePath() + QStringLiteral("/.config");
    return config + QStringLiteral("/autostart");
}

QString XdgAutostart::runningExecutable() {
    // canonicalFilePath is empty when the link does not lead to an existing file, for instance
    // without /proc; Qt's own path is tried then.
    const QString resolved = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (!resolved.isEmpty()) return resolved;
    return QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
}

QString XdgAutostart::entryPath() const {
    return m_folder + QLatin1Char('/') + kEntryName;
}

// Applies three layers that desktopExecArguments takes off in reverse. For /a$b/5% the quoting
// gives "/a\$b/5%", the percent step "/a\$b/5%%" and the string escape "/a\\$b/5%%". The flag goes
// outside the quotes, so it stays an argument of its own.
QString XdgAutostart::commandText() const {
    QString exec = desktopExecQuote(m_executable);
    exec.replace(QLatin1Char('%'), QLatin1String("%%"));
    return escapeStringValue(exec) + QLatin1Char(' ') + kAutostartFlag;
}

// Looks for the flag but does not compare the path, so an entry that starts another copy of the
// program reads as on too.
bool XdgAutostart::isEnabledNow() const {
    const auto entry = readEntry(entryPath());
    return entry && entry->exec.contains(kAutostartFlag) && !entry->switchedOff;
}

// Switching on builds the file from the template without reading the old one, which is how a
// Hidden line disappears; a failed write throws FileSystemError. Switching off deletes the entry
// whichever copy it names.
void XdgAutostart::setEnabledNow(bool enabled) const {
    if (!enabled) {
        QFile::remove(entryPath());
        return;
    }
    const QString content = QStringLiteral(
                                "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Version=1.4\n"
                                "Name=Vorblen\n"
                                "Comment=Private model host\n"
                                "Exec=%1\n"
                                "Terminal=false\n")
                                .arg(commandText());
    writeWhole(m_folder, entryPath(), content.toUtf8());
}

void XdgAutostart::repairNow() const {
    try {
        auto entry = readEntry(entryPath());
        if (!entry || entry->execLine < 0 || !entry->exec.contains(kAutostartFlag)) return;  // not asked for
        const QString own = commandText();
        if (entry->exec == own) return;  // exact: paths that differ in case are different files
        // The first argument is the program the entry starts. It must be absolute to count as
        // another copy, since a relative path would be tested against the working directory; a
        // bare "vorblen" is therefore replaced. isFile follows links, so a dangling one counts as
        // gone.
        const QStringList arguments = desktopExecArguments(entry->exec);
        if (!arguments.isEmpty() && QFileInfo(arguments.first()).isAbsolute() &&
            QFileInfo(arguments.first()).isFile()) {
            return;  // another installed copy owns the entry
        }
        // Only the command changes: a switch-off the user made stays.
        entry->lines[entry->execLine] = QStringLiteral("Exec=") + own;
        writeWhole(m_folder, entryPath(), entry->lines.join(QLatin1Char('\n')).toUtf8());
    } catch (const std::exception& e) {
        qWarning("autostart repair failed: %s", e.what());
    }
}

QCoro::Task<bool> XdgAutostart::isEnabled() {
    co_return isEnabledNow();
}

// The write happens inside the coroutine, so its exception is held by the task and comes out where
// the caller awaits it.
QCoro::Task<> XdgAutostart::setEnabled(bool enabled) {
    setEnabledNow(enabled);
    co_return;
}

QCoro::Task<> XdgAutostart::repair() {
    repairNow();
    co_return;
}

namespace {
// One table serves both directions, so names and states can't drift apart. A new state needs a row
// here, or it would be named "missing".
constexpr std::array<std::pair<StartupTaskState, const char*>, 6> kStateNames{{
    {StartupTaskState::enabled, "enabled"},
    {StartupTaskState::disabled, "disabled"},
    {StartupTaskState::disabledByUser, "disabledByUser"},
    {StartupTaskState::disabledByPolicy, "disabledByPolicy"},
    {StartupTaskState::enabledByPolicy, "enabledByPolicy"},
    {StartupTaskState::missing, "missing"},
}};
}  // namespace

QString startupTaskStateName(StartupTaskState state) {
    for (const auto& [value, name] : kStateNames) {
        if (value == state) return QString::fromLatin1(name);
    }
    return QStringLiteral("missing");
}

StartupTaskState startupTaskStateFromName(const QString& name) {
    for (const auto& [value, text] : kStateNames) {
        if (name == QLatin1String(text)) return value;
    }
    return StartupTaskState::missing;
}

// method and argument are taken by value because the coroutine can be suspended after the caller's
// own variables are gone. The registry is a plain pointer and must be valid when the call starts.
QCoro::Task<StoreChannelReply> callStoreChannel(MethodChannels* registry, QString method, QVariant argument) {
    const MethodChannel channel(*registry, QStringLiteral("vorblen/store"), ChannelSide::app);
    const MethodReply reply = co_await channel.invokeMethod(std::move(method), std::move(argument));
    switch (reply.kind) {
        case MethodReply::Kind::value:
            co_return StoreChannelReply{StoreChannelReply::Kind::value, reply.value, {}, {}};
        case MethodReply::Kind::error:
            co_return StoreChannelReply{StoreChannelReply::Kind::error, {}, reply.code, reply.message};
        case MethodReply::Kind::notImplemented:
            break;
    }
    co_return StoreChannelReply{};
}

ChannelMsStore::ChannelMsStore(StoreChannelCall call) : m_call(std::move(call)) {}

QCoro::Task<StartupTaskState> ChannelMsStore::ask(QString method, QVariant argument) {
    StoreChannelReply reply;
    try {
        reply = co_await m_call(std::move(method), std::move(argument));
    } catch (const std::exception& e) {
        qWarning("store channel call failed: %s", e.what());
        co_return StartupTaskState::missing;
    }
    // Only a real string goes on to the name lookup; toString alone would also turn a number into
    // text.
    if (reply.kind != StoreChannelReply::Kind::value || reply.value.typeId() != QMetaType::QString) {
        co_return StartupTaskState::missing;
    }
    co_return startupTaskStateFromName(reply.value.toString());
}

QCoro::Task<StartupTaskState> ChannelMsStore::startupState() {
    return ask(QStringLiteral("startupState"), {});
}

QCoro::Task<StartupTaskState> ChannelMsStore::setStartup(bool enabled) {
    return ask(QStringLiteral("setStartup"), QVariant(enabled));
}

StartupTaskAutostart::StartupTaskAutostart(std::shared_ptr<MsStore> store) : m_store(std::move(store)) {}

QCoro::Task<bool> StartupTaskAutostart::isEnabled() {
    const StartupTaskState state = co_await m_store->startupState();
    // Refreshed once the answer is in, so blockedByUser() describes the last finished call and is
    // false before the first.
    m_blockedByUser = state == StartupTaskState::disabledByUser;
    co_return state == StartupTaskState::enabled || state == StartupTaskState::enabledByPolicy;
}

QCoro::Task<> StartupTaskAutostart::setEnabled(bool enabled) {
    // The reply may differ from what was asked for and is not reported to the caller, who has to
    // query isEnabled to learn the outcome.
    const StartupTaskState state = co_await m_store->setStartup(enabled);
    m_blockedByUser = state == StartupTaskState::disabledByUser;
}

QCoro::Task<bool> MemoryAutostart::isEnabled() {
    co_return m_enabled;
}

QCoro::Task<> MemoryAutostart::setEnabled(bool enabled) {
    m_enabled = enabled;
    co_return;
}

AutostartEnabled::AutostartEnabled(std::shared_ptr<Autostart> autostart, QObject* parent)
    : Notifier(AutostartEnabledState{}, parent), m_autostart(std::move(autostart)) {
    // Not awaited: it catches every failure itself, and it checks that we still exist.
    load();
}

QCoro::Task<> AutostartEnabled::load() {
    QPointer self = this;
    // If set() runs while the read is waiting, the counter goes from 0 to 1 and the late answer is
    // dropped; otherwise it would overwrite the value the user has just chosen.
    const int setsBefore = m_sets;
    auto autostart = m_autostart;
    bool enabled = false;
    try {
        enabled = co_await autostart->isEnabled();
    } catch (const std::exception& e) {
        qWarning("autostart state unreadable: %s", e.what());
    }
    // The pointer is tested first, because m_sets is a member and can't be read once the notifier
    // is gone.
    if (!self || m_sets != setsBefore) co_return;
    setState({false, enabled});
}

QCoro::Task<> AutostartEnabled::set(bool enabled) {
    // Raised before the first wait, so a load still under way sees it.
    ++m_sets;
    setState({false, enabled});
    QPointer self = this;
    auto autostart = m_autostart;  // the service outlives a notifier that goes away meanwhile
    try {
        co_await autostart->setEnabled(enabled);
    } catch (const std::exception& e) {
        qWarning("autostart change failed: %s", e.what());
    }
    bool now = false;
    try {
        // Read back after a failed change as well, so the switch ends on what the service reports,
        // or on off if that can't be read either.
        now = co_await autostart->isEnabled();
    } catch (const std::exception& e) {
        qWarning("autostart state unreadable: %s", e.what());
    }
    if (!self) co_return;
    setState({false, now});
}

}  // namespace vorblen
