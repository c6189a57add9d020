// The Settings page's tabs and the sidebar's monitor card on Xvfb, light and dark, against the
// committed references, at 1280 wide: each tab, Connections with the LAN service running under a
// fixed host identity, the concurrency menu open, and the monitor card running with a queue and
// tight memory; the General tab in simplified Chinese, the more-tools menu, the licence page and the
// touch general settings page. The Xvfb server is the one the host screenshots start.
#include <QApplication>
#include <QCursor>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "app/core/hex.h"
#include "app/core/native_licenses.h"
#include "app/features/about_section.h"
#include "app/features/general_prefs.h"
#include "app/features/host/host_shell.h"
#include "app/features/host/monitor_card.h"
#include "app/features/host/settings_page.h"
#include "app/features/more_tools.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/setting_rows.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_loop.h"
#include "tests/support/run_task.h"
#include "tests/support/screens.h"
#include "tests/support/wait_until.h"

namespace vorblen {
namespace {

// A host identity of the pictures' own (an Ed25519 PKCS#8 v2 document from a fixed seed), and a
// fixed port, so that the fingerprint and port line read the same in every run.
const std::string kPictureIdentity = bytesOfHex(
    QStringLiteral("3051020101300506032b657004220420404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f"
                   "8121002543b92ff1095511476adc8369db6ddc933665a11978dda1404ee1066ca9559d"));
constexpr int kPicturePort = 47251;

// Fixes what would differ between runs or machines, then compares the window with stored pictures.
// A test hands expectPictures() a function that brings a newly built shell into the wanted state;
// building, settling, comparing and the round through both brightnesses are done there.
class SettingsScreenshots : public test::HostScreensTest {
protected:
    void SetUp() override {
        // The identity is stored before startLan() below, so that the service finds this one when
        // it starts.
        test::runTask(harness.secrets->write(kHostIdentitySecret, kPictureIdentity));
        HostSettings settings;
        settings.lanPort = kPicturePort;
        settings.scanFolders = {QStringLiteral("/home/ada/models"), QStringLiteral("/srv/shared/gguf")};
        // Replaces the profile of the machine running the test, which would otherwise put its own
        // cores and memory into the Models picture.
        harness.scope->overrideWithValue(
            hardwareProfileProvider, std::make_shared<HardwareSource>([] {
                // All 8 physical cores are performance cores, so there is no split to show; the
                // memory is 32 × 1024³ bytes.
                return HardwareProfile{
                    .logicalProcessors = 16, .physicalCores = 8, .performanceCores = 8, .totalMemory = 34359738368};
            }));
        // Tests that picture or check a running LAN service switch it on themselves with
        // setEnabled(true).
        startLan(settings, false);
    }

    // The shell as the home page of a navigator, as the root holds it.
    HostShell* shell(Brightness brightness, const QString& locale = QStringLiteral("en")) {
        QWidget* parent = root({1280, 800}, brightness, locale);
        auto* layout = new QVBoxLayout(parent);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* navigator = new QStackedWidget(parent);
        navigator->setObjectName(QStringLiteral("navigator"));
        layout->addWidget(navigator);
        auto* built = new HostShell(*harness.scope, navigator);
        navigator->addWidget(built);
        parent->move(0, 0);
        parent->show();
        // The window is 1280 by 800 at the origin, so this point lies outside it and no widget is
        // drawn in its hover state.
        QCursor::setPos(1990, 1390);
        built->selectPage(4);
        QApplication::processEvents();
        return built;
    }
    // The first pass runs pending work, the second step deletes widgets given to deleteLater(),
    // and the last pass handles the layout and paint events that those deletions cause.
    static void settle() {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
    }

