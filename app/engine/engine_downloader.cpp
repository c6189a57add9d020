/*
 * Looks up the newest engine release and downloads its archives. latest() reads the release
 * listing, follows a version tag through a small text file to a build tag, and lets
 * packagesFromRelease() turn that build's listing into packages. The parts of those packages are
 * what download() takes; it fills in a request and leaves transfer and checking to
 * downloadVerified(). Both ways go through m_fetch, by default fetchEngineFile(), which passes on
 * the settings' rule of https and listed hosts only. Malformed listings end in an
 * UpdateFormatException whose short reason names the step.
 */
#include "app/engine/engine_downloader.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTimer>

#include <fcntl.h>

#include "app/core/json_value.h"
#include "app/core/system_proxy.h"
#include "app/update/update_errors.h"
#include "app/update/verified_download.h"

namespace vorblen {

using json = nlohmann::ordered_json;

namespace {

// Fixed by the engine project's release service.
constexpr char kReleasesPath[] = "/repos/ggml-org/llama.cpp/releases";
constexpr char kNightlyTagAsset[] = "nightly-tag.txt";
constexpr qint64 kMaxAssetSize = 4'294'967'296;  // 4 GiB

// Chosen here. The release API refuses requests that do not name their client.
constexpr char kUserAgent[] = "Vorblen";

// Four to seven digits: "b7000" gives 7000, and the largest, 9999999, still fits the int it is
// converted to.
const QRegularExpression& buildTagPattern() {
    static const QRegularExpression pattern(QStringLiteral("^b([0-9]{4,7})$"));
    return pattern;
}

// The group leaves out the "v", so "v1.1.1" gives the version "1.1.1".
const QRegularExpression& versionTagPattern() {
    static const QRegularExpression pattern(QStringLiteral("^v([0-9]+\\.[0-9]+\\.[0-9]+)$"));
    return pattern;
}

json decoded(const QString& text) {
    return json::parse(text.toStdString(), nullptr, false);  // malformed: a discarded value, not an object
}

bool startsWithCudart(const EnginePart& part) {
    return part.name.startsWith(QLatin1String("cudart"));
}

// Checks one listed asset and gives nothing as soon as a rule fails, so a bad entry drops out
// without spoiling the rest of the listing.
std::optional<EnginePart> releasePart(const json& asset, const QString& tag, const QString& downloadBase) {
    static const QRegularExpression namePattern(QStringLiteral("^[A-Za-z0-9._-]{1,120}$"));
    static const QRegularExpression digestPattern(QStringLiteral("^sha256:([0-9a-f]{64})$"));
    if (!asset.is_object()) return std::nullopt;
    const json& name = jsonMember(asset, "name");
    const json& size = jsonMember(asset, "size");
    const json& digest = jsonMember(asset, "digest");
    const json& url = jsonMember(asset, "browser_download_url");
    if (!name.is_string() || !digest.is_string() || !url.is_string() || !size.is_number_integer()) return std::nullopt;
    const QString nameText = jsonStringText(name);
    const auto digestMatch = digestPattern.match(jsonStringText(digest));
    if (!namePattern.match(nameText).hasMatch() || !digestMatch.hasMatch()) return std::nullopt;
    // Compared as unsigned first, so the conversion to qint64 below only gets a value that fits. A
    // negative size skips this test and fails the next one.
    if (size.is_number_unsigned() && size.get<std::uint64_t>() > std::uint64_t(kMaxAssetSize)) return std::nullopt;
    const qint64 bytes = size.get<qint64>();
    if (bytes < 1 || bytes > kMaxAssetSize) return std::nullopt;
    const QString urlText = jsonStringText(url);
    // The address must be exactly base, tag and name joined by slashes. A listing therefore cannot
    // point a part at another host or at another tag's file.
    if (urlText != downloadBase + QLatin1Char('/') + tag + QLatin1Char('/') + nameText) return std::nullopt;
    // packagesFromRelease() dereferences the backend of each accepted part without a test and
    // relies on this line.
    if (!backendOfAsset(nameText)) return std::nullopt;
    return EnginePart{nameText, QUrl(urlText), bytes, digestMatch.captured(1)};
}

// The partial download, replacing an older one; links are not followed.
int openPartialFile(const QString& path) {
    // O_NOFOLLOW makes the open fail if the last path component is a symbolic link, O_TRUNC
    // empties an older partial file, and O_CLOEXEC keeps the descriptor out of programs started
    // meanwhile. The caller has to close it.
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) throw FileSystemError(QStringLiteral("Cannot open file"), path);
    return fd;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

bool EngineReleaseSettings::isAllowed(const QUrl& address) const {
    if (!address.isValid() || address.scheme() != QLatin1String("https") || !address.userInfo().isEmpty()) return false;
    const QString host = address.host().toLower();
    // Needed before the loop: a host left empty in the settings would otherwise equal an empty
    // host in the address.
    if (host.isEmpty()) return false;
    // Whole host names are compared, without regard to case, so a subdomain of an allowed host is
    // refused.
    for (const QString& allowed : {apiHost, downloadHost, contentHost, secondContentHost}) {
        if (host == allowed.toLower()) return true;
    }
    return false;
}

QUrl EngineReleaseSettings::latestReleaseUrl() const {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setHost(apiHost);
    url.setPort(apiPort);
    url.setPath(QLatin1String(kReleasesPath) + QStringLiteral("/latest"));
    return url;
}

// Keeps scheme, host and port of the latest-release address and replaces the path. The tag goes in
// as it is; latest() passes only tags that match the build pattern.
QUrl EngineReleaseSettings::releaseUrl(const QString& tag) const {
    QUrl url = latestReleaseUrl();
    url.setPath(QLatin1String(kReleasesPath) + QStringLiteral("/tags/") + tag);
    return url;
}

std::shared_ptr<EngineReleaseSettings> defaultEngineReleaseSettings() {
    auto settings = std::make_shared<EngineReleaseSettings>();
    settings->proxyFor = [](const QUrl& address) { return findAppProxy(address); };
    return settings;
}

QCoro::Task<FetchedResponse> fetchEngineFile(QUrl address, EngineReleaseSettings settings,
                                             QPointer<AbortSignal> abort) {
    // The CA file and the proxy lookup are copied out first, because settings is moved into the
    // host rule below.
    UpdateSettings fetchSettings;
    fetchSettings.caFile = settings.caFile;
    fetchSettings.proxyFor = settings.proxyFor;
    FetchOptions options;
    options.abort = abort;
    options.allowed = [rules = std::move(settings)](const QUrl& candidate) -> std::optional<bool> {
        return rules.isAllowed(candidate);
    };
    options.headers.append({QByteArray("user-agent"), QByteArray(kUserAgent)});
    auto fetching = fetchOverHttp(std::move(address), std::move(fetchSettings), std::move(options));
    co_return co_await std::move(fetching);
}

// Needs the x64 ending, "-ubuntu-" and one of the marks.
// "llama-b7000-bin-ubuntu-vulkan-x64.tar.gz" gives Vulkan; "llama-b7000-bin-ubuntu-x64.tar.gz" has
// no mark and gives nothing, and neither does a CUDA build other than 13.
std::optional<EngineBackend> backendOfAsset(const QString& name) {
    if (!(name.endsWith(QLatin1String("-x64.tar.gz")) || name.endsWith(QLatin1String("-x64.zip"))) ||
        !name.contains(QLatin1String("-ubuntu-"))) {
        return std::nullopt;
    }
    static const std::pair<const char*, EngineBackend> kMarks[] = {
        {"-ubuntu-vulkan-", EngineBackend::Vulkan},     {"-ubuntu-cuda-13.", EngineBackend::Cuda13},
        {"-ubuntu-rocm-", EngineBackend::Rocm},         {"-ubuntu-sycl-", EngineBackend::Sycl},
        {"-ubuntu-openvino-", EngineBackend::Openvino},
    };
    for (const auto& [mark, backend] : kMarks) {
        if (name.contains(QLatin1String(mark))) return backend;
    }
    return std::nullopt;
}

// An empty list stands for every way a listing can be unusable, from a missing tag to no accepted
// asset; latest() turns it into an error.
QList<EnginePackage> packagesFromRelease(const json& release, const QString& version, const QString& downloadBase) {
    const json& tagValue = jsonMember(release, "tag_name");
    const json& assets = jsonMember(release, "assets");
    if (!tagValue.is_string() || !assets.is_array()) return {};
    const QString tag = jsonStringText(tagValue);
    const auto tagMatch = buildTagPattern().match(tag);
    if (!tagMatch.hasMatch()) return {};
    const int build = tagMatch.captured(1).toInt();

    // Two parallel lists: parts[i] belongs to order[i], so both must grow together. Backends keep
    // the order in which the listing first names them.
    QList<EngineBackend> order;
    QList<QList<EnginePart>> parts;
    for (const json& asset : assets) {
        const auto part = releasePart(asset, tag, downloadBase);
        if (!part) continue;
        const EngineBackend backend = *backendOfAsset(part->name);
        qsizetype index = order.indexOf(backend);
        if (index < 0) {
            order.append(backend);
            parts.append(QList<EnginePart>());
            index = order.size() - 1;
        }
        // Cudart archives go to the back and others to the front, so the front part is a cudart
        // one only when the group holds nothing else.
        if (startsWithCudart(*part)) {
            parts[index].append(*part);
        } else {
            parts[index].prepend(*part);
        }
    }
    QList<EnginePackage> packages;
    // Two Vulkan archives in one listing leave out the Vulkan package, while a single ROCm archive
    // beside them still becomes one.
    for (qsizetype i = 0; i < order.size(); ++i) {
        // A Linux build is one archive; two for one backend leave no way to tell which is meant.
        if (parts[i].size() != 1 || startsWithCudart(parts[i].front())) continue;
        packages.append(EnginePackage{order[i], build, version, parts[i]});
    }
    return packages;
}

// ---------------------------------------------------------------------------------------------

EngineDownloader::EngineDownloader(EngineReleaseSettings settings, Fetch fetch,
                                   std::chrono::milliseconds responseTimeout, std::chrono::milliseconds chunkTimeout,
                                   std::chrono::milliseconds cancelPoll)
    : m_settings(std::move(settings)),
      m_fetch(std::move(fetch)),
      m_responseTimeout(responseTimeout),
      m_chunkTimeout(chunkTimeout),
      m_cancelPoll(cancelPoll) {
    if (!m_fetch) {
        // Captures a copy of the settings and not this, so copies of m_fetch, such as the one in a
        // download request, do not depend on the downloader object.
        m_fetch = [settings = m_settings](QUrl address, QPointer<AbortSignal> abort) {
            return fetchEngineFile(std::move(address), settings, std::move(abort));
        };
    }
}

QCoro::Task<QString> EngineDownloader::text(QUrl address, qint64 limit) {
    // One limit for the whole request, body included: the connection is closed under a slow one.
    AbortSignal abort;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &abort, &AbortSignal::fire);
    // Started before the fetch, so that connecting and waiting for the headers count towards the
    // limit too.
    timer.start(m_responseTimeout);

