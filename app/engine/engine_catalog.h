// The records of engine builds: one that can be started (InstalledEngine: the build shipped beside
// the program, a downloaded one in the engines folder, or the user's own folder), one that can be
// downloaded (EnginePackage of EngineParts), a release lookup's result, the built-in catalog, and
// the rule that picks the build for a start. Plain values and pure functions; the two look-ups of
// files (shipped and custom build) touch the disk briefly. Any thread.
#pragma once

#include <QList>
#include <QSet>
#include <QString>
#include <QStringView>
#include <QUrl>
#include <optional>

#include <nlohmann/json.hpp>

namespace vorblen {

// Stored and shown by name, in this order.
enum class EngineBackend { Vulkan, Metal, Cuda13, Rocm, Sycl, Openvino, Custom };

// "vulkan", "metal", "cuda13", "rocm", "sycl", "openvino", "custom".
QString enumName(EngineBackend backend);
// The backend of exactly that name (case-sensitive), or none.
std::optional<EngineBackend> parseEngineBackend(QStringView name);
std::optional<EngineBackend> parseEngineBackend(const std::optional<QString>& name);
// Whether release packages of the backend exist: not metal, not custom.
bool downloadable(EngineBackend backend);

// Which graphics vendors the machine has.
struct GpuVendors {
    bool nvidia = false;
    bool amd = false;

    // From the PCI vendor ids of the display adapters.
    static GpuVendors fromIds(const QList<quint32>& vendorIds);
};

// The engine's program in every build folder.
inline constexpr char kEngineExecutableName[] = "llama-server";

struct InstalledEngine {
    EngineBackend backend = EngineBackend::Vulkan;
    std::optional<QString> exePath;  // explicit path of the program
    int build = 0;                   // 0 for the custom build
    QString version;                 // empty when the build has none
    QString dir;
    bool shipped = false;

    // "bundled", "custom", or the backend's name, "-b" and the build ("cuda13-b12977").
    QString id() const;
    // exePath, else llama-server in dir.
    QString executable() const;
    bool operator==(const InstalledEngine&) const = default;
};

// What the build beside the program is taken for.
inline constexpr EngineBackend kShippedEngineBackend = EngineBackend::Vulkan;
inline constexpr int kShippedEngineBuild = 12977;
inline constexpr char kShippedEngineVersion[] = "1.1.1";

// The build in the given folder (by default "runtime" beside the program), while its llama-server exists.
std::optional<InstalledEngine> shippedEngine(const std::optional<QString>& runtimeDir = std::nullopt);
// The user's own build in that folder, while its llama-server exists.
std::optional<InstalledEngine> customEngine(const QString& dir);

// One release asset.
struct EnginePart {
    QString name;  // file name of the archive
    QUrl url;
    qint64 size = 0;  // bytes
    QString sha256;   // 64 lower-case hexadecimal digits
    bool operator==(const EnginePart&) const = default;
};

// One downloadable build for one backend; its id names the folder it installs to.
struct EnginePackage {
    EngineBackend backend = EngineBackend::Vulkan;
    int build = 0;
    QString version;
    QList<EnginePart> parts;  // the main archive first

    QString id() const;
    qint64 size() const;  // of all parts
    bool operator==(const EnginePackage&) const = default;
};

// A release lookup's result.
struct EngineRelease {
    QString version;  // "1.1.1", or empty for a release with a plain build tag
    int build = 0;
    QList<EnginePackage> packages;
};

// The packages built into the program, their addresses under the release download base. Each
// part pins the size and digest the engine project published.
QList<EnginePackage> builtInEngineCatalog(const QString& downloadBase);
// The same from a catalog document ({"build", "version", "packages": [{"backend", "parts":
// [{"name", "size", "sha256"}]}]}); a package that does not read whole is left out.
QList<EnginePackage> engineCatalogFromJson(const nlohmann::ordered_json& document, const QString& downloadBase);

// The build for a start: engines in the caller's order (shipped, downloaded newest first, custom),
// without those whose start failed; the requested backend, else cuda13 for nvidia, rocm for
// amd, else the first vulkan or metal build, else the first one left.
std::optional<InstalledEngine> chooseEngine(const QList<InstalledEngine>& engines, const QSet<QString>& failedIds,
                                            std::optional<EngineBackend> requested, GpuVendors vendors);

}  // namespace vorblen
