// The entry and the root in one process, with the built native library: each case is its own
// process, since the binding is made once per process.
#include "app/vorblen_app.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "app/core/app_scope.h"
#include "app/core/app_window.h"
#include "app/core/launched_at_login.h"
#include "app/core/native_licenses.h"
#include "app/core/packaged_install.h"
#include "app/core/system_appearance.h"
#include "app/features/host/settings_page.h"
#include "app/features/security/security_gate.h"
#include "app/features/security/security_test_fixture.h"
#include "app/host/lan/lan_controller.h"
#include "app/store/content_store.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/setting_rows.h"
#include "app/update/update_controller.h"
#include "tests/support/fake_portal.h"
#include "tests/support/private_bus.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using test::runTask;

// The shell builds the host and LAN controllers at start; a root torn down before their first
// load ends would leave that load's tasks waiting on replies that never come.
void settleStart(VorblenApp& root) {
    // Asks whether the controller exists before reading it, so that teardown waits for one already
    // built and does not build one just to wait for it.
    if (root.scope().isBuilt(lanControllerProvider)) {
        runTask(root.scope().read(lanControllerProvider).initializedForTesting());
    }
}

// Stands in for the program's host: it keeps the root that appMain hands over, so that a test can
// look inside it, and owns that root until the end of the case.
class RecordingHost : public AppHost {
public:
    ~RecordingHost() override {
        // The pointer is still null when appMain failed before setRoot. Settling has to be skipped
        // then, while deleting null does nothing. Settling comes first because it reads from the
        // root's scope.
        if (root) settleStart(*root);
        delete root;
    }
    // The cast is unchecked, so it relies on appMain handing over a VorblenApp. Only the last root
    // given is kept and deleted, which suits one appMain call for each host.
    void setRoot(QWidget* given) override { root = static_cast<VorblenApp*>(given); }
    VorblenApp* root = nullptr;
};

// A private data folder, and the library beside "the executable".
class EntryTest : public ::testing::Test {
protected:
    // Must run before appMain: on Linux, QStandardPaths takes its folders from these variables, so
    // setting them later would let the start read the preferences of whoever runs the test. A
    // failed assertion here also keeps the test body from running.
    void SetUp() override {
        ASSERT_TRUE(m_home.isValid());
        qputenv("XDG_DATA_HOME", QFile::encodeName(m_home.filePath("data")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home.filePath("config")));
        // VORBLEN_FFI_LIBRARY names the file, while the loader wants its folder: absolutePath
        // drops the last part, so /build/lib/x.so gives /build/lib.
        NativeLib::instance().setExecutableDirForTesting(QFileInfo(QStringLiteral(VORBLEN_FFI_LIBRARY)).absolutePath());
    }

