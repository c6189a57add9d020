// Loading the host controller (settings and a library of 1000 models, both sealed by the native
// library) until it is ready, against the least that loading must do: reading the same two
// files, opening them with the native library and parsing their JSON. Prints figures.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bridge/native_lib.h"
#include "app/host/host_controller.h"
#include "app/host/host_store.h"
#include "app/store/config_cipher.h"
#include "tests/e2e/host_driver/fixed_config_key.h"
#include "tests/support/host_harness.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using Clock = std::chrono::steady_clock;
using test::runTask;

// Seals one settings file and one models file into a temporary directory, then times two ways of
// getting them back into memory. Each round builds a new AppScope over that directory and clocks
// the controller up to ready(), then clocks a bare read, open and parse. One cipher does the
// writing and both kinds of reading, so the key matches throughout. The assertions check content
// only; no time limit can fail the test.
constexpr int kModels = 1000;
constexpr int kRounds = 15;

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty; with 15
// rounds the result is element 7 of the sorted values, the exact middle.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A file that cannot be opened gives empty bytes, which the prefix check on the models file then
// catches.
QByteArray contents(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

TEST(HostLoadBench, ReadyWithAThousandSealedModelsAgainstOpeningAndParsingTheFiles) {
    NativeLibOptions library;
    library.libraryPath = QString::fromUtf8(qgetenv("VORBLEN_FFI_LIBRARY"));
    runTask(NativeLib::instance().init(std::move(library)));
    QTemporaryDir dir;
    auto cipher = std::make_shared<NativeConfigCipher>(fixedConfigKey(std::string(32, '\x42')));
    {
        HostStore store(dir.path(), cipher);
        std::vector<LocalModel> models;
        for (int i = 0; i < kModels; ++i) {
            LocalModel model;
            // arg() fills both %1 marks: i = 7 gives /models/family-7/model-7-q4_k_m.gguf. Every
            // path differs, and the id is derived from it.
            model.path = QStringLiteral("/models/family-%1/model-%1-q4_k_m.gguf").arg(i);
            model.id = modelIdForPath(model.path);
            model.name = QStringLiteral("model-%1-q4_k_m").arg(i);
            model.size = 4'000'000'000LL + i;
            ModelMeta meta;
            meta.blocks = 32;
            meta.ctx = 8192;
            model.meta = meta;
            models.push_back(std::move(model));
        }
        runTask(store.saveSettings(HostSettings{}));
        runTask(store.saveModels(std::move(models)));
    }
    const QString settingsPath = QDir(dir.path()).filePath(QStringLiteral("settings.json"));
    const QString modelsPath = QDir(dir.path()).filePath(QStringLiteral("models.json"));
    ASSERT_TRUE(contents(modelsPath).startsWith("VBN2"));

    std::vector<double> loads;
    std::vector<double> baselines;
    for (int round = 0; round < kRounds; ++round) {
        {
            AppScope scope;
            scope.overrideWithValue(hostDirectoryProvider, std::make_shared<QString>(dir.path()));
            scope.overrideWithValue<ConfigCipher>(configCipherProvider, cipher);
            scope.overrideWithValue(sleepPowerApiProvider,
                                    std::make_shared<SleepPowerApi>(std::make_shared<test::FakePower>()));
            scope.overrideWithValue(engineExecutableProvider, std::make_shared<std::optional<QString>>());
            // The clock starts after the overrides, so setting up the scope is not counted.
            const auto start = Clock::now();
            HostController& host = scope.read(hostControllerProvider);
            runTask(host.ready());
            loads.push_back(millisSince(start));
            ASSERT_EQ(host.state().models.size(), std::size_t(kModels));
            // Refreshes may outlast ready(), so they are awaited after the time is taken but
            // before the scope that holds the controller ends.
            runTask(host.refreshesDoneForTesting());
        }
        test::spinFor(std::chrono::milliseconds(5));

        const auto start = Clock::now();
        std::size_t entries = 0;
        for (const QString& path : {settingsPath, modelsPath}) {
            // The label is the bare file name, the same one NativeConfigCipher::read derives from
            // a path.
            const std::string text = runTask(cipher->open(QFileInfo(path).fileName(), contents(path).toStdString()));
            const auto json = nlohmann::ordered_json::parse(text);
            entries += json.size();
        }
        baselines.push_back(millisSince(start));
        // Counts top-level JSON entries of both files together, not models; zero would mean the
        // baseline had parsed nothing of substance.
        ASSERT_GT(entries, 0u);
    }
    const double load = median(loads);
    const double baseline = median(baselines);
    std::printf("host controller load to ready, %d sealed models (median of %d):\n", kModels, kRounds);
    // A load of 30 ms against a baseline of 20 ms prints a ratio of 1.50.
    std::printf("  load %.2f ms, open + parse of the same files %.2f ms, load/baseline %.2f\n", load, baseline,
                load / baseline);
}

}  // namespace
}  // namespace vorblen
