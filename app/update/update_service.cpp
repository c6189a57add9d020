/*
 * Finds out whether a newer version exists, fetches its archive and hands it to the install
 * script. check() downloads the manifest under a time and a size limit, and UpdateManifest::parse
 * turns it into checked values, using AppVersion for the version and parsePackage for each entry.
 * A package from a strictly newer manifest goes to download(), whose resulting path goes with the
 * digest to prepareInstall() and then startInstall(). That order matters, since the second starts
 * the script the first wrote. The calls share only what the service was set up with: settings,
 * current version, paths and an optional replacement for the launch.
 */
#include "app/update/update_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>

#include "app/core/build_version.h"
#include "app/core/json_value.h"
#include "app/update/update_folder.h"
#include "app/update/verified_download.h"

namespace vorblen {

using json = nlohmann::ordered_json;

namespace {

// Further entries are ignored without being checked: of ten packages the first eight are parsed,
// and a fault in the ninth goes unnoticed.
constexpr int kMaxPackages = 8;

// Empty when the number does not fit: 9223372036854775807 is read, 9223372036854775808 is not.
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

// Notes are optional: a container that is no object, or a note that is no text, gives an empty
// string instead of failing the manifest.
QString trimmedNote(const json& notes, const char* key) {
    if (!notes.is_object()) return {};
    const json& value = jsonMember(notes, key);
    return value.is_string() ? jsonStringText(value).trimmed() : QString();
}

// Throws at the first fault, which ends the parsing of the whole manifest. This holds for "apk"
// entries too, although packageFor never picks them.
UpdatePackage parsePackage(const json& entry, const UpdateSettings& settings) {
    if (!entry.is_object()) throw UpdateFormatException(QStringLiteral("package"));
    const json& kind = jsonMember(entry, "kind");
    if (!kind.is_string() || (kind != "full" && kind != "apk")) {
        throw UpdateFormatException(QStringLiteral("package fields"));
    }
    const json& url = jsonMember(entry, "url");
    const json& size = jsonMember(entry, "size");
    const json& sha256 = jsonMember(entry, "sha256");
    // The library counts unsigned numbers as integers, and one above INT64_MAX would turn negative
    // in the qint64 read below. A size written as 1.0 is a floating-point number and is refused.
    const bool sizeFits = size.is_number_integer() &&
                          !(size.is_number_unsigned() && size.get<std::uint64_t>() > std::uint64_t(INT64_MAX));
    // sizeFits comes before the read of the size, since reading a number from a text value would
    // throw the library's own exception. Zero and negative sizes are refused.
    if (!url.is_string() || !sizeFits || size.get<qint64>() <= 0 || !sha256.is_string() ||
        !isLowerHex64(jsonStringText(sha256))) {
        throw UpdateFormatException(QStringLiteral("package fields"));
    }
    const QString urlText = jsonStringText(url);
    // Strict mode makes a malformed address invalid, where Qt's default mode would try to repair
    // it.
    const QUrl address(urlText, QUrl::StrictMode);
    if (!settings.isAcceptedAddress(address)) throw UpdateFormatException(QStringLiteral("url ") + urlText);
    return UpdatePackage{jsonStringText(kind), address, size.get<qint64>(), jsonStringText(sha256)};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::optional<AppVersion> AppVersion::tryParse(const std::optional<QString>& text, const json& build) {
    // Accepts one to four numeric parts and nothing else around them but blanks, a "v" and a
    // "+build": " v1.2.3+4 " gives the parts 1, 2, 3 and build 4, while "1.2.3-beta" and
    // "1.2.3.4.5" give nothing.
    if (!text) return std::nullopt;
    static const QRegularExpression pattern(QStringLiteral("^\\s*v?([0-9]+(?:\\.[0-9]+){0,3})(?:\\+([0-9]+))?\\s*$"));
    const auto match = pattern.match(*text);
    if (!match.hasMatch()) return std::nullopt;
    QList<qint64> parts;
    for (const QString& digits : match.captured(1).split(QLatin1Char('.'))) {
        const auto part = readCount(digits);
        if (!part) return std::nullopt;  // more digits than a 64-bit number holds
        parts.append(*part);
    }
    // Stays 0 when there is no "+" part and the build value is missing, fractional, too large or
    // not readable as a number. An overflowing "+" part is stricter and rejects the whole version.
    qint64 buildNumber = 0;
    // The text wins: "1.2+4" with a build value of 9 has build 4.
    if (match.hasCaptured(2)) {
        const auto plus = readCount(match.captured(2));
        if (!plus) return std::nullopt;
        buildNumber = *plus;
    } else if (build.is_number_integer() &&
               !(build.is_number_unsigned() && build.get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
        buildNumber = build.get<qint64>();
    } else if (build.is_string()) {
        bool ok = false;
        const qint64 value = jsonStringText(build).toLongLong(&ok);
        if (ok) buildNumber = value;
    }
    return AppVersion(std::move(parts), buildNumber);
}

// Shows the parts as they were given: "1.2" stays "1.2", although it compares equal to "1.2.0" of
// the same build.
QString AppVersion::label() const {
    QStringList texts;
    for (qint64 part : m_parts) texts.append(QString::number(part));
    return texts.join(QLatin1Char('.'));
}

QString AppVersion::toString() const {
    return label() + QLatin1Char('+') + QString::number(m_build);
}

// Compares numbers, not text, so 1.10 is above 1.9. The build decides only between equal parts:
// 1.2+5 is above 1.2.0+4.
std::strong_ordering AppVersion::operator<=>(const AppVersion& other) const {
    // tryParse yields at most four parts, but the constructor takes any list; parts after the
    // fourth do not count.
    for (int i = 0; i < 4; ++i) {
        const qint64 mine = i < m_parts.size() ? m_parts[i] : 0;
        const qint64 theirs = i < other.m_parts.size() ? other.m_parts[i] : 0;
        if (mine != theirs) return mine <=> theirs;
    }
    return m_build <=> other.m_build;
}

// ---------------------------------------------------------------------------------------------

UpdateManifest UpdateManifest::parse(const json& root, const UpdateSettings& settings) {
    // The order of the checks decides which reason is reported when several things are wrong, so
    // moving one changes the error callers see.
    if (!root.is_object()) throw UpdateFormatException(QStringLiteral("not an object"));
    // The comparison is between JSON values, so the text "1" is not equal to the number 1 and
    // fails.
    if (jsonMember(root, "schema") != 1) throw UpdateFormatException(QStringLiteral("schema"));
    if (jsonMember(root, "product") != "vorblen") throw UpdateFormatException(QStringLiteral("product"));
    const json& versionValue = jsonMember(root, "version");
    std::optional<QString> versionText;
    // A null version stays an empty optional, which tryParse rejects, so it ends in the "version"
    // reason below.
    if (!versionValue.is_null()) {
        // Not one of the manifest's reasons: a version of the wrong type is a plain format fault.
        if (!versionValue.is_string()) throw FormatError(QStringLiteral("version is not a text"));
        versionText = jsonStringText(versionValue);
    }
    const auto version = AppVersion::tryParse(versionText, jsonMember(root, "build"));
    if (!version) throw UpdateFormatException(QStringLiteral("version"));
    const json& packages = jsonMember(root, "packages");
    if (!packages.is_array() || packages.empty()) throw UpdateFormatException(QStringLiteral("packages"));

    UpdateManifest manifest;
    manifest.version = *version;
    const json& notes = jsonMember(root, "notes");
    manifest.notesZh = trimmedNote(notes, "zh");
    manifest.notesEn = trimmedNote(notes, "en");
    const size_t count = std::min<size_t>(packages.size(), kMaxPackages);
    for (size_t i = 0; i < count; ++i) manifest.packages.append(parsePackage(packages[i], settings));
    const json& page = jsonMember(root, "page");
    // The page is optional and a value that is no text is skipped, but a text that is not an
    // accepted address fails the whole manifest.
    if (page.is_string()) {
        const QString pageText = jsonStringText(page);
        const QUrl address(pageText, QUrl::StrictMode);
        if (!settings.isAcceptedAddress(address)) throw UpdateFormatException(QStringLiteral("url ") + pageText);
        manifest.page = address;
    }
    return manifest;
}

// Empty when the manifest lists only "apk" packages; check() then reports no package even for a
// newer version.
std::optional<UpdatePackage> UpdateManifest::packageFor() const {
    for (const auto& package : packages) {
        if (package.kind == QLatin1String("full")) return package;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

UpdatePaths UpdatePaths::ofThisProcess() {
    // Needs the QCoreApplication object to exist, as Qt works out the program's path through it.
    UpdatePaths paths;
    paths.updateFolder = defaultUpdateFolder();
    paths.installDir = QCoreApplication::applicationDirPath();
    paths.executable = QCoreApplication::applicationFilePath();
    paths.processId = QCoreApplication::applicationPid();
    return paths;
}

UpdateService::UpdateService(UpdateSettings settings, AppVersion current, UpdatePaths paths)
    : m_settings(std::move(settings)), m_current(std::move(current)), m_paths(std::move(paths)) {}

// A version text that cannot be parsed falls back to 0+0, which makes every manifest with a higher
// version count as newer. A "+build" inside the text would take precedence over the separate build
// number.
AppVersion UpdateService::buildVersion() {
    return AppVersion::tryParse(QStringLiteral(VORBLEN_VERSION_TEXT), json(VORBLEN_BUILD_NUMBER))
        .value_or(AppVersion({0}, 0));
}

// The name depends on the digest alone, so the same package maps to the same file on every call. A
// digest starting 0123456789abcdef gives "update-0123456789ab.zip".
QString UpdateService::archivePathFor(const UpdatePackage& package) const {
    return m_paths.updateFolder + QStringLiteral("/update-") + package.sha256.left(12) + QStringLiteral(".zip");
}

// The timer covers the whole exchange, headers and body together, not each chunk. Once the body is
// in, decoding and parsing run without a limit.
QCoro::Task<UpdateCheck> UpdateService::check() {
    AbortSignal abort;
    bool timedOut = false;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &abort, [&] {
        // Set before the signal fires, so code woken by the abort already finds the reason
        // recorded.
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
        // The sink holds its own reference, so the buffer stays valid for as long as the sink can
        // be called, even if this coroutine is gone.
        auto received = std::make_shared<QByteArray>();
        response.body->setBodySink([received](QByteArray chunk) {
            // Tested before appending, so the buffer never grows past the limit: with 65000 bytes
            // held, a chunk of 600 is refused, while one of 536 fills it exactly.
            if (received->size() + chunk.size() > kManifestLimit)
                throw UpdateFormatException(QStringLiteral("too large"));
            received->append(chunk);
        });
        co_await response.body->finished();
        body = *received;
    } catch (...) {
        // Kept for later so that the timer is stopped and the connection released on success and
        // failure alike.
        failure = std::current_exception();
    }
    timer.stop();
    abort.fire();  // releases the connection
    if (failure) {
        // The two update errors pass unchanged, even if the time ran out as well. After a timeout
        // the abort surfaces as some other error, which is replaced by TimeoutError; without one
        // it is passed on as it came.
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
    // decode() returns an object that converts only when it is turned into a string. Naming the
    // type QString makes that happen here; with auto, hasError() would be asked too early.
    const QString text = decoder.decode(body);
    if (decoder.hasError()) throw UpdateFormatException(QStringLiteral("json"));
    // The last argument turns the parser's exceptions off; bad input comes back as a discarded
    // value, tested next.
    const json root = json::parse(text.toStdString(), nullptr, false);
    if (root.is_discarded()) throw UpdateFormatException(QStringLiteral("json"));
    UpdateCheck result;
    result.manifest = UpdateManifest::parse(root, m_settings);
    result.current = m_current;
    // Strictly greater: the same version and build offers no package, nor does an older manifest.
    // The manifest is returned in either case.
    if (result.manifest.version > m_current) result.package = result.manifest.packageFor();
    co_return result;
}

// Fills in a request for downloadVerified, which does the transfer; the size and digest come from
// the manifest's package.
QCoro::Task<QString> UpdateService::download(UpdatePackage package, std::function<bool()> cancelRequested,
                                             std::function<void(qint64, qint64)> progress) {
    ensureUpdateFolder(m_paths.updateFolder);
    VerifiedDownloadRequest request;
    request.url = package.url;
    request.size = package.size;
    request.sha256 = package.sha256;
    request.target = archivePathFor(package);
    request.label = QStringLiteral("update download");
    // Captures a copy of the settings, so the fetch does not reach back into the service.
    request.fetch = [settings = m_settings](QUrl address, QPointer<AbortSignal> abort) {
        FetchOptions options;
        options.abort = std::move(abort);
        return fetchOverHttp(std::move(address), settings, std::move(options));
    };
    request.openPartial = createPrivateFile;
    request.cancelled = std::move(cancelRequested);
    // Without a callback no wrapper is set: calling an empty std::function would throw. The
    // wrapper adds the package size as the total, so the caller gets both numbers.
    if (progress) {
        request.progress = [progress = std::move(progress), size = package.size](qint64 received) {
            progress(received, size);
        };
    }
    request.responseTimeout = kResponseTimeLimit;
    request.chunkTimeout = kChunkTimeLimit;
    request.cancelPoll = kCancelPoll;
    auto downloading = downloadVerified(std::move(request));
    co_return co_await std::move(downloading);
}

QCoro::Task<bool> UpdateService::canWriteInstallDir() {
    // The namespace is needed: inside the class the plain name finds this member, which hides the
    // free function.
    co_return vorblen::canWriteInstallDir(m_paths.installDir);
}

// prepareInstall and startInstall both build their request here, so the same archive and digest
// give the same request in both steps.
InstallRequest UpdateService::installRequest(QString archive, QString sha256) const {
    InstallRequest request;
    request.archive = std::move(archive);
    request.sha256 = std::move(sha256);
    request.installDir = m_paths.installDir;
    request.workDir = m_paths.updateFolder;
    request.executable = m_paths.executable;
    request.waitPid = m_paths.processId;
    return request;
}

// A failure to write the script is thrown inside the coroutine and reaches the caller when the
// task is awaited, so the task must not be dropped.
QCoro::Task<> UpdateService::prepareInstall(QString archive, QString sha256) {
    writeInstallScript(installRequest(std::move(archive), std::move(sha256)));
    co_return;
}

// Writes no script, unlike the free startInstall, which does both steps; prepareInstall must have
// succeeded first with the same archive and digest.
QCoro::Task<> UpdateService::startInstall(QString archive, QString sha256) {
    const InstallRequest request = installRequest(std::move(archive), std::move(sha256));
    // With a replacement set, only that is called and no process is started.
    if (m_launchScript) {
        m_launchScript(request);
    } else {
        launchInstallScript(request);
    }
    co_return;
}

}  // namespace vorblen
