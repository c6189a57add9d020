// A 512 MiB engine archive (.tar.gz) from the loopback HTTPS release server: the download's time
// against Debian's curl fetching the same address in the same run and its peak resident memory
// against the idle process (streamed to disk, never held); then installing that archive against
// `tar -xzf` of the same file. Prints figures; asserts only that the work completed.
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/core/sha256_of_file.h"
#include "app/engine/engine_downloader.h"
#include "app/engine/engine_store.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_release_site.h"
#include "tests/support/qt_loop.h"
#include "tests/support/tar_writer.h"

namespace vorblen {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using test::EngineReleaseSite;
using namespace std::chrono_literals;

// This is 536,870,912 bytes, exactly 512 of the 1 MiB blocks written below. A size that is not a
// multiple of the block would be overshot, and the size check after each install would then fail.
constexpr qint64 kLibrarySize = 512ll << 20;
constexpr const char* kTag = "b7000";
constexpr const char* kAsset = "llama-b7000-bin-ubuntu-vulkan-x64.tar.gz";

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon makes the whole key match, and only at the start of a line. For "VmRSS:
        // 5120 kB", stol skips the blanks, stops at the unit and gives 5120.
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    // Also the result when the status file cannot be opened, since getline then fails at once.
    return -1;
}

// Starts the peak over from the current size; false where the kernel does not offer it.
bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return static_cast<bool>(clear);
}

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

TEST(EngineDownloadBench, StreamsAndInstallsA512MiBArchive) {
    EngineReleaseSite site;
    QTemporaryDir dir;
    const fs::path root(dir.path().toStdString());

    // Random bytes: gzip leaves them as they are, so the archive is as large as its contents.
    const fs::path library = root / "libbig.so";
    {
        // The inner scope closes the file, so all of its bytes are written out before the tar
        // writer reads it.
        QFile file(QString::fromStdString(library.string()));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 written = 0; written < kLibrarySize; written += block.size()) {
            // fillRange counts 32-bit values, not bytes: 1,048,576 / 4 = 262,144 of them overwrite
            // the whole uninitialized block.
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
            ASSERT_EQ(file.write(block), block.size());
        }
    }
    const fs::path archive = root / kAsset;
    test::writeTarGz(archive,
                     {{.name = "llama-b7000/llama-server", .data = "#!/bin/sh\n", .mode = 0755},
                      {.name = "llama-b7000/libbig.so", .file = library.string()}},
                     1);
    fs::remove(library);
    const QString archiveText = QString::fromStdString(archive.string());
    // Size and digest are taken from the finished archive, because the download is checked against
    // both.
    const qint64 size = qint64(fs::file_size(archive));
    const QString digest = test::runTask(sha256OfFile(archiveText), 300s);
    const std::string path = EngineReleaseSite::assetPath(kTag, kAsset);
    site.peer.route({{"path", path}, {"file", archive.string()}});
    const EnginePart part{QString::fromLatin1(kAsset), site.url(path), size, digest};

    // Larger than any real time here, so the first round's std::min always replaces it.
    double best = 1e9;
    double curlBest = 1e9;
    long peakKiB = -1;
    const long idleKiB = statusKiB("VmRSS");
    // Must come after the archive is built and hashed, or the peak would include that work.
    const bool peakReset = resetPeak();
    const std::string curlOut = (root / "curl.tar.gz").string();
    for (int round = 0; round < 2; ++round) {
        const auto curlStart = Clock::now();
        const auto curl = test::run_process(
            {"curl", "-s", "--cacert", site.certificates.caFile().string(), "-o", curlOut, site.assetUrl(kTag, kAsset)},
            {}, 600s);
        ASSERT_EQ(curl.exit_code, 0) << curl.err;
        curlBest = std::min(curlBest, seconds(Clock::now() - curlStart));
        // Deleted outside the timed span, so the next round's curl writes a new file too.
        fs::remove(curlOut);

        EngineDownloader downloader(site.settings());
        const QString folder = QString::fromStdString((root / "downloads").string());
        const auto start = Clock::now();
        const QString file = test::runTask(downloader.download(part, folder, [] { return false; }), 600s);
        best = std::min(best, seconds(Clock::now() - start));
        // Read from this process's own status, so the memory of the curl child is not in the
        // figure.
        peakKiB = std::max(peakKiB, statusKiB("VmHWM"));
        // Without this the second round would find a file with the right size and digest, send no
        // request and time only the check.
        QFile::remove(file);
    }

    double installBest = 1e9;
    double tarBest = 1e9;
    long installPeakKiB = -1;
    // A new baseline after the downloads, so that memory they left behind is not charged to the
    // install.
    const long installIdleKiB = statusKiB("VmRSS");
    resetPeak();
    for (int round = 0; round < 2; ++round) {
        const fs::path tarOut = root / "tar-out";
        // tar's -C needs a directory that already exists; creating and removing it stays outside
        // the timed span.
        fs::create_directories(tarOut);
        const auto tarStart = Clock::now();
        const auto tar = test::run_process({"tar", "-xzf", archive.string(), "-C", tarOut.string()}, {}, 600s);
        ASSERT_EQ(tar.exit_code, 0) << tar.err;
        tarBest = std::min(tarBest, seconds(Clock::now() - tarStart));
        fs::remove_all(tarOut);

        EngineStore store(QString::fromStdString((root / "engines").string()));
        // Backend and build number are given by hand to agree with the tag and asset name above.
        const EnginePackage package{EngineBackend::Vulkan, 7000, QString(), {part}};
        const auto start = Clock::now();
        const InstalledEngine engine = test::runTask(store.install(package, {archiveText}), 600s);
        installBest = std::min(installBest, seconds(Clock::now() - start));
        installPeakKiB = std::max(installPeakKiB, statusKiB("VmHWM"));
        // The library is expected directly under the engine's directory, although the archive
        // holds it below llama-b7000/.
        ASSERT_EQ(fs::file_size(fs::path(engine.dir.toStdString()) / "libbig.so"), std::uintmax_t(kLibrarySize));
        // Removed so that the second round installs from scratch again.
        test::runTask(store.remove(engine));
    }

    const double mib = static_cast<double>(size) / (1 << 20);
    std::printf("engine download of a %.0f MiB archive over loopback HTTPS (best of 2, with SHA-256 and fsync):\n",
                mib);
    std::printf("  ours %.2f s (%.0f MiB/s), curl %.2f s (%.0f MiB/s), ours/curl %.2f\n", best, mib / best, curlBest,
                mib / curlBest, best / curlBest);
    // Memory is in KiB and the archive in bytes, hence the factor 1024: a growth of 10,240 KiB
    // over 512 MiB prints as 2.0%. Where the peak could not be reset, the label "(whole run)" says
    // that it also covers building the archive.
    std::printf("  resident memory: idle %.1f MiB, peak %s%.1f MiB, peak - idle %.1f MiB (%.1f%% of the archive)\n",
                idleKiB / 1024.0, peakReset ? "" : "(whole run) ", peakKiB / 1024.0, (peakKiB - idleKiB) / 1024.0,
                100.0 * (peakKiB - idleKiB) * 1024.0 / static_cast<double>(size));
    std::printf("engine install of that archive (best of 2, with fsync):\n");
    std::printf("  ours %.2f s, tar -xzf %.2f s, ours/tar %.2f; peak - idle %.1f MiB\n", installBest, tarBest,
                installBest / tarBest, (installPeakKiB - installIdleKiB) / 1024.0);
}

}  // namespace
}  // namespace vorblen
