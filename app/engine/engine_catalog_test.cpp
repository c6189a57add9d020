/*
 * Checks the engine records and the selection rule, mostly through tables of cases run in a loop,
 * with SCOPED_TRACE naming the case that failed. The helpers at the top make engine values with
 * invented paths, which is enough for ids, paths and chooseEngine because none of these look at
 * the disk. The look-ups of shipped and custom builds run against a temporary folder instead, and
 * the catalog test reads both the built-in resource and a small document made in place.
 */
#include "app/engine/engine_catalog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

using ordered_json = nlohmann::ordered_json;

// Leaves version, exePath and shipped at their defaults, as for a downloaded build. The folder
// matters just to tests that compare paths, hence the placeholder default.
InstalledEngine build(EngineBackend backend, int number, const QString& dir = QStringLiteral("/e")) {
    InstalledEngine engine;
    engine.backend = backend;
    engine.build = number;
    engine.dir = dir;
    return engine;
}

// Sets the same backend, build number, flag and explicit program path that shippedEngine fills in,
// so id() takes its "bundled" branch although the backend is Vulkan.
InstalledEngine shipped() {
    InstalledEngine engine = build(EngineBackend::Vulkan, kShippedEngineBuild, QStringLiteral("/program/runtime"));
    engine.shipped = true;
    engine.exePath = QStringLiteral("/program/runtime/llama-server");
    return engine;
}

InstalledEngine custom() {
    return build(EngineBackend::Custom, 0, QStringLiteral("/mine"));
}

