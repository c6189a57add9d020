// The Settings page's remote access and library card over the real remote access and LAN
// controllers (the router mapper over a scripted router, a board that takes every record, no
// public IPv6 address) and the real library handler over temporary folders.
#include "app/features/host/remote_section.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/core/async/completer.h"
#include "app/core/config_cipher.h"
#include "app/host/lan/host_calls.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/setting_rows.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_loop.h"
#include "tests/support/run_task.h"
#include "tests/support/scripted_remote_route.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinUntil;

// Reads wait until released, so that the section is caught before the host settings are read.
class HoldingCipher : public ConfigCipher {
public:
    // Calls are passed on to the wrapped cipher, so what was stored through it can still be read
    // here; the one difference is when a read starts.
    explicit HoldingCipher(std::shared_ptr<ConfigCipher> inner) : m_inner(std::move(inner)) {}
    // While holding, a read parks on a completer of its own and goes to the inner cipher only
    // after release(). The caller gets the inner cipher's result, just later; once released, reads
    // no longer wait.
    QCoro::Task<std::string> read(QString path) override {
        if (m_holding) {
            Completer<void> release;
            // The list keeps a copy because release() completes the waiting reads through it;
            // without this entry the coroutine would stay suspended.
            m_waiting.push_back(release);
            auto waiting = release.future();
            co_await std::move(waiting);
        }
        // The path was taken by value, so it lives in the coroutine frame across the wait and can
        // be moved on only now.
        auto reading = m_inner->read(std::move(path));
        co_return co_await std::move(reading);
    }
    // Writes are not held back, so storing something cannot hang on a release that has yet to
    // come.
    QCoro::Task<> write(QString path, std::string text) override {
        return m_inner->write(std::move(path), std::move(text));
    }
    QCoro::Task<std::string> seal(QString label, std::string text) override {
        return m_inner->seal(std::move(label), std::move(text));
    }
    QCoro::Task<std::string> open(QString label, std::string bytes) override {
        return m_inner->open(std::move(label), std::move(bytes));
    }
    // The flag is cleared before the completions, so a read begun by code that a completion wakes
    // goes straight through instead of queueing with no one left to release it. Swapping in an
    // empty list means a second call completes nothing twice.
    void release() {
        m_holding = false;
        for (auto& each : std::exchange(m_waiting, {})) each.complete();
    }

private:
    std::shared_ptr<ConfigCipher> m_inner;
    // Holding is the starting state and ends for good at the first release(); nothing sets it
    // back.
    bool m_holding = true;
    std::vector<Completer<void>> m_waiting;
};

