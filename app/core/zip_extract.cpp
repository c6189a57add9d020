/*
 * Unpacks the wanted entries of a ZIP file, working from the directory at its end. extractZipSync
 * opens an Archive, readDirectory turns the central directory into Entry values, and each name is
 * cleaned and filtered before extractEntry locates the data and writeEntryData copies or inflates
 * it. Method, sizes and offsets come from the central directory; the local header only tells where
 * the data starts. Directory errors appear before anything is created, but name, size and data
 * errors appear entry by entry, when earlier files may already be written. Reads give their own
 * offset, so no file position is shared between the steps.
 */
#include "app/core/zip_extract.h"

#include <QFile>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/archive_entry_name.h"
#include "app/core/errors.h"
#include "app/core/raw_inflate.h"

namespace vorblen {
namespace {

namespace fs = std::filesystem;

// Fixed by the ZIP format.
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kCentralSignature = 0x02014b50;
constexpr std::uint32_t kLocalSignature = 0x04034b50;
constexpr std::size_t kEndRecordSize = 22;
// The largest value of the 16-bit comment length. The end record therefore starts at most 22 +
// 65535 = 65557 bytes before the end of the file, which bounds the search in readDirectory.
constexpr std::size_t kMaxCommentSize = 65535;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kLocalHeaderSize = 30;
// ZIP64 archives put this value in a 32-bit field whose real value is stored elsewhere, so it must
// not be used as a size or offset.
constexpr std::uint32_t kSize32Marker = 0xFFFFFFFF;
constexpr std::uint16_t kMadeOnUnix = 3;

// Chosen here.
constexpr std::uint32_t kMaxEntries = 4096;
constexpr std::size_t kReadPiece = 1 << 20;
constexpr std::size_t kInflateOut = 256 << 10;

struct Entry {
    std::string name;  // raw bytes
    std::uint16_t method = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint32_t localOffset = 0;
    bool executable = false;
};

// The "zip: " prefix is also how writeEntryData tells these errors from the decoder's, so the two
// places must change together.
[[noreturn]] void fail(const QString& message) {
    throw FormatError(QStringLiteral("zip: ") + message);
}

// Latin-1 gives each byte the character of the same number, so no byte sequence is rejected or
// altered; a two-byte UTF-8 letter shows as two characters.
QString rawName(const std::string& bytes) {
    return QString::fromLatin1(bytes.data(), qsizetype(bytes.size()));
}

QString pathText(const fs::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

// ZIP numbers are little-endian: bytes 34 12 give 0x1234. The caller makes sure that the bytes
// exist.
std::uint16_t u16(const unsigned char* p) {
    return std::uint16_t(p[0] | (p[1] << 8));
}
// Each byte is widened before the shift, since a top byte of 0x80 or more shifted by 24 would not
// fit a signed int.
std::uint32_t u32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// Owns one descriptor. Copying is disabled so that two destructors cannot close the same number,
// and close resets it to -1 so that a second call does nothing. It may hold the -1 of a failed
// open, which the user of the handle has to test.
class FileHandle {
public:
    explicit FileHandle(int fd) : m_fd(fd) {}
    ~FileHandle() { close(); }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return m_fd; }
    void close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

class Archive {
public:
    explicit Archive(const QString& path)
        : m_path(path), m_file(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC)) {
        // Throwing from the constructor body still closes the file where it was opened, because
        // m_file is already complete and its destructor runs.
        if (m_file.fd() < 0) throw FileSystemError(QStringLiteral("Cannot open file"), path);
        struct stat info {};
        if (::fstat(m_file.fd(), &info) != 0) throw FileSystemError(QStringLiteral("lengthSync failed"), path);
        m_length = std::uint64_t(info.st_size);
    }

    std::uint64_t length() const { return m_length; }

    // Up to size bytes at offset; fewer only at the end of the file.
    std::size_t readAt(std::uint64_t offset, unsigned char* out, std::size_t size) const {
        std::size_t done = 0;
        while (done < size) {
            // pread may return less than asked, so the loop goes on from what has arrived; an
            // interrupted call is simply repeated.
            const ssize_t got = ::pread(m_file.fd(), out + done, size - done, off_t(offset + done));
            if (got < 0) {
                if (errno == EINTR) continue;
                throw FileSystemError(QStringLiteral("readSync failed"), m_path);
            }
            if (got == 0) break;
            done += std::size_t(got);
        }
        return done;
    }

    // Turns a short read into a format error. This also covers a file that became shorter after
    // its length was taken.
    void readExactly(std::uint64_t offset, unsigned char* out, std::size_t size) const {
        if (readAt(offset, out, size) != size) fail(QStringLiteral("truncated"));
    }

private:
    QString m_path;
    FileHandle m_file;
    std::uint64_t m_length = 0;
};

std::vector<Entry> readDirectory(const Archive& archive) {
    const std::uint64_t length = archive.length();
    if (length < kEndRecordSize) fail(QStringLiteral("too small"));
    const std::size_t tailSize = std::size_t(std::min<std::uint64_t>(length, kEndRecordSize + kMaxCommentSize));
    std::vector<unsigned char> tail(tailSize);
    archive.readExactly(length - tailSize, tail.data(), tailSize);

    std::size_t end = tailSize;  // tailSize means not found
    // Searches backwards, so the signature nearest the end wins. It starts at the last place where
    // a whole record fits, and the test before the decrement keeps the unsigned index from
    // wrapping: with a 22-byte file, i starts at 1 and the body runs once, with 0.
    for (std::size_t i = tailSize - kEndRecordSize + 1; i-- > 0;) {
        if (u32(&tail[i]) == kEndSignature) {
            end = i;
            break;
        }
    }
    if (end == tailSize) fail(QStringLiteral("no directory"));
    const unsigned char* record = &tail[end];
    const std::uint16_t count = u16(record + 10);
    const std::uint32_t directorySize = u32(record + 12);
    const std::uint32_t directoryOffset = u32(record + 16);
    // Tested before the entry limit, because a count of 0xFFFF would otherwise be reported as too
    // many entries.
    if (count == 0xFFFF || directorySize == kSize32Marker || directoryOffset == kSize32Marker) {
        fail(QStringLiteral("zip64 not supported"));
    }
    if (count > kMaxEntries) fail(QStringLiteral("too many entries"));
    // Added in 64 bits: 0xFFFFFFF0 + 0x20 would wrap to 0x10 in 32 bits and pass. The check also
    // keeps the buffer below from being larger than the file.
    if (std::uint64_t(directoryOffset) + directorySize > length) fail(QStringLiteral("bad directory"));

    std::vector<unsigned char> directory(directorySize);
    archive.readExactly(directoryOffset, directory.data(), directorySize);

    std::vector<Entry> entries;
    entries.reserve(count);
    std::size_t p = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        // The bounds test must come first, since p may already lie past the end when the previous
        // entry's extra or comment length was too large.
        if (p + kCentralHeaderSize > directory.size() || u32(&directory[p]) != kCentralSignature) {
            fail(QStringLiteral("bad entry"));
        }
        const unsigned char* header = &directory[p];
        const std::size_t nameLength = u16(header + 28);
        const std::size_t extraLength = u16(header + 30);
        const std::size_t commentLength = u16(header + 32);
        if (p + kCentralHeaderSize + nameLength > directory.size()) fail(QStringLiteral("bad entry name"));
        // Bit 0 of the flags marks encryption. This runs before the filter, so one encrypted entry
        // rejects the archive even if the caller would not keep it.
        if (u16(header + 8) & 1) fail(QStringLiteral("encrypted"));
        Entry entry;
        entry.method = u16(header + 10);
        entry.compressedSize = u32(header + 20);
        entry.uncompressedSize = u32(header + 24);
        entry.localOffset = u32(header + 42);
        if (entry.compressedSize == kSize32Marker || entry.uncompressedSize == kSize32Marker ||
            entry.localOffset == kSize32Marker) {
            fail(QStringLiteral("zip64 not supported"));
        }
        // For entries made on Unix the upper half of the external attributes is the file mode:
        // 0x81ED0000 gives 0100755, which has execute bits, while 0x81A40000 gives 0100644, which
        // has none. Byte 5 names the system that made the entry; for others these bits are not
        // read as a mode.
        const std::uint32_t unixMode = u32(header + 38) >> 16;
        entry.executable = header[5] == kMadeOnUnix && (unixMode & 0111) != 0;
        entry.name.assign(reinterpret_cast<const char*>(header + kCentralHeaderSize), nameLength);
        entries.push_back(std::move(entry));
        // Extra field and comment are skipped without a check of their own; a jump past the end is
        // caught at the start of the next round.
        p += kCentralHeaderSize + nameLength + extraLength + commentLength;
    }
    return entries;
}

// The name with "/" separators, or a format error for a name that could leave the folder.
std::string cleanName(const std::string& raw) {
    auto name = cleanArchiveEntryName(raw);
    if (!name) fail(QStringLiteral("bad name ") + rawName(raw));
    return std::move(*name);
}

// write may accept only part of the data, so pointer and size move on by what was taken until
// nothing is left.
void writeAll(int fd, const unsigned char* data, std::size_t size, const fs::path& target) {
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

void writeEntryData(const Archive& archive, const Entry& entry, std::uint64_t dataStart, int out,
                    const fs::path& target) {
    // An entry of 300 bytes gets a 300-byte buffer and one of 5 MiB gets 1 MiB; an empty entry
    // gets one byte and never enters the read loop.
    std::vector<unsigned char> piece(
        std::min<std::size_t>(kReadPiece, std::max<std::uint32_t>(entry.compressedSize, 1)));
    std::optional<RawInflater> inflater;
    if (entry.method == 8) inflater.emplace(kInflateOut);
    std::uint64_t written = 0;
    // Checks before writing, so the file never grows past the size in the directory. The total
    // limit in extractZipSync adds up those stated sizes and holds only because of this check.
    const RawInflater::Sink write = [&](const unsigned char* data, std::size_t size) {
        if (written + size > entry.uncompressedSize) fail(QStringLiteral("entry too large"));
        writeAll(out, data, size, target);
        written += size;
    };
    std::uint64_t remaining = entry.compressedSize;
    std::uint64_t offset = dataStart;
    bool streamEnded = false;
    while (remaining > 0 && !streamEnded) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(remaining, piece.size()));
        const std::size_t got = archive.readAt(offset, piece.data(), want);
        // Without this, a file that became shorter during the extraction would keep the loop
        // running forever.
        if (got == 0) fail(QStringLiteral("truncated entry"));
        offset += got;
        remaining -= got;
        if (!inflater) {
            write(piece.data(), got);
            continue;
        }
        try {
            streamEnded = inflater->feed(piece.data(), got, write);
        } catch (const FormatError& error) {
            // The sink's own failures already say "zip: ..."; the decoder's become ours.
            if (error.message().startsWith(QLatin1String("zip: "))) throw;
            fail(QStringLiteral("bad deflate data"));
        }
    }
    // Catches output that is too short, such as a deflate stream cut off early or a stored entry
    // with 10 bytes of data and a stated size of 12.
    if (written != entry.uncompressedSize) fail(QStringLiteral("size mismatch"));
}

