// Pairing through the form (the click until the paired-host section shows) against the
// controller's pair with the same arguments, to the same host_driver (its own process, QUIC on
// loopback) in the same run, alternating. Medians of 10; prints figures and
// "pair-form ms F controller ms C ratio R".
#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>

#include <gtest/gtest.h>

#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/features/device/device_home.h"
#include "app/features/device/device_settings_page.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/e2e/device_driver/drivers.h"
#include "tests/support/keyring_session.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace drivers;
using test::runTask;
using test::spinUntil;

constexpr int kPairRounds = 10;

// Sorts its own copy. With an even count it takes the upper of the two middle values: for ten
// rounds that is index 5, the sixth smallest. It needs at least one value.
double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double millisSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST(DevicePagesBench, PairingThroughTheFormAgainstTheControllersPair) {
    test::KeyringSession keyring;
    test::ChatVault vault;
    QTemporaryDir dir;
    const int port = unusedUdpPort();
    Host host(QDir(dir.path()).filePath(QStringLiteral("host")));
    ASSERT_TRUE(host.startLan(port).is_object());
    const QString address = QStringLiteral("127.0.0.1:%1").arg(port);

    installAppStyle();
    AppScope scope;
    // The overrides come before the controller's first read, so that it is built on the test's
    // vault and directory.
    scope.overrideWithValue(keyVaultProvider, vault.vault);
    scope.overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
    scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
    DeviceController& chat = scope.read(deviceControllerProvider);
    // Loading must be over before the rounds start, or the first one would time it as well.
    ASSERT_TRUE(spinUntil([&] { return chat.state().loaded; }));
    auto root = std::make_unique<QWidget>();
    root->resize(600, 900);
    setThemeScope(root.get(), buildAppTheme(Brightness::light, false));
    setMotionScope(root.get(), true);
    setLocalizationScope(root.get(), AppLocale::fromTag(QStringLiteral("en")));
    setOverlayHost(root.get());
    auto* column = new QVBoxLayout(root.get());
    auto* form = new PairForm(scope, root.get());
    auto* section = new HostLinkSection(scope, root.get());
    column->addWidget(form);
    column->addWidget(section);
    root->show();
    QApplication::processEvents();

    // The host forgets the device and the device its pairing, for the next round.
    auto forget = [&] {
        // The record's key is needed for removeDevice, so the list is read before the command is
        // sent.
        const Json devices = host.devices(1);
        ASSERT_TRUE(devices.is_array());
        host.command({{"cmd", "removeDevice"}, {"key", devices[0].value("key", "")}});
        ASSERT_TRUE(host.devices(0).is_array());
        runTask(chat.unpair());
        // The next form round stops its clock when the section is visible, so it has to be hidden
        // first; a section still showing would end that wait at once.
        ASSERT_TRUE(spinUntil([&] { return !section->isVisible(); }));
    };
    std::vector<double> throughForm;
    std::vector<double> throughController;
    // Each round times the form and then the controller, so a slow spell of the machine tends to
    // fall on both series.
    for (int round = 0; round < kPairRounds; ++round) {
        form->findChild<QLineEdit*>(QStringLiteral("host-address"))->setText(address);
        // The code is requested before the clock starts, which keeps the host's work of opening a
        // pairing out of the figure. The controller's half does the same.
        form->findChild<QLineEdit*>(QStringLiteral("pairing-code"))
            ->setText(QString::fromStdString(host.openPairing()));
        auto* button = form->findChild<QPushButton*>(QStringLiteral("pair-button"));
        const auto start = Clock::now();
        QTest::mouseClick(button, Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] { return section->isVisible(); }));
        throughForm.push_back(millisSince(start));
        forget();

        const QString code = QString::fromStdString(host.openPairing());
        const auto called = Clock::now();
        // An empty optional means the pairing met no problem; a refused attempt must not count as
        // a fast one.
        ASSERT_EQ(runTask(chat.pair(address, code, QStringLiteral("My phone"))), std::nullopt);
        throughController.push_back(millisSince(called));
        forget();
    }
    const double formMs = medianOf(throughForm);
    const double controllerMs = medianOf(throughController);
    std::printf("figure pair_form_ms %.3f\n", formMs);
    std::printf("figure pair_controller_ms %.3f\n", controllerMs);
    // Above 1 the form is slower: 12 ms against 10 ms gives 1.200.
    std::printf("figure pair_form_ratio %.3f\n", formMs / controllerMs);
    std::printf("pair-form ms %.3f controller ms %.3f ratio %.3f\n", formMs, controllerMs, formMs / controllerMs);
    // The form and the section were built with a reference to the scope, so the widgets go before
    // it is disposed. The event loop then gets a second to run what is still queued before the
    // host is told to quit.
    root.reset();
    scope.dispose();
    test::spinFor(std::chrono::seconds(1));
    EXPECT_EQ(host.quit(), 0);
}

}  // namespace
}  // namespace vorblen