// Two passes are needed: processEvents() runs the pending work but leaves deferred deletions
// alone, so widgets dropped with deleteLater() would still be found by name. The deletions go
// second because the first pass may be what posts them.
void settleRemoteSection() {
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class RemoteSectionTest : public test::HostScreensTest {
protected:
    // The overrides are put in before a test reads a controller from the scope. The board and
    // router already exist here, since members are initialised before the constructor body runs.
    RemoteSectionTest() { test::useScriptedRemoteRoute(*harness.scope, board, router); }

    // The section is a child of the parent widget, which owns it, so tests hold a plain pointer.
    // With settle false it is returned straight after show(), before the pending events are
    // handled.
    RemoteSection* section(bool settle = true) {
        QWidget* parent = root({760, 900});
        auto* layout = new QVBoxLayout(parent);
        auto* built = new RemoteSection(*harness.scope, parent);
        layout->addWidget(built);
        layout->addStretch(1);
        parent->show();
        if (settle) QApplication::processEvents();
        return built;
    }
    RemoteAccessController& remote() { return harness.scope->read(remoteAccessProvider); }
    // Remote access stored as given, one paired device, the LAN on and the first refresh done.
    void startRemote(bool enabled) {
        // The device and the settings are in place before the LAN starts, and the refresh is run
        // to its end, so callers can assert the final status at once. A scripted router answer has
        // to be set before this call, or the first refresh misses it.
        storeDevices({paired(device, 1)});
        HostSettings settings;
        settings.remoteEnabled = enabled;
        startLan(settings);
        runTask(remote().refresh());
    }
    // Searches the whole subtree by object name and type, and gives null when there is no match;
    // the default type accepts any kind of widget.
    template <typename T = QWidget>
    T* find(QWidget* in, const char* key) {
        return in->findChild<T*>(QString::fromLatin1(key));
    }
    // Asks whether the widget is unhidden up to its window, not whether the window is on screen.
    // Null counts as not shown, so a false result covers both a hidden widget and an absent one.
    static bool shown(QWidget* widget) { return widget && widget->isVisibleTo(widget->window()); }
    // Changes only the folder on a copy of the current settings, so that the remote access switch
    // keeps its value; an empty optional stops the sharing. The section has handled the pending
    // events when this returns.
    void storeFolder(std::optional<QString> folder) {
        runTask(host().updateSettings([folder](const HostSettings& old) {
            HostSettings next = old;
            next.libraryFolder = folder;
            return next;
        }));
        settleRemoteSection();
    }

    // Shared with the scope's overrides, so a test can script the router and count publications on
    // the objects the controllers use.
    std::shared_ptr<test::TakingBoard> board = std::make_shared<test::TakingBoard>();
    std::shared_ptr<test::ScriptedRouter> router = std::make_shared<test::ScriptedRouter>();
    test::TestDevice device;
};

TEST(RemoteStatusText, EveryStatusAndEveryMappingFailure) {
    const AppLocalizations& l10n = lookupAppLocalizations(AppLocale::fromTag(QStringLiteral("en")));
    auto failure = [](const char* code) { return std::optional(RemoteNetFailure::ofText(QString::fromLatin1(code))); };
    struct Case {
        RemoteStatus status;
        std::optional<RemoteNetFailure> failure;
        int count;
        const char* text;
    };
    // The count matters only to the published row, where 3 gives "Published for 3 devices". The
    // last row has a failure code without a text of its own and falls back to the line used when
    // there is no failure at all.
    const Case cases[] = {
        {RemoteStatus::off, {}, 0, "Off"},
        {RemoteStatus::needsLan, {}, 0, "Turn on the local network service first"},
        {RemoteStatus::working, {}, 0, "Finding addresses and publishing…"},
        {RemoteStatus::publishFailed, {}, 0, "The address could not be published. Check the network connection."},
        {RemoteStatus::needsDevice, {}, 0, "No paired devices"},
        {RemoteStatus::published, {}, 3, "Published for 3 devices"},
        {RemoteStatus::unreachable, {}, 0, "No usable address was found for remote access."},
        {RemoteStatus::unreachable, failure("portmap:not_public:carrier_nat"), 0,
         "The router is behind carrier-grade NAT (CGNAT). No direct route was found."},
        {RemoteStatus::unreachable, failure("portmap:not_public:private"), 0,
         "The router has no public external address. No direct route was found."},
        {RemoteStatus::unreachable, failure("portmap:no_gateway"), 0,
         "No default gateway was found. Check the host’s network connection."},
        {RemoteStatus::unreachable, failure("portmap:refused"), 0, "The router refused the port mapping request."},
        {RemoteStatus::unreachable, failure("portmap:timeout"), 0,
         "The router did not respond to the port mapping request in time."},
        {RemoteStatus::unreachable, failure("portmap:failed:odd"), 0, "No usable address was found for remote access."},
    };
    // Each row starts from a fresh state, so no failure or count carries over from the row before.
    for (const Case& c : cases) {
        RemoteState state;
        state.status = c.status;
        state.mappingFailure = c.failure;
        state.publishedCount = c.count;
        EXPECT_EQ(remoteStatusText(l10n, state), QString::fromUtf8(c.text)) << c.text;
    }
}

TEST(LibraryInfoText, AnswersThatShowTheNameTheNoneTextOrThePath) {
    const AppLocalizations& l10n = lookupAppLocalizations(AppLocale::fromTag(QStringLiteral("en")));
    const QString path = QStringLiteral("/srv/docs");
    struct Case {
        std::optional<HostAnswer> answer;
        const char* text;
    };
    // Wrong types inside a shared answer are tolerated: "many" and 2.5 both count as 0 files, and
    // the number 7 becomes the name "7". The path is the fallback when there is no answer, the
    // status is 500, the body is not a JSON object, or "shared" is absent. The 500 row carries a
    // good body to show that the status decides.
    const Case cases[] = {
        {std::nullopt, "/srv/docs"},
        {HostAnswer{200, R"({"shared":true,"name":"docs","files":3})"}, "docs · 3 files"},
        {HostAnswer{200, R"({"shared":true,"name":"docs","files":"many"})"}, "docs · 0 files"},
        {HostAnswer{200, R"({"shared":true,"name":"docs","files":2.5})"}, "docs · 0 files"},
        {HostAnswer{200, R"({"shared":true,"name":7,"files":1})"}, "7 · 1 files"},
        {HostAnswer{200, R"({"shared":false})"}, "No folder shared"},
        {HostAnswer{500, R"({"shared":true,"name":"docs","files":3})"}, "/srv/docs"},
        {HostAnswer{200, "files"}, "/srv/docs"},
        {HostAnswer{200, "[1]"}, "/srv/docs"},
        {HostAnswer{200, R"({"name":"docs"})"}, "/srv/docs"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(libraryInfoText(l10n, path, c.answer), QString::fromUtf8(c.text)) << c.text;
    }
}

TEST_F(RemoteSectionTest, BeforeTheSettingsAreReadOnlyTheSwitchOffAndTheEmptyLibraryShow) {
    HostSettings stored;
    stored.remoteEnabled = true;
    stored.libraryFolder = QStringLiteral("/srv/library");
    harness.storeSettings(stored);
    // Wraps the harness's own cipher so that the settings stored above can be read after the
    // release. It must be installed before the section is built, or the read would not be held.
    auto cipher = std::make_shared<HoldingCipher>(harness.cipher);
    harness.scope->overrideWithValue<ConfigCipher>(configCipherProvider, cipher);
    RemoteSection* built = section();
    // Confirms that the read is really being held; the checks below mean nothing once the settings
    // are there.
    ASSERT_FALSE(harness.scope->read(hostControllerProvider).state().settings);
    auto* toggle = find<SwitchRow>(built, "remote-access");
    ASSERT_NE(toggle, nullptr);
    // The stored value is true, so an off and disabled switch can only come from the unloaded
    // state. The same goes for the empty library line, as a folder is stored too.
    EXPECT_FALSE(toggle->appSwitch()->value());
    EXPECT_FALSE(toggle->appSwitch()->isEnabled());
    EXPECT_FALSE(shown(find(built, "remote-status")));
    EXPECT_FALSE(shown(find(built, "remote-revoke")));
    EXPECT_TRUE(shown(find(built, "library-folder")));
    EXPECT_EQ(find<QLabel>(built, "library-none")->text(), QStringLiteral("No folder shared"));
    EXPECT_TRUE(shown(find(built, "library-none")));

    // Once read, the stored values show.
    cipher->release();
    ASSERT_TRUE(spinUntil([&] { return host().state().settings.has_value(); }));
    settleRemoteSection();
    // This is the pointer found before the release, so the section has to update its switch in
    // place; replacing it would leave the pointer dangling.
    EXPECT_TRUE(toggle->appSwitch()->value());
    EXPECT_TRUE(toggle->appSwitch()->isEnabled());
    EXPECT_TRUE(shown(find(built, "remote-status")));
    EXPECT_TRUE(shown(find(built, "library-remove")));
    EXPECT_FALSE(shown(find(built, "library-none")));
}

TEST_F(RemoteSectionTest, AnUnreachableRouteShowsTheFailureInTheErrorColourAndRetryPublishes) {
    // Set before startRemote(), whose refresh meets this failure. No further answer is scripted,
    // and the retry below is expected to get a mapping.
    router->answers = {std::string("portmap:not_public:carrier_nat")};
    startRemote(true);
    ASSERT_EQ(remote().state().status, RemoteStatus::unreachable);
    RemoteSection* built = section();
    auto* status = find<QLabel>(built, "remote-status");
    ASSERT_TRUE(shown(status));
    EXPECT_EQ(status->text(),
              QStringLiteral("The router is behind carrier-grade NAT (CGNAT). No direct route was found."));
    EXPECT_EQ(status->palette().color(QPalette::WindowText), appThemeOf(built).error);
    EXPECT_TRUE(shown(find(built, "remote-tailnet-note")));
    auto* retry = find<QPushButton>(built, "remote-retry");
    ASSERT_TRUE(shown(retry));

    // The router now maps the port: the retry publishes for the one device.
    QTest::mouseClick(retry, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return remote().state().status == RemoteStatus::published; }));
    settleRemoteSection();
    EXPECT_EQ(status->text(), QStringLiteral("Published for 1 devices"));
    EXPECT_EQ(status->palette().color(QPalette::WindowText), appThemeOf(built).colors.muted);
    // The button is hidden rather than deleted, which is why the pointer from before the click can
    // still be used.
    EXPECT_FALSE(shown(retry));
    EXPECT_TRUE(shown(find(built, "remote-revoke")));
    // A lower bound, since the test does not fix how often a successful round publishes.
    EXPECT_GE(board->published, 1);
}