    // Saves a preferences file as an earlier run would have left it, so it has to be called before
    // appMain. A failed assertion leaves only this helper, not the calling test.
    void writePrefs(const QByteArray& json) {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        // The private home starts empty, so the whole chain of folders is created before the file
        // can be opened in it.
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile file(QDir(folder).filePath("ui.json"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // The file is closed, and its buffered bytes written out, when the local QFile goes out of
        // scope at the end of this helper.
        file.write(json);
    }

    // Declared before m_host, and so destroyed after it: the root is gone before its data folder
    // is removed.
    QTemporaryDir m_home;
    RecordingHost m_host;
};

TEST_F(EntryTest, ArgumentsThatOnlyBeginWithAFlagSetNothing) {
    // Three near misses: two flags with a value attached and one with a single dash. Matching by
    // prefix would accept the first two.
    runTask(appMain({QStringLiteral("--autostart=1"), QStringLiteral("--msix=1"), QStringLiteral("-msix")}, m_host));
    ASSERT_NE(m_host.root, nullptr);
    // packagedInstall is a global and not part of the scope, so this check depends on no earlier
    // case having set it in the same process.
    EXPECT_FALSE(packagedInstall);
    EXPECT_FALSE(m_host.root->scope().read(launchedAtLoginProvider));
}

TEST_F(EntryTest, WholeFlagsSetPackagedInstallAndTheLaunchAtLogin) {
    // The leading "x" is no flag, which shows that the two flags are found behind an argument that
    // means nothing to the start.
    runTask(appMain({QStringLiteral("x"), QStringLiteral("--msix"), QStringLiteral("--autostart")}, m_host));
    ASSERT_NE(m_host.root, nullptr);
    EXPECT_TRUE(packagedInstall);
    EXPECT_TRUE(m_host.root->scope().read(launchedAtLoginProvider));
    // A packaged install updates through its store: no update pill.
    EXPECT_EQ(m_host.root->findChild<QWidget*>(QStringLiteral("update-pill")), nullptr);
}

TEST_F(EntryTest, StartsWithTheSavedPreferencesTheContentStoreAndTheLicences) {
    // Written before the start, because the preferences are expected to be in the scope by the
    // time appMain ends.
    writePrefs(R"({"version":1,"theme":"dark","language":"zhHant"})");
    runTask(appMain({}, m_host));
    VorblenApp* root = m_host.root;
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->scope().read(initialAppPrefsProvider), (AppPrefs{ThemeMode::dark, AppLanguage::zhHant}));
    // The one saved word zhHant becomes a language and a script, "zh" and "Hant".
    EXPECT_EQ(root->locale(), AppLocale(QStringLiteral("zh"), QStringLiteral("Hant")));
    // The theme is asked of the navigator and not of the root, since that is where the screens get
    // theirs.
    EXPECT_EQ(appThemeOf(root->navigator()).brightness, Brightness::dark);
    auto* title = root->findChild<QLabel*>(QStringLiteral("host-title"));
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), QStringLiteral("沃布倫"));

    // The content store seals through the bound library.
    const std::string decoyKey(32, '\x07');
    // runTask returns once the seeding task has ended, so the files can be listed straight
    // afterwards.
    runTask(root->scope().read(contentStoreProvider).seed(decoyKey, QStringLiteral("en")));
    const QDir decoys(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) +
                      QStringLiteral("/host-chat/.s/conversations"));
    const QStringList files = decoys.entryList(QDir::Files);
    // Stops here when nothing was written, because first() on an empty list is undefined.
    ASSERT_FALSE(files.isEmpty());
    QFile first(decoys.filePath(files.first()));
    ASSERT_TRUE(first.open(QIODevice::ReadOnly));
    // The first four bytes mark the sealed form. A file shorter than that yields fewer bytes and
    // fails the comparison too.
    EXPECT_TRUE(first.read(4) == "VBN2");

    // The licences are collected only when asked for.
    const QList<LicenseEntry> licences = LicenseRegistry::collect();
    ASSERT_FALSE(licences.isEmpty());
    EXPECT_EQ(licences.first().packages, QStringList{QStringLiteral("llama.cpp (ggml-org)")});
}

TEST_F(EntryTest, AFailingNativeBindingStartsNoInterface) {
    QTemporaryDir empty;
    // Replaces the folder that SetUp chose with an empty one, so there is no library file to bind.
    NativeLib::instance().setExecutableDirForTesting(empty.path());
    EXPECT_THROW(runTask(appMain({}, m_host)), ArgumentError);
    // The host never received a root, so the failure came before setRoot, and the host's
    // destructor has nothing to settle or delete.
    EXPECT_EQ(m_host.root, nullptr);
}

// A scope for a root in light English, its window channel on the test's registry, no preferences file.
std::unique_ptr<AppScope> lightRootScope(MethodChannels& registry) {
    // Overrides are put in place before the scope goes to a root, because the root takes ownership
    // of it and reads its starting values from it.
    auto scope = std::make_unique<AppScope>();
    // The deleter does nothing: the registry belongs to the fixture, which must keep it alive
    // longer than the scope.
    scope->overrideWithValue(methodChannelsProvider,
                             std::shared_ptr<MethodChannels>(&registry, [](MethodChannels*) {}));
    // The provider's value is itself optional. Holding nullopt tells the root that there is no
    // folder, which differs from leaving the provider without an override.
    scope->overrideWithValue(appPrefsDirectoryProvider, std::make_shared<std::optional<QString>>(std::nullopt));
    scope->overrideWithValue(initialAppPrefsProvider,
                             std::make_shared<AppPrefs>(AppPrefs{ThemeMode::light, AppLanguage::en}));
    return scope;
}