    // Builds a new shell for each brightness, so nothing arranged for the light picture carries
    // over into the dark one. The name gets the brightness as its ending: "settings-general" is
    // compared as "settings-general-light" and "settings-general-dark".
    void expectPictures(const QString& name, const std::function<void(HostShell*)>& arrange,
                        const QString& locale = QStringLiteral("en")) {
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            const QString full =
                name + (brightness == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
            SCOPED_TRACE(full.toStdString());
            HostShell* built = shell(brightness, locale);
            // A failed ASSERT inside the function returns from that function only; the picture is
            // still compared afterwards.
            arrange(built);
            settle();
            test::expectLooksLike(built->window(), full);
        }
    }
    // Gives null when the shell holds no settings page, and callers use the result without a
    // check, so the page has to exist by then.
    static SettingsPage* settings(HostShell* shell) { return shell->findChild<SettingsPage*>(); }
};

TEST_F(SettingsScreenshots, EachTab) {
    // Connections is left out here, because it has a picture of its own with the LAN service
    // running.
    const std::pair<SettingsTab, const char*> tabs[] = {{SettingsTab::general, "general"},
                                                        {SettingsTab::models, "models"},
                                                        {SettingsTab::privacy, "privacy"},
                                                        {SettingsTab::about, "about"}};
    for (const auto& [tab, name] : tabs) {
        expectPictures(QStringLiteral("settings-") + QString::fromLatin1(name),
                       [tab](HostShell* shell) { settings(shell)->selectTab(tab); });
    }
}

TEST_F(SettingsScreenshots, GeneralInSimplifiedChinese) {
    expectPictures(
        QStringLiteral("general-prefs-zh"), [](HostShell* shell) { settings(shell)->selectTab(SettingsTab::general); },
        QStringLiteral("zh"));
}

TEST_F(SettingsScreenshots, TheMoreToolsMenuOpenFromTheSidebar) {
    expectPictures(QStringLiteral("more-tools"), [](HostShell* shell) {
        auto* pill = shell->findChild<MoreToolsPill*>(QStringLiteral("more-tools"));
        ASSERT_NE(pill, nullptr);
        QTest::mouseClick(pill, Qt::LeftButton);
        // The menu is searched for from the window, not from the pill, and the wait ends only when
        // it is visible, not merely created.
        ASSERT_TRUE(test::spinUntil([&] {
            QWidget* all = shell->window()->findChild<QWidget*>(QStringLiteral("more-tools-all"));
            return all != nullptr && all->isVisible();
        }));
        QTest::qWait(400);  // past the opening motion
    });
}

TEST_F(SettingsScreenshots, TheLicencePage) {
    // What the program registers at its start.
    LicenseRegistry::clearForTesting();
    // The registry is shared by the whole process. It is emptied first, so that no licence
    // registered earlier shows up in the picture, and again at the end, so that these collectors
    // do not reach later tests.
    LicenseRegistry::addCollector(&bundledLicenses);
    LicenseRegistry::addCollector([] { return systemLibraryLicenses(); });
    // A fixed version keeps the pictures the same from one release to the next.
    harness.scope->overrideWithValue(
        versionLookupProvider,
        std::make_shared<VersionLookup>([]() -> QCoro::Task<QString> { co_return QStringLiteral("1.0.0"); }));
    expectPictures(QStringLiteral("license-page"), [](HostShell* shell) {
        settings(shell)->selectTab(SettingsTab::about);
        // The tab's content is settled before the button is looked up and clicked, so that the
        // click lands on its final position.
        settle();
        auto* open = shell->findChild<QPushButton*>(QStringLiteral("open-source-licenses"));
        ASSERT_NE(open, nullptr);
        QTest::mouseClick(open, Qt::LeftButton);
        ASSERT_TRUE(test::spinUntil([&] {
            QWidget* page = shell->window()->findChild<QWidget*>(QStringLiteral("license-page"));
            return page != nullptr && page->isVisible();
        }));
    });
    LicenseRegistry::clearForTesting();
}

// Runs its own loop over the brightnesses, because the page stands alone in a narrow window with
// the touch theme and expectPictures() would build the whole shell.
TEST_F(SettingsScreenshots, TheTouchGeneralSettingsPage) {
    for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
        const QString name = brightness == Brightness::dark ? QStringLiteral("general-settings-touch-dark")
                                                            : QStringLiteral("general-settings-touch-light");
        SCOPED_TRACE(name.toStdString());
        QWidget* parent = root({420, 860}, brightness);
        // Set on the parent before the page is created below it, so that the page is under the
        // touch theme from its construction on.
        setThemeScope(parent, buildAppTheme(brightness, true));
        auto* layout = new QVBoxLayout(parent);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* navigator = new QStackedWidget(parent);
        navigator->setObjectName(QStringLiteral("navigator"));
        layout->addWidget(navigator);
        auto* page = new GeneralSettingsPage(*harness.scope, true, navigator);
        navigator->addWidget(page);
        parent->move(0, 0);
        parent->show();
        QCursor::setPos(1990, 1390);
        settle();
        // settle() handles only what is already due; the wait gives short timers real time to
        // fire, and the second settle() takes in what they changed.
        QTest::qWait(100);
        settle();
        test::expectLooksLike(parent->window(), name);
    }
}

TEST_F(SettingsScreenshots, TheGeneralAndAboutRowsAreNamedAndReachable) {
    HostShell* built = shell(Brightness::light);
    for (const SettingsTab tab : {SettingsTab::general, SettingsTab::about}) {
        // Each tab is made the current one and settled first, so that the check looks at rows that
        // are really shown.
        settings(built)->selectTab(tab);
        settle();
        test::expectAccessible(settings(built));
    }
}

TEST_F(SettingsScreenshots, ConnectionsWithTheLanServiceRunning) {
    test::runTask(lan().setEnabled(true));
    // Confirms that the service took the stored identity. If it did not, the test ends here with a
    // clear reason instead of a picture that differs in its fingerprint.
    ASSERT_EQ(lan().state().publicKey, identityPublicKey(kPictureIdentity));
    expectPictures(QStringLiteral("settings-connections-lan"),
                   [](HostShell* shell) { settings(shell)->selectTab(SettingsTab::connections); });
}

TEST_F(SettingsScreenshots, ConcurrencyMenuOpen) {
    expectPictures(QStringLiteral("settings-concurrency-menu"), [](HostShell* shell) {
        SettingsPage* page = settings(shell);
        page->selectTab(SettingsTab::connections);
        settle();
        auto* row = page->findChild<OptionRow*>(QStringLiteral("max-concurrent"));
        ASSERT_NE(row, nullptr);
        // The card near the top, so that the whole list opens below it.
        auto* card = page->findChild<QWidget*>(QStringLiteral("concurrency-card"));
        // Climbs from the card to the nearest scroll area that has content; a missing card skips
        // the loop.
        for (QWidget* up = card; up; up = up->parentWidget()) {
            if (auto* scroll = qobject_cast<QScrollArea*>(up); scroll && scroll->widget()) {
                // The card's position is measured within the scrolled content, so the current
                // scroll offset plays no part. A card at 300 scrolls to 276 and keeps 24 pixels
                // above it; the scroll bar limits values outside its range, so a card nearer the
                // top than 24 stays at 0.
                scroll->verticalScrollBar()->setValue(card->mapTo(scroll->widget(), QPoint()).y() - 24);
                break;
            }
        }
        settle();
        // Opened from the keyboard, which leaves the mouse pointer outside the window and out of
        // the picture.
        QTest::keyClick(row->selectFace(), Qt::Key_Return);
        ASSERT_TRUE(test::spinUntil([&] {
            QWidget* list = shell->window()->findChild<QWidget*>(QStringLiteral("drop-down"));
            return list != nullptr && list->isVisible();
        }));
        // Past the opening motion.
        QTest::qWait(400);
    });
}

TEST_F(SettingsScreenshots, MonitorCardRunningWithAQueueAndTightMemory) {
    expectPictures(QStringLiteral("monitor-running"), [](HostShell* shell) {
        auto* card = shell->findChild<MonitorCard*>(QStringLiteral("monitor-card"));
        ASSERT_NE(card, nullptr);
        // The state is made up and handed straight to the card, so the picture needs no running
        // engine, paired device or queue.
        PerfState perf;
        perf.recent = {31.2, 35.8, 34.1, 38.9, 41.0, 39.4, 42.6, 40.2, 44.8, 42.05};
        // 31.6 of about 34.36 billion bytes is roughly 92 percent in use, which gives the tight
        // memory the picture is to show.
        perf.ram = ResourceUse{31'600'000'000, 34'359'738'368};
        perf.online = {{QStringLiteral("aa"), 1}};
        const MonitorInputs in{.engine = EngineStatus::running,
                               .model = QStringLiteral("Qwen2.5-VL-7B-Instruct-Q4_K_M"),
                               .image = ImageServiceStatus::running,
                               .imagePending = 0,
                               .lanRunning = true,
                               .paired = 2,
                               .perf = perf,
                               .gate = {.active = 2, .waiting = 1}};
        // The view is worked out with the card's own localizations, so its texts match the
        // language of the shell around it.
        card->renderView(monitorView(L10nContext::l10n(card), in));
    });
}

TEST_F(SettingsScreenshots, TabsSwitchesAndTheMonitorCardAreNamedAndReachable) {
    // Only the LAN service is switched on. The engine is not started and no device is paired,
    // which is why the names expected below say "Stopped" and "0/0".
    test::runTask(lan().setEnabled(true));
    HostShell* built = shell(Brightness::light);
    settings(built)->selectTab(SettingsTab::connections);
    settle();
    test::expectAccessible(settings(built));
    auto* card = built->findChild<MonitorCard*>(QStringLiteral("monitor-card"));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->accessibleName(), QStringLiteral("Inference \u00b7 Stopped"));
    auto* devices = card->findChild<QAbstractButton*>(QStringLiteral("monitor-devices"));
    ASSERT_NE(devices, nullptr);
    EXPECT_EQ(devices->accessibleName(), QStringLiteral("Devices 0/0"));
    // StrongFocus takes focus both by Tab and by click, so the button can be reached without a
    // mouse.
    EXPECT_EQ(devices->focusPolicy(), Qt::StrongFocus);
}

}  // namespace
}  // namespace vorblen
