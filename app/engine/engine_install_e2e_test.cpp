// The whole road of a downloaded engine: the release listing on the loopback release server names a
// .tar.gz holding the real llama-server (the fake engine where none is built); it is looked up,
// downloaded through a redirect to a content host, verified, installed, listed, chosen and started
// with the tiny model until it serves.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/engine/engine_catalog.h"
#include "app/engine/engine_downloader.h"
#include "app/engine/engine_store.h"
#include "app/engine/llama_server_process.h"
#include "tests/support/engine_release_site.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/real_engine.h"
#include "tests/support/tar_writer.h"

namespace vorblen {
namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using test::EngineReleaseSite;
using test::runTask;
using namespace std::chrono_literals;

constexpr const char* kInstalledTag = "b7000";
constexpr const char* kAsset = "llama-b7000-bin-ubuntu-vulkan-x64.tar.gz";
const QString kInstalledAlias = QStringLiteral("m-0123456789abcdef");

QString sha256OfPath(const QString& path) {
    QFile file(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (file.open(QIODevice::ReadOnly)) hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

TEST(EngineInstall, ADownloadedBuildIsInstalledChosenAndServes) {
    const auto real = test::realEngine();
    std::optional<test::FakeLlamaServer> fake;
    if (!real) fake.emplace();
    const std::string server = real ? real->server : fake->executable().toStdString();
    const QString model = real ? QString::fromStdString(real->model) : QStringLiteral("/models/tiny.gguf");
    RecordProperty("engine", real ? "real" : "fake");

    EngineReleaseSite site;
    QTemporaryDir dir;
    const fs::path archive = fs::path(dir.path().toStdString()) / kAsset;
    test::writeTarGz(archive,
                     {{.name = "llama-b7000/", .type = "dir"},
                      {.name = "llama-b7000/llama-server", .file = server, .mode = 0755},
                      {.name = "llama-b7000/libggml-stub.so.1", .data = "not loaded"},
                      {.name = "llama-b7000/libggml-stub.so", .type = "symlink", .link = "libggml-stub.so.1"},
                      {.name = "llama-b7000/LICENSE", .data = "licence"},
                      {.name = "llama-b7000/README.md", .data = "readme"},
                      {.name = "llama-b7000/docs/nested.txt", .data = "nested"}},
                     1);
    const QString archivePath = QString::fromStdString(archive.string());
    const std::string digest = sha256OfPath(archivePath).toStdString();
    const qint64 size = QFileInfo(archivePath).size();

    const ordered_json release = site.release(kInstalledTag, {site.asset(kInstalledTag, kAsset, size, digest)});
    site.serveLatest(release);
    site.serveTag(release);
    const std::string content = "/content/" + std::string(kAsset);
    site.peer.route({{"path", EngineReleaseSite::assetPath(kInstalledTag, kAsset)},
                     {"status", 302},
                     {"headers", {{"location", site.peer.url(content, EngineReleaseSite::kContentHost)}}}});
    site.peer.route({{"path", content}, {"file", archive.string()}});

    EngineDownloader downloader(site.settings());
    const EngineRelease found = runTask(downloader.latest());
    ASSERT_EQ(found.packages.size(), 1);
    const EnginePackage package = found.packages.front();
    EXPECT_EQ(package.id(), QStringLiteral("vulkan-b7000"));

    const QString engines = dir.filePath(QStringLiteral("data/engines"));
    const QString downloads = engines + QStringLiteral("/.downloads");
    const QString file = runTask(downloader.download(package.parts.front(), downloads, [] { return false; }), 60s);
    EngineStore store(engines);
    const InstalledEngine installed = runTask(store.install(package, {file}), 60s);
    EXPECT_EQ(QFile::permissions(installed.executable()) & QFile::ExeOwner, QFile::ExeOwner);
    EXPECT_EQ(sha256OfPath(installed.executable()), sha256OfPath(QString::fromStdString(server)));

    const QList<InstalledEngine> listed = runTask(store.list());
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed.front(), installed);

    // The shipped build comes first; its start failed earlier in this run.
    InstalledEngine shipped;
    shipped.shipped = true;
    shipped.exePath = dir.filePath(QStringLiteral("runtime/llama-server"));
    QList<InstalledEngine> offered = {shipped};
    offered += listed;
    const auto chosen = chooseEngine(offered, {QStringLiteral("bundled")}, std::nullopt, GpuVendors{});
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(chosen->id(), QStringLiteral("vulkan-b7000"));

    LlamaServerProcess process;
    const EngineSession session =
        runTask(process.start(2048, chosen->executable(), kInstalledAlias, model, test::oneThread()), 120s);
    EXPECT_EQ(session.model, kInstalledAlias);
    HttpClient client;
    const HttpReply models =
        runTask(client.fetch(test::engineRequest(session, QStringLiteral("/models"), {}, "GET"), test::kReplyLimit));
    EXPECT_EQ(models.head.status, 200);
    EXPECT_TRUE(models.body.contains(kInstalledAlias.toUtf8()));
    runTask(process.stop());
    EXPECT_FALSE(process.hasProcess());

    runTask(store.remove(installed));
    EXPECT_TRUE(runTask(store.list()).isEmpty());
    EXPECT_TRUE(QFile::exists(file));  // the verified download stays for another install
}

}  // namespace
}  // namespace vorblen
