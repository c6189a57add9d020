// What a password unlock costs beyond its one slow derivation, and whether the main loop keeps
// turning meanwhile. Figures only: a run prints ratios against a baseline measured in the same run.
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "app/bridge/storage.h"
#include "app/store/key_vault.h"
#include "tests/support/loop_stall_probe.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

using test::runTask;

// Times unlockWithPassword() against a single passwordKey() call with the same password, salt and
// iteration count, and records the longest main-loop stall during each. One vault is prepared with
// a password and the lock on. Each round then runs the bare derivation, locks, unlocks, and idles
// for as long as that unlock took. The medians over all rounds are printed, and no timing is
// checked against a limit.
constexpr int kIterations = 600000;
constexpr int kRounds = 5;

// Takes its own copy, so the caller's samples keep their order. With five rounds it returns index
// 2, the middle one; the list must not be empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

TEST(KeyVaultBench, PasswordUnlockAgainstOneBareDerivation) {
    if (!NativeLib::instance().isInitialized()) {
        runTask(NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
    }
    test::TempDir dir;
    KeyVault::Services services;
    services.secrets = std::make_shared<test::MemorySecretStore>();
    services.directory = QString::fromStdString(dir.file("support").string());
    services.passwordIterations = kIterations;
    KeyVault vault(services);
    const QString password = QStringLiteral("correct horse");
    runTask(vault.setPassword(password), std::chrono::minutes(3));
    runTask(vault.setLockEnabled(true), std::chrono::minutes(3));
    // One password already fills three slots. The printed line states that number as fixed text,
    // so a change there must reach both places.
    ASSERT_EQ(vault.state().config.passwordSlots().size(), 3u);
    // The bare derivation takes the vault's own salt, so both timings cover the same input.
    const std::string salt = *vault.state().config.passwordSalt;

    std::vector<double> bare, unlock, bareStall, unlockStall, idleStall;
    for (int round = 0; round < kRounds; ++round) {
        QElapsedTimer timer;
        double elapsed = 0;
        // The timer runs inside the probed call, so the probe's own setup stays out of the elapsed
        // time.
        bareStall.push_back(test::LoopStallProbe::during([&] {
            timer.start();
            runTask(passwordKey({.password = "correct horse", .salt = salt, .iterations = kIterations}),
                    std::chrono::minutes(3));
            elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        }));
        bare.push_back(elapsed);

        // Without this the next unlock would start from an open session, and the check on
        // sessionUnlocked would prove nothing.
        vault.lock();
        unlockStall.push_back(test::LoopStallProbe::during([&] {
            timer.start();
            runTask(vault.unlockWithPassword(password), std::chrono::minutes(3));
            elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
        }));
        unlock.push_back(elapsed);
        ASSERT_TRUE(vault.state().sessionUnlocked);

        // Here elapsed holds the unlock time, cut to whole milliseconds, so the idle stall is
        // sampled over an equally long stretch.
        idleStall.push_back(
            test::LoopStallProbe::during([&] { test::spinFor(std::chrono::milliseconds(static_cast<int>(elapsed))); }));
    }
    const double bareMs = median(bare);
    const double unlockMs = median(unlock);
    std::printf(
        "unlockWithPassword, 3 password slots, %d iterations: %.1f ms; one bare passwordKey: %.1f ms; "
        "ratio %.3f\n",
        kIterations, unlockMs, bareMs, unlockMs / bareMs);
    std::printf(
        "longest main-loop stall: during unlock %.2f ms, during bare passwordKey %.2f ms, idle loop %.2f ms; "
        "unlock/idle ratio %.2f\n",
        median(unlockStall), median(bareStall), median(idleStall), median(unlockStall) / median(idleStall));
}

}  // namespace
}  // namespace vorblen