// The root alone: no binding needed.
class RootTest : public ::testing::Test {
protected:
    // Sets the window handler before the root exists, so that a title sent during construction is
    // recorded as well.
    RootTest() {
        std::unique_ptr<AppScope> scope = lightRootScope(m_registry);
        m_registry.setHandler(ChannelSide::program, QString::fromLatin1(kWindowChannel),
                              [this](QString method, QVariant argument) -> QCoro::Task<MethodReply> {
                                  // Only titles are kept. Other window calls still get a success,
                                  // so that nothing in the root is left waiting for a reply.
                                  if (method == QLatin1String("setTitle")) m_titles.append(argument.toString());
                                  co_return MethodReply::success();
                              });
        m_root = std::make_unique<VorblenApp>(std::move(scope));
        // A fixed size makes positions predictable: with 1280 pixels of width, the last column is
        // 1279.
        m_root->resize(1280, 720);
        m_root->show();
    }
    // Runs while the root still exists; the members are destroyed only after this body ends.
    ~RootTest() override { settleStart(*m_root); }

    // Declared before m_root, as is m_titles, so both outlive it: the root reaches the registry
    // through a pointer that does not own it, and the handler writes to m_titles.
    MethodChannels m_registry;
    QStringList m_titles;
    std::unique_ptr<VorblenApp> m_root;
};

TEST_F(RootTest, ThemeAndLanguageChangeAtOnce) {
    AppPrefsController& prefs = m_root->scope().read(appPrefsProvider);
    EXPECT_EQ(appThemeOf(m_root->navigator()).brightness, Brightness::light);
    // A copy of the colour, not a view of the palette, so it still holds the light value after the
    // theme changes.
    const QColor light = m_root->navigator()->palette().color(QPalette::Window);
    prefs.setTheme(ThemeMode::dark);
    // No event loop runs between the call and this check, so the new theme has to be in place when
    // setTheme returns.
    EXPECT_EQ(appThemeOf(m_root->navigator()).brightness, Brightness::dark);
    EXPECT_NE(m_root->navigator()->palette().color(QPalette::Window), light);

    // Titles travel over the channel as a task and need the event loop. The assertion also guards
    // last(), which needs a list that is not empty.
    ASSERT_TRUE(test::spinUntil([&] { return !m_titles.isEmpty(); }));
    EXPECT_EQ(m_titles.last(), QStringLiteral("Vorblen"));
    prefs.setLanguage(AppLanguage::zh);
    // The label changes within setLanguage itself, while the window title on the next line has to
    // be waited for.
    EXPECT_EQ(m_root->findChild<QLabel*>(QStringLiteral("host-title"))->text(), QStringLiteral("沃布伦"));
    EXPECT_TRUE(test::spinUntil([&] { return m_titles.last() == QStringLiteral("沃布伦 Vorblen"); }));
    // The same language again sends no title.
    const auto sent = m_titles.size();
    // Changes a preference other than the language, so the preferences do notify their listeners
    // but the title stays the same.
    prefs.setTheme(ThemeMode::light);
    // A message that must not come cannot be waited for, so the loop runs for a short while to let
    // a stray one arrive.
    test::spinFor(std::chrono::milliseconds(20));
    EXPECT_EQ(m_titles.size(), sent);
}

TEST_F(RootTest, CaptionButtonsSitTopRightAboveTheScreens) {
    QWidget* buttons = m_root->findChild<QWidget*>(QStringLiteral("window-buttons"));
    ASSERT_NE(buttons, nullptr);
    // A widget's own position is relative to its parent, so the corner is mapped into the root
    // before it is compared.
    const QRect inRoot(buttons->mapTo(m_root.get(), QPoint(0, 0)), buttons->size());
    // topRight() of a QRect is the last pixel inside it: 138 wide from x = 1142 ends at 1142 + 138
    // - 1 = 1279, which is the root's width less one.
    EXPECT_EQ(inRoot.topRight(), QPoint(m_root->width() - 1, 0));
    EXPECT_EQ(buttons->size(), QSize(3 * 46, 40));
    for (const char* key : {"window-minimize", "window-maximize", "window-close"}) {
        EXPECT_NE(buttons->findChild<QWidget*>(QString::fromLatin1(key)), nullptr) << key;
    }
    // The update pill in the shell's title bar, labelled from the message table.
    auto* pill = m_root->findChild<QAbstractButton*>(QStringLiteral("update-pill"));
    ASSERT_NE(pill, nullptr);
    EXPECT_EQ(pill->toolTip(), QStringLiteral("Check for a new version (connects to the internet)"));
    // The gate holds the navigator with the host shell as its home.
    EXPECT_NE(m_root->findChild<QWidget*>(QStringLiteral("security-gate")), nullptr);
    // The search starts at the navigator, so a shell placed elsewhere in the root would not be
    // found.
    EXPECT_NE(m_root->navigator()->findChild<QWidget*>(QStringLiteral("host-shell")), nullptr);
}

