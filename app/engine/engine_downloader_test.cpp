// The pure parts of the downloader: which assets are Linux engine archives, how a release
// listing becomes packages, and which addresses may be fetched. The transfers themselves run
// against the loopback release server in engine_download_e2e_test.cpp.
#include "app/engine/engine_downloader.h"

#include <gtest/gtest.h>

#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

using ordered_json = nlohmann::ordered_json;

const QString kBase = QStringLiteral("https://dl.example/ggml-org/llama.cpp/releases/download");
const std::string kDigest(64, 'c');

ordered_json asset(const std::string& tag, const std::string& name, ordered_json size = 1000,
                   std::string digest = "sha256:" + kDigest) {
    return {{"name", name},
            {"size", std::move(size)},
            {"digest", std::move(digest)},
            {"browser_download_url", kBase.toStdString() + "/" + tag + "/" + name}};
}

// Each package as "id: part names".
QStringList summary(const QList<EnginePackage>& packages) {
    QStringList lines;
    for (const auto& package : packages) {
        QStringList names;
        for (const auto& part : package.parts) names << part.name;
        lines << package.id() + QStringLiteral(": ") + names.join(QLatin1Char(' '));
    }
    return lines;
}

TEST(BackendOfAsset, KnowsTheLinuxX64ArchivesOfEachBackend) {
    struct Case {
        const char* name;
        std::optional<EngineBackend> backend;
    };
    const Case cases[] = {
        {"llama-b7000-bin-ubuntu-vulkan-x64.tar.gz", EngineBackend::Vulkan},
        {"llama-b6000-bin-ubuntu-vulkan-x64.zip", EngineBackend::Vulkan},
        {"llama-b7000-bin-ubuntu-cuda-13.1-x64.tar.gz", EngineBackend::Cuda13},
        {"llama-b7000-bin-ubuntu-rocm-7.0-x64.tar.gz", EngineBackend::Rocm},
        {"llama-b7000-bin-ubuntu-sycl-x64.tar.gz", EngineBackend::Sycl},
        {"llama-b7000-bin-ubuntu-openvino-2026.5-x64.tar.gz", EngineBackend::Openvino},
        {"llama-b7000-bin-ubuntu-x64.tar.gz", std::nullopt},  // the processor-only build
        {"llama-b7000-bin-ubuntu-cuda-12.4-x64.tar.gz", std::nullopt},
        {"llama-b7000-bin-ubuntu-vulkan-arm64.tar.gz", std::nullopt},
        {"llama-b7000-bin-ubuntu-vulkan-x64.tar.xz", std::nullopt},
        {"llama-b7000-bin-win-vulkan-x64.zip", std::nullopt},
        {"llama-b7000-bin-macos-x64.tar.gz", std::nullopt},
        {"cudart-llama-bin-ubuntu-cuda-13.1-x64.tar.gz", EngineBackend::Cuda13},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(backendOfAsset(QString::fromLatin1(c.name)), c.backend);
    }
}

