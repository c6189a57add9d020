#include "app/update/update_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/core/build_version.h"
#include "app/core/sha256_of_file.h"
#include "app/update/update_folder.h"

namespace vorblen {

using json = nlohmann::ordered_json;

namespace {

constexpr int kMaxPackages = 8;

std::optional<qint64> readCount(const QString& digits) {
    bool ok = false;
    const qint64 value = digits.toLongLong(&ok);
    if (!ok) return std::nullopt;
    return value;
}

bool isLowerHex64(const QString& text) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-f]{64}$"));
    return pattern.match(text).hasMatch();
}

QString textOf(const json& value) {
    return QString::fromStdString(value.get<std::string>());
}

// A member of an object, or null.
const json& member(const json& object, const char* key) {
    static const json none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

QString trimmedNote(const json& notes, const char* key) {
    if (!notes.is_object()) return {};
    const json& value = member(notes, key);
    return value.is_string() ? textOf(value).trimmed() : QString();
}

UpdatePackage parsePackage(const json& entry, const UpdateSettings& settings) {
    if (!entry.is_object()) throw UpdateFormatException(QStringLiteral("package"));
    const json& kind = member(entry, "kind");
    if (!kind.is_string() || (kind != "full" && kind != "apk")) {
        throw UpdateFormatException(QStringLiteral("package fields"));
    }
    const json& url = member(entry, "url");
    const json& size = member(entry, "size");
    const json& sha256 = member(entry, "sha256");
    const bool sizeFits = size.is_number_integer() && !(size.is_number_unsigned() &&
                                                        size.get<std::uint64_t>() > std::uint64_t(INT64_MAX));
    if (!url.is_string() || !sizeFits || size.get<qint64>() <= 0 || !sha256.is_string() ||
        !isLowerHex64(textOf(sha256))) {
        throw UpdateFormatException(QStringLiteral("package fields"));
    }
    const QString urlText = textOf(url);
    const QUrl address(urlText, QUrl::StrictMode);
    if (!settings.isAcceptedAddress(address)) throw UpdateFormatException(QStringLiteral("url ") + urlText);
    return UpdatePackage{textOf(kind), address, size.get<qint64>(), textOf(sha256)};
}

void writeAll(int fd, const QByteArray& bytes) {
    qsizetype offset = 0;
    while (offset < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + offset, static_cast<size_t>(bytes.size() - offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot write the update");
        offset += n;
    }
}

void removeQuietly(const QString& path) {
    ::unlink(QFile::encodeName(path).constData());
}

// The partial file and its running digest; closed and, unless kept, removed when dropped.
class PartialFile {
public:
    explicit PartialFile(QString path) : m_path(std::move(path)), m_fd(createPrivateFile(m_path)) {
        m_digest.reset(EVP_MD_CTX_new());
        if (!m_digest || EVP_DigestInit_ex(m_digest.get(), EVP_sha256(), nullptr) != 1) {
            throw std::bad_alloc();
        }
    }
    ~PartialFile() {
        closeFile();
        if (!m_kept) removeQuietly(m_path);
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    void append(const QByteArray& chunk) {
        writeAll(m_fd, chunk);
        EVP_DigestUpdate(m_digest.get(), chunk.constData(), static_cast<size_t>(chunk.size()));
    }
    // Flushes the bytes to disk and closes; the lower-case hexadecimal digest of what was written.
    QString finish() {
        if (::fsync(m_fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot flush the update");
        closeFile();
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(m_digest.get(), digest, &length);
        return QString::fromLatin1(QByteArray(reinterpret_cast<const char*>(digest), length).toHex());
    }
    void keep() { m_kept = true; }

private:
    void closeFile() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    QString m_path;
    int m_fd;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> m_digest{nullptr, &EVP_MD_CTX_free};
    bool m_kept = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<AppVersion> AppVersion::tryParse(const std::optional<QString>& text, const json& build) {
    if (!text) return std::nullopt;
    static const QRegularExpression pattern(
        QStringLiteral("^\\s*v?([0-9]+(?:\\.[0-9]+){0,3})(?:\\+([0-9]+))?\\s*$"));
    const auto match = pattern.match(*text);
    if (!match.hasMatch()) return std::nullopt;
    QList<qint64> parts;
    for (const QString& digits : match.captured(1).split(QLatin1Char('.'))) {
        const auto part = readCount(digits);
        if (!part) return std::nullopt;  // more digits than a 64-bit number holds
        parts.append(*part);
    }
    qint64 buildNumber = 0;
    if (match.hasCaptured(2)) {
        const auto plus = readCount(match.captured(2));
        if (!plus) return std::nullopt;
        buildNumber = *plus;
    } else if (build.is_number_integer() &&
               !(build.is_number_unsigned() && build.get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
        buildNumber = build.get<qint64>();
    } else if (build.is_string()) {
        bool ok = false;
        const qint64 value = textOf(build).toLongLong(&ok);
        if (ok) buildNumber = value;
    }
    return AppVersion(std::move(parts), buildNumber);
}

QString AppVersion::label() const {
    QStringList texts;
    for (qint64 part : m_parts) texts.append(QString::number(part));
    return texts.join(QLatin1Char('.'));
}

QString AppVersion::toString() const {
    return label() + QLatin1Char('+') + QString::number(m_build);
}

std::strong_ordering AppVersion::operator<=>(const AppVersion& other) const {
    for (int i = 0; i < 4; ++i) {
        const qint64 mine = i < m_parts.size() ? m_parts[i] : 0;
        const qint64 theirs = i < other.m_parts.size() ? other.m_parts[i] : 0;
        if (mine != theirs) return mine <=> theirs;
    }
    return m_build <=> other.m_build;
}

// ---------------------------------------------------------------------------------------------

UpdateManifest UpdateManifest::parse(const json& root, const UpdateSettings& settings) {
    if (!root.is_object()) throw UpdateFormatException(QStringLiteral("not an object"));
    if (member(root, "schema") != 1) throw UpdateFormatException(QStringLiteral("schema"));
    if (member(root, "product") != "vorblen") throw UpdateFormatException(QStringLiteral("product"));
    const json& versionValue = member(root, "version");
    std::optional<QString> versionText;
    if (!versionValue.is_null()) {
        // Not one of the manifest's reasons: a version of the wrong type is a plain format fault.
        if (!versionValue.is_string()) throw FormatError(QStringLiteral("version is not a text"));
        versionText = textOf(versionValue);
    }
    const auto version = AppVersion::tryParse(versionText, member(root, "build"));
    if (!version) throw UpdateFormatException(QStringLiteral("version"));
    const json& packages = member(root, "packages");
    if (!packages.is_array() || packages.empty()) throw UpdateFormatException(QStringLiteral("packages"));

    UpdateManifest manifest;
    manifest.version = *version;
    const json& notes = member(root, "notes");
    manifest.notesZh = trimmedNote(notes, "zh");
    manifest.notesEn = trimmedNote(notes, "en");
    const size_t count = std::min<size_t>(packages.size(), kMaxPackages);
    for (size_t i = 0; i < count; ++i) manifest.packages.append(parsePackage(packages[i], settings));
    const json& page = member(root, "page");
    if (page.is_string()) {
        const QString pageText = textOf(page);
        const QUrl address(pageText, QUrl::StrictMode);
        if (!settings.isAcceptedAddress(address)) throw UpdateFormatException(QStringLiteral("url ") + pageText);
        manifest.page = address;
    }
    return manifest;
}

std::optional<UpdatePackage> UpdateManifest::packageFor() const {
    for (const auto& package : packages) {
        if (package.kind == QLatin1String("full")) return package;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

UpdatePaths UpdatePaths::ofThisProcess() {
    UpdatePaths paths;
    paths.updateFolder = defaultUpdateFolder();
    paths.installDir = QCoreApplication::applicationDirPath();
    paths.executable = QCoreApplication::applicationFilePath();
    paths.processId = QCoreApplication::applicationPid();
    return paths;
}

UpdateService::UpdateService(UpdateSettings settings, AppVersion current, UpdatePaths paths)
    : m_settings(std::move(settings)), m_current(std::move(current)), m_paths(std::move(paths)) {}

AppVersion UpdateService::buildVersion() {
    return AppVersion::tryParse(QStringLiteral(VORBLEN_VERSION_TEXT), json(VORBLEN_BUILD_NUMBER))
        .value_or(AppVersion({0}, 0));
}

QString UpdateService::archivePathFor(const UpdatePackage& package) const {
    return m_paths.updateFolder + QStringLiteral("/update-") + package.sha256.left(12) + QStringLiteral(".zip");
}

QCoro::Task<UpdateCheck> UpdateService::check() {
    AbortSignal abort;
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &abort, [&] {
        timedOut = true;
        abort.fire();
    });
    timer.start(kCheckTimeLimit);

    QByteArray body;
    std::exception_ptr failure;
    try {
        FetchOptions options;
        options.abort = &abort;
        auto fetching = fetchOverHttp(m_settings.manifestUrl(), m_settings, options);
        FetchedResponse response = co_await std::move(fetching);
        if (response.status != 200) {
            co_await response.discard();
            throw UpdateUnavailable(response.status);
        }
        auto received = std::make_shared<QByteArray>();
        response.body->setBodySink([received](QByteArray chunk) {
            if (received->size() + chunk.size() > kManifestLimit) throw UpdateFormatException(QStringLiteral("too large"));
            received->append(chunk);
        });
        co_await response.body->finished();
        body = *received;
    } catch (...) {
        failure = std::current_exception();
    }
    timer.stop();
    abort.fire();  // releases the connection
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const UpdateUnavailable&) {
            throw;
        } catch (const UpdateFormatException&) {
            throw;
        } catch (...) {
            if (timedOut) throw TimeoutError(QStringLiteral("update check"));
            throw;
        }
    }

    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(body);
    if (decoder.hasError()) throw UpdateFormatException(QStringLiteral("json"));
    const json root = json::parse(text.toStdString(), nullptr, false);
    if (root.is_discarded()) throw UpdateFormatException(QStringLiteral("json"));
    UpdateCheck result;
    result.manifest = UpdateManifest::parse(root, m_settings);
    result.current = m_current;
    if (result.manifest.version > m_current) result.package = result.manifest.packageFor();
    co_return result;
}

QCoro::Task<QString> UpdateService::download(UpdatePackage package, std::function<bool()> cancelRequested,
                                             std::function<void(qint64, qint64)> progress) {
    ensureUpdateFolder(m_paths.updateFolder);
    const QString archive = archivePathFor(package);
    const QString partial = archive + QStringLiteral(".part");
    const QByteArray archiveName = QFile::encodeName(archive);

    struct stat existing {};
    if (::lstat(archiveName.constData(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        existing.st_size == package.size) {
        const QString digest = co_await sha256OfFile(archive, true);
        if (digest == package.sha256) co_return archive;
        removeQuietly(archive);
    }

    AbortSignal abort;
    bool cancelled = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &abort, [&] {
        if (cancelRequested()) {
            cancelled = true;
            abort.fire();
        }
    });
    poll.start(kCancelPoll);
    QTimer responseTimer;
    responseTimer.setSingleShot(true);
    QObject::connect(&responseTimer, &QTimer::timeout, &abort, [&] { abort.fire(); });
    responseTimer.start(kResponseTimeLimit);

    std::optional<FetchedResponse> response;
    std::exception_ptr failure;
    try {
        FetchOptions options;
        options.abort = &abort;
        auto fetching = fetchOverHttp(package.url, m_settings, options);
        response = co_await std::move(fetching);
    } catch (...) {
        failure = std::current_exception();
    }
    responseTimer.stop();
    if (failure) {
        poll.stop();
        if (cancelled) throw UpdateCancelled();
        if (abort.isFired()) throw TimeoutError(QStringLiteral("update download: no response"));
        std::rethrow_exception(failure);
    }
    if (response->status != 200) {
        poll.stop();
        co_await response->discard();
        abort.fire();
        throw UpdateUnavailable(response->status);
    }

    QString digest;
    qint64 received = 0;
    bool stalled = false;
    auto file = std::make_unique<PartialFile>(partial);
    try {
        QTimer chunkTimer;
        chunkTimer.setSingleShot(true);
        auto body = response->body;
        QObject::connect(&chunkTimer, &QTimer::timeout, &abort, [&stalled, body] {
            stalled = true;
            body->abort();
        });
        chunkTimer.start(kChunkTimeLimit);
        body->setBodySink([&](QByteArray chunk) {
            if (cancelled || cancelRequested()) throw UpdateCancelled();
            received += chunk.size();
            if (received > package.size) throw UpdateFormatException(QStringLiteral("size"));
            file->append(chunk);
            chunkTimer.start(kChunkTimeLimit);
            if (progress) progress(received, package.size);
        });
        co_await body->finished();
        chunkTimer.stop();
        digest = file->finish();
    } catch (...) {
        failure = std::current_exception();
    }
    poll.stop();
    abort.fire();
    if (failure) {
        file.reset();  // closes and removes the partial file
        if (cancelled) throw UpdateCancelled();
        if (stalled) throw TimeoutError(QStringLiteral("update download: no data"));
        std::rethrow_exception(failure);
    }
    if (received != package.size || digest != package.sha256) {
        file.reset();
        throw UpdateFormatException(QStringLiteral("sha256"));
    }
    removeQuietly(archive);
    if (::rename(QFile::encodeName(partial).constData(), archiveName.constData()) != 0) {
        const int error = errno;
        file.reset();
        throw std::system_error(error, std::generic_category(), "cannot keep the update");
    }
    file->keep();
    co_return archive;
}

QCoro::Task<bool> UpdateService::canWriteInstallDir() {
    co_return vorblen::canWriteInstallDir(m_paths.installDir);
}

QCoro::Task<> UpdateService::startInstall(QString archive, QString sha256) {
    InstallRequest request;
    request.archive = std::move(archive);
    request.sha256 = std::move(sha256);
    request.installDir = m_paths.installDir;
    request.workDir = m_paths.updateFolder;
    request.executable = m_paths.executable;
    request.waitPid = m_paths.processId;
    vorblen::startInstall(request);
    co_return;
}

}  // namespace vorblen