// An empty file is enough, since the look-up asks whether a file exists and does not start it.
// ASSERT_TRUE needs a function returning void, and a failure leaves this helper, not the calling
// test.
void touchProgram(const QString& dir) {
    QDir().mkpath(dir);
    QFile file(QDir(dir).filePath(QStringLiteral("llama-server")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
}

// Goes from text to value and back, so a row with a wrong name or value in the name table shows
// up. The last three cases cover a different case, a mere prefix of a name and empty text.
TEST(EngineBackend, IsStoredByItsExactName) {
    struct Case {
        const char* text;
        std::optional<EngineBackend> backend;
        bool downloadable;
    };
    const Case cases[] = {
        {"vulkan", EngineBackend::Vulkan, true},
        {"metal", EngineBackend::Metal, false},
        {"cuda13", EngineBackend::Cuda13, true},
        {"rocm", EngineBackend::Rocm, true},
        {"sycl", EngineBackend::Sycl, true},
        {"openvino", EngineBackend::Openvino, true},
        {"custom", EngineBackend::Custom, false},
        {"Vulkan", std::nullopt, false},
        {"cuda", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto parsed = parseEngineBackend(QStringView(QString::fromLatin1(c.text)));
        EXPECT_EQ(parsed, c.backend);
        // Names that do not parse have no backend to ask about, so their downloadable column is
        // not read.
        if (parsed) {
            EXPECT_EQ(enumName(*parsed), QLatin1String(c.text));
            EXPECT_EQ(downloadable(*parsed), c.downloadable);
        }
    }
    // The typed empty optional selects the overload for optional names, which passes "none"
    // through.
    EXPECT_EQ(parseEngineBackend(std::optional<QString>()), std::nullopt);
}

// An unrelated vendor id sets neither flag, and the flags are independent: {0x8086, 0x1002} gives
// amd alone, while both known ids in either order set both.
TEST(GpuVendors, KnowsNvidiaAndAmdByTheirPciIds) {
    struct Case {
        const char* name;
        QList<quint32> ids;
        bool nvidia;
        bool amd;
    };
    const Case cases[] = {
        {"none", {}, false, false},
        {"intel only", {0x8086}, false, false},
        {"nvidia", {0x10DE}, true, false},
        {"amd beside intel", {0x8086, 0x1002}, false, true},
        {"both", {0x1002, 0x10DE}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GpuVendors vendors = GpuVendors::fromIds(c.ids);
        EXPECT_EQ(vendors.nvidia, c.nvidia);
        EXPECT_EQ(vendors.amd, c.amd);
    }
}

// The shipped case has an explicit exePath; the other two leave it unset, so executable() has to
// build the path from the folder.
TEST(InstalledEngine, IdAndExecutableFollowTheKindOfBuild) {
    struct Case {
        const char* name;
        InstalledEngine engine;
        QString id;
        QString executable;
    };
    const Case cases[] = {
        {"shipped", shipped(), QStringLiteral("bundled"), QStringLiteral("/program/runtime/llama-server")},
        {"custom", custom(), QStringLiteral("custom"), QStringLiteral("/mine/llama-server")},
        {"downloaded", build(EngineBackend::Cuda13, 12977, QStringLiteral("/data/engines/cuda13-b12977")),
         QStringLiteral("cuda13-b12977"), QStringLiteral("/data/engines/cuda13-b12977/llama-server")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.engine.id(), c.id);
        EXPECT_EQ(c.engine.executable(), c.executable);
    }
    // The id needs just backend and build, so the version stays empty; the sizes 10 and 5 add up
    // to 15.
    EnginePackage package{EngineBackend::Rocm, 13001, QString(), {}};
    package.parts = {EnginePart{QStringLiteral("a"), {}, 10, {}}, EnginePart{QStringLiteral("b"), {}, 5, {}}};
    EXPECT_EQ(package.id(), QStringLiteral("rocm-b13001"));
    EXPECT_EQ(package.size(), 15);
}

// The same paths are asked for before and after the program file is created, so the result depends
// on the disk at the time of the call. QTemporaryDir removes everything at the end of the test.
TEST(InstalledEngine, ShippedAndCustomBuildsExistOnlyWithTheirProgram) {
    QTemporaryDir dir;
    const QString runtime = dir.filePath(QStringLiteral("runtime"));
    const QString mine = dir.filePath(QStringLiteral("mine"));
    EXPECT_EQ(shippedEngine(runtime), std::nullopt);
    EXPECT_EQ(customEngine(mine), std::nullopt);
    // An empty path must give none rather than a search of the current directory.
    EXPECT_EQ(customEngine(QString()), std::nullopt);

    touchProgram(runtime);
    touchProgram(mine);
    const auto bundled = shippedEngine(runtime);
    // Stops the test here if there is no value, because the lines below dereference the optional.
    ASSERT_TRUE(bundled.has_value());
    EXPECT_TRUE(bundled->shipped);
    EXPECT_EQ(bundled->id(), QStringLiteral("bundled"));
    EXPECT_EQ(bundled->backend, EngineBackend::Vulkan);
    EXPECT_EQ(bundled->version, QStringLiteral("1.1.1"));
    EXPECT_EQ(bundled->executable(), runtime + QStringLiteral("/llama-server"));
    const auto own = customEngine(mine);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->id(), QStringLiteral("custom"));
    EXPECT_EQ(own->executable(), mine + QStringLiteral("/llama-server"));

    // A folder of that name is not a program.
    const QString folderOnly = dir.filePath(QStringLiteral("other"));
    // Creates a directory where the program file would be, which tells a check for a file from a
    // check for mere existence.
    QDir().mkpath(folderOnly + QStringLiteral("/llama-server"));
    EXPECT_EQ(customEngine(folderOnly), std::nullopt);
}

TEST(ChooseEngine, PrefersTheRequestThenTheVendorThenVulkan) {
    const InstalledEngine cudaNew = build(EngineBackend::Cuda13, 13000);
    const InstalledEngine cudaOld = build(EngineBackend::Cuda13, 12990);
    const InstalledEngine rocm = build(EngineBackend::Rocm, 13005);
    const InstalledEngine vulkan = build(EngineBackend::Vulkan, 13010);
    const InstalledEngine sycl = build(EngineBackend::Sycl, 13020);
    // The order is part of the test, since the first match wins: shipped comes first and cudaNew
    // before cudaOld. Sycl stands ahead of the downloaded vulkan build, so the Vulkan fallback has
    // to pass over it when the shipped build has failed.
    const QList<InstalledEngine> all = {shipped(), sycl, vulkan, rocm, cudaNew, cudaOld, custom()};
    // Has no cuda13 or rocm build, so vendor rules and a request for rocm find nothing and fall
    // back to Vulkan.
    const QList<InstalledEngine> plain = {shipped(), vulkan, custom()};
    const GpuVendors both{true, true};
    const GpuVendors none{};

    struct Case {
        const char* name;
        QList<InstalledEngine> engines;
        QSet<QString> failed;
        std::optional<EngineBackend> requested;
        GpuVendors vendors;
        std::optional<QString> chosen;
    };
    // Failed ids remove single builds, not whole backends: with "cuda13-b13000" failed,
    // "cuda13-b12990" is still chosen, and rocm's turn comes when both are out. With no vendors,
    // the shipped build 12977 wins over the downloaded 13010 because it is earlier in the list.
    const Case cases[] = {
        {"both vendors: newest cuda13", all, {}, std::nullopt, both, QStringLiteral("cuda13-b13000")},
        {"newest cuda13 failed: the older one",
         all,
         {QStringLiteral("cuda13-b13000")},
         std::nullopt,
         both,
         QStringLiteral("cuda13-b12990")},
        {"every cuda13 failed: rocm",
         all,
         {QStringLiteral("cuda13-b13000"), QStringLiteral("cuda13-b12990")},
         std::nullopt,
         both,
         QStringLiteral("rocm-b13005")},
        {"no vendor build installed: the shipped one", plain, {}, std::nullopt, both, QStringLiteral("bundled")},
        {"requested backend wins", all, {}, EngineBackend::Sycl, both, QStringLiteral("sycl-b13020")},
        {"requested custom", all, {}, EngineBackend::Custom, none, QStringLiteral("custom")},
        {"requested but not installed: vendor rules", plain, {}, EngineBackend::Rocm, none, QStringLiteral("bundled")},
        {"requested one failed: vendor rules",
         all,
         {QStringLiteral("sycl-b13020")},
         EngineBackend::Sycl,
         GpuVendors{false, true},
         QStringLiteral("rocm-b13005")},
        {"no vendors: shipped before downloaded vulkan", all, {}, std::nullopt, none, QStringLiteral("bundled")},
        {"shipped failed: downloaded vulkan",
         all,
         {QStringLiteral("bundled")},
         std::nullopt,
         none,
         QStringLiteral("vulkan-b13010")},
        {"no vulkan left: the first one", {sycl, custom()}, {}, std::nullopt, none, QStringLiteral("sycl-b13020")},
        {"only custom", {custom()}, {}, std::nullopt, both, QStringLiteral("custom")},
        {"everything failed",
         plain,
         {QStringLiteral("bundled"), QStringLiteral("vulkan-b13010"), QStringLiteral("custom")},
         std::nullopt,
         none,
         std::nullopt},
        {"nothing installed", {}, {}, std::nullopt, both, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chosen = chooseEngine(c.engines, c.failed, c.requested, c.vendors);
        // Compares ids, with none standing for no engine. The explicit optional type gives both
        // branches of the conditional a common type.
        EXPECT_EQ(chosen ? std::optional<QString>(chosen->id()) : std::nullopt, c.chosen);
    }
}

// The first half ties the built-in catalog to the parser by reading the same resource twice; the
// second half feeds the parser one good package among four that must be dropped.
TEST(EngineCatalog, BuiltInCatalogReadsAndPartsLieUnderTheDownloadBase) {
    const QString base = QStringLiteral("https://downloads.example/releases/download");
    // The resource holds no Linux assets yet; it must still read as a catalog.
    QFile resource(QStringLiteral(":/engine/engine_catalog.json"));
    ASSERT_TRUE(resource.open(QIODevice::ReadOnly));
    const ordered_json document = ordered_json::parse(resource.readAll().toStdString(), nullptr, false);
    // Has to hold before the member access below, since operator[] with a key throws on a JSON
    // value such as an array or a number.
    ASSERT_TRUE(document.is_object());
    EXPECT_EQ(document["build"], 12977);
    EXPECT_EQ(builtInEngineCatalog(base), engineCatalogFromJson(document, base));

    // 64 lower-case hexadecimal digits, the form the parser accepts, so the entries using it are
    // not dropped for their digest.
    const std::string digest(64, 'a');
    // Each entry after vulkan breaks one rule: metal is not downloadable, rocm has a digest that
    // is too short and in upper case, sycl has a slash in its part name, and cuda13 has no parts.
    const ordered_json sample = {
        {"build", 12977},
        {"version", "1.1.1"},
        {"packages",
         {{{"backend", "vulkan"},
           {"parts", {{{"name", "llama-b12977-bin-ubuntu-vulkan-x64.tar.gz"}, {"size", 123}, {"sha256", digest}}}}},
          {{"backend", "metal"}, {"parts", {{{"name", "m.tar.gz"}, {"size", 1}, {"sha256", digest}}}}},
          {{"backend", "rocm"}, {"parts", {{{"name", "r.tar.gz"}, {"size", 1}, {"sha256", "ABC"}}}}},
          {{"backend", "sycl"}, {"parts", {{{"name", "../s.tar.gz"}, {"size", 1}, {"sha256", digest}}}}},
          {{"backend", "cuda13"}, {"parts", ordered_json::array()}}}}};
    const QList<EnginePackage> packages = engineCatalogFromJson(sample, base);
    // Guards the indexing below and shows that a bad package is skipped without losing the good
    // one.
    ASSERT_EQ(packages.size(), 1);
    EXPECT_EQ(packages[0].id(), QStringLiteral("vulkan-b12977"));
    EXPECT_EQ(packages[0].version, QStringLiteral("1.1.1"));
    ASSERT_EQ(packages[0].parts.size(), 1);
    // The address is the base, "/b" with the build number, then the part name.
    EXPECT_EQ(packages[0].parts[0].url.toString(),
              base + QStringLiteral("/b12977/llama-b12977-bin-ubuntu-vulkan-x64.tar.gz"));
    EXPECT_EQ(packages[0].parts[0].size, 123);
    EXPECT_EQ(packages[0].parts[0].sha256, QString::fromStdString(digest));
}

}  // namespace
}  // namespace vorblen
