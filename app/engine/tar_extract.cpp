/*
 * Unpacks the wanted files of a gzip-compressed tar into a folder and returns their names. The
 * archive is read once, front to back, and each entry passes the checks on its name and type
 * before the caller's filter sees it. A kept entry then gets its parent folders, replaces an
 * earlier file or link of the same name, and is written as a link or a regular file. Errors are
 * thrown at once; entries already finished stay on disk.
 */
#include "app/engine/tar_extract.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/archive_entry_name.h"
#include "app/core/errors.h"

namespace vorblen {
namespace {

namespace fs = std::filesystem;

// One mebibyte, used both as libarchive's read block and as the size of the copy buffer.
constexpr std::size_t kReadPiece = 1 << 20;

[[noreturn]] void fail(const QString& message) {
    throw FormatError(QStringLiteral("tar: ") + message);
}

// Latin-1 maps each byte to one character, so a name in any encoding can be shown without a
// decoding error. A UTF-8 "é" therefore appears as two characters.
QString rawName(const std::string& bytes) {
    return QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
}

QString pathText(const fs::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

bool hasControlOrColon(std::string_view text) {
    // The cast matters where char is signed: bytes from 128 up would be negative there, count as
    // below 32, and make every non-ASCII name look like control characters.
    return std::any_of(text.begin(), text.end(), [](char c) { return c == ':' || static_cast<unsigned char>(c) < 32; });
}

// The name with "/" separators, or a format error for a name that could leave the folder.
std::string cleanName(const std::string& raw) {
    auto name = cleanArchiveEntryName(raw);
    if (!name) fail(QStringLiteral("bad name ") + rawName(raw));
    return std::move(*name);
}

// A link may only name a file beside it.
bool isPlainName(std::string_view target) {
    return !target.empty() && target != "." && target != ".." && target.find('/') == std::string_view::npos &&
           !hasControlOrColon(target);
}

struct ArchiveReader {
    archive* handle = archive_read_new();
    ~ArchiveReader() { archive_read_free(handle); }
};

struct FileHandle {
    int fd = -1;
    ~FileHandle() { close(); }
    // Resets the descriptor, so the destructor after an explicit close does nothing and cannot
    // close a number that has since been reused.
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// Makes the folders between root and the target's own, refusing to pass through anything but a
// real folder (a link made by an earlier entry included).
void makeParents(const fs::path& root, const fs::path& target, const std::string& name) {
    fs::path current = root;
    // For root "/d" and target "/d/a/b/f" this is "a/b", so "/d/a" and "/d/a/b" are visited in
    // turn. For a file directly in the root it is ".", which the loop skips.
    const fs::path relative = target.parent_path().lexically_relative(root);
    for (const auto& segment : relative) {
        if (segment == ".") continue;
        current /= segment;
        struct stat info {};
        // lstat reports a link itself instead of what it points to, so a link to a folder fails
        // the directory test too.
        if (::lstat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) fail(QStringLiteral("outside ") + rawName(name));
            continue;
        }
        // Only a missing folder is created; any other lstat error is thrown. EEXIST is accepted in
        // case the folder appeared between the two calls.
        if (errno != ENOENT || (::mkdir(current.c_str(), 0755) != 0 && errno != EEXIST)) {
            throw FileSystemError(QStringLiteral("Creation failed"), pathText(current));
        }
    }
}

// Clears the way for a new file or link; an earlier entry of the same name is replaced.
void removeEarlier(const fs::path& target, const std::string& name) {
    struct stat info {};
    if (::lstat(target.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) fail(QStringLiteral("outside ") + rawName(name));
    if (::unlink(target.c_str()) != 0) throw FileSystemError(QStringLiteral("Deletion failed"), pathText(target));
}

void writeAll(int fd, const char* data, std::size_t size, const fs::path& target) {
    // write may take fewer bytes than offered, so the loop goes on from where it stopped, and it
    // repeats a call that a signal interrupted.
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            throw FileSystemError(QStringLiteral("writeFrom failed"), pathText(target));
        }
        data += put;
        size -= std::size_t(put);
    }
}

void writeEntryFile(archive* reader, const fs::path& target, bool executable, std::int64_t declared,
                    std::vector<char>& piece) {
    // O_EXCL demands a new file, which is why removeEarlier has to run first. The file is private
    // until fchmod sets the final mode, which, unlike the mode given to open, is not cut by the
    // umask.
    FileHandle out{::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0) throw FileSystemError(QStringLiteral("Cannot open file"), pathText(target));
    try {
        ::fchmod(out.fd, executable ? 0755 : 0644);
        std::int64_t written = 0;
        for (;;) {
            const la_ssize_t got = archive_read_data(reader, piece.data(), piece.size());
            if (got < 0) fail(QStringLiteral("truncated entry"));
            if (got == 0) break;
            written += got;
            // Checked before the write, so no more than the declared size reaches the disk; the
            // test after the loop catches an entry that came out shorter.
            if (written > declared) fail(QStringLiteral("entry too large"));
            writeAll(out.fd, piece.data(), std::size_t(got), target);
        }
        if (written != declared) fail(QStringLiteral("size mismatch"));
        out.close();
    } catch (...) {
        // An unfinished file is closed and removed before the error goes on to the caller.
        out.close();
        ::unlink(target.c_str());
        throw;
    }
}

}  // namespace

QStringList extractTarGzSync(const QString& archivePath, const QString& destination, const ZipKeepFilter& keep) {
    FileHandle input{::open(QFile::encodeName(archivePath).constData(), O_RDONLY | O_CLOEXEC)};
    if (input.fd < 0) throw FileSystemError(QStringLiteral("Cannot open file"), archivePath);
    // Declared after input, so it is destroyed first and libarchive lets go of the descriptor
    // before it is closed.
    ArchiveReader reader;
    if (!reader.handle) throw std::bad_alloc();
    archive_read_support_filter_gzip(reader.handle);
    archive_read_support_format_tar(reader.handle);
    if (archive_read_open_fd(reader.handle, input.fd, kReadPiece) != ARCHIVE_OK) fail(QStringLiteral("bad archive"));

    fs::path root = fs::absolute(fs::path(QFile::encodeName(destination).toStdString())).lexically_normal();
    // A destination like "/out/" keeps its trailing slash through normalization and then has no
    // file name; parent_path turns it into "/out". The root folder "/" stays as it is.
    if (!root.has_filename() && root != root.root_path()) root = root.parent_path();
    std::error_code error;
    fs::create_directories(root, error);
    if (error) throw FileSystemError(QStringLiteral("Creation failed"), pathText(root));

    QStringList written;
    std::vector<char> piece(kReadPiece);
    std::uint64_t total = 0;
    std::uint32_t count = 0;
    for (;;) {
        archive_entry* entry = nullptr;
        const int status = archive_read_next_header(reader.handle, &entry);
        if (status == ARCHIVE_EOF) break;
        if (status != ARCHIVE_OK && status != ARCHIVE_WARN) fail(QStringLiteral("bad archive"));
        // Counts every header, including folders and entries the filter will drop.
        if (++count > kTarMaxEntries) fail(QStringLiteral("too many entries"));
        const char* rawPath = archive_entry_pathname(entry);
        if (rawPath == nullptr) rawPath = archive_entry_pathname_utf8(entry);
        if (rawPath == nullptr) fail(QStringLiteral("bad archive"));
        const std::string raw(rawPath);
        const std::string name = cleanName(raw);

        const mode_t type = archive_entry_filetype(entry);
        // libarchive reports a hard link apart from the file type, so it needs its own test. Like
        // the type checks below, it comes before the filter: one such entry fails the archive even
        // if nobody wanted it.
        if (archive_entry_hardlink(entry) != nullptr) fail(QStringLiteral("link ") + rawName(raw));
        if (type == AE_IFLNK) {
            const char* linkTarget = archive_entry_symlink(entry);
            if (linkTarget == nullptr) linkTarget = archive_entry_symlink_utf8(entry);
            if (linkTarget == nullptr || !isPlainName(linkTarget)) fail(QStringLiteral("link ") + rawName(raw));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            fail(QStringLiteral("special file ") + rawName(raw));
        }
        // Folder entries are not created for themselves; folders come into being only as parents
        // of kept files, so an empty one is left out.
        if (type == AE_IFDIR || name.back() == '/') continue;
        const QString shownName = rawName(name);
        if (!keep(shownName)) continue;

        fs::path target = root;
        target /= fs::path(name);
        target = target.lexically_normal();
        // Tested on the joined and normalized path, since that is the one the file system calls
        // below will use.
        if (!isInsideFolder(root, target)) fail(QStringLiteral("outside ") + rawName(raw));
        makeParents(root, target, raw);
        removeEarlier(target, raw);
        if (type == AE_IFLNK) {
            const char* linkTarget = archive_entry_symlink(entry);
            if (linkTarget == nullptr) linkTarget = archive_entry_symlink_utf8(entry);
            if (::symlink(linkTarget, target.c_str()) != 0) {
                throw FileSystemError(QStringLiteral("Cannot create link"), pathText(target));
            }
        } else {
            const std::int64_t size = archive_entry_size_is_set(entry) ? archive_entry_size(entry) : 0;
            if (size < 0) fail(QStringLiteral("bad archive"));
            // Adds the declared size before any data is written, so an archive over the limit
            // stops ahead of the entry that crosses it. Links and entries that were filtered out
            // do not count.
            total += std::uint64_t(size);
            if (total > kZipMaxTotalSize) fail(QStringLiteral("too large"));
            writeEntryFile(reader.handle, target, (archive_entry_perm(entry) & 0111) != 0, size, piece);
        }
        // Added only once the entry is complete. A name that occurs twice in the archive is listed
        // twice, though the later entry replaced the earlier one.
        written.append(shownName);
    }
    return written;
}

}  // namespace vorblen
