// A serving start of the tiny model with the real llama-server, from startServing until running,
// against the least a start must do: the same engine started with the same arguments directly
// and its health polled every 10 ms. Also how much of the start the device listing takes.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/http_client.h"
#include "app/host/host_controller.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/host_harness.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"
#include "tests/support/serving_engines.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::runTask;
using test::spinFor;

// Each round times one served start and then one direct start, so both sides meet similar machine
// load. With five samples the median index is 5 / 2 = 2, the third of the sorted values.
constexpr int kRounds = 5;

// Takes its own copy, so sorting leaves the caller's round order alone. The list must not be
// empty, as index 0 would then already lie past the end. An even count gives the upper middle:
// four values yield index 2.
double servingMedian(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A failed request becomes 0, which no HTTP reply carries, so the polling loop reads a refused
// connection as not ready yet instead of ending the test.
QCoro::Task<int> healthStatus(HttpClient* client, int port) {
    HttpRequest request;
    request.method = "GET";
    request.url = QUrl(QStringLiteral("http://127.0.0.1:%1/health").arg(port));
    try {
        auto fetching = client->fetch(std::move(request), 1 << 16);
        const HttpReply reply = co_await std::move(fetching);
        co_return reply.head.status;
    } catch (const std::exception&) {
        co_return 0;
    }
}

// The engine's arguments with the key file, slot folder and port replaced by the bench's own.
QStringList directArguments(QStringList argv, const QString& keyFile, const QString& slotFolder, int port) {
    // The bound i + 1 < size leaves out a flag in last place, which has no value to replace. Only
    // flags already present are changed: "--port", "8080" becomes "--port" and the new port, and
    // nothing is added.
    for (qsizetype i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == QLatin1String("--api-key-file")) argv[i + 1] = keyFile;
        if (argv[i] == QLatin1String("--slot-save-path")) argv[i + 1] = slotFolder;
        if (argv[i] == QLatin1String("--port")) argv[i + 1] = QString::number(port);
    }
    return argv;
}

TEST(HostServingBench, ServeToReadyAgainstTheSameEngineStartedDirectly) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    test::HostHarness harness;
    const QString executable = QString::fromStdString(engine.server);
    harness.scope->overrideWithValue(engineExecutableProvider, std::make_shared<std::optional<QString>>(executable));
    auto server = std::make_shared<LlamaServerProcess>();
    harness.scope->overrideWithValue<OwnedModelServer>(ownedModelServerProvider, server);
    // Shared between the test and the lister kept in the scope, so the lister can still write to
    // it whenever a start calls it. It holds the duration of the last listing that completed.
    auto listingMs = std::make_shared<double>(0);
    harness.scope->overrideWithValue(
        gpuListerProvider, std::make_shared<GpuLister>([listingMs](QString path) -> QCoro::Task<QList<GpuDevice>> {
            const auto start = Clock::now();
            auto listing = listLlamaDevices(std::move(path));
            QList<GpuDevice> devices = co_await std::move(listing);
            *listingMs = millisSince(start);
            co_return devices;
        }));
    HostController& host = harness.loaded();
    // One engine thread on both sides: the direct start takes the served start's own arguments.
    const ImportResult result = runTask(host.importModel(QString::fromStdString(engine.model)));
    const auto* imported = std::get_if<Imported>(&result);
    ASSERT_NE(imported, nullptr);
    // A copy of the imported options, cut to one thread and stored under the model's id. The
    // direct start needs no setting of its own, since it reuses the arguments of the served
    // engine.
    LoadOptions load = imported->model.load;
    test::loadOnOneThread(load);
    runTask(host.updateLoadOptions(imported->model.id, load));

    QTemporaryDir work;
    const QString keyFile = QDir(work.path()).filePath(QStringLiteral("key"));
    {
        // The block closes the file at its end, which writes out the buffered key before an engine
        // reads it.
        QFile file(keyFile);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("bench-key\n");
    }
    const QString slotFolder = QDir(work.path()).filePath(QStringLiteral("slotFolder"));
    QDir().mkpath(slotFolder);

    std::vector<double> served, direct, listings;
    HttpClient client;
    for (int round = 0; round < kRounds; ++round) {
        const auto start = Clock::now();
        runTask(host.startServing());
        served.push_back(millisSince(start));
        listings.push_back(*listingMs);
        ASSERT_EQ(host.state().status, EngineStatus::running);
        // Read while the engine still runs, because the command line disappears with the process.
        // Its arguments are separated by NUL bytes.
        QList<QByteArray> raw = test::commandLineOf(server->processIdForTesting()).split('\0');
        runTask(host.stopServing());
        QStringList argv;
        // Element 0 is the program, which QProcess receives separately. The closing NUL leaves an
        // empty last piece, as "a\0b\0" splits into "a", "b" and "", so empty pieces are dropped.
        for (qsizetype i = 1; i < raw.size(); ++i) {
            if (!raw[i].isEmpty()) argv << QString::fromUtf8(raw[i]);
        }

        const int port = pickFreeLoopbackPort();
        QProcess process;
        process.setWorkingDirectory(QFileInfo(executable).absolutePath());
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.setStandardOutputFile(QProcess::nullDevice());
        // Taken before the process is created, so the direct time includes its launch, as the
        // served time does.
        const auto directStart = Clock::now();
        process.start(executable, directArguments(argv, keyFile, slotFolder, port));
        ASSERT_TRUE(process.waitForStarted(10'000));
        // Anything but 200 counts as still loading, including the 0 of a failed connection. The
        // pause between polls can add about 10 ms to the direct time.
        while (runTask(healthStatus(&client, port)) != 200) {
            ASSERT_LT(millisSince(directStart), 120'000.0);
            spinFor(10ms);
        }
        direct.push_back(millisSince(directStart));
        // The engine must be gone before the next round, or it would compete with the served start
        // for processor and memory.
        process.kill();
        process.waitForFinished(10'000);
    }
    // The three medians are taken separately and may come from different rounds. With 900 ms
    // served, 600 ms direct and 90 ms of listing, the line reports 1.50x and 10%.
    const double a = servingMedian(served);
    const double b = servingMedian(direct);
    const double listing = servingMedian(listings);
    std::printf("serve to ready: %.0f ms, direct: %.0f ms (%.2fx); device listing %.0f ms of it (%.0f%%)\n", a, b,
                a / b, listing, 100.0 * listing / a);
}

}  // namespace
}  // namespace vorblen