TEST_F(RemoteSectionTest, TheSwitchTurnsRemoteAccessOnAndOff) {
    startRemote(false);
    RemoteSection* built = section();
    auto* toggle = find<SwitchRow>(built, "remote-access");
    ASSERT_TRUE(toggle->appSwitch()->isEnabled());
    // The click goes to the switch inside the row, which is the control whose value and enabled
    // state are checked.
    QTest::mouseClick(toggle->appSwitch(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return remote().state().status == RemoteStatus::published; }));
    settleRemoteSection();
    EXPECT_TRUE(host().state().settings->remoteEnabled);
    EXPECT_TRUE(toggle->appSwitch()->value());
    EXPECT_EQ(find<QLabel>(built, "remote-status")->text(), QStringLiteral("Published for 1 devices"));
    QTest::mouseClick(toggle->appSwitch(), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return remote().state().status == RemoteStatus::off; }));
    settleRemoteSection();
    EXPECT_FALSE(host().state().settings->remoteEnabled);
    // The status line disappears when remote access is off, although remoteStatusText() does have
    // an "Off" text.
    EXPECT_FALSE(shown(find(built, "remote-status")));
}

TEST_F(RemoteSectionTest, RevokingReplacesTheMasterOnlyWhenConfirmed) {
    startRemote(true);
    ASSERT_EQ(remote().state().status, RemoteStatus::published);
    const std::optional<std::string> before = harness.secrets->value(kRemoteMasterSecret);
    ASSERT_TRUE(before);
    RemoteSection* built = section();
    // Opens the confirmation and presses the named button. The search starts at the window because
    // the dialog need not lie inside the section, and it waits for visibility so that the click
    // does not reach a button not yet on screen. A failed assertion here leaves only the lambda,
    // not the test.
    auto answer = [&](const char* key) {
        QTest::mouseClick(find<QPushButton>(built, "remote-revoke"), Qt::LeftButton);
        QPushButton* button = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            button = built->window()->findChild<QPushButton*>(QString::fromLatin1(key));
            return button != nullptr && button->isVisible();
        }));
        QTest::mouseClick(button, Qt::LeftButton);
    };
    // Taken before either dialog, so the confirmed revocation has to push the count above it.
    const int published = board->published;
    answer("remote-revoke-cancel");
    settleRemoteSection();
    EXPECT_EQ(harness.secrets->value(kRemoteMasterSecret), before);

    answer("remote-revoke-confirm");
    // The status is already published before the click and would satisfy the wait at once. The new
    // master and the higher count show that a fresh round has run with it.
    ASSERT_TRUE(spinUntil([&] {
        const auto now = harness.secrets->value(kRemoteMasterSecret);
        return now && now != before && remote().state().status == RemoteStatus::published &&
               board->published > published;
    }));
    EXPECT_EQ(harness.secrets->value(kRemoteMasterSecret)->size(), kRemoteMasterBytes);
}