// The settings rows re-text themselves with the window when the language changes.
TEST_F(RootTest, TheGeneralRowsFollowALanguageChange) {
    // The shell builds its pages again for the new language: look them up each time.
    const auto row = [&]() -> OptionRow* {
        // A widget given to deleteLater stays in the tree until this event is handled. Without the
        // flush, findChild could return a row of the page that is being replaced.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        auto* settings = m_root->findChild<SettingsPage*>();
        // Null while there is no settings page, so callers that poll during a rebuild have to test
        // the result.
        return settings ? settings->findChild<OptionRow*>(QStringLiteral("app-language")) : nullptr;
    };
    ASSERT_NE(row(), nullptr);
    EXPECT_EQ(row()->currentLabel(), QStringLiteral("English"));
    EXPECT_EQ(row()->spec().title, QStringLiteral("Language"));
    m_root->scope().read(appPrefsProvider).setLanguage(AppLanguage::zh);
    EXPECT_EQ(m_root->findChild<QLabel*>(QStringLiteral("host-title"))->text(), QStringLiteral("沃布伦"));
    // Both texts are read from the same row in one pass, and a missing row just means another turn
    // of the loop.
    ASSERT_TRUE(test::spinUntil([&] {
        OptionRow* now = row();
        return now && now->currentLabel() == QStringLiteral("简体中文") && now->spec().title == QStringLiteral("语言");
    }));
    // Looked up only after the wait, since a pointer taken before the language change could belong
    // to a page that is gone.
    auto* autostart = m_root->findChild<SettingsPage*>()->findChild<SwitchRow*>(QStringLiteral("autostart"));
    ASSERT_NE(autostart, nullptr);
    EXPECT_EQ(autostart->spec().title, QStringLiteral("开机自启动"));
}

TEST_F(RootTest, ThePillOpensOneUpdateDialogOverTheScreens) {
    UpdateState checking;
    checking.stage = UpdateStage::checking;  // opening the dialog then starts no check of its own
    m_root->scope().read(updateControllerProvider).setStateForTesting(checking);
    auto* pill = m_root->findChild<QAbstractButton*>(QStringLiteral("update-pill"));
    ASSERT_NE(pill, nullptr);
    // click() runs the handler before it returns, so the dialog is looked for at once.
    pill->click();
    const QList<QWidget*> dialogs = m_root->findChildren<QWidget*>(QStringLiteral("update-dialog"));
    // findChildren counts every match, so a second dialog would show up here where findChild would
    // hide it.
    ASSERT_EQ(dialogs.size(), 1);
    // On the kit's barrier over the navigator, like every dialog: the caption buttons stay above.
    QWidget* barrier = dialogs.first()->parentWidget();
    EXPECT_EQ(barrier->objectName(), QStringLiteral("dialog-barrier"));
    EXPECT_EQ(barrier->parentWidget(), m_root->navigator());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // Sent straight to the barrier, so the case does not depend on which widget has the keyboard
    // focus.
    QCoreApplication::sendEvent(barrier, &escape);
    // Closing may end after the key has been handled, so the loop runs until the dialog has left
    // the tree. The pointers in dialogs must not be used after this.
    EXPECT_TRUE(test::spinUntil([&] { return !m_root->findChild<QWidget*>(QStringLiteral("update-dialog")); }));
}

