/*
 * Installs, lists and removes engine builds, each one a folder on disk. The EngineStore coroutines
 * hand copies of their arguments to a worker, where the synchronous functions do the file work and
 * report failures by throwing. An installation fills a temporary sibling folder, passing each
 * archive through a staging folder while TopFolderLift picks the entries, then adds the info file
 * and renames the whole into place. Listing reads that info file back and accepts a folder only
 * when its name agrees with it.
 */
#include "app/engine/engine_store.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/async/worker_task.h"
#include "app/core/errors.h"
#include "app/core/zip_extract.h"
#include "app/engine/tar_extract.h"

namespace vorblen {

using json = nlohmann::ordered_json;

namespace {

namespace fs = std::filesystem;

// Where each archive is unpacked before its files move up; never a name keepEngineFile accepts.
constexpr char kStagingFolder[] = ".unpack";
// The leading dot makes listSync skip a folder that is still being built or was left behind by an
// interrupted run.
constexpr char kTemporaryPrefix[] = ".tmp-";

// Goes through Qt's file name encoding, as pathText does on the way back, so that Qt and
// std::filesystem calls name the same file.
fs::path pathOf(const QString& text) {
    return fs::path(QFile::encodeName(text).toStdString());
}
QString pathText(const fs::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
}

// A path that does not exist is no error for remove_all, so callers may use this without checking
// first.
void removeTree(const fs::path& path) {
    std::error_code error;
    fs::remove_all(path, error);  // removes a link itself, never what it points to
    if (error) throw FileSystemError(QStringLiteral("Deletion failed"), pathText(path));
}

// For the clean-up inside a catch block, where a second exception would replace the one being
// reported.
void removeTreeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// Uses lstat because stat would follow a link and report the folder behind it.
bool isRealDirectory(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The content picks the reader, not the file name; whatever lacks the two gzip bytes goes to the
// ZIP reader. The casts are needed where char is signed: 0x8b would then read as -117 and never
// equal 139.
bool startsWithGzipMagic(const QString& archive) {
    QFile file(archive);
    if (!file.open(QIODevice::ReadOnly)) return false;  // the reader reports the failure
    const QByteArray head = file.read(2);
    return head.size() == 2 && static_cast<unsigned char>(head[0]) == 0x1f &&
           static_cast<unsigned char>(head[1]) == 0x8b;
}

// Decides, entry by entry, whether every file of the archive shares one top folder, and keeps
// only the files that will be installed under that answer: the top folder's direct files while
// it holds, top-level files otherwise. When a later entry disproves a shared folder, what was
// unpacked under it is removed.
class TopFolderLift {
public:
    explicit TopFolderLift(fs::path staging) : m_staging(std::move(staging)) {}

    // Called by the extractor for one entry after another, in archive order, and expects names of
    // files: a bare folder name would count as a top-level file. For "llama-b1/libfirst.so"
    // followed by "llama-server", the first sets Lifted with top "llama-b1" and is kept, the
    // second switches to Flat, deletes "llama-b1" from staging and is kept itself.
    bool wants(const QString& name) {
        const QStringList segments = name.split(QLatin1Char('/'));
        if (m_state == State::Unknown) {
            m_state = segments.size() >= 2 ? State::Lifted : State::Flat;
            if (m_state == State::Lifted) m_top = segments.front();
        } else if (m_state == State::Lifted && (segments.size() < 2 || segments.front() != m_top)) {
            // Flat is final, since no branch leaves it. An archive can therefore change its answer
            // at most once.
            m_state = State::Flat;
            removeTree(m_staging / pathOf(m_top));
        }
        if (m_state == State::Lifted) return segments.size() == 2 && keepEngineFile(segments[1]);
        return segments.size() == 1 && keepEngineFile(name);
    }

    // The installed name of a written entry, or empty when the final answer drops it.
    QString installedName(const QString& written) const {
        // The extractor's list may still name files that were accepted under the top folder and
        // deleted after the switch to Flat. Their two segments make them come out empty here, so
        // the caller does not try to rename them.
        const QStringList segments = written.split(QLatin1Char('/'));
        if (m_state == State::Lifted)
            return segments.size() == 2 && segments.front() == m_top ? segments[1] : QString();
        return segments.size() == 1 ? written : QString();
    }

private:
    enum class State { Unknown, Lifted, Flat };
    fs::path m_staging;
    State m_state = State::Unknown;
    QString m_top;
};

// Each archive gets its own staging folder and its own lift, so one may have a top folder and the
// next none. Staging lies inside the destination, which keeps the renames within one file system.
void unpackArchive(const QString& archive, const fs::path& folder) {
    const fs::path staging = folder / kStagingFolder;
    removeTree(staging);
    TopFolderLift lift(staging);
    // Holds a reference to the lift, whose state after the last entry is what the loop below asks
    // for. The extraction must therefore be complete before the first installedName call.
    const ZipKeepFilter wants = [&lift](const QString& name) { return lift.wants(name); };
    const QString stagingText = pathText(staging);
    const QStringList written = startsWithGzipMagic(archive) ? extractTarGzSync(archive, stagingText, wants)
                                                             : extractZipSync(archive, stagingText, wants);
    for (const QString& name : written) {
        const QString installed = lift.installedName(name);
        if (installed.isEmpty()) continue;
        const fs::path from = staging / pathOf(name);
        const fs::path to = folder / pathOf(installed);
        // A rename replaces a file of the same name, which is how a later archive overrides an
        // earlier one.
        if (::rename(from.c_str(), to.c_str()) != 0)
            throw FileSystemError(QStringLiteral("Rename failed"), pathText(to));
        struct stat info {};
        // Links are left out because chmod follows them and would change the mode of their target.
        if (::lstat(to.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            ::chmod(to.c_str(), installed == QLatin1String(kEngineExecutableName) ? 0755 : 0644);
        }
    }
    // Takes the entries that were not installed with it, and has to happen before the folder
    // becomes a build.
    removeTree(staging);
}

// Writes the keys that readBuild looks up; "backend" and "build" must also reproduce the folder's
// name there.
void writeEngineInfo(const fs::path& file, const EnginePackage& package) {
    const json info{{"backend", enumName(package.backend).toStdString()},
                    {"build", package.build},
                    {"version", package.version.toStdString()}};
    const std::string text = info.dump(2);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw FileSystemError(QStringLiteral("Cannot open file"), pathText(file));
    // A short write counts as a failure. In the next two lines the call stands before "&& ok" so
    // that it runs even after an earlier failure; the other way round, the descriptor would stay
    // open.
    bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) throw FileSystemError(QStringLiteral("writeFrom failed"), pathText(file));
}

// Flushes the folder's own entries, such as a new name after a rename. Failures are ignored, so
// this is a best effort and does not fail an installation.
void syncFolder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

InstalledEngine installSync(const QString& enginesDir, const EnginePackage& package, const QStringList& archives) {
    const fs::path engines = pathOf(enginesDir);
    std::error_code error;
    fs::create_directories(engines, error);
    if (error) throw FileSystemError(QStringLiteral("Creation failed"), enginesDir);
    const fs::path target = engines / pathOf(package.id());
    // The name depends on the package id alone, so a second installation of that id would delete
    // this one's work. Being in the same parent folder as the target lets the final step be a
    // plain rename.
    const fs::path temporary = engines / pathOf(QLatin1String(kTemporaryPrefix) + package.id());
    removeTree(temporary);
    // mkdir refuses an existing path, so the build starts in a folder that is new and empty.
    if (::mkdir(temporary.c_str(), 0755) != 0)
        throw FileSystemError(QStringLiteral("Creation failed"), pathText(temporary));
    try {
        for (const QString& archive : archives) unpackArchive(archive, temporary);
        struct stat program {};
        const fs::path executable = temporary / kEngineExecutableName;
        // Checked only after all archives are unpacked, since any of them may bring the program.
        // stat follows links, so a link that leads to a regular file passes.
        if (::stat(executable.c_str(), &program) != 0 || !S_ISREG(program.st_mode)) {
            throw FormatError(QStringLiteral("engine: llama-server missing"));
        }
        writeEngineInfo(temporary / kEngineInfoFile, package);
        syncFolder(temporary);
        struct stat existing {};
        // A folder cannot be renamed over one that has content, so the earlier build has to go
        // first. Every check comes before this line to leave that build untouched as long as
        // possible.
        if (::lstat(target.c_str(), &existing) == 0) removeTree(target);
        if (::rename(temporary.c_str(), target.c_str()) != 0) {
            throw FileSystemError(QStringLiteral("Rename failed"), pathText(target));
        }
        syncFolder(engines);
    } catch (...) {
        removeTreeQuietly(temporary);
        throw;
    }
    InstalledEngine engine;
    engine.backend = package.backend;
    engine.build = package.build;
    engine.version = package.version;
    engine.dir = pathText(target);
    return engine;
}

// Gives nothing for a folder that fails a check, rather than throwing, so one damaged build does
// not spoil the list.
std::optional<InstalledEngine> readBuild(const fs::path& folder, const QString& name) {
    QFile file(pathText(folder / kEngineInfoFile));
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // With exceptions off, broken text yields a discarded value, which the object test below turns
    // away.
    const json info = json::parse(file.readAll().toStdString(), nullptr, false);
    if (!info.is_object()) return std::nullopt;
    const auto backendValue = info.find("backend");
    const auto buildValue = info.find("build");
    if (backendValue == info.end() || !backendValue->is_string() || buildValue == info.end() ||
        !buildValue->is_number_integer()) {
        return std::nullopt;
    }
    const auto backend = parseEngineBackend(QStringView(QString::fromStdString(backendValue->get<std::string>())));
    if (!backend || !downloadable(*backend)) return std::nullopt;
    // Tested before the conversion to a signed type: 18446744073709551615 would turn into -1 there
    // and pass the range check below.
    if (buildValue->is_number_unsigned() && buildValue->get<std::uint64_t>() > std::uint64_t(INT32_MAX))
        return std::nullopt;
    const qint64 build = buildValue->get<qint64>();
    if (build < INT32_MIN || build > INT32_MAX) return std::nullopt;
    // A folder named "vulkan-b12978" whose file says build 12977 is refused, so an id always leads
    // to the folder it names.
    if (name != enumName(*backend) + QStringLiteral("-b") + QString::number(build)) return std::nullopt;
    InstalledEngine engine;
    engine.backend = *backend;
    engine.build = int(build);
    // The version is optional: when it is missing or not text, the build is still listed with the
    // field left at its default.
    const auto version = info.find("version");
    if (version != info.end() && version->is_string())
        engine.version = QString::fromStdString(version->get<std::string>());
    engine.dir = pathText(folder);
    if (!QFileInfo(engine.executable()).isFile()) return std::nullopt;
    return engine;
}

QList<InstalledEngine> listSync(const QString& enginesDir) {
    const fs::path engines = pathOf(enginesDir);
    QList<InstalledEngine> builds;
    std::error_code error;
    if (!fs::exists(engines, error)) return builds;
    fs::directory_iterator it(engines, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const QString name = pathText(it->path().filename());
        if (name.startsWith(QLatin1Char('.'))) continue;
        std::error_code typeError;
        // symlink_status looks at the entry itself, so a link to a folder is passed over. If the
        // type cannot be read, the entry is skipped too.
        if (!fs::is_directory(it->symlink_status(typeError))) continue;
        if (auto build = readBuild(it->path(), name)) builds.append(*build);
    }
    // An error part way through discards the builds found so far instead of passing off a partial
    // list as complete.
    if (error) throw FileSystemError(QStringLiteral("Directory listing failed"), enginesDir);
    std::stable_sort(builds.begin(), builds.end(),
                     [](const InstalledEngine& a, const InstalledEngine& b) { return a.build > b.build; });
    return builds;
}

// Returns true only after a deletion. Each refusal returns false, while a deletion that fails
// throws.
bool removeSync(const QString& enginesDir, const InstalledEngine& engine) {
    if (engine.shipped || engine.backend == EngineBackend::Custom || engine.dir.isEmpty()) return false;
    // cleanPath resolves ".." in the text before the parent is compared:
    // "engines/../vulkan-b13000" becomes a sibling of the engines folder, its parent no longer
    // matches and it is refused.
    const QString folder = QDir::cleanPath(QDir(enginesDir).absoluteFilePath(engine.dir));
    const QString engines = QDir::cleanPath(QDir(enginesDir).absolutePath());
    if (QFileInfo(folder).path() != engines || folder == engines) return false;
    if (!isRealDirectory(pathOf(folder))) return false;
    removeTree(pathOf(folder));
    return true;
}

}  // namespace

// The name test used for each entry by TopFolderLift, after any top folder is taken off. The
// ".so." test admits versioned names such as "libggml-base.so.0.9.1", while "libfoo.sox" matches
// neither library form.
bool keepEngineFile(const QString& name) {
    if (name.contains(QLatin1Char('/'))) return false;
    const QString lower = name.toLower();
    return lower == QLatin1String(kEngineExecutableName) || lower.endsWith(QLatin1String(".so")) ||
           lower.contains(QLatin1String(".so.")) || lower.startsWith(QLatin1String("license"));
}

EngineStore::EngineStore(QString enginesDir) : m_enginesDir(std::move(enginesDir)) {}

QCoro::Task<QList<InstalledEngine>> EngineStore::list() const {
    auto work = onWorker([dir = m_enginesDir] { return listSync(dir); });
    co_return co_await std::move(work);
}

// The arguments are taken by value so that they live in the coroutine while it is suspended, and
// the worker gets copies of its own instead of reaching into the store.
QCoro::Task<InstalledEngine> EngineStore::install(EnginePackage package, QStringList archives) {
    auto work = onWorker([dir = m_enginesDir, package, archives] { return installSync(dir, package, archives); });
    co_return co_await std::move(work);
}

// The worker's answer is dropped, so a refused removal looks the same to the caller as a completed
// one.
QCoro::Task<> EngineStore::remove(InstalledEngine engine) {
    auto work = onWorker([dir = m_enginesDir, engine] { return removeSync(dir, engine); });
    co_await std::move(work);
}

}  // namespace vorblen
