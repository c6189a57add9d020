/*
 * Answers a model's tool calls with text drawn from folders on disk. Each tool's run starts a
 * coroutine that checks the arguments, hands a blocking function to a worker thread and awaits its
 * text. Listing and searching go from folders to display paths through scanFolders, while reading
 * goes back from a display path to a file through resolveFolderPath. Both take their names from
 * folderNames, so they agree as long as they get the same folders in the same order. A request
 * that cannot be met ends in an exception for the awaiting coroutine, whereas the scan and the
 * search pass over entries they cannot open.
 */
#include "app/chat/tools/folder_tools.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/chat/tools/file_text.h"
#include "app/core/archive_entry_name.h"
#include "app/core/errors.h"
#include "app/core/json_value.h"

namespace vorblen {

namespace {

namespace fs = std::filesystem;

// Names are compared whole and with case, so "build" is passed over but "Build" and "builds" are
// not. The scan asks this of subfolders and not of the added folder itself, so a user can add a
// folder called "build" and have it scanned.
bool isSkippedFolderName(const QString& name) {
    static const QStringList skipped = {
        QStringLiteral("node_modules"), QStringLiteral("build"), QStringLiteral("__pycache__"), QStringLiteral("venv"),
        QStringLiteral("target"),       QStringLiteral("dist"),  QStringLiteral("out")};
    return name.startsWith(u'.') || skipped.contains(name);
}

// Decides by the extension alone, so the listing can drop other files before it asks for their
// status.
bool isReadableFolderKind(const QString& name) {
    const QString kind = extensionOf(name);
    return extensionIn(kTextExtensions, kind) || extensionIn(kOfficeExtensions, kind) ||
           extensionIn(kNotebookExtensions, kind) || extensionIn(kPdfExtensions, kind);
}

// Paths go to the standard library as the bytes Qt would hand to the file system; folderQtPath is
// the way back.
fs::path folderNativePath(const QString& path) {
    return fs::path(QFile::encodeName(path).toStdString());
}

QString folderQtPath(const fs::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

struct FolderEntry {
    QString name;
    QString fullPath;
    bool folder = false;
    std::optional<qint64> size;  // of a readable file; none when its status could not be read
};

// One folder's entries, sorted by full path; links and special files are left out, and so are
// files of kinds the tools do not read. Sizes are read relative to the open folder. None when the
// folder cannot be listed.
std::optional<std::vector<FolderEntry>> listFolderEntries(const QString& folder) {
    DIR* listing = ::opendir(QFile::encodeName(folder).constData());
    if (!listing) return std::nullopt;
    // Closes the listing on every way out, including the return after a failed readdir.
    struct Closer {
        DIR* listing;
        ~Closer() { ::closedir(listing); }
    } closer{listing};
    // The descriptor belongs to the listing and ends with it, so it must not be closed separately.
    const int fd = ::dirfd(listing);
    std::vector<FolderEntry> entries;
    while (true) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It must be cleared before each call, or an older value would turn a normal end into a
        // failure.
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (!entry) {
            if (errno != 0) return std::nullopt;
            break;
        }
        const char* raw = entry->d_name;
        if (std::strcmp(raw, ".") == 0 || std::strcmp(raw, "..") == 0) continue;
        unsigned char type = entry->d_type;
        struct stat status {};
        bool statusRead = false;
        // Some file systems do not report a type with the entry. The status then supplies it
        // without following links, so a link stays DT_UNKNOWN and is dropped below like any other
        // special file.
        if (type == DT_UNKNOWN) {
            if (::fstatat(fd, raw, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            statusRead = true;
            type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
        }
        // Leaving out links also keeps the scan from running in circles through a link to a parent
        // folder.
        if (type != DT_DIR && type != DT_REG) continue;
        const QString name = QFile::decodeName(raw);
        FolderEntry found{name, folder + u'/' + name, type == DT_DIR, std::nullopt};
        if (!found.folder) {
            if (!isReadableFolderKind(name)) continue;
            if (!statusRead && ::fstatat(fd, raw, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // Replaced by something else since it was listed.
            if (!S_ISREG(status.st_mode)) continue;
            found.size = qint64(status.st_size);
        }
        entries.push_back(std::move(found));
    }
    // readdir promises no order, so sorting is what makes scans repeatable. The comparison goes by
    // code units, which puts "Z.md" before "a.md".
    std::sort(entries.begin(), entries.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.fullPath < b.fullPath; });
    return entries;
}

// Turns "/docs//" into "/docs", so that joining names with a slash gives clean paths. The root "/"
// stays as it is.
QString folderWithoutTrailingSlash(QString path) {
    while (path.size() > 1 && path.endsWith(u'/')) path.chop(1);
    return path;
}

// The text form of an argument for a step's detail: a text as it is, none when absent or null,
// anything else as JSON.
std::optional<QString> folderArgumentText(const Json& arguments, const char* key) {
    const Json& value = jsonMember(arguments, key);
    if (value.is_null()) return std::nullopt;
    if (value.is_string()) return jsonStringText(value);
    return QString::fromStdString(value.dump());
}

Json folderStringProperty(const char* description) {
    return Json{{"type", "string"}, {"description", description}};
}

// The prefix is plain text compared with case, not a folder: "Docs" also matches "Docs (2)/a.md".
// Counting goes on after the last line shown, so 250 matches give 200 lines and "… 50 more files".
// The count itself cannot pass the scan's limit.
QString listFolderFiles(const QStringList& folders, const std::optional<QString>& under) {
    QString prefix = under.value_or(QString()).trimmed();
    prefix.replace(u'\\', u'/');
    QStringList lines;
    qsizetype matches = 0;
    for (const FolderFile& file : scanFolders(folders)) {
        if (!prefix.isEmpty() && !file.path.startsWith(prefix)) continue;
        if (++matches <= kFolderListLines) {
            lines.append(file.path + QStringLiteral("  (") + fileSizeText(file.size) + u')');
        }
    }
    if (matches == 0) return QStringLiteral("No readable files found.");
    if (matches > kFolderListLines) {
        lines.append(QStringLiteral("… ") + QString::number(matches - kFolderListLines) +
                     QStringLiteral(" more files"));
    }
    return lines.join(u'\n');
}

QString readFolderFile(const QStringList& folders, const QString& requested, int64_t offset) {
    const QString path = resolveFolderPath(folders, requested);
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        throw FileSystemError(QStringLiteral("Cannot read file"), path);
    }
    // The size is checked before any byte is read, so that a file too large gets a message with
    // both sizes. Something other than a regular file falls through to readRegularFile, which
    // refuses it.
    if (S_ISREG(status.st_mode) && status.st_size > kFolderFileMaxBytes) {
        throw ToolFailure(QStringLiteral("File is too large to read (") + fileSizeText(status.st_size) +
                          QStringLiteral("; limit ") + fileSizeText(kFolderFileMaxBytes) + QStringLiteral("): ") +
                          requested);
    }
    const QByteArray bytes = readRegularFile(path);
    const std::optional<QString> text = readFileTextOnWorker(path, bytes);
    if (!text) throw ToolFailure(QStringLiteral("Cannot read text from: ") + requested);
    const qsizetype length = text->size();
    // A negative offset starts at the beginning; one past the end gives an empty part without a
    // note.
    qsizetype start = qsizetype(std::clamp<int64_t>(offset, 0, length));
    // An offset between the halves of a pair starts at the pair.
    if (start > 0 && start < length && text->at(start).isLowSurrogate() && text->at(start - 1).isHighSurrogate()) {
        --start;
    }
    const qsizetype end = safeCutEnd(*text, start, kFolderReadPartChars);
    QString part = text->mid(start, end - start);
    // The note names the exact end of this part, so parts join without gap or overlap. A text of
    // 30,000 units gives parts from 0, 12,000 and 24,000 if no pair lies on a cut, and the last
    // has no note.
    if (end < length) {
        part += QStringLiteral("\n[") + QString::number(length - end) +
                QStringLiteral(" more characters; call read_file again with offset ") + QString::number(end) + u']';
    }
    return part;
}

QString folderHitLine(QStringView line) {
    const QString trimmed = line.trimmed().toString();
    if (trimmed.size() <= kFolderHitLineChars) return trimmed;
    return trimmed.left(safeCutEnd(trimmed, 0, kFolderHitLineChars)) + QStringLiteral("…");
}

// Appends the lines of one text that hold the needle; false once the hits are full.
bool searchFolderText(const QString& path, const QString& text, const QString& needle, QStringList& hits) {
    const QString lowered = text.toLower();
    // The hit is added before the room is checked, so the 40th is kept and the search stops right
    // after it.
    const auto hit = [&](qsizetype number, QStringView line) {
        hits.append(path + u':' + QString::number(number) + QStringLiteral(": ") + folderHitLine(line));
        return hits.size() < kFolderSearchHits;
    };
    // Positions found in the lowered text are used to cut lines out of the original, which cannot
    // work once the lengths differ. Some letters, such as "İ", become longer in lower case.
    if (lowered.size() != text.size()) {
        // Lower-casing changed a length: match line by line.
        qsizetype number = 0;
        for (const QStringView line : QStringView(text).split(u'\n')) {
            ++number;
            if (line.toString().toLower().contains(needle) && !hit(number, line)) return false;
        }
        return true;
    }
    qsizetype number = 1;
    qsizetype counted = 0;  // line feeds before this position are in `number`
    qsizetype from = 0;
    while (true) {
        const qsizetype found = lowered.indexOf(needle, from);
        if (found < 0) return true;
        // A match at 0 is handled apart because lastIndexOf would take -1 as "from the last
        // character". When no line feed comes before the match, -1 + 1 gives 0, the start of the
        // text.
        const qsizetype lineStart = found == 0 ? 0 : lowered.lastIndexOf(u'\n', found - 1) + 1;
        number += QStringView(lowered).sliced(counted, lineStart - counted).count(u'\n');
        counted = lineStart;
        qsizetype lineEnd = lowered.indexOf(u'\n', found);
        if (lineEnd < 0) lineEnd = lowered.size();
        if (!hit(number, QStringView(text).sliced(lineStart, lineEnd - lineStart))) return false;
        if (lineEnd >= lowered.size()) return true;
        // Going on after the line's end gives one hit per line, however often the line holds the
        // needle.
        from = lineEnd + 1;
    }
}

QString searchFolderFiles(const QStringList& folders, const QString& query) {
    const QString needle = query.trimmed().toLower();
    // An empty needle would match every line.
    if (needle.isEmpty()) throw ToolFailure(QStringLiteral("Empty query"));
    QStringList hits;
    for (const FolderFile& file : scanFolders(folders)) {
        const std::optional<QString> text = scannedFileText(file);
        if (!text) continue;
        // Once the hits are full the remaining files are not read. The scan itself has finished by
        // then, as it returns its whole list first.
        if (!searchFolderText(file.path, *text, needle, hits)) break;
    }
    if (hits.isEmpty()) return QStringLiteral("No matches.");
    return hits.join(u'\n');
}

// The folders and arguments are taken by value because a coroutine can outlive the caller's
// variables. The same holds for the other two tools.
QCoro::Task<QString> runListFiles(QStringList folders, Json arguments) {
    const std::optional<QString> under = jsonText(jsonMember(arguments, "under"));
    // A listing needs names and sizes and no contents, so the worker is started without access to
    // the PDF service.
    auto listing =
        onFolderWorker([folders = std::move(folders), under] { return listFolderFiles(folders, under); }, false);
    co_return co_await std::move(listing);
}

QCoro::Task<QString> runReadFile(QStringList folders, Json arguments) {
    const std::optional<QString> path = jsonText(jsonMember(arguments, "path"));
    if (!path) throw ToolFailure(QStringLiteral("Missing path"));
    const int64_t offset = jsonInteger(jsonMember(arguments, "offset")).value_or(0);
    auto reading = onFolderWorker(
        [folders = std::move(folders), path = *path, offset] { return readFolderFile(folders, path, offset); });
    co_return co_await std::move(reading);
}

QCoro::Task<QString> runSearchFiles(QStringList folders, Json arguments) {
    const std::optional<QString> query = jsonText(jsonMember(arguments, "query"));
    if (!query) throw ToolFailure(QStringLiteral("Missing query"));
    auto searching =
        onFolderWorker([folders = std::move(folders), query = *query] { return searchFolderFiles(folders, query); });
    co_return co_await std::move(searching);
}

}  // namespace

std::optional<QString> scannedFileText(const FolderFile& file) {
    QByteArray bytes;
    // A file may vanish or become unreadable between the scan and this read. That costs the caller
    // this one file and not the whole search; exceptions of other types pass through.
    try {
        bytes = readRegularFile(file.fullPath);
    } catch (const FileSystemError&) {
        return std::nullopt;
    }
    return readFileTextOnWorker(file.fullPath, bytes);
}

// The folders "/a/Docs" and "/b/Docs" become "Docs" and "Docs (2)". A name depends on the folders
// before it, so reordering the list can change which folder a display path means.
FolderNames folderNames(const QStringList& folders) {
    FolderNames names;
    const auto taken = [&names](const QString& name) {
        return std::any_of(names.begin(), names.end(), [&name](const auto& entry) { return entry.first == name; });
    };
    for (const QString& folder : folders) {
        // Without the cleaning, a path with a trailing slash would have an empty file name.
        QString base = QFileInfo(QDir::cleanPath(folder)).fileName();
        if (base.isEmpty()) base = folder;
        QString name = base;
        for (int n = 2; taken(name); ++n) name = base + QStringLiteral(" (") + QString::number(n) + u')';
        names.emplace_back(name, folder);
    }
    return names;
}

std::vector<FolderFile> scanFolders(const QStringList& folders, int limit) {
    std::vector<FolderFile> files;
    if (limit <= 0) return files;
    for (const auto& [name, folder] : folderNames(folders)) {
        const QString root = folderWithoutTrailingSlash(folder);
        // A folder that is gone is passed over but has already taken its name, so the others keep
        // theirs. The check follows links: an added folder may itself be a link, unlike the
        // entries inside it.
        if (!QFileInfo(root).isDir()) continue;
        struct PendingFolder {
            QString path;
            QString relative;  // "" for the folder itself, else "sub/dir/"
        };
        // A stack of its own replaces recursion, so deep trees do not use up the thread's stack.
        std::vector<PendingFolder> stack{{root, QString()}};
        while (!stack.empty() && int(files.size()) < limit) {
            const PendingFolder current = std::move(stack.back());
            stack.pop_back();
            const std::optional<std::vector<FolderEntry>> entries = listFolderEntries(current.path);
            if (!entries) continue;
            // Files go straight into the result while subfolders wait on the stack, which puts a
            // folder's own files first. With subfolders "a" and "b", "b" was pushed last and is
            // walked to its end before "a".
            for (const FolderEntry& entry : *entries) {
                if (entry.folder) {
                    if (!isSkippedFolderName(entry.name)) {
                        stack.push_back({entry.fullPath, current.relative + entry.name + u'/'});
                    }
                    continue;
                }
                // A file of exactly the limit is kept. Larger ones are left out here, so they show
                // up in neither listings nor searches.
                if (!entry.size || *entry.size > kFolderFileMaxBytes) continue;
                QString display = name + u'/' + current.relative + entry.name;
                display.replace(u'\\', u'/');
                files.push_back(FolderFile{std::move(display), entry.fullPath, *entry.size});
                if (int(files.size()) >= limit) return files;
            }
        }
    }
    return files;
}

// "Docs/sub/notes.md" is split at the first slash into the display name "Docs" and the inner path
// "sub/notes.md". A display name alone is refused, as it names a folder. The messages repeat the
// path as given, not the adjusted one.
QString resolveFolderPath(const QStringList& folders, const QString& displayPath) {
    QString requested = displayPath.trimmed();
    requested.replace(u'\\', u'/');
    const qsizetype slash = requested.indexOf(u'/');
    const QString name = slash < 0 ? requested : requested.left(slash);
    const QString inner = slash < 0 ? QString() : requested.mid(slash + 1);
    const QString notInside = QStringLiteral("Not a file in the added folders: ") + displayPath;
    const FolderNames names = folderNames(folders);
    const auto found =
        std::find_if(names.begin(), names.end(), [&name](const auto& entry) { return entry.first == name; });
    if (found == names.end() || inner.isEmpty()) throw ToolFailure(notInside);
    const QString joined = QDir::cleanPath(found->second + u'/' + inner);
    std::error_code error;
    // Resolves every link and fails when the file does not exist, so the comparison below works on
    // real locations.
    const fs::path file = fs::canonical(folderNativePath(joined), error);
    if (error) throw ToolFailure(QStringLiteral("File not found: ") + displayPath);
    // The folder needs the same treatment: if it was added through a link, its own files would
    // otherwise seem to lie elsewhere.
    const fs::path folder = fs::canonical(folderNativePath(found->second), error);
    if (error) throw ToolFailure(QStringLiteral("File not found: ") + displayPath);
    // This must come after both resolutions. A path with ".." or a link inside the folder may look
    // like an inner path and still end outside it.
    if (!isInsideFolder(folder, file)) throw ToolFailure(notInside);
    return folderQtPath(file);
}

// Each run closure keeps its own copy of the folder list, so the tools do not depend on the
// caller's. The display names are worked out once, for the description and the detail of
// list_files.
std::vector<ChatTool> folderTools(QStringList folders) {
    QStringList names;
    for (const auto& entry : folderNames(folders)) names.append(entry.first);
    const QString joined = names.join(QStringLiteral(", "));
    std::vector<ChatTool> tools;
    tools.push_back(ChatTool{
        .name = QStringLiteral("list_files"),
        .label = std::nullopt,
        .description = QStringLiteral("List readable files in the folders the user added (") + joined +
                       QStringLiteral("). Paths look like \"FolderName/sub/file.md\"."),
        .parameters =
            Json{{"type", "object"},
                 {"properties", {{"under", folderStringProperty("Optional path prefix, e.g. \"FolderName/docs\".")}}}},
        .run = [folders](Json arguments) { return runListFiles(folders, std::move(arguments)); },
        .detail = [joined](const Json& arguments) -> std::optional<QString> {
            // Without a prefix the listing covers all folders, so the step shows all their names.
            return folderArgumentText(arguments, "under").value_or(joined);
        },
    });
    tools.push_back(ChatTool{
        .name = QStringLiteral("read_file"),
        .label = std::nullopt,
        .description = QStringLiteral("Read the text of one file from the added folders (Word, PowerPoint and PDF are "
                                      "converted to text). Long files are returned in parts; pass offset to continue."),
        .parameters =
            Json{{"type", "object"},
                 {"properties",
                  {{"path", folderStringProperty("Path from list_files.")},
                   {"offset", {{"type", "integer"}, {"description", "Character offset to start from (default 0)."}}}}},
                 {"required", Json::array({"path"})}},
        .run = [folders](Json arguments) { return runReadFile(folders, std::move(arguments)); },
        .detail = [](const Json& arguments) -> std::optional<QString> {
            return folderArgumentText(arguments, "path").value_or(QString());
        },
    });
    tools.push_back(ChatTool{
        .name = QStringLiteral("search_files"),
        .label = std::nullopt,
        .description =
            QStringLiteral("Find lines containing a word or phrase in the added folders; returns \"path:line: text\"."),
        .parameters = Json{{"type", "object"},
                           {"properties", {{"query", folderStringProperty("Text to look for.")}}},
                           {"required", Json::array({"query"})}},
        .run = [folders](Json arguments) { return runSearchFiles(folders, std::move(arguments)); },
        .detail = [](const Json& arguments) -> std::optional<QString> {
            return folderArgumentText(arguments, "query").value_or(QString());
        },
    });
    return tools;
}

// The unit is chosen before rounding: 12,800 bytes give "12.5 KB", and 1,048,575 bytes give
// "1024.0 KB" because they are still below the limit for MB.
QString fileSizeText(qint64 bytes) {
    if (bytes < 1024) return QString::number(bytes) + QStringLiteral(" B");
    if (bytes >= 1'048'576) return QString::number(double(bytes) / 1'048'576.0, 'f', 1) + QStringLiteral(" MB");
    return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
}

QByteArray readRegularFile(const QString& path) {
    // Without O_NONBLOCK, opening a FIFO would wait until something opens it for writing.
    // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw FileSystemError(QStringLiteral("Cannot open file"), path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat status {};
    // The status comes from the open descriptor, so the check holds for the very file that is
    // read, even if the path is replaced in between.
    if (::fstat(fd, &status) != 0) throw FileSystemError(QStringLiteral("Cannot read file"), path);
    if (!S_ISREG(status.st_mode)) throw FileSystemError(QStringLiteral("Not a regular file"), path);
    // The length the status gave: bytes added later are not read, and a file past the limit is
    // read one byte past it, which is enough for the readers to refuse it.
    QByteArray bytes(qsizetype(std::clamp<qint64>(status.st_size, 0, kFolderFileMaxBytes + 1)), Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + filled, std::size_t(bytes.size() - filled));
        if (got < 0) {
            // A signal interrupted the read before it delivered anything, so it is simply tried
            // again.
            if (errno == EINTR) continue;
            throw FileSystemError(QStringLiteral("Cannot read file"), path);
        }
        if (got == 0) break;
        filled += got;
    }
    // The buffer was not initialised. If the file shrank after its status was taken, the unread
    // tail must go, or it would reach the caller as contents.
    bytes.truncate(filled);
    return bytes;
}

// Returns a position, not a text. With a pair at 899 and 900, a cut of 900 units from 0 ends at
// 899. A count of 1 at the start of a pair returns `start` itself, so a caller that moves on by
// the result needs a count of at least 2. `start` must not lie past the end of the text.
qsizetype safeCutEnd(const QString& text, qsizetype start, qsizetype count) {
    const qsizetype end = std::min(text.size(), start + count);
    if (end > start && end < text.size() && text.at(end - 1).isHighSurrogate() && text.at(end).isLowSurrogate()) {
        return end - 1;
    }
    return end;
}

}  // namespace vorblen
