/*
 * Turns a ZIP archive or a source folder into one SkillFiles list of names and bytes; both ways
 * meet in importSkillFiles. There the names are normalised and checked, the prefix of the folder
 * that holds SKILL.md is found and the skill's name is read, all before the skills folder is
 * touched. The files below that prefix then go into a fresh temporary folder, which is loaded as a
 * skill and renamed to the first free name. Stored archive entries travel through these steps as
 * views, so the SkillFiles must outlive the install.
 */
#include "app/chat/tools/skill_import.h"

#include <QDir>
#include <QFile>
#include <QHash>
#include <QStringDecoder>
#include <QStringList>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/chat/tools/skill_library.h"
#include "app/core/content_folders.h"
#include "app/core/errors.h"
#include "app/core/raw_inflate.h"

namespace vorblen {

namespace {

constexpr uint32_t kSkillZipEndSignature = 0x06054b50;
constexpr uint32_t kSkillZipCentralSignature = 0x02014b50;
constexpr uint32_t kSkillZipLocalSignature = 0x04034b50;
constexpr qsizetype kEndRecordBytes = 22;
constexpr qsizetype kCentralRecordBytes = 46;
constexpr qsizetype kLocalHeaderBytes = 30;
// The comment's length is a 16-bit field, which bounds how far before the end of the archive the
// end record can start.
constexpr qsizetype kLongestComment = 65'535;
constexpr std::size_t kSkillZipInflateSlice = 1024;
constexpr std::size_t kInflatePiece = 64 << 10;

[[noreturn]] void refuse(const char* reason) {
    throw SkillImportFailure(QString::fromLatin1(reason));
}

// Goes through unsigned char because a plain char may be signed and would smear its sign over the
// high byte. There is no bounds check here: callers prove the range first.
uint16_t le16(const char* at) {
    const auto* p = reinterpret_cast<const unsigned char*>(at);
    return uint16_t(p[0] | (p[1] << 8));
}

// Each byte is widened before its shift, so the top one cannot run into the sign bit of an int.
// The bytes 50 4b 05 06 give 0x06054b50.
uint32_t le32(const char* at) {
    const auto* p = reinterpret_cast<const unsigned char*>(at);
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Searches backwards, so the signature nearest the end wins. An archive shorter than 22 bytes
// starts at a negative position and the loop never runs.
std::optional<qsizetype> endRecordAt(const QByteArray& archive) {
    // For 100,000 bytes the search runs from 99,978 down to 34,443; for 30 bytes it runs from 8
    // down to 0.
    const qsizetype lowest = std::max<qsizetype>(0, archive.size() - kEndRecordBytes - kLongestComment);
    for (qsizetype at = archive.size() - kEndRecordBytes; at >= lowest; --at) {
        if (le32(archive.constData() + at) == kSkillZipEndSignature) return at;
    }
    return std::nullopt;
}

// ---- installing ----

const char* const kSkippedNames[] = {".git", "node_modules", "__pycache__", ".venv", "venv"};

// The empty case catches "a//b", and the trailing dot catches "." and ".." along with names such
// as "a.". Expects one segment, already split at "/".
bool unsafeSegment(const QString& segment) {
    if (segment.isEmpty() || segment.endsWith(u'.') || segment.endsWith(u' ') || segment.contains(u':')) return true;
    // A NUL ends the name early for the file system ("..\0x" would name ".."); no control
    // character belongs in a file name.
    for (const QChar c : segment) {
        if (c.category() == QChar::Other_Control) return true;
    }
    return false;
}

// The folder's name from the skill's: lower case, runs of anything but a-z, 0-9, CJK ideographs
// and "-" as one "-", no "-" at either end.
QString skillFolderName(const QString& name) {
    // "Report Writer!" becomes "report writer!", then "report-writer-", then "report-writer". A
    // name with nothing to keep, such as "!!!", ends up empty and falls back to "skill".
    const QString lower = name.toLower();
    QString out;
    for (const QChar c : lower) {
        const char16_t u = c.unicode();
        const bool kept = (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') || (u >= 0x4E00 && u <= 0x9FFF);
        if (kept) {
            out.push_back(c);
        } else if (!out.endsWith(u'-')) {
            out.push_back(u'-');
        }
    }
    while (out.startsWith(u'-')) out.remove(0, 1);
    while (out.endsWith(u'-')) out.chop(1);
    return out.isEmpty() ? QStringLiteral("skill") : out;
}

QByteArray encoded(const QString& path) {
    return QFile::encodeName(path);
}

// Reads errno, so it must be called before another system call can overwrite the cause.
[[noreturn]] void fileFailure(const char* what, const QString& path) {
    throw FileSystemError(QString::fromUtf8(what) + QStringLiteral(": ") + QString::fromUtf8(std::strerror(errno)),
                          path);
}

// Uses lstat so that a link counts as existing even when its target does not.
bool existsAsAnything(const QString& path) {
    struct stat info {};
    return lstat(encoded(path).constData(), &info) == 0;
}

// write may take only part of the bytes, so the loop goes on from where it stopped; a call
// interrupted by a signal is simply repeated.
void writeAll(int fd, const QByteArray& bytes, const QString& path) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t wrote = write(fd, bytes.constData() + done, std::size_t(bytes.size() - done));
        if (wrote < 0) {
            if (errno == EINTR) continue;
            fileFailure("Cannot write file", path);
        }
        done += wrote;
    }
}

// Writes one file under the temporary folder, making its parent folders. The names were checked:
// no segment climbs out; nothing in the fresh folder is a link we would follow.
void writeSkillFile(const QString& root, const QString& relative, const QByteArray& bytes) {
    const QStringList segments = relative.split(u'/');
    QString path = root;
    for (qsizetype i = 0; i + 1 < segments.size(); ++i) {
        path += u'/' + segments[i];
        if (mkdir(encoded(path).constData(), 0755) != 0) {
            struct stat info {};
            // An existing folder is normal, since files share parents. A file or link of that name
            // is not: it fails with the EEXIST that mkdir left in errno.
            if (errno != EEXIST || lstat(encoded(path).constData(), &info) != 0 || !S_ISDIR(info.st_mode)) {
                fileFailure("Creation failed", path);
            }
        }
    }
    path += u'/' + segments.back();
    // O_EXCL makes an existing entry an error, so two names that the file system treats as the
    // same cannot overwrite each other.
    const int fd = open(encoded(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) fileFailure("Cannot open file", path);
    try {
        writeAll(fd, bytes, path);
    } catch (...) {
        close(fd);
        throw;
    }
    // The result counts here because some file systems report a failed write only on close.
    if (close(fd) != 0) fileFailure("Cannot close file", path);
}

// The kernel checks for the target and renames in one step, so no other import can slip in
// between. On false the cause is in errno for the caller.
bool renameWithoutReplacing(const QString& from, const QString& to) {
    if (renameat2(AT_FDCWD, encoded(from).constData(), AT_FDCWD, encoded(to).constData(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    return false;
}

// The taken files by normalised name, in the order first seen; a name seen again keeps its place.
struct TakenFiles {
    std::vector<std::pair<QString, QByteArray>> files;
    // Holds positions and not pointers, because the vector moves its elements as it grows. For the
    // same reason a pointer from find() lasts only until the next take().
    QHash<QString, qsizetype> index;
    qint64 total = 0;

    void take(const QString& name, const QByteArray& bytes) {
        // A replaced file's bytes stay in the total, so repeating one name still uses up the size
        // limit.
        total += bytes.size();
        if (const auto found = index.constFind(name); found != index.constEnd()) {
            files[*found].second = bytes;
            return;
        }
        index.insert(name, qsizetype(files.size()));
        files.emplace_back(name, bytes);
    }
    const QByteArray* find(const QString& name) const {
        const auto found = index.constFind(name);
        return found == index.constEnd() ? nullptr : &files[*found].second;
    }
};

TakenFiles takeFiles(const SkillFiles& package) {
    TakenFiles taken;
    for (const auto& [given, bytes] : package.files) {
        QString name = given;
        // Separators are unified before anything is checked, so "a\..\b.md" is judged as
        // "a/../b.md" and refused.
        name.replace(u'\\', u'/');
        while (name.startsWith(QLatin1String("./"))) name.remove(0, 2);
        if (name.endsWith(u'/')) continue;
        if (name.startsWith(u'/')) refuse("unsafe path");
        const QStringList segments = name.split(u'/');
        bool skipped = false;
        for (const QString& segment : segments) {
            // Every segment is checked before any skipping, so an unsafe name is refused even
            // below a folder that would be left out, as in ".git/../x".
            if (unsafeSegment(segment)) refuse("unsafe path");
        }
        for (const QString& segment : segments) skipped = skipped || skipSkillEntry(segment);
        if (skipped) continue;
        taken.take(name, bytes);
    }
    // Applies to what is left after skipping and merging, whichever way the package was collected.
    if (taken.files.size() > std::size_t(kSkillMaxFiles) || taken.total > kSkillContentMaxBytes) refuse("too large");
    return taken;
}

// Returns an empty prefix when SKILL.md is at the top, else "folder/" with its slash. With "Report
// Skill/", the file "Report Skill/ref/a.md" is installed as "ref/a.md". Two candidate folders are
// refused, since neither can be preferred.
QString skillPrefix(const TakenFiles& taken) {
    if (taken.find(kSkillFileName)) return QString();
    std::optional<QString> prefix;
    for (const auto& entry : taken.files) {
        const QStringList segments = entry.first.split(u'/');
        if (segments.size() != 2 || segments[1] != kSkillFileName) continue;
        if (prefix) refuse("no SKILL.md");
        prefix = segments[0] + u'/';
    }
    if (!prefix) refuse("no SKILL.md");
    return *prefix;
}

QString newImportFolder(const QString& skillsFolder) {
    if (!QDir().mkpath(skillsFolder)) throw FileSystemError(QStringLiteral("Creation failed"), skillsFolder);
    // Lies inside the skills folder so that the final rename stays within one file system. mkdtemp
    // fills in the X characters in place, hence the writable buffer.
    QByteArray pattern = encoded(QDir(skillsFolder).filePath(QStringLiteral(".import-XXXXXX")));
    if (!mkdtemp(pattern.data())) fileFailure("Creation failed", QFile::decodeName(pattern));
    return QFile::decodeName(pattern);
}

Skill installInto(const QString& skillsFolder, const QString& temporary, const TakenFiles& taken, const QString& prefix,
                  const QString& folderName) {
    for (const auto& [name, bytes] : taken.files) {
        // An empty prefix matches every name; otherwise files beside the skill's folder are
        // dropped here.
        if (name.startsWith(prefix)) writeSkillFile(temporary, name.mid(prefix.size()), bytes);
    }
    const QDir skills(skillsFolder);
    // Tries "name", "name-2", "name-3" and so on until a rename succeeds or fails for a reason
    // other than a taken name.
    for (int n = 1;; ++n) {
        const QString target = skills.filePath(n == 1 ? folderName : folderName + u'-' + QString::number(n));
        if (existsAsAnything(target)) continue;
        // Loaded before the rename, so an invalid skill never appears under its final name. The
        // target is passed along because the record must carry the final path, and it changes with
        // each round.
        std::optional<Skill> skill = loadSkill(temporary, true, target);
        if (!skill) refuse("invalid SKILL.md");
        if (renameWithoutReplacing(temporary, target)) return std::move(*skill);
        // Saved because the lstat calls below may overwrite errno, and the failure should report
        // the rename's own cause.
        const int error = errno;
        // Another import took the name between the look and the rename.
        if (existsAsAnything(temporary) && existsAsAnything(target)) continue;
        errno = error;
        fileFailure("Rename failed", temporary);
    }
}

}  // namespace

// Checks before appending, so the buffer never outgrows the declared size: with 10 declared and 8
// held, a piece of 3 is refused whole. The sum is made in 64 bits.
void InflatedSkillFile::add(const unsigned char* data, std::size_t size) {
    if (qint64(m_bytes.size()) + qint64(size) > qint64(m_declared)) refuse("invalid ZIP size");
    m_bytes.append(reinterpret_cast<const char*>(data), qsizetype(size));
}

SkillFiles readZip(QByteArray archive) {
    if (archive.size() > kSkillArchiveMaxBytes) refuse("too large");
    SkillFiles out;
    // Both handles share one buffer, so the raw pointers taken from `archive` below stay valid as
    // long as `out.archive` holds it.
    out.archive = archive;
    const std::optional<qsizetype> end = endRecordAt(archive);
    // The empty list is refused later by skillPrefix with "no SKILL.md".
    if (!end) return out;
    const char* bytes = archive.constData();
    const int count = le16(bytes + *end + 10);
    // Not trusted yet: the first record's bounds check below also proves that the directory starts
    // before the end record, and the later checks against `directory` rely on that.
    const qint64 directory = le32(bytes + *end + 16);
    QHash<QString, bool> names;
    qint64 declaredTotal = 0;
    qint64 at = directory;
    for (int i = 0; i < count; ++i) {
        if (at + kCentralRecordBytes > *end || le32(bytes + at) != kSkillZipCentralSignature)
            refuse("invalid ZIP directory");
        const char* record = bytes + at;
        const uint16_t method = le16(record + 10);
        const qint64 compressed = le32(record + 20);
        const qint64 declared = le32(record + 24);
        const qint64 nameLength = le16(record + 28);
        // The name, extra field and comment follow the fixed part, so their three lengths lead to
        // the next record.
        const qint64 next = at + kCentralRecordBytes + nameLength + le16(record + 30) + le16(record + 32);
        if (next > *end) refuse("invalid ZIP entry");
        const qint64 local = le32(record + 42);
        const QString name = QString::fromUtf8(record + kCentralRecordBytes, qsizetype(nameLength));
        // Moves on before the folder check, whose continue would otherwise read the same record
        // again.
        at = next;
        if (name.endsWith(u'/')) continue;
        if (names.contains(name)) refuse("duplicate ZIP entry");
        // Declared sizes are summed before anything is inflated, so a package that claims too much
        // costs no decoding.
        if (out.files.size() >= std::size_t(kSkillMaxFiles) || declaredTotal + declared > kSkillContentMaxBytes) {
            refuse("too large");
        }
        declaredTotal += declared;
        if (local + kLocalHeaderBytes > directory || le32(bytes + local) != kSkillZipLocalSignature) {
            refuse("invalid ZIP header");
        }
        // The name and extra lengths come from the local header because they may differ from those
        // in the central record.
        const qint64 data = local + kLocalHeaderBytes + le16(bytes + local + 26) + le16(bytes + local + 28);
        if (data + compressed > directory) refuse("invalid ZIP contents");
        QByteArray contents;
        // A stored entry has to have two equal sizes; one that does not falls through to the
        // method check and is refused there.
        if (method == 0 && compressed == declared) {
            contents = QByteArray::fromRawData(bytes + data, qsizetype(compressed));
        } else if (method != 8) {
            refuse("unsupported ZIP entry");
        } else {
            InflatedSkillFile sink{qsizetype(declared)};
            rawInflate(
                QByteArrayView(bytes + data, qsizetype(compressed)),
                [&sink](const unsigned char* piece, std::size_t size) { sink.add(piece, size); }, kSkillZipInflateSlice,
                kInflatePiece);
            // The sink stops output that is too long; this catches a stream that ends too early.
            if (sink.size() != declared) refuse("invalid ZIP size");
            contents = sink.take();
        }
        names.insert(name, true);
        out.files.emplace_back(name, std::move(contents));
    }
    return out;
}

// Compares whole segments and is case-sensitive: "node_modules" is skipped, "modules" is not. Both
// archive paths and folder listings pass through here.
bool skipSkillEntry(const QString& segment) {
    if (segment.startsWith(u'.')) return true;
    for (const char* skipped : kSkippedNames) {
        if (segment == QLatin1String(skipped)) return true;
    }
    return false;
}

Skill importSkillFiles(const QString& skillsFolder, const SkillFiles& package) {
    const TakenFiles taken = takeFiles(package);
    const QString prefix = skillPrefix(taken);
    // Stateless makes a character cut off at the end of the file an error instead of input still
    // awaited. ConvertInitialBom keeps a leading byte order mark in the text.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    // The lookup cannot give null, since skillPrefix found exactly this name. The conversion has
    // to run before hasError() can tell anything.
    const QString markdown = decoder(*taken.find(prefix + kSkillFileName));
    if (decoder.hasError()) refuse("SKILL.md must be UTF-8");
    const auto parsed = parseSkillMd(markdown);
    const QString name = parsed ? parsed->first.value(QStringLiteral("name")).trimmed() : QString();
    if (name.isEmpty()) refuse("no name");

    const QString temporary = newImportFolder(skillsFolder);
    try {
        Skill skill = installInto(skillsFolder, temporary, taken, prefix, skillFolderName(name));
        if (existsAsAnything(temporary)) removeTree(temporary);
        return skill;
    } catch (...) {
        // Clears away whatever was written before the failure, then passes the original exception
        // on.
        removeTree(temporary);
        throw;
    }
}

Skill importSkillZip(const QString& skillsFolder, QByteArray archive) {
    // The SkillFiles temporary lives until the whole call returns, which keeps the views into the
    // archive valid during the install.
    return importSkillFiles(skillsFolder, readZip(std::move(archive)));
}

namespace {

// Appends one file of the chosen folder, counting toward the limits as it is read.
void readSourceFile(const QString& path, const QString& relative, SkillFiles& out, qint64& total) {
    if (out.files.size() >= std::size_t(kSkillMaxFiles)) refuse("too large");
    const int fd = open(encoded(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) fileFailure("Cannot open file", path);
    QByteArray bytes;
    try {
        struct stat info {};
        // Asks the open descriptor and not the path, so the answer is about the very file that
        // will be read.
        if (fstat(fd, &info) != 0) fileFailure("Cannot read file", path);
        if (!S_ISREG(info.st_mode)) {
            close(fd);
            return;  // swapped for something else since it was listed
        }
        // Refuses a large file before reading it. The check in the loop is still needed, because
        // the file may grow meanwhile.
        if (info.st_size > kSkillContentMaxBytes - total) refuse("too large");
        char piece[64 << 10];
        for (;;) {
            const ssize_t got = read(fd, piece, sizeof piece);
            if (got < 0) {
                if (errno == EINTR) continue;
                fileFailure("Cannot read file", path);
            }
            if (got == 0) break;
            total += got;
            if (total > kSkillContentMaxBytes) refuse("too large");
            bytes.append(piece, qsizetype(got));
        }
    } catch (...) {
        close(fd);
        throw;
    }
    close(fd);
    out.files.emplace_back(relative, std::move(bytes));
}

}  // namespace

Skill importSkillFolder(const QString& skillsFolder, const QString& source) {
    SkillFiles package;
    qint64 total = 0;
    std::vector<std::pair<QString, QString>> stack{{source, QString()}};  // path, relative prefix
    while (!stack.empty()) {
        // Copies the pair, because pop_back destroys the element it came from.
        const auto [folder, prefix] = stack.back();
        stack.pop_back();
        DIR* dir = opendir(encoded(folder).constData());
        if (!dir) fileFailure("Directory listing failed", folder);
        std::vector<QString> names;
        while (const dirent* entry = readdir(dir)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
            names.push_back(QFile::decodeName(entry->d_name));
        }
        // Closed before the entries are visited, so only one folder is open at a time however deep
        // the tree goes.
        closedir(dir);
        for (const QString& name : names) {
            // Comes before any reading, so skipped entries count toward neither the file limit nor
            // the size limit.
            if (skipSkillEntry(name)) continue;
            const QString path = folder + u'/' + name;
            struct stat info {};
            if (lstat(encoded(path).constData(), &info) != 0) fileFailure("Cannot read file", path);
            if (S_ISDIR(info.st_mode)) {
                // The prefix grows along with the path: "docs/" and "a.md" give "docs/a.md", the
                // same form an archive name has.
                stack.emplace_back(path, prefix + name + u'/');
            } else if (S_ISREG(info.st_mode)) {
                readSourceFile(path, prefix + name, package, total);
            }  // links and special files are left out
        }
    }
    return importSkillFiles(skillsFolder, package);
}

}  // namespace vorblen
