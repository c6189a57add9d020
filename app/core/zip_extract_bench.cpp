// extractZipSync against unzip on the same deflate archives of two sizes: wall time as a ratio
// to unzip, and peak resident memory, which must not grow with the archive (entries are streamed
// in pieces). Prints figures; asserts only that the extraction is complete.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/core/zip_extract.h"
#include "tests/support/zip_writer.h"

namespace vorblen {
namespace {

constexpr std::size_t kEntrySize = 32 << 20;

// Low-entropy pseudo-random bytes: deflate shrinks them to a little over half.
std::string entryData(std::uint64_t seed) {
    std::string data(kEntrySize, '\0');
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (char& c : data) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        c = "abcdefghijklmnop"[x & 15];
    }
    return data;
}

// Entries until the archive holds at least targetBytes; answers the entry count.
int buildArchive(const std::string& path, std::uint64_t targetBytes) {
    test::ZipFileWriter writer(path);
    int entries = 0;
    while (writer.size() < targetBytes) {
        writer.add({.name = "part-" + std::to_string(entries) + ".dll",
                    .data = entryData(std::uint64_t(entries)),
                    .deflate = true,
                    .deflateLevel = 1});
        ++entries;
    }
    writer.finish();
    return entries;
}

struct Measure {
    double seconds = 0;
    long peakKib = 0;
    long baseKib = 0;  // resident before the extraction began (ours: what the fork inherited)
    int status = -1;
};

long statusField(const char* name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name)));
    }
    return 0;
}

// Ours in a child, its peak measured from a fresh high-water mark after the fork.
Measure ours(const QString& archive, const QString& destination) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return {};
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // resets the high-water mark
        const long base = statusField("VmRSS:");
        int code = 0;
        try {
            extractZipSync(archive, destination, [](const QString&) { return true; });
        } catch (...) {
            code = 1;
        }
        const long figures[2] = {statusField("VmHWM:"), base};
        if (::write(pipeFds[1], figures, sizeof figures) != sizeof figures) code = 2;
        ::_exit(code);
    }
    ::close(pipeFds[1]);
    Measure m;
    long figures[2] = {-1, -1};
    if (::read(pipeFds[0], figures, sizeof figures) != sizeof figures) figures[0] = figures[1] = -1;
    m.peakKib = figures[0];
    m.baseKib = figures[1];
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m;
}

Measure unzip(const QString& archive, const QString& destination) {
    const QByteArray a = QFile::encodeName(archive);
    const QByteArray d = QFile::encodeName(destination);
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execlp("unzip", "unzip", "-o", "-q", a.constData(), "-d", d.constData(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    Measure m;
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.peakKib = usage.ru_maxrss;
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return m;
}

TEST(ZipExtractBench, AgainstUnzipAtTwoArchiveSizes) {
    QTemporaryDir dir;
    for (const std::uint64_t mib : {128, 512}) {
        const QString archive = dir.filePath(QStringLiteral("bench-%1.zip").arg(mib));
        const int entries = buildArchive(QFile::encodeName(archive).toStdString(), mib << 20);
        const double archiveMib = double(QFileInfo(archive).size()) / (1 << 20);

        const QString oursOut = dir.filePath(QStringLiteral("ours"));
        const QString unzipOut = dir.filePath(QStringLiteral("unzip"));
        const Measure u = unzip(archive, unzipOut);
        const Measure o = ours(archive, oursOut);
        ASSERT_EQ(o.status, 0);
        ASSERT_EQ(u.status, 0) << "unzip failed";
        EXPECT_EQ(int(QDir(oursOut).entryList(QDir::Files).size()), entries);
        std::printf(
            "zip extract: archive %.0f MiB (%d entries, %.0f MiB inflated): ours %.2f s peak %ld KiB (%ld KiB before), "
            "unzip -o %.2f s peak %ld KiB, time ratio ours/unzip %.2f\n",
            archiveMib, entries, double(entries) * kEntrySize / (1 << 20), o.seconds, o.peakKib, o.baseKib, u.seconds,
            u.peakKib, o.seconds / u.seconds);
        std::fflush(stdout);
        QDir(oursOut).removeRecursively();
        QDir(unzipOut).removeRecursively();
        QFile::remove(archive);
    }
}

}  // namespace
}  // namespace vorblen
