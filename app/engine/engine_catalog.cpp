/*
 * Turns engine builds into plain values: it maps backends to names, checks the disk for a shipped
 * or custom build, reads downloadable packages from a JSON catalog and picks the build to start. A
 * catalog goes from builtInEngineCatalog through engineCatalogFromJson to catalogPart, and
 * unusable entries shorten the list instead of raising an error. chooseEngine sees just the list
 * it is given and matches id() against the failed ids, so the ids have to stay stable and
 * distinct.
 */
#include "app/engine/engine_catalog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <array>

#include "app/core/json_value.h"
#include "app/core/pickers.h"

namespace vorblen {

using json = nlohmann::ordered_json;

namespace {

// Searched in both directions, by enumName and parseEngineBackend, so a new backend needs a row
// here and a larger array size.
constexpr std::array<std::pair<EngineBackend, const char*>, 7> kBackendNames{{
    {EngineBackend::Vulkan, "vulkan"},
    {EngineBackend::Metal, "metal"},
    {EngineBackend::Cuda13, "cuda13"},
    {EngineBackend::Rocm, "rocm"},
    {EngineBackend::Sycl, "sycl"},
    {EngineBackend::Openvino, "openvino"},
    {EngineBackend::Custom, "custom"},
}};

constexpr quint32 kNvidiaVendor = 0x10DE;
constexpr quint32 kAmdVendor = 0x1002;

// isFile() is false for a folder of that name, so such a folder does not count as a build.
bool hasProgram(const QString& dir) {
    return QFileInfo(QDir(dir).filePath(QLatin1String(kEngineExecutableName))).isFile();
}

// Gives none when a field has the wrong type, the size is zero or negative, or a pattern does not
// match. The name pattern has no slash, so "../s.tar.gz" is refused before a URL is built from it.
std::optional<EnginePart> catalogPart(const json& entry, const QString& base, int build) {
    static const QRegularExpression namePattern(QStringLiteral("^[A-Za-z0-9._-]{1,120}$"));
    static const QRegularExpression digestPattern(QStringLiteral("^[0-9a-f]{64}$"));
    if (!entry.is_object()) return std::nullopt;
    const json& name = jsonMember(entry, "name");
    const json& size = jsonMember(entry, "size");
    const json& sha256 = jsonMember(entry, "sha256");
    if (!name.is_string() || !sha256.is_string() || !size.is_number_integer()) return std::nullopt;
    // The JSON library stores unsigned and signed integers as different kinds, so each is compared
    // in its own type.
    if (size.is_number_unsigned() ? size.get<std::uint64_t>() == 0 : size.get<qint64>() <= 0) return std::nullopt;
    EnginePart part{jsonStringText(name), {}, size.get<qint64>(), jsonStringText(sha256)};
    if (!namePattern.match(part.name).hasMatch() || !digestPattern.match(part.sha256).hasMatch()) return std::nullopt;
    // Build 12977 and name "a.tar.gz" give base + "/b12977/a.tar.gz", so the base is passed
    // without a trailing slash.
    part.url = QUrl(base + QStringLiteral("/b") + QString::number(build) + QLatin1Char('/') + part.name);
    return part;
}

}  // namespace

QString enumName(EngineBackend backend) {
    for (const auto& [value, name] : kBackendNames) {
        if (value == backend) return QLatin1String(name);
    }
    return {};
}

std::optional<EngineBackend> parseEngineBackend(QStringView name) {
    for (const auto& [value, text] : kBackendNames) {
        if (name == QLatin1String(text)) return value;
    }
    return std::nullopt;
}

std::optional<EngineBackend> parseEngineBackend(const std::optional<QString>& name) {
    if (!name) return std::nullopt;
    return parseEngineBackend(QStringView(*name));
}

// Names the exceptions, so a newly added backend counts as downloadable until it is listed here.
bool downloadable(EngineBackend backend) {
    return backend != EngineBackend::Metal && backend != EngineBackend::Custom;
}

GpuVendors GpuVendors::fromIds(const QList<quint32>& vendorIds) {
    return GpuVendors{vendorIds.contains(kNvidiaVendor), vendorIds.contains(kAmdVendor)};
}

QString InstalledEngine::id() const {
    // Comes first because the shipped build also has a backend and a number: it would otherwise be
    // "vulkan-b12977", the id of a downloaded build, and a failure of one would rule out both.
    if (shipped) return QStringLiteral("bundled");
    if (backend == EngineBackend::Custom) return QStringLiteral("custom");
    return enumName(backend) + QStringLiteral("-b") + QString::number(build);
}

QString InstalledEngine::executable() const {
    return exePath ? *exePath : QDir(dir).filePath(QLatin1String(kEngineExecutableName));
}

std::optional<InstalledEngine> shippedEngine(const std::optional<QString>& runtimeDir) {
    const QString dir = runtimeDir ? *runtimeDir : programToolDir(QStringLiteral("runtime"));
    if (!hasProgram(dir)) return std::nullopt;
    InstalledEngine engine;
    engine.backend = kShippedEngineBackend;
    engine.build = kShippedEngineBuild;
    engine.version = QLatin1String(kShippedEngineVersion);
    engine.exePath = QDir(dir).filePath(QLatin1String(kEngineExecutableName));
    engine.dir = dir;
    engine.shipped = true;
    return engine;
}

std::optional<InstalledEngine> customEngine(const QString& dir) {
    // QDir takes an empty path as the current directory, so an unset folder has to be refused
    // before the look-up.
    if (dir.isEmpty() || !hasProgram(dir)) return std::nullopt;
    InstalledEngine engine;
    engine.backend = EngineBackend::Custom;
    engine.dir = dir;
    return engine;
}

// Same form as InstalledEngine::id() for a downloaded build; change the two together.
QString EnginePackage::id() const {
    return enumName(backend) + QStringLiteral("-b") + QString::number(build);
}

qint64 EnginePackage::size() const {
    qint64 total = 0;
    for (const auto& part : parts) total += part.size;
    return total;
}

QList<EnginePackage> engineCatalogFromJson(const json& document, const QString& downloadBase) {
    QList<EnginePackage> packages;
    if (!document.is_object()) return packages;
    const json& build = jsonMember(document, "build");
    const json& version = jsonMember(document, "version");
    const json& entries = jsonMember(document, "packages");
    if (!build.is_number_integer() || !version.is_string() || !entries.is_array()) return packages;
    const qint64 buildNumber = build.get<qint64>();
    // The range is checked in 64 bits, before the cast to int below could cut the number.
    if (buildNumber <= 0 || buildNumber > 9'999'999) return packages;
    for (const json& entry : entries) {
        if (!entry.is_object()) continue;
        const json& backendName = jsonMember(entry, "backend");
        const json& parts = jsonMember(entry, "parts");
        // An empty parts list would pass the count check below as 0 == 0 and yield a package with
        // nothing to download.
        if (!backendName.is_string() || !parts.is_array() || parts.empty()) continue;
        const auto backend = parseEngineBackend(QStringView(jsonStringText(backendName)));
        if (!backend || !downloadable(*backend)) continue;
        EnginePackage package{*backend, int(buildNumber), jsonStringText(version), {}};
        for (const json& partEntry : parts) {
            const auto part = catalogPart(partEntry, downloadBase, package.build);
            if (!part) break;
            package.parts.append(*part);
        }
        // The loop stops at the first bad part, which leaves fewer parts than the document lists,
        // so the whole package is dropped.
        if (package.parts.size() == qsizetype(parts.size())) packages.append(package);
    }
    return packages;
}

QList<EnginePackage> builtInEngineCatalog(const QString& downloadBase) {
    QFile file(QStringLiteral(":/engine/engine_catalog.json"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    // With exceptions turned off, malformed text parses to a discarded value; that is not an
    // object, so the result is an empty list.
    return engineCatalogFromJson(json::parse(file.readAll().toStdString(), nullptr, false), downloadBase);
}

std::optional<InstalledEngine> chooseEngine(const QList<InstalledEngine>& engines, const QSet<QString>& failedIds,
                                            std::optional<EngineBackend> requested, GpuVendors vendors) {
    QList<InstalledEngine> left;
    for (const auto& engine : engines) {
        if (!failedIds.contains(engine.id())) left.append(engine);
    }
    const auto firstWhere = [&](auto matches) -> std::optional<InstalledEngine> {
        for (const auto& engine : left) {
            if (matches(engine.backend)) return engine;
        }
        return std::nullopt;
    };
    const auto firstOf = [&](EngineBackend wanted) {
        return firstWhere([wanted](EngineBackend backend) { return backend == wanted; });
    };
    // A requested backend with no build left is not an error: the choice falls through to the
    // vendor rules.
    if (requested) {
        if (auto found = firstOf(*requested)) return found;
    }
    // Tried before amd, so a machine with both vendors gets cuda13 while one is left, then rocm.
    if (vendors.nvidia) {
        if (auto found = firstOf(EngineBackend::Cuda13)) return found;
    }
    if (vendors.amd) {
        if (auto found = firstOf(EngineBackend::Rocm)) return found;
    }
    // One search covers both backends, so list order decides, not the build number.
    if (auto found =
            firstWhere([](EngineBackend b) { return b == EngineBackend::Vulkan || b == EngineBackend::Metal; })) {
        return found;
    }
    if (left.isEmpty()) return std::nullopt;
    return left.front();
}

}  // namespace vorblen