TEST_F(RemoteSectionTest, TheSharedFolderShowsItsFilesAndFollowsItsChanges) {
    startRemote(false);
    QTemporaryDir first;
    QTemporaryDir second;
    // Three files, for the "3 files" expected below.
    for (const char* name : {"a.txt", "b.md", "c.txt"}) {
        QFile file(QDir(first.path()).filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("text\n");
    }
    RemoteSection* built = section();
    pickedDirectories.push_back(std::nullopt);  // cancelled: nothing stored
    QTest::mouseClick(find<QPushButton>(built, "library-choose"), Qt::LeftButton);
    settleRemoteSection();
    EXPECT_EQ(pickerTitles, QStringList{QStringLiteral("Choose folder…")});
    EXPECT_FALSE(host().state().settings->libraryFolder);

    pickedDirectories.push_back(first.path());
    QTest::mouseClick(find<QPushButton>(built, "library-choose"), Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return host().state().settings->libraryFolder == first.path(); }));
    settleRemoteSection();
    const QString firstName = QDir(first.path()).dirName();
    // The count arrives from an asynchronous call and the line appears only with a folder, so it
    // is looked up on every turn and may be null at first.
    ASSERT_TRUE(spinUntil([&] {
        auto* line = find<QLabel>(built, "library-info");
        return line && line->text() == firstName + QStringLiteral(" · 3 files");
    }));
    EXPECT_FALSE(shown(find(built, "library-none")));
    EXPECT_TRUE(shown(find(built, "library-remove")));

    // The same answer the device gets for the call.
    const HostAnswer answer =
        runTask((*harness.scope->shared(libraryCallHandlerProvider))(first.path(), "library.info", "{}"));
    EXPECT_EQ(libraryInfoText(lookupAppLocalizations(AppLocale::fromTag(QStringLiteral("en"))), first.path(), answer),
              firstName + QStringLiteral(" · 3 files"));

    // The second folder is empty, so "0 files" under its own name shows that the line asked again
    // and did not keep the first folder's answer.
    storeFolder(second.path());
    ASSERT_TRUE(spinUntil([&] {
        auto* line = find<QLabel>(built, "library-info");
        return line && line->text() == QDir(second.path()).dirName() + QStringLiteral(" · 0 files");
    }));

    // Deleted after it was chosen: the reload says nothing is shared, the row still stops sharing.
    ASSERT_TRUE(second.remove());
    QTest::mouseClick(find<QToolButton>(built, "library-reload"), Qt::LeftButton);
    ASSERT_TRUE(
        spinUntil([&] { return find<QLabel>(built, "library-info")->text() == QStringLiteral("No folder shared"); }));
    // The button depends on the stored setting, not on the disk, so a folder that is gone can
    // still be unshared.
    auto* remove = find<QPushButton>(built, "library-remove");
    ASSERT_TRUE(shown(remove));
    QTest::mouseClick(remove, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !host().state().settings->libraryFolder; }));
    settleRemoteSection();
    // The line is destroyed here, not hidden; the deferred deletions run by settleRemoteSection()
    // make the lookup return null.
    EXPECT_EQ(find<QLabel>(built, "library-info"), nullptr);
    EXPECT_TRUE(shown(find(built, "library-none")));
    EXPECT_TRUE(shown(find(built, "library-choose")));
}