    QByteArray body;
    std::exception_ptr failure;
    try {
        auto fetching = m_fetch(std::move(address), &abort);
        FetchedResponse response = co_await std::move(fetching);
        if (response.status != 200) {
            response.cancel();  // nothing reuses the connection: closing releases it at once
            throw UpdateUnavailable(response.status);
        }
        // Shared with the sink, so the buffer lives as long as the sink does.
        auto received = std::make_shared<QByteArray>();
        response.body->setBodySink([received, limit](QByteArray chunk) {
            // Tested before appending, so the buffer never grows past the limit. With a limit of
            // 64, a body of 64 bytes passes and one of 65 fails.
            if (received->size() + chunk.size() > limit) throw UpdateFormatException(QStringLiteral("too large"));
            received->append(chunk);
        });
        co_await response.body->finished();
        body = *received;
    } catch (...) {
        // Kept instead of thrown on, so that the timer is stopped and the signal fired on both
        // paths before the error leaves.
        failure = std::current_exception();
    }
    timer.stop();
    abort.fire();
    if (failure) std::rethrow_exception(failure);
    co_return QString::fromUtf8(body);
}

QCoro::Task<EngineRelease> EngineDownloader::latest() {
    auto readingLatest = text(m_settings.latestReleaseUrl());
    const json latestRelease = decoded(co_await std::move(readingLatest));
    const json& tagValue = jsonMember(latestRelease, "tag_name");
    // Also catches a response that is malformed or not an object, since neither yields a string
    // here.
    if (!tagValue.is_string()) throw UpdateFormatException(QStringLiteral("latest"));
    QString tag = jsonStringText(tagValue);
    QString version;
    // A build tag skips this block and leaves version empty. A version tag does not name the
    // build, which has to be read from the release's nightly tag file.
    if (!buildTagPattern().match(tag).hasMatch()) {
        const auto versionMatch = versionTagPattern().match(tag);
        if (!versionMatch.hasMatch()) throw UpdateFormatException(QStringLiteral("tag"));
        version = versionMatch.captured(1);
        std::optional<json> nightlyAsset;
        const json& assets = jsonMember(latestRelease, "assets");
        if (assets.is_array()) {
            for (const json& asset : assets) {
                if (asset.is_object() && jsonMember(asset, "name") == kNightlyTagAsset) {
                    nightlyAsset = asset;
                    break;
                }
            }
        }
        // A lasting null value for the reference below to bind to; it fails the is_string() test
        // like a missing address does.
        static const json none;
        const json& nightlyUrl = nightlyAsset ? jsonMember(*nightlyAsset, "browser_download_url") : none;
        // The request uses this address, built from the settings and the tag; the one in the
        // listing is only compared with it.
        const QString expectedUrl =
            m_settings.downloadBase + QLatin1Char('/') + tag + QLatin1Char('/') + QLatin1String(kNightlyTagAsset);
        if (!nightlyUrl.is_string() || jsonStringText(nightlyUrl) != expectedUrl) {
            throw UpdateFormatException(QStringLiteral("nightly tag"));
        }
        auto readingNightly = text(QUrl(expectedUrl), kNightlyTagLimit);
        const QString nightlyTag = (co_await std::move(readingNightly)).trimmed();
        // The trimmed text, "b7000" from "b7000\n", must be a build tag before it goes into the
        // path of the next request.
        if (!buildTagPattern().match(nightlyTag).hasMatch()) throw UpdateFormatException(QStringLiteral("nightly tag"));
        tag = nightlyTag;
    }

    // Asked for even when the first listing already carried a build tag, so packages always come
    // from the listing served under that tag.
    auto readingBuild = text(m_settings.releaseUrl(tag));
    const json buildRelease = decoded(co_await std::move(readingBuild));
    EngineRelease release;
    release.packages = packagesFromRelease(buildRelease, version, m_settings.downloadBase);
    if (release.packages.isEmpty()) throw UpdateFormatException(QStringLiteral("assets"));
    release.version = version;
    // Drops the leading "b": "b7000" becomes 7000.
    release.build = tag.mid(1).toInt();
    co_return release;
}

QCoro::Task<QString> EngineDownloader::download(EnginePart part, QString folder, CancelTest cancelled,
                                                Progress progress) {
    // The name comes from a release listing: it must stay a file of this folder.
    if (part.name.isEmpty() || part.name.contains(QLatin1Char('/')) || part.name == QLatin1String(".") ||
        part.name == QLatin1String("..")) {
        throw ArgumentError(QStringLiteral("engine part name"));
    }
    // Creates missing parent folders as well; a folder that already exists is no error.
    if (!QDir().mkpath(folder)) throw FileSystemError(QStringLiteral("Creation failed"), folder);

    VerifiedDownloadRequest request;
    request.url = part.url;
    request.size = part.size;
    request.sha256 = part.sha256;
    request.target = QDir(folder).filePath(part.name);
    request.label = QStringLiteral("engine download");
    request.fetch = m_fetch;
    request.openPartial = openPartialFile;
    request.cancelled = std::move(cancelled);
    request.progress = std::move(progress);
    // Here the limit covers only the wait for a response, unlike in text(), where it spans the
    // whole request. A large archive may take long as long as data keeps arriving within the chunk
    // limit.
    request.responseTimeout = m_responseTimeout;
    request.chunkTimeout = m_chunkTimeout;
    request.cancelPoll = m_cancelPoll;
    auto downloading = downloadVerified(std::move(request));
    co_return co_await std::move(downloading);
}

}  // namespace vorblen
