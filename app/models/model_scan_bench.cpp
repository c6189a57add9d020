// Benchmarks of the model scans and header readers (ctest label bench, scripts/bench). They print
// figures against baselines measured in the same run and assert nothing about time.
//
// 1. scanFolder over a warm tree of 10,000 files in up to 5 levels, 300 of them GGUF files whose
//    vocabulary runs past the first MiB, against a bare walk of the same tree (std::filesystem and
//    a read of the same first MiB of each GGUF, no parsing).
// 2. readGgufHeader and kind per file against the format's own reader (gguf-py, time inside it),
//    which reads whole files: over a sample of the same files.
// 3. A 64 MiB safetensors header: time and peak memory against the header size.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/models/gguf_header.h"
#include "app/models/image_architecture.h"
#include "app/models/model_scan.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

namespace fs = std::filesystem;

// The file counts must be multiples of kLeafFolders: the divisions in buildTree are integral,
// giving 100 files per folder, 3 of them GGUF, and the benchmark later expects exactly kGgufFiles
// models.
constexpr int kFiles = 10'000;
constexpr int kGgufFiles = 300;
constexpr int kLeafFolders = 100;
// Odd, so that the median is a measured value and not one of two middle ones.
constexpr int kRounds = 5;
constexpr int kPythonSample = 10;

// Works on its own copy because it sorts. Five values give the one at index 2; an empty vector is
// not allowed.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// 100 folders at depths 1 to 5, 100 files each: 3 GGUF files and 97 small ones.
QStringList buildTree(const QString& root) {
    // Built once and written unchanged to all the GGUF files, which therefore cost the same to
    // parse.
    const std::string vocabulary = test::GgufWriter()
                                       .text("general.architecture", "llama")
                                       .u32("llama.block_count", 32)
                                       .u32("llama.context_length", 8192)
                                       .texts("tokenizer.ggml.tokens", test::vocabularyOfSize(1'150'000))
                                       .tensor("token_embd.weight")
                                       .bytes();
    QStringList ggufs;
    int written = 0;
    for (int folder = 0; folder < kLeafFolders; ++folder) {
        QString path = root;
        // Folder 7 gets 7 % 5 + 1 = 3 levels: d7-0/d7-1/d7-2. The deepest folders lie five levels
        // below the root, which is depth 6 in the scan and just within kFolderScanDepth; one level
        // more and scanFolder would miss their models.
        for (int level = 0; level <= folder % 5; ++level) path += QStringLiteral("/d%1-%2").arg(folder).arg(level);
        QDir().mkpath(path);
        for (int file = 0; file < kFiles / kLeafFolders; ++file, ++written) {
            const bool gguf = file < kGgufFiles / kLeafFolders;
            const QString name = gguf ? QStringLiteral("%1/model-%2.gguf").arg(path).arg(file)
                                      : QStringLiteral("%1/notes-%2.txt").arg(path).arg(file);
            std::ofstream out(name.toStdString(), std::ios::binary);
            if (gguf) {
                out.write(vocabulary.data(), static_cast<std::streamsize>(vocabulary.size()));
                ggufs.append(name);
            } else {
                out << "a small file that is no model\n";
            }
        }
    }
    return ggufs;
}