TEST_F(RemoteSectionTest, AFailingLibraryAnswerLeavesThePath) {
    startRemote(false);
    int calls = 0;
    // The handler is replaced before a folder is stored, so the first call already reaches it. It
    // counts through a reference to a local, so it must not be called after the test body ends.
    harness.scope->overrideWithValue(libraryCallHandlerProvider,
                                     std::make_shared<LibraryCallHandler>(
                                         [&calls](std::optional<QString>, QString, QString) -> QCoro::Task<HostAnswer> {
                                             ++calls;
                                             // The first answer has a well-formed body under
                                             // status 500, the second call throws; both ways of
                                             // failing have to end in the plain path.
                                             if (calls == 1)
                                                 co_return HostAnswer{500, R"({"shared":true,"name":"x","files":1})"};
                                             throw std::runtime_error("gone");
                                         }));
    RemoteSection* built = section();
    storeFolder(QStringLiteral("/srv/library"));
    ASSERT_TRUE(spinUntil([&] { return calls == 1; }));
    settleRemoteSection();
    EXPECT_EQ(find<QLabel>(built, "library-info")->text(), QStringLiteral("/srv/library"));
    auto* reload = find<QToolButton>(built, "library-reload");
    // The counter rises when the handler starts, not when the line has its answer. Clicking before
    // the button is enabled again would be ignored and the second call would not come.
    ASSERT_TRUE(spinUntil([&] { return reload->isEnabled(); }));
    QTest::mouseClick(reload, Qt::LeftButton);
    // Both conditions are needed: the count shows that the second call began, the enabled button
    // that its exception was handled and loading ended.
    ASSERT_TRUE(spinUntil([&] { return calls == 2 && reload->isEnabled(); }));
    EXPECT_EQ(find<QLabel>(built, "library-info")->text(), QStringLiteral("/srv/library"));
}

}  // namespace
}  // namespace vorblen