// Method, local header and data range are checked before the target is opened, so a failure there
// leaves a file already at that path untouched.
void extractEntry(const Archive& archive, const Entry& entry, const fs::path& target) {
    if (entry.method != 0 && entry.method != 8) fail(QStringLiteral("method ") + QString::number(entry.method));
    unsigned char local[kLocalHeaderSize];
    archive.readExactly(entry.localOffset, local, sizeof local);
    if (u32(local) != kLocalSignature) fail(QStringLiteral("bad local header"));
    // The name and extra lengths are read from the local header because they may differ from those
    // in the central directory. With an offset of 100, a 5-byte name and no extra field, the data
    // starts at 135.
    const std::uint64_t dataStart =
        std::uint64_t(entry.localOffset) + kLocalHeaderSize + u16(local + 26) + u16(local + 28);
    if (dataStart + entry.compressedSize > archive.length()) fail(QStringLiteral("truncated entry"));

    // The umask can remove bits from the mode given here, so the fchmod below is also what gives a
    // new file its full mode.
    FileHandle out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, entry.executable ? 0755 : 0644));
    if (out.fd() < 0) throw FileSystemError(QStringLiteral("Cannot open file"), pathText(target));
    try {
        // A file that was already there keeps its mode through O_TRUNC.
        ::fchmod(out.fd(), entry.executable ? 0755 : 0644);
        writeEntryData(archive, entry, dataStart, out.fd(), target);
        out.close();
    } catch (...) {
        out.close();
        // The non-throwing form of remove keeps a failed removal from replacing the error that is
        // passed on.
        std::error_code ignored;
        fs::remove(target, ignored);
        throw;
    }
}

}  // namespace

