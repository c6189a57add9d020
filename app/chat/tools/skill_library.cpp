/*
 * Loads skills from disk, keeps their on/off switches and turns the enabled ones into JSON for
 * sharing. In the library a skill is a subfolder whose SKILL.md has front matter with a name; the
 * subfolder's own name is its id and its key among the switches. loadSkillLibrary joins the
 * switches from readEnabled with one loadSkill per subfolder, and sharedSkillsOf runs this on a
 * worker, then calls toShared, which opens the listed files again for their text. setSkillEnabled
 * queues its write on a single thread, and the write itself holds a lock file, so other processes
 * that take the same lock wait their turn.
 */
#include "app/chat/tools/skill_library.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>
#include <QStringList>
#include <QThreadPool>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>
#include <set>

#include <QtConcurrent/QtConcurrentRun>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/chat/tools/file_text.h"
#include "app/core/async/worker_task.h"
#include "app/core/durable_file.h"
#include "app/core/errors.h"
#include "app/core/json_value.h"
#include "app/core/text_cut.h"

namespace vorblen {

namespace {

// Instructions and file texts of one skill count together against this limit, in UTF-16 units; the
// next one caps a single file.
constexpr qsizetype kSharedTextMaxChars = 262'144;
constexpr qsizetype kSharedFileMaxChars = 65'536;

// ---- SKILL.md ----

bool isBlockMarker(const QString& value) {
    return value == QLatin1String("|") || value == QLatin1String("|-") || value == QLatin1String(">") ||
           value == QLatin1String(">-");
}

// Blank lines belong to the block too, so it ends only at the first line with text in column one.
bool continuesBlock(const QString& line) {
    return line.isEmpty() || line.startsWith(u' ') || line.startsWith(u'\t') || line.trimmed().isEmpty();
}

QString unquoted(const QString& value) {
    // A lone quote character is too short to be a pair and stays as it is. Escapes inside the
    // quotes are not decoded.
    if (value.size() < 2) return value;
    const QChar first = value.front();
    if ((first == u'"' || first == u'\'') && value.back() == first) return value.mid(1, value.size() - 2);
    return value;
}

// Reads a small subset of YAML line by line: keys start in column one, and lines that fit no key,
// such as list items or nested keys, are skipped without an error.
SkillFrontMatter readFrontMatter(const QString& block) {
    static const QRegularExpression keyLine(QStringLiteral("^([A-Za-z_][\\w-]*):\\s*(.*)$"));
    SkillFrontMatter values;
    const QStringList lines = block.split(u'\n');
    qsizetype i = 0;
    while (i < lines.size()) {
        const QRegularExpressionMatch match = keyLine.match(lines[i]);
        // Moves on before any continue, and leaves i at the first line after the key, where a
        // block value starts.
        ++i;
        if (!match.hasMatch()) continue;
        const QString key = match.captured(1);
        const QString value = match.captured(2).trimmed();
        if (!isBlockMarker(value)) {
            values.insert(key, unquoted(value));
            continue;
        }
        // Each line loses its indentation. For "description: >" followed by "  Reads" and "
        // files" the value becomes "Reads files"; with "|" the two words stay on separate lines.
        QStringList taken;
        while (i < lines.size() && continuesBlock(lines[i])) taken.push_back(lines[i++].trimmed());
        if (value.startsWith(u'|')) {
            values.insert(key, taken.join(u'\n').trimmed());
        } else {
            // Without this, blank lines would leave double spaces in the joined text.
            taken.removeAll(QString());
            values.insert(key, taken.join(u' '));
        }
    }
    return values;
}

// ---- the folders ----

QByteArray nativePath(const QString& path) {
    return QFile::encodeName(path);
}

// Takes the reason from errno, so a caller that cleans up first must save errno and put it back
// before calling.
[[noreturn]] void failedAt(const char* what, const QString& path) {
    throw FileSystemError(QString::fromUtf8(what) + QStringLiteral(": ") + QString::fromUtf8(std::strerror(errno)),
                          path);
}

// The names in a folder, "." and ".." left out; FileSystemError when it cannot be listed.
QStringList folderNames(const QString& folder) {
    DIR* dir = opendir(nativePath(folder).constData());
    if (!dir) failedAt("Directory listing failed", folder);
    QStringList names;
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before every call.
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            names.push_back(QFile::decodeName(entry->d_name));
        }
        errno = 0;
    }
    // Saved because closedir may overwrite it.
    const int error = errno;
    closedir(dir);
    if (error != 0) {
        errno = error;
        failedAt("Directory listing failed", folder);
    }
    return names;
}

