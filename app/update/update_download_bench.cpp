// A 256 MiB package from the loopback HTTPS server: the download's peak resident memory against
// the idle process (the package is streamed to disk, never held), and its time against Debian's
// curl fetching the same file from the same server in the same run.
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/core/sha256_of_file.h"
#include "app/update/update_service.h"
#include "tests/support/child_process.h"
#include "tests/support/qt_loop.h"
#include "tests/support/update_site.h"

namespace vorblen {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// 256 * 1,048,576 = 268,435,456 bytes, a whole number of the 1 MiB blocks written below, so the
// fill loop stops exactly on this size.
constexpr qint64 kPackageSize = 256ll << 20;

// A value of /proc/self/status in KiB ("VmRSS", "VmHWM").
long statusKiB(const std::string& key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The colon is part of the match, so a key cannot hit a longer field name. std::stol skips
        // the blanks before the number and stops at the unit after it: "VmRSS:     5120 kB" gives
        // 5120.
        if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
    }
    // Also the result when the file cannot be opened, since getline then fails at once.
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

TEST(UpdateDownloadBench, StreamsAPackageInFlatMemoryAtCurlsPace) {
    test::UpdateSite site;
    QTemporaryDir dir;
    const QString served = dir.filePath(QStringLiteral("package.zip"));
    {
        // The inner scope closes the file, and so flushes it, before it is hashed and served.
        QFile file(served);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 written = 0; written < kPackageSize; written += block.size()) {
            // fillRange counts 32-bit words, so a 1 MiB block takes 262,144 of them and no byte
            // stays uninitialized.
            QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
            ASSERT_EQ(file.write(block), block.size());
        }
    }
    site.peer.route({{"path", "/package.zip"}, {"file", served.toStdString()}});
    UpdatePackage package;
    package.kind = QStringLiteral("full");
    package.url = site.url("/package.zip", "127.0.0.1");
    package.size = kPackageSize;
    package.sha256 = test::runTask(sha256OfFile(served), 120s);

    double best = 1e9;
    double curlBest = 1e9;
    long peakKiB = -1;
    // Read after the package has been written and hashed, so what that set-up left resident counts
    // as idle and not as the download's cost.
    const long idleKiB = statusKiB("VmRSS");
    const bool peakReset = resetPeak();
    for (int round = 0; round < 2; ++round) {
        const auto curlStart = Clock::now();
        const auto curl = test::run_process(
            {"curl", "-s", "--cacert", site.certificates.caFile().string(), "-o",
             dir.filePath(QStringLiteral("curl.zip")).toStdString(), site.peer.url("/package.zip", "127.0.0.1")},
            {}, 300s);
        ASSERT_EQ(curl.exit_code, 0) << curl.err;
        curlBest = std::min(curlBest, seconds(Clock::now() - curlStart));
        QFile::remove(dir.filePath(QStringLiteral("curl.zip")));

        UpdatePaths paths;
        paths.updateFolder = dir.filePath(QStringLiteral("update-%1").arg(round));
        // Each round gets its own folder: download() hands back a verified archive that is already
        // there without a new request, and the round would then time no transfer.
        UpdateService service(site.settings(), AppVersion({0, 1}, 0), paths);
        const auto start = Clock::now();
        const QString archive = test::runTask(service.download(package, [] { return false; }, {}), 300s);
        best = std::min(best, seconds(Clock::now() - start));
        // curl runs as a separate process, so its memory is not in this figure.
        peakKiB = std::max(peakKiB, statusKiB("VmHWM"));
        QFile::remove(archive);
    }
    const double mib = static_cast<double>(kPackageSize) / (1 << 20);
    std::printf("update download of %.0f MiB over loopback HTTPS (best of 2, with SHA-256 and fsync):\n", mib);
    std::printf("  ours %.2f s (%.0f MiB/s), curl %.2f s (%.0f MiB/s), ours/curl %.2f\n", best, mib / best, curlBest,
                mib / curlBest, best / curlBest);
    // The share turns KiB into bytes first: a growth of 2,048 KiB is 2,097,152 / 268,435,456,
    // printed as 0.8%. If the reset failed, the label says that the peak covers the whole run.
    std::printf("  resident memory: idle %.1f MiB, peak %s%.1f MiB, peak - idle %.1f MiB (%.1f%% of the package)\n",
                idleKiB / 1024.0, peakReset ? "" : "(whole run) ", peakKiB / 1024.0, (peakKiB - idleKiB) / 1024.0,
                100.0 * (peakKiB - idleKiB) * 1024.0 / static_cast<double>(kPackageSize));
}

}  // namespace
}  // namespace vorblen