QStringList extractZipSync(const QString& archivePath, const QString& destination, const ZipKeepFilter& keep,
                           std::uint64_t countedBeforeForTesting) {
    const Archive archive(archivePath);  // closed on every path by its destructor
    // The whole directory is read first, so an archive that fails here leaves no destination
    // folder behind.
    const std::vector<Entry> entries = readDirectory(archive);

    fs::path root = fs::absolute(fs::path(QFile::encodeName(destination).toStdString())).lexically_normal();
    if (!root.has_filename() && root != root.root_path()) root = root.parent_path();  // "dest/" → "dest"
    std::error_code error;
    fs::create_directories(root, error);
    if (error) throw FileSystemError(QStringLiteral("Creation failed"), pathText(root));

    QStringList written;
    std::uint64_t total = countedBeforeForTesting;
    for (const Entry& entry : entries) {
        // Cleaned before the filter is asked, so a refused name fails the extraction even for an
        // entry that would not be kept.
        const std::string name = cleanName(entry.name);
        // Entries for folders are not created themselves: folders come from the paths of the files
        // in them, so an empty one does not appear.
        if (name.back() == '/') continue;
        const QString shownName = rawName(name);
        if (!keep(shownName)) continue;
        // Only kept entries count, and each is added before its data is written. A total of
        // exactly 6 GiB still passes.
        total += entry.uncompressedSize;
        if (total > kZipMaxTotalSize) fail(QStringLiteral("too large"));
        fs::path target = root;
        // Appending an absolute path would replace root entirely, so the joined and normalised
        // result is checked before its folder is made.
        target /= fs::path(name);
        target = target.lexically_normal();
        if (!isInsideFolder(root, target)) fail(QStringLiteral("outside ") + rawName(entry.name));
        fs::create_directories(target.parent_path(), error);
        if (error) throw FileSystemError(QStringLiteral("Creation failed"), pathText(target.parent_path()));
        extractEntry(archive, entry, target);
        // Reached only after the file is complete. If two entries have the same name, the later
        // one overwrites the file and the name is listed twice.
        written.append(shownName);
    }
    return written;
}

}  // namespace vorblen