using FolderIdentity = std::pair<dev_t, ino_t>;

// Every regular file under the folder as a "/" path relative to it, following links; a folder
// reached twice (a link back up, two links to one place) is listed the first time only.
void collectFiles(const QString& folder, const QString& prefix, std::set<FolderIdentity>& seen, QStringList& out) {
    for (const QString& name : folderNames(folder)) {
        const QString path = folder + u'/' + name;
        struct stat info {};
        if (stat(nativePath(path).constData(), &info) != 0) continue;  // a dangling link
        if (S_ISDIR(info.st_mode)) {
            if (!seen.emplace(info.st_dev, info.st_ino).second) continue;
            collectFiles(path, prefix + name + u'/', seen, out);
        } else if (S_ISREG(info.st_mode)) {
            out.push_back(prefix + name);
        }
    }
}

// stat follows links, so a link to a regular file passes, while a failed stat counts as no.
bool isRegularFile(const QString& path) {
    struct stat info {};
    return stat(nativePath(path).constData(), &info) == 0 && S_ISREG(info.st_mode);
}

bool isFolder(const QString& path) {
    struct stat info {};
    return stat(nativePath(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

QByteArray wholeFile(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw FileSystemError(QStringLiteral("Cannot open file: ") + file.errorString(), path);
    }
    QByteArray bytes = file.readAll();
    // readAll has no failure result of its own and may return partial data, so the error state has
    // to be checked afterwards.
    if (file.error() != QFileDevice::NoError) {
        throw FileSystemError(QStringLiteral("Cannot read file: ") + file.errorString(), path);
    }
    return bytes;
}

std::optional<QString> skillUtf8(QByteArrayView bytes) {
    // The decoder keeps a leading mark; the parser removes one.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // The decoder returns a lazy proxy, and the conversion to QString runs the decoding. With auto
    // here, hasError below would be asked before anything was decoded. Being stateless, it also
    // reports a sequence cut off at the end as an error.
    QString text = decoder(bytes);
    if (decoder.hasError()) return std::nullopt;
    return text;
}

bool isReferenceKind(const QString& relative) {
    const QString extension = extensionOf(relative);
    return extensionIn(kTextExtensions, extension) || extensionIn(kOfficeExtensions, extension) ||
           extensionIn(kNotebookExtensions, extension) || extensionIn(kPdfExtensions, extension);
}

// Either test is enough: "scripts/notes.txt" counts for its folder and "tools/run.py" for its
// extension. Both are case-sensitive, and the folder must be at the top of the skill.
bool isScriptPath(const QString& relative) {
    static const QRegularExpression scriptName(QStringLiteral("\\.(py|sh|ps1|js|ts|bat|cmd|rb|pl)$"));
    return relative.startsWith(QLatin1String("scripts/")) || scriptName.match(relative).hasMatch();
}

// cleanPath drops a trailing slash first; without it "/a/b/" would give an empty name instead of
// "b".
QString baseName(const QString& path) {
    return QFileInfo(QDir::cleanPath(path)).fileName();
}

// ---- the switches ----

// Closes the lock file, which releases its lock, on every way out.
class SettingsLock {
public:
    explicit SettingsLock(const QString& path)
        : m_fd(open(nativePath(path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600)) {
        if (m_fd < 0) failedAt("Cannot open file", path);
        int locked = 0;
        // A signal can interrupt the wait for the lock, which is no failure, so the call is
        // repeated.
        do {
            locked = flock(m_fd, LOCK_EX);
        } while (locked != 0 && errno == EINTR);
        if (locked != 0) {
            const int error = errno;
            // The destructor does not run when the constructor throws, so the descriptor must be
            // closed here.
            close(m_fd);
            errno = error;
            failedAt("Cannot lock file", path);
        }
    }
    ~SettingsLock() { close(m_fd); }
    SettingsLock(const SettingsLock&) = delete;
    SettingsLock& operator=(const SettingsLock&) = delete;

private:
    int m_fd;
};

// The process-wide chain of switch writes: one thread, so each write starts after the one before
// has ended, in call order. Never deleted: a write may still be queued when the program ends.
QThreadPool& settingsWrites() {
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(1);
        return made;
    }();
    return *pool;
}

}  // namespace

// Splits the text into front matter and trimmed body, or gives nullopt when either "---" fence is
// missing. For "---\nname: a\n---\nHi" close is 11, so the block is the 7 characters from 4,
// "name: a"; the next line break is at 15 and the body is "Hi".
std::optional<std::pair<SkillFrontMatter, QString>> parseSkillMd(QStringView source) {
    QString text = source.toString();
    // Line ends and the byte order mark go first, because the fence test and the offset 4 rely on
    // a plain "---\n" at the start.
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    if (!text.startsWith(QLatin1String("---\n"))) return std::nullopt;
    const qsizetype close = text.indexOf(QLatin1String("\n---"), 4);
    if (close < 0) return std::nullopt;
    const qsizetype bodyLine = text.indexOf(u'\n', close + 4);
    QString body = bodyLine < 0 ? QString() : text.mid(bodyLine + 1).trimmed();
    return std::pair{readFrontMatter(text.mid(4, close - 4)), std::move(body)};
}

// Gives nullopt when the folder is not a skill (no SKILL.md, no front matter, no name) and throws
// when it cannot be read or decoded. A given installedPath only sets the id and the recorded path;
// the content is still read from folder.
std::optional<Skill> loadSkill(const QString& folder, bool enabled, std::optional<QString> installedPath) {
    const QString markdown = folder + u'/' + kSkillFileName;
    if (!isRegularFile(markdown)) return std::nullopt;
    const std::optional<QString> text = skillUtf8(wholeFile(markdown));
    if (!text) throw FormatError(QStringLiteral("SKILL.md is not valid UTF-8: ") + markdown);
    const auto parsed = parseSkillMd(*text);
    if (!parsed) return std::nullopt;
    const QString name = parsed->first.value(QStringLiteral("name")).trimmed();
    if (name.isEmpty()) return std::nullopt;

    struct stat top {};
    if (stat(nativePath(folder).constData(), &top) != 0) failedAt("Directory listing failed", folder);
    // Starts with the skill's own folder, so a link back to it does not list its files a second
    // time.
    std::set<FolderIdentity> seen{{top.st_dev, top.st_ino}};
    QStringList all;
    collectFiles(folder, QString(), seen, all);

    Skill skill;
    // The two tests are independent, so one file can be both a script and a reference. Only the
    // top-level SKILL.md is left out, since its text is already in the instructions.
    for (const QString& relative : all) {
        if (relative == kSkillFileName) continue;
        if (isScriptPath(relative)) skill.hasScripts = true;
        if (isReferenceKind(relative)) skill.files.push_back(relative);
    }
    // Directory order is arbitrary; a fixed order keeps it stable which files fit into toShared's
    // limit.
    std::sort(skill.files.begin(), skill.files.end());
    const QString path = installedPath ? *installedPath : QFileInfo(folder).absoluteFilePath();
    skill.id = baseName(path);
    skill.name = name;
    skill.description = parsed->first.value(QStringLiteral("description")).trimmed();
    skill.instructions = parsed->second;
    skill.enabled = enabled;
    skill.fromHost = false;
    skill.installedPath = QDir::cleanPath(path);
    return skill;
}

std::vector<Skill> loadSkillLibrary(const QString& skillsFolder) {
    if (!isFolder(skillsFolder)) return {};
    const QMap<QString, bool> switches = readEnabled(skillsFolder);
    std::vector<Skill> skills;
    for (const QString& name : folderNames(skillsFolder)) {
        if (name.startsWith(u'.')) continue;
        const QString path = QDir(skillsFolder).filePath(name);
        if (!isFolder(path)) continue;
        // A skill that is broken or unreadable is left out and the others still load.
        try {
            // A skill with no stored switch is on.
            if (auto skill = loadSkill(path, switches.value(name, true))) skills.push_back(std::move(*skill));
        } catch (const FormatError&) {
        } catch (const FileSystemError&) {
        }
    }
    std::sort(skills.begin(), skills.end(), [](const Skill& a, const Skill& b) {
        const QString left = a.name.toLower();
        const QString right = b.name.toLower();
        // Names may repeat or differ only in case, so the id settles ties and keeps the order
        // stable.
        return left != right ? left < right : a.id < b.id;
    });
    return skills;
}

// A missing or unopenable settings file gives an empty map, which leaves skills at their default
// of on. It takes no lock; writeSkillEnabled holds one around its call.
QMap<QString, bool> readEnabled(const QString& skillsFolder) {
    QMap<QString, bool> switches;
    QFile file(QDir(skillsFolder).filePath(kSkillSettingsFile));
    if (!file.open(QIODevice::ReadOnly)) return switches;
    const QByteArray bytes = file.readAll();
    // With exceptions off, malformed JSON yields a discarded value instead of a throw.
    const Json settings = Json::parse(bytes.constBegin(), bytes.constEnd(), nullptr, false);
    const Json& enabled = jsonMember(settings, "enabled");
    if (!enabled.is_object()) return switches;
    for (const auto& [id, value] : enabled.items()) {
        if (value.is_boolean()) switches.insert(QString::fromStdString(id), value.get<bool>());
    }
    return switches;
}

void writeSkillEnabled(const QString& skillsFolder, const QString& id, bool on) {
    // Must come before the lock, whose file lives in this folder.
    if (!QDir().mkpath(skillsFolder)) throw FileSystemError(QStringLiteral("Creation failed"), skillsFolder);
    const QDir folder(skillsFolder);
    // Held from the read to the end of the write. Otherwise two processes could both read the old
    // map, and the later write would drop the switch the earlier one had set.
    const SettingsLock lock(folder.filePath(kSkillSettingsLock));
    QMap<QString, bool> switches = readEnabled(skillsFolder);
    switches.insert(id, on);
    Json enabled = Json::object();
    for (auto it = switches.cbegin(); it != switches.cend(); ++it) enabled[it.key().toStdString()] = it.value();
    // The file is rebuilt from the map, so only the version and boolean switches are carried over.
    const Json settings{{"version", 1}, {"enabled", std::move(enabled)}};
    writeFileReplacing(folder.filePath(kSkillSettingsFile), QByteArray::fromStdString(settings.dump()));
}

QCoro::Task<> setSkillEnabled(QString skillsFolder, QString id, bool on) {
    // The exception travels as a value because QtConcurrent would wrap a foreign type in
    // QUnhandledException; rethrowing after the await lets callers catch the original, such as
    // FileSystemError.
    QFuture<std::exception_ptr> writing =
        QtConcurrent::run(&settingsWrites(), [folder = std::move(skillsFolder), id = std::move(id), on] {
            try {
                writeSkillEnabled(folder, id, on);
            } catch (...) {
                return std::current_exception();
            }
            return std::exception_ptr();
        });
    const std::exception_ptr failure = co_await writing;
    if (failure) std::rethrow_exception(failure);
}

// Reads files from disk, so it belongs on a worker thread. With instructions of 200,000 characters
// and files of 60,000 and 5,000, the first file brings the total to 260,000 and is kept; the
// second would make 265,000, above 262,144, and is left out.
Json Skill::toShared() const {
    const QString cutInstructions = firstChars(instructions, kSharedTextMaxChars);
    qsizetype total = cutInstructions.size();
    Json shared = Json::array();
    if (installedPath) {
        for (const QString& relative : files) {
            if (total >= kSharedTextMaxChars) break;
            std::optional<QString> text;
            try {
                text = extractFileText(relative, wholeFile(*installedPath + u'/' + relative));
            } catch (const FileSystemError&) {
                // A file removed or made unreadable since the listing is skipped and costs nothing
                // of the limit.
                continue;
            }
            if (!text) continue;
            const QString cut = firstChars(*text, kSharedFileMaxChars);
            total += cut.size();
            // Stops at the first file that does not fit, even if a later, smaller one would. A
            // file is never cut to fill the remaining space.
            if (total > kSharedTextMaxChars) break;
            shared.push_back({{"path", relative.toStdString()}, {"text", cut.toStdString()}});
        }
    }
    Json object{{"id", id.toStdString()},
                {"name", name.toStdString()},
                {"description", description.toStdString()},
                {"instructions", cutInstructions.toStdString()},
                {"files", std::move(shared)}};
    // The key appears only when there are scripts, so readers must take its absence as false.
    if (hasScripts) object["scripts"] = true;
    return object;
}

QCoro::Task<std::vector<Json>> sharedSkillsOf(QString skillsFolder) {
    // Loading and toShared both block on disk, so they share one worker run. Disabled skills are
    // loaded too, but their reference files are not opened.
    return onWorker([folder = std::move(skillsFolder)] {
        std::vector<Json> shared;
        for (const Skill& skill : loadSkillLibrary(folder)) {
            if (skill.enabled) shared.push_back(skill.toShared());
        }
        return shared;
    });
}

namespace {

QCoro::Task<std::vector<Json>> sharedSkillsOfScope(AppScope* scope) {
    const QString folder = scope->read(skillsDirectoryProvider);
    auto sharing = sharedSkillsOf(folder);
    co_return co_await std::move(sharing);
}

}  // namespace

// The returned source keeps the scope's address, so the scope must outlive it. Each call looks up
// the folder and reads the library anew, so changed switches and new skills show up on the next
// call.
SharedSkillSource librarySharedSkillSource(AppScope& scope) {
    AppScope* at = &scope;
    return [at] { return sharedSkillsOfScope(at); };
}

}  // namespace vorblen