// The root over a locked vault of its own (the built native library, secrets in memory): the
// caption buttons stay above the lock screen and still reach the window.
class LockedRootTest : public ::testing::Test {
protected:
    LockedRootTest() {
        // The library can be bound only once in a process, so a second fixture in the same process
        // keeps the existing binding.
        if (!NativeLib::instance().isInitialized()) {
            runTask(
                NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
        }
        std::unique_ptr<AppScope> scope = lightRootScope(m_registry);
        scope->overrideWithValue(secretStoreProvider, std::static_pointer_cast<SecretStore>(m_secrets));
        scope->overrideWithValue(securityDirectoryProvider,
                                 std::make_shared<QString>(QString::fromStdString(m_dir.file("support").string())));
        // Two iterations keep the password work short; the case needs a lock, not a strong one.
        scope->overrideWithValue(passwordIterationsProvider, std::make_shared<int>(2));
        scope->overrideWithValue(platformSecurityProvider, std::static_pointer_cast<PlatformSecurity>(m_platform));
        m_registry.setHandler(ChannelSide::program, QString::fromLatin1(kWindowChannel),
                              [this](QString method, QVariant) -> QCoro::Task<MethodReply> {
                                  // Records each method name, including the queries, which is why
                                  // the test looks for a name in the list and not at its last
                                  // entry.
                                  m_heard.append(method);
                                  // This query expects a boolean in its reply, so an empty success
                                  // would not do.
                                  if (method == QLatin1String("isMaximized")) co_return MethodReply::success(false);
                                  co_return MethodReply::success();
                              });
        m_root = std::make_unique<VorblenApp>(std::move(scope));
        m_root->resize(1280, 720);
        m_root->show();
    }
    ~LockedRootTest() override {
        settleStart(*m_root);
        // The root is destroyed by hand, so that it is gone before the clipboard's platform, which
        // is not a member of this fixture, is cleared.
        m_root.reset();
        PrivateClipboard::setPlatform(nullptr);
    }

    test::TempDir m_dir;
    std::shared_ptr<test::MemorySecretStore> m_secrets = std::make_shared<test::MemorySecretStore>();
    std::shared_ptr<test::RecordingPlatform> m_platform = std::make_shared<test::RecordingPlatform>();
    MethodChannels m_registry;
    QStringList m_heard;
    std::unique_ptr<VorblenApp> m_root;
};

TEST_F(LockedRootTest, CaptionButtonsStayAboveTheLockScreenAndWork) {
    KeyVault& vault = m_root->scope().read(keyVaultProvider);
    // The vault loads in the background; a password is set only once its stored state is known.
    ASSERT_TRUE(test::spinUntil([&] { return vault.state().loaded; }));
    // The order matters: the lock is turned on once there is a password to open it with, and only
    // then is the vault locked.
    runTask(vault.setPassword(QStringLiteral("correct horse")));
    runTask(vault.setLockEnabled(true));
    vault.lock();
    auto* gate = m_root->findChild<SecurityGate*>(QStringLiteral("security-gate"));
    ASSERT_NE(gate, nullptr);
    ASSERT_TRUE(gate->isLocked());
    auto* field = gate->findChild<QLineEdit*>(QStringLiteral("unlock-password"));
    ASSERT_NE(field, nullptr);
    // The gate counts as locked at once, but its field appears only after the event loop has run.
    ASSERT_TRUE(test::spinUntil([&] { return field->isVisible(); }));
    EXPECT_FALSE(m_root->navigator()->isVisible());

    struct Case {
        const char* key;
        const char* sent;
    };
    // The maximize button sends toggleMaximize, so the window's side decides which way to go.
    for (const Case& each : {Case{"window-minimize", "minimize"}, Case{"window-maximize", "toggleMaximize"},
                             Case{"window-close", "close"}}) {
        SCOPED_TRACE(each.key);
        auto* button = m_root->findChild<QAbstractButton*>(QString::fromLatin1(each.key));
        ASSERT_NE(button, nullptr);
        // What a press at the button's place reaches is the button, not the lock screen below.
        const QPoint middle = button->mapTo(m_root.get(), button->rect().center());
        // childAt returns the topmost visible child at a point, so anything lying over the button
        // would be returned in its place.
        EXPECT_EQ(m_root->childAt(middle), button);
        const QPoint at = button->rect().center();
        for (const QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            // The fourth value is the button that changed, left both times. The fifth is what is
            // held afterwards: left after the press, none after the release.
            QMouseEvent event(type, at, button->mapToGlobal(at), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(button, &event);
        }
        EXPECT_TRUE(test::spinUntil([&] { return m_heard.contains(QString::fromLatin1(each.sent)); }));
    }
    // The presses left the vault locked and the typed field where it was.
    EXPECT_TRUE(gate->isLocked());
    EXPECT_TRUE(field->isVisible());
}

// A root on the "system" theme, over a desktop portal of the test's own.
class SystemRootTest : public ::testing::Test {
protected:
    // The portal and the root's client get separate connections, so settings reach the root over
    // the bus, as from another process.
    SystemRootTest() : m_portal(m_bus.connect(QStringLiteral("portal"))) {
        // Set before the root is built, so its first read finds them. The scheme has to be an
        // unsigned integer, the type the portal uses: here 0 leads to the light theme and 1,
        // later, to the dark one.
        m_portal.values[QStringLiteral("org.freedesktop.appearance/color-scheme")] = QVariant::fromValue(uint(0));
        m_portal.values[QStringLiteral("org.gnome.desktop.interface/enable-animations")] = true;
        auto scope = std::make_unique<AppScope>();
        scope->overrideWithValue(methodChannelsProvider,
                                 std::shared_ptr<MethodChannels>(&m_registry, [](MethodChannels*) {}));
        scope->overrideWithValue(appPrefsDirectoryProvider, std::make_shared<std::optional<QString>>(std::nullopt));
        scope->overrideWithValue(initialAppPrefsProvider,
                                 std::make_shared<AppPrefs>(AppPrefs{ThemeMode::system, AppLanguage::en}));
        scope->overrideWithValue(
            systemAppearanceProvider,
            std::make_shared<SystemAppearance>(SystemAppearance::Sources{m_bus.connect(QStringLiteral("client")), false,
                                                                         std::chrono::milliseconds(2000)},
                                               nullptr));
        // Built last, when the portal already has its values and the scope its overrides.
        m_root = std::make_unique<VorblenApp>(std::move(scope));
        m_root->show();
    }

    // The bus comes first because the portal connects to it in the constructor's initializer list;
    // in reverse order, the root is destroyed first and the bus last.
    test::PrivateBus m_bus;
    test::FakePortalSettings m_portal;
    MethodChannels m_registry;
    std::unique_ptr<VorblenApp> m_root;
};

TEST_F(SystemRootTest, FollowsTheDesktopLive) {
    ASSERT_TRUE(m_portal.registered());
    QWidget* navigator = m_root->navigator();
    SystemAppearance& desktop = m_root->scope().read(systemAppearanceProvider);
    // Until the source is the portal, the checks below could pass on values that never came from
    // it.
    ASSERT_TRUE(test::spinUntil([&] { return desktop.source() == QStringLiteral("portal"); }));
    EXPECT_EQ(appThemeOf(navigator).brightness, Brightness::light);
    // The two answers differ on purpose: reduced is true even with animations enabled, while
    // statusReduced follows the desktop's setting and turns true further down.
    EXPECT_TRUE(Motion::reduced(navigator));
    EXPECT_FALSE(Motion::statusReduced(navigator));

    m_portal.change(QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"),
                    QVariant::fromValue(uint(1)));
    ASSERT_TRUE(test::spinUntil([&] { return appThemeOf(navigator).brightness == Brightness::dark; }));
    // rgba() packs alpha, red, green and blue, so this is an opaque light grey with 236 in each
    // colour.
    EXPECT_EQ(navigator->palette().color(QPalette::WindowText).rgba(), 0xFFECECECu);

    m_portal.change(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"), false);
    ASSERT_TRUE(test::spinUntil([&] { return Motion::statusReduced(navigator); }));
    EXPECT_TRUE(Motion::reduced(navigator));

    m_portal.change(QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("text-scaling-factor"), 1.25);
    // This setting was absent at the start, so its first value arrives as a change. The theme
    // holds the scaler's result, not the raw 1.25.
    ASSERT_TRUE(test::spinUntil([&] { return appThemeOf(navigator).textScale == desktopTextScaler(1.25); }));

    // A chosen theme beats the desktop's.
    m_root->scope().read(appPrefsProvider).setTheme(ThemeMode::light);
    // The portal still reports the dark scheme here, so light can only come from the preference.
    EXPECT_EQ(appThemeOf(navigator).brightness, Brightness::light);
}

}  // namespace
}  // namespace vorblen