TEST(PackagesFromRelease, OffersEachBackendWithExactlyOneVerifiableArchive) {
    const std::string tag = "b7000";
    const std::string vulkan = "llama-b7000-bin-ubuntu-vulkan-x64.tar.gz";
    const std::string rocm = "llama-b7000-bin-ubuntu-rocm-7.0-x64.tar.gz";
    const std::string sycl = "llama-b7000-bin-ubuntu-sycl-x64.tar.gz";
    ordered_json movedAsset = asset(tag, sycl);
    movedAsset["browser_download_url"] = "https://elsewhere.example/ggml-org/llama.cpp/releases/download/b7000/" + sycl;

    struct Case {
        const char* name;
        ordered_json assets;
        QStringList packages;
    };
    const std::vector<Case> cases = {
        {"backends in order of first appearance",
         {asset(tag, rocm), asset(tag, "llama-b7000-bin-ubuntu-x64.tar.gz"), asset(tag, vulkan)},
         {QStringLiteral("rocm-b7000: ") + QString::fromStdString(rocm),
          QStringLiteral("vulkan-b7000: ") + QString::fromStdString(vulkan)}},
        {"two archives of one backend drop it",
         {asset(tag, vulkan), asset(tag, "llama-b7000-bin-ubuntu-vulkan-x64.zip"), asset(tag, rocm)},
         {QStringLiteral("rocm-b7000: ") + QString::fromStdString(rocm)}},
        {"a runtime archive alone offers nothing", {asset(tag, "cudart-llama-bin-ubuntu-cuda-13.1-x64.tar.gz")}, {}},
        {"runtime beside the server: two archives",
         {asset(tag, "llama-b7000-bin-ubuntu-cuda-13.1-x64.tar.gz"),
          asset(tag, "cudart-llama-bin-ubuntu-cuda-13.1-x64.tar.gz")},
         {}},
        {"another tag in the address", {asset("b6999", vulkan)}, {}},
        {"another host", {movedAsset}, {}},
        {"upper-case digest", {asset(tag, vulkan, 1000, "sha256:" + std::string(64, 'C'))}, {}},
        {"short digest", {asset(tag, vulkan, 1000, "sha256:" + std::string(63, 'c'))}, {}},
        {"digest of another kind", {asset(tag, vulkan, 1000, "sha512:" + kDigest)}, {}},
        {"size 0", {asset(tag, vulkan, 0)}, {}},
        {"negative size", {asset(tag, vulkan, -5)}, {}},
        {"size as text", {asset(tag, vulkan, "1000")}, {}},
        {"size of a fraction", {asset(tag, vulkan, 10.5)}, {}},
        {"4 GiB exactly",
         {asset(tag, vulkan, 4294967296)},
         {QStringLiteral("vulkan-b7000: ") + QString::fromStdString(vulkan)}},
        {"a byte over 4 GiB", {asset(tag, vulkan, 4294967297)}, {}},
        {"a name with a space", {asset(tag, "llama b7000-bin-ubuntu-vulkan-x64.tar.gz")}, {}},
        {"not an object",
         {42, "text", asset(tag, vulkan)},
         {QStringLiteral("vulkan-b7000: ") + QString::fromStdString(vulkan)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ordered_json release{{"tag_name", tag}, {"assets", c.assets}};
        EXPECT_EQ(summary(packagesFromRelease(release, QStringLiteral("1.2.3"), kBase)), c.packages);
    }

    const QList<EnginePackage> packages = packagesFromRelease(
        ordered_json{{"tag_name", tag}, {"assets", {asset(tag, vulkan, 123456)}}}, QStringLiteral("1.2.3"), kBase);
    ASSERT_EQ(packages.size(), 1);
    EXPECT_EQ(packages[0].build, 7000);
    EXPECT_EQ(packages[0].version, QStringLiteral("1.2.3"));
    EXPECT_EQ(packages[0].parts[0].url.toString(), kBase + QStringLiteral("/b7000/") + QString::fromStdString(vulkan));
    EXPECT_EQ(packages[0].parts[0].size, 123456);
    EXPECT_EQ(packages[0].parts[0].sha256, QString::fromStdString(kDigest));
}

TEST(PackagesFromRelease, NeedsAReleaseWithABuildTag) {
    const ordered_json assets = {asset("b7000", "llama-b7000-bin-ubuntu-vulkan-x64.tar.gz")};
    const ordered_json cases[] = {
        ordered_json{{"tag_name", "v1.2.3"}, {"assets", assets}},
        ordered_json{{"tag_name", "b123"}, {"assets", assets}},
        ordered_json{{"tag_name", "b12345678"}, {"assets", assets}},
        ordered_json{{"tag_name", 7000}, {"assets", assets}},
        ordered_json{{"tag_name", "b7000"}, {"assets", "none"}},
        ordered_json{{"tag_name", "b7000"}},
        ordered_json::array({1, 2}),
        ordered_json(),
    };
    for (const auto& release : cases) {
        SCOPED_TRACE(release.dump());
        EXPECT_TRUE(packagesFromRelease(release, QString(), kBase).isEmpty());
    }
}

TEST(EngineReleaseSettings, AllowsOnlyHttpsToTheFourReleaseHosts) {
    const EngineReleaseSettings settings;
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://api.github.com/repos/ggml-org/llama.cpp/releases/latest", true},
        {"https://github.com/ggml-org/llama.cpp/releases/download/b1/x", true},
        {"https://objects.githubusercontent.com/x", true},
        {"https://release-assets.githubusercontent.com/x", true},
        {"https://GitHub.com/x", true},
        {"https://github.com:8443/x", true},
        {"http://github.com/x", false},
        {"ftp://github.com/x", false},
        {"https://user:pass@github.com/x", false},
        {"https://github.com.evil.example/x", false},
        {"https://evil.example/github.com", false},
        {"https:///x", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(settings.isAllowed(QUrl(QString::fromLatin1(c.url))), c.allowed);
    }
    EXPECT_EQ(settings.latestReleaseUrl().toString(),
              QStringLiteral("https://api.github.com/repos/ggml-org/llama.cpp/releases/latest"));
    EXPECT_EQ(settings.releaseUrl(QStringLiteral("b7000")).toString(),
              QStringLiteral("https://api.github.com/repos/ggml-org/llama.cpp/releases/tags/b7000"));
}

}  // namespace
}  // namespace vorblen