// What any scan must do at the least: list the tree and read the first MiB of each GGUF.
qint64 bareWalk(const QString& root) {
    qint64 entries = 0;
    // One buffer serves all files, so allocation does not add to the baseline.
    std::vector<char> buffer(kGgufHeaderReadLimit);
    for (const auto& entry : fs::recursive_directory_iterator(root.toStdString())) {
        ++entries;
        if (!entry.is_regular_file() || entry.path().extension() != ".gguf") continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        size_t done = 0;
        // Repeats after short reads until the buffer is full, the file ends or a read fails.
        while (done < buffer.size()) {
            const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }
    // Includes folders: 10,000 files and 300 folders make 10,300, which is why the caller checks
    // for at least kFiles.
    return entries;
}

// Reads the highest resident size so far from the VmHWM line, whose number is in KiB after the
// label of six characters. Gives -1 where the file or the line does not exist.
qint64 residentPeakKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// The same for VmRSS, the resident size at this moment.
qint64 residentNowKiB() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Peak memory is measured first, while the process is small, with the high-water mark reset.
void safetensorsHeader(const QString& dir) {
    const QString path = dir + QStringLiteral("/big.safetensors");
    {
        // The block ends before anything is measured, so that this large string is released and
        // the file is closed by then. The first tensor name is the one that should lead to "sd3";
        // the rest is filler.
        std::string header =
            R"({"model.diffusion_model.joint_blocks.0.x":{"dtype":"F16","shape":[1],"data_offsets":[0,2]})";
        int i = 0;
        const std::size_t length = kSafetensorsHeaderLimit;
        // Stops 200 bytes early, which leaves room for one more entry and the closing brace.
        while (header.size() + 200 < length)
            header += ",\"blk." + std::to_string(i++) + ".w\":{\"dtype\":\"F16\",\"shape\":[1]}";
        // Fills the gap with spaces, which JSON allows, so that the header comes out at exactly
        // the limit.
        header += std::string(length - 1 - header.size(), ' ') + "}";
        std::ofstream out(path.toStdString(), std::ios::binary);
        // The two bytes at the end are the data of the first tensor, whose offsets are 0 to 2.
        out << test::leU64(header.size()) << header << "xx";
    }
    // On Linux, writing 5 here resets the peak to the current resident size. Without it, the peak
    // from building the header would hide that of reading it.
    std::ofstream("/proc/self/clear_refs") << "5";
    const qint64 before = residentNowKiB();
    QElapsedTimer timer;
    timer.start();
    const auto architecture = test::runTask(safetensorsImageArchitecture(path));
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    // Growth above the level just before the call. An extra 98,304 KiB would print as +96.0 MiB
    // and ratio 1.50.
    const qint64 extraKiB = residentPeakKiB() - before;
    EXPECT_EQ(architecture, QStringLiteral("sd3"));
    std::printf("safetensors-header 64 MiB: %.0f ms, peak memory +%.1f MiB (ratio %.2f to the header size)\n", ms,
                static_cast<double>(extraKiB) / 1024, static_cast<double>(extraKiB) / (64 * 1024));
    QFile::remove(path);
}

// The cost of input alone, in milliseconds per file, as a floor for the header reader. The list
// must not be empty.
double bareReadMs(const QStringList& ggufs) {
    std::vector<char> buffer(kGgufHeaderReadLimit);
    QElapsedTimer timer;
    timer.start();
    for (const QString& path : ggufs) {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        size_t done = 0;
        while (done < buffer.size()) {
            const ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::close(fd);
    }
    return static_cast<double>(timer.nsecsElapsed()) / 1e6 / ggufs.size();
}

void headersAgainstGgufPy(const QStringList& ggufs) {
    const double readMs = bareReadMs(ggufs);
    QElapsedTimer timer;
    timer.start();
    int models = 0;
    // Adds one for each header recognised as a model. The check after it makes sure that the time
    // covers full parses and not early failures.
    for (const QString& path : ggufs) models += test::runTask(readGgufHeader(path)).kind() == GgufKind::model;
    EXPECT_EQ(models, ggufs.size());
    const double oursMs = static_cast<double>(timer.nsecsElapsed()) / 1e6 / ggufs.size();
    std::printf("gguf-header per file: bare read of the first MiB %.2f ms, read and parse %.2f ms\n", readMs, oursMs);
    // The comparison needs the engine's source tree; without it, only our own figure is printed.
    const auto fixtures = test::modelFixtures();
    if (!fixtures) {
        std::printf("gguf-header per file: ours %.2f ms; gguf-py not measured (engine source not built)\n", oursMs);
        return;
    }
    QProcess python;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Replaces any inherited PYTHONPATH, so the script imports the reader from that source tree.
    environment.insert(QStringLiteral("PYTHONPATH"),
                       QString::fromStdString(fixtures->source) + QStringLiteral("/gguf-py"));
    python.setProcessEnvironment(environment);
    python.start(
        QStringLiteral("/usr/bin/python3"),
        QStringList{QStringLiteral(VORBLEN_GGUF_FIELDS_SCRIPT), QStringLiteral("time")} + ggufs.mid(0, kPythonSample));
    python.waitForFinished(600'000);
    // The script's output is taken as seconds for the whole sample: 2.5 would mean 2500 ms over 10
    // files, or 250 ms each.
    const double pyMs = python.readAllStandardOutput().trimmed().toDouble() * 1000 / kPythonSample;
    std::printf(
        "gguf-header per file: ours %.2f ms (readGgufHeader and kind, %lld files), gguf-py %.1f ms "
        "(GGUFReader, %d files), ratio %.1f\n",
        oursMs, static_cast<long long>(ggufs.size()), pyMs, kPythonSample, pyMs / oursMs);
}

TEST(ModelScanBench, ScanAndHeaderReads) {
    QTemporaryDir dir;
    // Has to stay first: building the tree and scanning it would enlarge the process and blur the
    // memory figure.
    safetensorsHeader(dir.path());

    const QString root = dir.path() + QStringLiteral("/tree");
    const QStringList ggufs = buildTree(root);
    ASSERT_GE(bareWalk(root), kFiles);  // also warms the page cache
    // An untimed run, so that the first timed round does not pay for one-time set-up.
    test::runTask(scanFolder(root));

    headersAgainstGgufPy(ggufs);

    std::vector<double> ours, bare;
    // Both walks are timed in turn within each round, so a change in the machine's load affects
    // both sides alike.
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer timer;
        timer.start();
        bareWalk(root);
        bare.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        timer.restart();
        const auto models = test::runTask(scanFolder(root), std::chrono::minutes(10));
        ours.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e9);
        // A fast scan that lost models would be worthless, so the count is checked in each round.
        EXPECT_EQ(models.size(), static_cast<size_t>(kGgufFiles));
    }
    // A median of 0.5 s would be 20,000 files per second. A ratio of 1.00 below would mean that
    // the scan costs no more than the bare walk.
    const double oursRate = kFiles / median(ours);
    const double bareRate = kFiles / median(bare);
    std::printf("bare walk files/s %.0f (median of %d)\n", bareRate, kRounds);
    std::printf("model-scan files/s %.0f ratio %.2f\n", oursRate, oursRate / bareRate);
}

}  // namespace
}  // namespace vorblen
