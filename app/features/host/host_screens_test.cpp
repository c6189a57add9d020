// The host screens offscreen: the shell's layouts and selection, the Models page's rows, flows and
// banners, the Devices page's states and the local API card, over the real host and LAN
// controllers.
#include "tests/support/host_screens.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTimeZone>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/chat/chat_view_watch.h"
#include "app/core/app_window.h"
#include "app/core/async/completer.h"
#include "app/core/pickers.h"
#include "app/features/host/devices_page.h"
#include "app/features/host/host_shell.h"
#include "app/features/host/host_texts.h"
#include "app/features/host/model_row.h"
#include "app/features/host/models_page.h"
#include "app/features/host/pairing_card.h"
#include "app/features/host/running_card.h"
#include "app/features/host/service_card.h"
#include "app/features/host/settings_page.h"
#include "app/host/host_store.h"
#include "app/host/local_chat_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/store/content_store.h"
#include "app/store/key_vault.h"
#include "app/ui/copy_row.h"
#include "app/ui/setting_rows.h"
#include "app/ui/status_banner.h"
#include "app/ui/toast.h"
#include "tests/support/model_fixtures.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/run_task.h"
#include "tests/support/screens.h"
#include "tests/support/wait_until.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// The expected texts come from the same tables as the shown ones where a test is about which
// message appears and not about its wording.
const AppLocalizations& english() {
    return lookupAppLocalizations(AppLocale(QStringLiteral("en")));
}

// The name equals the id, so toasts, rows and lookups share one text. An external model gets a URL
// for its path, the others a file path that need not exist. The size is 500 times 1048576 bytes,
// shown as "500 MB".
LocalModel model(const QString& id, ModelKind kind = ModelKind::text, ModelSource source = ModelSource::imported) {
    LocalModel m;
    m.id = id;
    m.name = id;
    m.path = source == ModelSource::external ? QStringLiteral("http://192.168.1.20:8080/v1")
                                             : QStringLiteral("/m/") + id + ".gguf";
    m.source = source;
    m.size = 500LL * 1048576;
    m.meta = ModelMeta{};
    m.meta->kind = kind;
    return m;
}

// The settings are filled in even when nothing is selected, so that a test can write through
// state.settings-> straight away.
HostState loadedState(std::vector<LocalModel> models, std::optional<QString> selected = std::nullopt) {
    HostState state;
    state.loaded = true;
    state.models = std::move(models);
    HostSettings settings;
    settings.selectedModelId = selected;
    state.settings = settings;
    return state;
}

// Lets the widgets a render replaced go, so that lookups by key find only what is shown.
void flush() {
    // Pending events go first, so that the cards replaced while handling them are among those
    // deleted by the second call; processEvents alone does not carry out deferred deletes.
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST(HostTexts, UptimeCountdownAndBytes) {
    const AppLocalizations& l10n = english();
    const QDateTime start = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    struct Case {
        const char* name;
        qint64 seconds;
        const char* uptime;
    };
    // Uptime is cut to whole minutes and never falls below 1: 30 seconds and even a start in the
    // future give "1 min", and 3599 seconds give 59 and not 60. From 3600 on hours appear, and
    // 7500 seconds are 2 h 5 min.
    const Case uptimes[] = {{"30 s", 30, "1 min"},
                            {"future start", -90, "1 min"},
                            {"59:59", 3599, "59 min"},
                            {"one hour", 3600, "1 h 0 min"},
                            {"125 min", 7500, "2 h 5 min"}};
    for (const Case& c : uptimes) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatUptime(l10n, start, start.addSecs(c.seconds)), QString::fromUtf8(c.uptime));
    }
    struct Countdown {
        const char* name;
        qint64 msLeft;
        const char* text;
    };
    // The time left is cut down to whole seconds, so 299,999 ms read 4:59 and 7,500 ms read 0:07.
    // An expiry already past stays at 0:00 and does not go negative.
    const Countdown countdowns[] = {{"just opened", 300'000 - 1, "4:59"},
                                    {"65 s", 65'000, "1:05"},
                                    {"7 s", 7'500, "0:07"},
                                    {"now", 0, "0:00"},
                                    {"past", -10'000, "0:00"}};
    for (const Countdown& c : countdowns) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatCountdown(start.addMSecs(c.msLeft), start), QString::fromUtf8(c.text));
    }
    // The unit changes by the byte count, not by the rounded number. One byte below 1024 cubed is
    // still counted in MB and rounds up to "1024 MB"; the next byte makes it "1.0 GB".
    EXPECT_EQ(formatBytes(1073741823), QStringLiteral("1024 MB"));
    EXPECT_EQ(formatBytes(1073741824), QStringLiteral("1.0 GB"));
    EXPECT_EQ(formatBytes(1610612736), QStringLiteral("1.5 GB"));
    EXPECT_EQ(formatBytes(500LL * 1048576), QStringLiteral("500 MB"));
}

TEST(HostTexts, DeviceNotes) {
    const AppLocalizations& l10n = english();
    struct Case {
        const char* name;
        LlmDeviceNote note;
        std::optional<DeviceSpeed> speed;
        std::optional<QString> failed;
        std::optional<QString> text;
    };
    // The note decides first: with none there is no text even though speeds are known, and a
    // measured note without speeds has none either. A speed of 0 is drawn as a dash, 7.43 as 7.4.
    // A fallback without a device name uses the general word for the device.
    const Case cases[] = {
        {"none", LlmDeviceNote::none, DeviceSpeed{3, 4}, std::nullopt, std::nullopt},
        {"gpu speed 0", LlmDeviceNote::measuredCpu, DeviceSpeed{0, 7.43}, std::nullopt,
         QStringLiteral("Measured: integrated GPU — tok/s, CPU 7.4 tok/s. Using the CPU.")},
        {"measured without speeds", LlmDeviceNote::measuredGpu, std::nullopt, std::nullopt, std::nullopt},
        {"fell back without a name", LlmDeviceNote::gpuFailed, std::nullopt, std::nullopt,
         l10n.loadDevice() + QStringLiteral(" failed to start. Using the CPU instead.")},
        {"garbled", LlmDeviceNote::garbled, std::nullopt, QStringLiteral("Arc"),
         l10n.llmDeviceGarbled(QStringLiteral("Arc"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostState state;
        state.deviceNote = c.note;
        state.deviceSpeed = c.speed;
        state.failedDevice = c.failed;
        EXPECT_EQ(deviceNoteText(l10n, state), c.text);
    }
}

TEST(HostTexts, RunningStatisticsLine) {
    const AppLocalizations& l10n = english();
    const QDateTime now = QDateTime::fromSecsSinceEpoch(1'700'000'000);
    PerfState perf;
    // Without a start time the line is empty.
    EXPECT_EQ(runningStatsText(l10n, perf, now), QString());
    // With a start time but no devices and no replies, the other two parts are left out, not shown
    // as zeros.
    perf.since = now.addSecs(-30);
    EXPECT_EQ(runningStatsText(l10n, perf, now), QStringLiteral("Running for 1 min"));
    perf.online.insert(QStringLiteral("a"), 1);
    perf.replies = 1;
    EXPECT_EQ(runningStatsText(l10n, perf, now), QStringLiteral("Running for 1 min · 1 device online · 1 reply"));
    // The second key comes in with the value 2, and the line says 2 devices and not 3: the keys
    // are counted, not the sum of their values.
    perf.online.insert(QStringLiteral("b"), 2);
    perf.replies = 3;
    EXPECT_EQ(runningStatsText(l10n, perf, now), QStringLiteral("Running for 1 min · 2 devices online · 3 replies"));
}

class HostShellTest : public test::HostScreensTest {};

// Checks both sides of the two limits: 1000 is the least width that counts as wide, and 560 the
// least at which the narrow layout still shows its title pills.
TEST_F(HostShellTest, LayoutFollowsTheWidth) {
    HostShell* built = shell({1000, 700});
    EXPECT_TRUE(built->isWide());
    EXPECT_TRUE(built->findChild<QWidget*>(QStringLiteral("sidebar"))->isVisible());
    EXPECT_FALSE(built->findChild<QWidget*>(QStringLiteral("host-bottom-bar"))->isVisible());
    struct Case {
        int width;
        bool wide;
        bool pills;
    };
    // The last case goes back to 1000 after the narrow ones, so the way back to the wide layout is
    // covered too.
    for (const Case c :
         {Case{999, false, true}, Case{560, false, true}, Case{559, false, false}, Case{1000, true, true}}) {
        SCOPED_TRACE(c.width);
        built->window()->resize(c.width, 700);
        QApplication::processEvents();
        EXPECT_EQ(built->isWide(), c.wide);
        EXPECT_EQ(built->findChild<QWidget*>(QStringLiteral("host-bottom-bar"))->isVisible(), !c.wide);
        EXPECT_EQ(built->titlePillsShown(), c.pills);
        // The chat reaches its conversations through the drawer only while no sidebar lists them.
        QWidget* chat = built->findChild<QWidget*>(QStringLiteral("host-chat-source"));
        ASSERT_TRUE(chat);
        // The shell opens on Models, so the chat page itself is hidden and isVisible() would be
        // false throughout. isVisibleTo() asks whether the button would show if the chat did.
        EXPECT_EQ(chat->findChild<QWidget*>(QStringLiteral("drawer-button"))->isVisibleTo(chat), !c.wide);
        EXPECT_EQ(chat->findChild<QWidget*>(QStringLiteral("new-chat"))->isVisibleTo(chat), !c.wide);
    }
}

// The limit is on the height of the sidebar's column and not on that of the window: from 540 the
// monitor is shown, below that its divider is.
TEST_F(HostShellTest, MonitorNeedsA540HighColumn) {
    HostShell* built = shell({1100, 800});
    QWidget* column = built->findChild<QWidget*>(QStringLiteral("sidebar-conversations"))->parentWidget();
    for (const int height : {540, 539, 541}) {
        SCOPED_TRACE(height);
        // The window is changed by what the column lacks. With a window of 800 and a column of
        // 700, a wanted 540 gives 800 - 700 + 540 = 640.
        built->window()->resize(1100, built->window()->height() - column->height() + height);
        QApplication::processEvents();
        // Confirms that the column took the whole difference; otherwise the checks below would be
        // about some other height.
        ASSERT_EQ(column->height(), height);
        EXPECT_EQ(built->monitorShown(), height >= 540);
        EXPECT_EQ(built->findChild<QWidget*>(QStringLiteral("sidebar-monitor-divider"))->isVisible(), height < 540);
    }
}

TEST_F(HostShellTest, OpensOnModelsAndSettingsRequestsStayOnSettings) {
    HostShell* built = shell({1100, 760});
    // Page 1, Models, is the start; the tests below use 0 for the chat, 2 for the devices and 4
    // for the settings.
    EXPECT_EQ(built->pageIndex(), 1);
    auto* settings = built->findChild<QAbstractButton*>(QStringLiteral("sidebar-settings"));
    EXPECT_FALSE(settings->isChecked());
    EXPECT_EQ(settings->accessibleName(), QStringLiteral("Settings"));
    QTest::mouseClick(built->findChild<QAbstractButton*>(QStringLiteral("sidebar-chat")), Qt::LeftButton);
    EXPECT_EQ(built->pageIndex(), 0);
    // The request goes through a shared instance and not through the shell, as a menu entry
    // outside the shell would send it.
    SettingsMenuRequests::instance().add();
    EXPECT_EQ(built->pageIndex(), 4);
    EXPECT_TRUE(settings->isChecked());
    // Two more requests while Settings is already open: they must not toggle back to the page
    // before.
    SettingsMenuRequests::instance().add();
    SettingsMenuRequests::instance().add();
    EXPECT_EQ(built->pageIndex(), 4);
    EXPECT_EQ(built->currentPage()->objectName(), QStringLiteral("host-settings-page"));
    QTest::mouseClick(built->findChild<QAbstractButton*>(QStringLiteral("sidebar-new-chat")), Qt::LeftButton);
    EXPECT_EQ(built->pageIndex(), 0);
}

TEST_F(HostShellTest, TypedTextSurvivesPageSwitches) {
    HostShell* built = shell({1100, 760});
    // A field of the test's own stands in for typed text. The shell has to keep the page it sits
    // in; were the page built again, the field would go with it.
    auto* field = new QLineEdit(built->page(0));
    built->pageSlot(0)->addWidget(field);
    built->selectPage(0);
    QApplication::processEvents();
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("half a thought"));
    QTest::mouseClick(built->findChild<QAbstractButton*>(QStringLiteral("sidebar-devices")), Qt::LeftButton);
    // At 800 the shell is narrow, so the way back is a button of the bottom bar and no longer one
    // of the sidebar. The text has to outlive both the page switch and the change of layout.
    built->window()->resize(800, 700);
    QApplication::processEvents();
    QTest::mouseClick(built->findChild<QAbstractButton*>(QStringLiteral("nav-chat")), Qt::LeftButton);
    EXPECT_EQ(built->pageIndex(), 0);
    EXPECT_EQ(field->text(), QStringLiteral("half a thought"));
}

TEST_F(HostShellTest, ALanguageChangeRenamesEverythingAndKeepsThePage) {
    HostShell* built = shell({1100, 760});
    // Page 2 is not the page the shell opens on, so a shell that started over on a language change
    // would be noticed.
    built->selectPage(2);
    switchLanguage(built->window(), AppLocale(QStringLiteral("zh")));
    QList<QLabel*> titles = built->findChildren<QLabel*>(QStringLiteral("host-title"));
    ASSERT_FALSE(titles.isEmpty());
    EXPECT_EQ(titles.front()->text(), QStringLiteral("沃布伦"));
    // In Chinese the name stands in Chinese characters, with the Latin one in a label of its own.
    EXPECT_EQ(built->findChild<QLabel*>(QStringLiteral("host-title-latin"))->text(), QStringLiteral("Vorblen"));
    EXPECT_EQ(built->pageIndex(), 2);
    EXPECT_EQ(built->findChild<QAbstractButton*>(QStringLiteral("sidebar-devices"))->text(),
              lookupAppLocalizations(AppLocale(QStringLiteral("zh"))).navDevices());
}

TEST_F(HostShellTest, OnlineTagCountsDevices) {
    HostShell* built = shell({1100, 760});
    auto* tag = built->findChild<QLabel*>(QStringLiteral("sidebar-online"));
    EXPECT_FALSE(tag->isVisible());
    PerfState perf;
    // Three keys with the value 1 each, for "3 online".
    for (const char* key : {"a", "b", "c"}) perf.online.insert(QString::fromLatin1(key), 1);
    built->renderOnline(perf);
    EXPECT_TRUE(tag->isVisible());
    EXPECT_EQ(tag->text(), QStringLiteral("3 online"));
    // An empty state takes the tag away again; it does not stay with a zero.
    built->renderOnline(PerfState{});
    EXPECT_FALSE(tag->isVisible());
}

// The sidebar's list of host chats over the watch that rebuilds the chat controllers when the
// vault's view changes.
class SidebarAfterViewChange : public test::HostScreensTest {
protected:
    void SetUp() override {
        // The content folders have to be in place before the vault is built, so this stops the
        // test if something has read the vault already.
        ASSERT_FALSE(harness.scope->isBuilt(keyVaultProvider));
        useContentFolders();
        // What the host keeps outside the chats: a model and a paired device.
        HostStore store(harness.dir.path(), harness.cipher);
        // Both are written to the store before the shell and the host are built, so the host finds
        // them at its start. The last test checks that destroying the chats leaves them alone.
        runTask(store.saveModels({model(QStringLiteral("kept"))}));
        storeDevices({paired(m_phone, 1)});
        // Comes before the shell, so that the list in the sidebar is built with the watch already
        // running.
        watchChatView(*harness.scope, {localChatControllerProvider});
        m_list = shell({1100, 760})->findChild<QWidget*>(QStringLiteral("sidebar-conversations"));
        ASSERT_NE(m_list, nullptr);
    }
    // Reads the scope each time: after an erase or an unlock the controller can be another one,
    // and a kept reference would point at the old.
    LocalChatController& chat() { return harness.scope->read(localChatControllerProvider); }
    KeyVault& vault() { return harness.scope->read(keyVaultProvider); }
    // A row is keyed by its conversation's id.
    bool shows(const std::string& id) {
        // Rows on their way out are deleted first, so that they do not count as shown.
        flush();
        // Goes through all widgets with this id, since a hidden one may come before the visible
        // one.
        for (QWidget* row : m_list->findChildren<QWidget*>(QString::fromStdString(id))) {
            if (row->isVisibleTo(m_list)) return true;
        }
        return false;
    }
    // The titles of the rows shown, read as a screen reader would.
    QStringList titlesShown() {
        flush();
        QStringList titles;
        // Takes the visible widgets whose object name is the id of a conversation in the current
        // state; other named parts of the list drop out that way.
        for (QWidget* row : m_list->findChildren<QWidget*>()) {
            const QString id = row->objectName();
            if (!row->isVisibleTo(m_list) || id.isEmpty()) continue;
            for (const Conversation& c : chat().state().conversations) {
                if (c.id == id) titles << row->accessibleName();
            }
        }
        // Sorted here and in decoyTitles(), so that comparing the two does not depend on the order
        // of the rows.
        titles.sort();
        return titles;
    }
    static QStringList decoyTitles() {
        QStringList titles;
        // The presets are made afresh with the present time, so only their titles are fit to be
        // compared with what the sidebar shows.
        for (const Conversation& c : decoyConversations(QStringLiteral("en"), QDateTime::currentDateTime())) {
            titles << c.title(QString());
        }
        titles.sort();
        return titles;
    }
    // Once the controller has read its list (which would replace what is added before), a
    // conversation with one question; its id.
    std::string add(const QString& question) {
        // EXPECT and not ASSERT: an ASSERT returns without a value, which a function returning a
        // string does not allow. A timeout is therefore recorded and the code goes on.
        EXPECT_TRUE(test::spinUntil([&] { return chat().state().loaded; }));
        const QString id = runTask(chat().newConversation());
        // The function is asked about each conversation and answers nullopt for those it leaves as
        // they are; only the new one gets the question, which then serves as its title.
        runTask(chat().updateConversations([&](const Conversation& c) -> std::optional<Conversation> {
            if (c.id != id) return std::nullopt;
            return c.withMessages(
                {{.role = "user", .text = question, .at = ChatTime(QDateTime::currentDateTimeUtc())}});
        }));
        return id.toStdString();
    }

    QWidget* m_list = nullptr;
    test::TestDevice m_phone;
};

// The old row has to go and a row for a chat added afterwards has to come. The second half shows
// that the list follows the new controller and was not merely cleared.
TEST_F(SidebarAfterViewChange, AnEraseEmptiesItAndItShowsWhatTheNewControllerHolds) {
    const std::string kettle = add(QStringLiteral("What is a kettle?"));
    ASSERT_TRUE(test::spinUntil([&] { return shows(kettle); }, 20s));
    runTask(vault().reset({}));
    ASSERT_TRUE(test::spinUntil([&] { return !shows(kettle); }, 20s));
    // add() waits until the new controller has loaded, so the question is not lost to its first
    // read of the stored list.
    const std::string giraffe = add(QStringLiteral("How tall is a giraffe?"));
    EXPECT_TRUE(test::spinUntil([&] { return shows(giraffe); }, 20s));
}

TEST_F(SidebarAfterViewChange, TheDecoyPasswordHidesTheRealChatsAndTheDestroyPasswordEmptiesIt) {
    // The real password comes first, then the two special ones. The flag tells them apart: true
    // makes the decoy password, false the one that empties the chats. The lock is turned on last.
    runTask(vault().setPassword(QStringLiteral("correct horse")));
    runTask(vault().setSpecialPassword(QStringLiteral("decoy horse"), true, QStringLiteral("en")));
    runTask(vault().setSpecialPassword(QStringLiteral("burn horse"), false, QStringLiteral("en")));
    runTask(vault().setLockEnabled(true));
    // Added before the first lock, so it belongs to the real view and has something to lose in
    // each of the steps below.
    const std::string kettle = add(QStringLiteral("What is a kettle?"));
    ASSERT_TRUE(test::spinUntil([&] { return shows(kettle); }, 20s));

    vault().lock();
    runTask(vault().unlockWithPassword(QStringLiteral("decoy horse")));
    // Asserted first, so that a failed unlock is not taken for a list that failed to change.
    ASSERT_TRUE(vault().state().decoyView());
    // The preset conversations the decoy password was given, in place of the real one.
    ASSERT_TRUE(test::spinUntil([&] { return titlesShown() == decoyTitles(); }, 20s))
        << titlesShown().join(u'|').toStdString();
    // The real chat must not show, even though it is still stored; the next unlock proves that it
    // is.
    EXPECT_FALSE(shows(kettle));

    vault().lock();
    runTask(vault().unlockWithPassword(QStringLiteral("correct horse")));
    ASSERT_FALSE(vault().state().decoyView());
    // Exactly the one real title: the chat has come back and none of the presets is left beside
    // it.
    ASSERT_TRUE(test::spinUntil([&] { return titlesShown() == QStringList{QStringLiteral("What is a kettle?")}; }, 20s))
        << titlesShown().join(u'|').toStdString();

    vault().lock();
    runTask(vault().unlockWithPassword(QStringLiteral("burn horse")));
    // Unlocking with the third password is itself what erases; no further call is made.
    ASSERT_TRUE(test::spinUntil([&] { return !shows(kettle); }, 20s));
    // Before the controller has read its list the conversations are empty too, so the check below
    // would mean nothing without this wait.
    ASSERT_TRUE(test::spinUntil([&] { return chat().state().loaded; }));
    EXPECT_TRUE(chat().state().conversations.empty());
    // The models and the paired device stay.
    HostStore store(harness.dir.path(), harness.cipher);
    // Read through a store of its own over the same folder and cipher, so this looks at what is on
    // disk and not at what a controller remembers.
    const std::vector<LocalModel> models = runTask(store.loadModels());
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models.front().id, QStringLiteral("kept"));
    const std::vector<PairedDevice> devices = runTask(store.loadDevices());
    ASSERT_EQ(devices.size(), 1u);
    // Compares the key, by which the phone is known, and not just the number of devices.
    EXPECT_EQ(devices.front().key, m_phone.keys.publicKey);
    // The running host holds the model as well, not only the files.
    ASSERT_EQ(host().state().models.size(), 1u);
}

class ModelsPageTest : public test::HostScreensTest {
protected:
    // Shown in a window at once, since several tests ask isVisible(), which is false as long as an
    // ancestor is hidden.
    ModelsPage* page() {
        QWidget* parent = root({900, 900});
        auto* layout = new QVBoxLayout(parent);
        auto* built = new ModelsPage(*harness.scope, parent);
        layout->addWidget(built);
        parent->show();
        QApplication::processEvents();
        return built;
    }
};

// An image model gets no row here, so a state holding only one counts as empty, although its list
// of models is not.
TEST_F(ModelsPageTest, ImageModelsOnlyShowTheEmptyState) {
    ModelsPage* built = page();
    built->render(loadedState({model(QStringLiteral("pixels"), ModelKind::image)}), {});
    EXPECT_TRUE(built->findChild<QWidget*>(QStringLiteral("models-empty"))->isVisible());
    EXPECT_FALSE(built->findChild<QWidget*>(QStringLiteral("models-list"))->isVisible());
    EXPECT_EQ(built->row(QStringLiteral("pixels")), nullptr);
}

// Neither kind offers load settings. The embedding model can't be selected either, as its radio is
// disabled; the external one names its engine by host and port, cut out of the URL in its path.
TEST_F(ModelsPageTest, RowsOfEmbeddingAndExternalModels) {
    ModelsPage* built = page();
    LocalModel external = model(QStringLiteral("far"), ModelKind::text, ModelSource::external);
    // For an external model this flag is what brings the vision badge; no projector file is given.
    external.remoteVision = true;
    built->render(loadedState({model(QStringLiteral("embed"), ModelKind::embedding), external}), {});
    ModelRow* embed = built->row(QStringLiteral("embed"));
    ASSERT_NE(embed, nullptr);
    EXPECT_FALSE(embed->radio()->isEnabled());
    EXPECT_NE(embed->findChild<QWidget*>(QStringLiteral("badge-embedding")), nullptr);
    EXPECT_EQ(embed->findChild<QLabel*>(QStringLiteral("model-hint-embed"))->text(),
              QStringLiteral("Embedding model · for the local API · 500 MB"));
    EXPECT_FALSE(embed->findChild<QWidget*>(QStringLiteral("load-settings-embed"))->isVisible());
    ModelRow* far = built->row(QStringLiteral("far"));
    EXPECT_EQ(far->findChild<QLabel*>(QStringLiteral("model-hint-far"))->text(),
              QStringLiteral("External engine · 192.168.1.20:8080"));
    EXPECT_FALSE(far->findChild<QWidget*>(QStringLiteral("load-settings-far"))->isVisible());
    EXPECT_NE(far->findChild<QWidget*>(QStringLiteral("badge-vision")), nullptr);
    QStringList entries;
    for (QAction* action : far->menu()->actions()) entries << action->objectName();
    // The menu of an external model has one entry, and that is to remove it.
    EXPECT_EQ(entries, QStringList{QStringLiteral("remove")});
}

// Model "a" is the busy one and "b" is looked at: the selection is locked for the whole page while
// an engine starts or runs, not just for the model in use.
TEST_F(ModelsPageTest, WhileStartingOrRunningOnlyRemoveAndLoadSettingsStay) {
    ModelsPage* built = page();
    for (const EngineStatus status : {EngineStatus::starting, EngineStatus::running}) {
        SCOPED_TRACE(hostEnumName(status).toStdString());
        HostState state = loadedState({model(QStringLiteral("a")), model(QStringLiteral("b"))}, QStringLiteral("a"));
        state.status = status;
        state.runningModelId = QStringLiteral("a");
        built->render(state, {});
        ModelRow* row = built->row(QStringLiteral("b"));
        EXPECT_FALSE(row->radio()->isEnabled());
        EXPECT_FALSE(row->selectable());
        EXPECT_TRUE(row->findChild<QWidget*>(QStringLiteral("load-settings-b"))->isEnabled());
        for (QAction* action : row->menu()->actions()) {
            // Each entry of the menu is enabled exactly if it is the one that removes the model.
            EXPECT_EQ(action->isEnabled(), action->objectName() == QLatin1String("remove"))
                << action->objectName().toStdString();
        }
    }
}

// Counts redraws of "b" while first "a" alone changes and then the selection, which touches both
// rows.
TEST_F(ModelsPageTest, ARowRedrawsOnlyWhenItsOwnPartChanged) {
    ModelsPage* built = page();
    HostState state = loadedState({model(QStringLiteral("a")), model(QStringLiteral("b"))}, QStringLiteral("a"));
    built->render(state, {});
    ModelRow* a = built->row(QStringLiteral("a"));
    ModelRow* b = built->row(QStringLiteral("b"));
    const int before = b->redrawsForTesting();
    PerfState perf;
    perf.modelSpeeds[QStringLiteral("a")] = 12.34;
    // The number of replies is not part of what a row shows, so it must not cause a redraw of "b".
    perf.replies = 5;
    built->render(state, perf);
    EXPECT_EQ(b->redrawsForTesting(), before);
    // The same widget as before: a row is brought up to date in place, so the pointers taken above
    // stay good.
    EXPECT_EQ(built->row(QStringLiteral("a")), a);
    // 12.34 is shown with one decimal, as 12.3.
    EXPECT_TRUE(
        a->findChild<QLabel*>(QStringLiteral("model-hint-a"))->text().endsWith(QStringLiteral("Avg 12.3 tok/s")));
    state.settings->selectedModelId = QStringLiteral("b");
    built->render(state, perf);
    // One redraw for one change, not one for each part of the row that differs.
    EXPECT_EQ(b->redrawsForTesting(), before + 1);
    EXPECT_TRUE(b->radio()->isChecked());
}

TEST_F(ModelsPageTest, ImportAddsSelectsAndRefusesWithTheirToasts) {
    VORBLEN_NEED_MODEL_FIXTURES(fixtures);
    host();
    ModelsPage* built = page();
    const QString tiny = QString::fromStdString(fixtures.model);
    QFile text(harness.dir.filePath(QStringLiteral("notes.gguf")));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    // The name ends in .gguf but the content is plain words, so the refusal must come from reading
    // the file.
    text.write("just some words, not a model");
    text.close();

    // Each click takes the next entry: the text file, the model, the same model again, and an
    // empty list, which is what a cancelled picker gives.
    pickedFiles = {{text.fileName()}, {tiny}, {tiny}, {}};
    auto* import = built->findChild<QPushButton*>(QStringLiteral("models-import"));
    QTest::mouseClick(import, Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return !test::shownToastText(built).isEmpty(); }));
    EXPECT_EQ(test::shownToastText(built), english().rejectNotGguf());
    EXPECT_TRUE(host().state().models.empty());

    QTest::mouseClick(import, Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return host().state().models.size() == 1; }));
    // A copy, because the checks further down run after the host's state has been replaced.
    const LocalModel added = host().state().models.front();
    // The toast is waited for on its own; the model in the state does not mean that it is up yet.
    ASSERT_TRUE(test::spinUntil([&] { return test::shownToastText(built) == english().importOk(added.name); }));
    ASSERT_NE(built->row(added.id), nullptr);
    // The first model imported is selected without a further click.
    EXPECT_TRUE(built->row(added.id)->radio()->isChecked());

    QTest::mouseClick(import, Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return test::shownToastText(built) == english().importAlready(added.name); }));
    // The second import of the same file is answered with a toast and adds no second entry.
    EXPECT_EQ(host().state().models.size(), 1u);

    // A cancelled picker changes nothing.
    QTest::mouseClick(import, Qt::LeftButton);
    QApplication::processEvents();
    // Four pickers for four clicks, so the unchanged list is not the result of a click that did
    // nothing.
    EXPECT_EQ(pickerTitles.size(), 4);
    EXPECT_EQ(host().state().models.size(), 1u);
}

// The page is deleted while its import waits for the picker. The answer that comes later must
// neither touch the deleted page nor import the file.
TEST_F(ModelsPageTest, AnAnswerAfterThePageWentIsDropped) {
    VORBLEN_NEED_MODEL_FIXTURES(fixtures);
    host();
    Completer<QStringList> answer;
    auto answered = std::make_shared<bool>(false);
    // Replaces the picker with one that stays open until the test completes the answer. The flag
    // is shared, so it does not depend on the lifetime of the lambda that holds it.
    harness.scope->read(pickersProvider).files = [&answer, answered](QStringList, QString,
                                                                     bool) -> QCoro::Task<QStringList> {
        auto waiting = answer.future();
        QStringList picked = co_await std::move(waiting);
        *answered = true;
        co_return picked;
    };
    ModelsPage* built = page();
    // Taken now, because the page can't be asked for its window once it is deleted.
    QWidget* window = built->window();
    QTest::mouseClick(built->findChild<QPushButton*>(QStringLiteral("models-import")), Qt::LeftButton);
    delete built;
    answer.complete(QStringList{QString::fromStdString(fixtures.model)});
    // Waits until the answer has really been delivered; otherwise the checks below would pass only
    // because nothing had happened yet.
    ASSERT_TRUE(test::spinUntil([&] { return *answered; }));
    flush();
    EXPECT_TRUE(host().state().models.empty());
    EXPECT_EQ(shownToast(window), nullptr);
}

TEST_F(ModelsPageTest, ScanWithoutFoldersOffersTheFolderPicker) {
    // Points HOME at a folder that is never created, so the scan finds none of the usual places,
    // whatever the machine has. The override comes before the page is built.
    harness.scope->overrideWithValue(scanEnvironmentProvider,
                                     std::make_shared<std::optional<Environment>>(Environment{
                                         {QStringLiteral("HOME"), harness.dir.filePath(QStringLiteral("nobody"))}}));
    host();
    ModelsPage* built = page();
    // An answer without a folder, as when the picker is cancelled.
    pickedDirectories = {std::nullopt};
    QTest::mouseClick(built->findChild<QPushButton*>(QStringLiteral("models-scan")), Qt::LeftButton);
    QPushButton* pick = nullptr;
    ASSERT_TRUE(test::spinUntil([&] {
        pick = built->window()->findChild<QPushButton*>(QStringLiteral("scan-no-folders-pick"));
        return pick != nullptr && pick->isVisible();
    }));
    // The scan itself opens no picker; only the button it offers does.
    EXPECT_TRUE(pickerTitles.isEmpty());
    QTest::mouseClick(pick, Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return pickerTitles.size() == 1; }));
    EXPECT_EQ(pickerTitles.front(), english().scanFolder());
}

TEST_F(ModelsPageTest, FolderScanToasts) {
    VORBLEN_NEED_MODEL_FIXTURES(fixtures);
    host();
    ModelsPage* built = page();
    const QString empty = harness.dir.filePath(QStringLiteral("empty"));
    ASSERT_TRUE(QDir().mkpath(empty));
    const QString full = harness.dir.filePath(QStringLiteral("full"));
    ASSERT_TRUE(QDir().mkpath(full));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(fixtures.model), full + QStringLiteral("/tiny.gguf")));
    // The answers line up with the expected toasts: an empty folder, a folder with one new model,
    // and the same folder again, where the model is already known and nothing new is found.
    pickedDirectories = {empty, full, full};
    auto* scan = built->findChild<QPushButton*>(QStringLiteral("scan-folder"));
    const QString expected[] = {english().scanFolderEmpty(), english().scanFound(1), english().scanNone()};
    for (const QString& text : expected) {
        SCOPED_TRACE(text.toStdString());
        // The button may still be disabled by the scan before, and a click on a disabled button
        // would be lost.
        ASSERT_TRUE(test::spinUntil([&] { return scan->isEnabled(); }));
        QTest::mouseClick(scan, Qt::LeftButton);
        ASSERT_TRUE(test::spinUntil([&] { return test::shownToastText(built) == text; }));
    }
}

TEST_F(ModelsPageTest, ErrorBannerShowsAndDismissClearsIt) {
    HostSettings settings;
    settings.selectedModelId = QStringLiteral("gone");
    harness.storeSettings(settings);
    host();
    ModelsPage* built = page();
    LocalModel gone = model(QStringLiteral("gone"));
    // In the test's own folder but never written, so the model's file really is missing.
    gone.path = harness.dir.filePath(QStringLiteral("gone.gguf"));
    built->render(loadedState({gone}, QStringLiteral("gone")), {});
    HostState failed = loadedState({gone}, QStringLiteral("gone"));
    failed.error = HostError::portInUse;
    failed.settings->localApiPort = 18181;
    // Rendered after a state without an error, so the banner appears on a page that is already
    // built.
    built->render(failed, {});
    auto* banner = built->findChild<StatusBanner*>(QStringLiteral("models-error"));
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->tone(), BannerTone::error);
    EXPECT_NE(banner->findChild<QLabel*>(), nullptr);
    failed.error = HostError::modelMissing;
    built->render(failed, {});
    flush();
    // Looked up again after the flush, since a different error may bring a new banner in place of
    // the first.
    banner = built->findChild<StatusBanner*>(QStringLiteral("models-error"));
    ASSERT_NE(banner, nullptr);
    bool found = false;
    // The banner holds several texts, so it is enough that one of its labels has the expected one.
    for (QLabel* label : banner->findChildren<QLabel*>())
        found = found || label->text() == english().errorModelMissingP();
    EXPECT_TRUE(found);
    EXPECT_EQ(banner->actionButton()->text(), QStringLiteral("Dismiss"));
}

class DevicesPageTest : public test::HostScreensTest {
protected:
    DevicesPage* page() {
        QWidget* parent = root({900, 900});
        auto* layout = new QVBoxLayout(parent);
        auto* built = new DevicesPage(*harness.scope, parent);
        layout->addWidget(built);
        parent->show();
        QApplication::processEvents();
        return built;
    }
    // Device i has a key of 32 equal letters, 'a' for the first, the name "Phone" with i + 1 and
    // the slot i + 1. The page allows 5, so running(5) is the full state and running(4) the last
    // with room.
    static LanState running(int devices) {
        LanState state;
        state.loaded = true;
        state.running = true;
        state.port = 18251;
        state.addresses = {QStringLiteral("192.168.1.20")};
        for (int i = 0; i < devices; ++i) {
            PairedDevice device;
            device.key = std::string(32, static_cast<char>('a' + i));
            device.name = QStringLiteral("Phone %1").arg(i + 1);
            device.pairedAt = QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC);
            device.slot = i + 1;
            state.devices.push_back(device);
        }
        return state;
    }
};

TEST_F(DevicesPageTest, CountdownReadsFromTheClock) {
    DevicesPage* built = page();
    LanState state = running(0);
    // One millisecond short of five minutes: cut to whole seconds this reads 4:59.
    state.pairing = PairingSession{QStringLiteral("12-river-stone-34-cloud"), now.addMSecs(300'000 - 1)};
    built->render(state);
    ASSERT_NE(built->pairingCard(), nullptr);
    EXPECT_EQ(built->pairingCard()->countdownText(), QStringLiteral("4:59"));
    EXPECT_EQ(built->findChild<QLabel*>(QStringLiteral("pairing-address-0"))->text(),
              QStringLiteral("192.168.1.20:18251"));
    // While a code is out, no second one can be asked for.
    EXPECT_FALSE(built->findChild<QPushButton*>(QStringLiteral("pair-device"))->isEnabled());
    // Jumps past the expiry with a single tick after it. A card that only counted down by one
    // would show 4:58; reading the clock gives 0:00.
    now = now.addSecs(400);
    built->pairingCard()->tick();
    EXPECT_EQ(built->pairingCard()->countdownText(), QStringLiteral("0:00"));
    EXPECT_TRUE(built->findChild<QLabel*>(QStringLiteral("pairing-expiry"))
                    ->text()
                    .startsWith(QStringLiteral("Expires in 0:00")));
}

TEST_F(DevicesPageTest, FailureBannersAndTheFullLimit) {
    DevicesPage* built = page();
    struct Case {
        const char* name;
        int devices;
        const char* failure;
        BannerTone tone;
        const char* action;
    };
    // The third and fourth cases have the same failure and differ in the devices: with 4 paired
    // there is room again and a new code is offered, with 5 the banner can only be dismissed.
    const Case cases[] = {{"expired", 0, "expired", BannerTone::info, "regenerate-pairing"},
                          {"wrong code", 1, "wrong_code", BannerTone::error, "regenerate-pairing"},
                          {"full, no longer full", 4, "full", BannerTone::error, "regenerate-pairing"},
                          {"full", 5, "full", BannerTone::error, "dismiss-pairing"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LanState state = running(c.devices);
        state.pairingFailure = QString::fromLatin1(c.failure);
        built->render(state);
        // Removes the banner of the case before, which the lookup by name could otherwise return.
        flush();
        auto* banner = built->findChild<StatusBanner*>(QStringLiteral("pairing-failure"));
        ASSERT_NE(banner, nullptr);
        EXPECT_EQ(banner->tone(), c.tone);
        EXPECT_EQ(banner->actionButton()->objectName(), QString::fromLatin1(c.action));
        EXPECT_EQ(built->findChild<QPushButton*>(QStringLiteral("pair-device"))->isEnabled(), c.devices < 5);
        EXPECT_EQ(built->findChild<QWidget*>(QStringLiteral("devices-full")) != nullptr, c.devices == 5);
        EXPECT_EQ(built->findChild<QLabel*>(QStringLiteral("devices-count"))->text(),
                  QStringLiteral("%1 of 5 paired").arg(c.devices));
    }
}

TEST_F(DevicesPageTest, PairedToastOncePerPairing) {
    DevicesPage* built = page();
    LanState state = running(1);
    state.lastPaired = QStringLiteral("Phone 1");
    // The first render has no paired name, so the second brings one in as something new, and that
    // is what sets off the toast.
    built->render(running(0));
    built->render(state);
    EXPECT_EQ(test::shownToastText(built), QStringLiteral("Paired with Phone 1"));
    // The toast is taken away, so that a second one could be told from the first.
    shownToast(built)->deleteLater();
    flush();
    // The same state once more, as any other change of the LAN state would bring it: the name is
    // still there, but it has been announced already.
    built->render(state);
    EXPECT_EQ(shownToast(built), nullptr);
}

TEST_F(DevicesPageTest, EnablePairCancelAndRemoveOverTheRealLanController) {
    const test::TestDevice phone;
    // Stored before the LAN controller starts, so that it loads the phone as already paired.
    storeDevices({paired(phone, 1, "Pixel")});
    startLan({}, false);
    DevicesPage* built = page();
    flush();
    QTest::mouseClick(built->findChild<QPushButton*>(QStringLiteral("enable-lan")), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return lan().state().running; }));
    flush();
    EXPECT_EQ(built->findChild<QLabel*>(QStringLiteral("devices-count"))->text(), QStringLiteral("1 of 5 paired"));

    QTest::mouseClick(built->findChild<QPushButton*>(QStringLiteral("pair-device")), Qt::LeftButton);
    ASSERT_TRUE(lan().state().pairing.has_value());
    // The real controller sets the expiry by the real clock, so the test's clock is moved to it.
    // The five minutes have then just begun to run, which reads 4:59.
    now = QDateTime::currentDateTime();
    flush();
    ASSERT_NE(built->pairingCard(), nullptr);
    EXPECT_EQ(built->pairingCard()->countdownText(), QStringLiteral("4:59"));
    EXPECT_EQ(built->findChild<QLabel*>(QStringLiteral("pairing-code"))->text(), lan().state().pairing->code);
    QTest::mouseClick(built->findChild<QPushButton*>(QStringLiteral("cancel-pairing")), Qt::LeftButton);
    EXPECT_FALSE(lan().state().pairing.has_value());
    flush();
    EXPECT_EQ(built->pairingCard(), nullptr);
    // Cancelling is not a failure: the card goes and no banner takes its place.
    EXPECT_EQ(built->findChild<StatusBanner*>(QStringLiteral("pairing-failure")), nullptr);

    // The button's key ends in the hex form of the phone's key, so it names this device whatever
    // its place in the list.
    const QString removeKey = QStringLiteral("remove-device-") + phone.hex();
    // The question is put twice: first it is cancelled and the device must stay, then confirmed
    // and the device must go.
    for (const char* answer : {"remove-device-cancel", "remove-device-confirm"}) {
        SCOPED_TRACE(answer);
        QTest::mouseClick(built->findChild<QPushButton*>(removeKey), Qt::LeftButton);
        QPushButton* button = nullptr;
        ASSERT_TRUE(test::spinUntil([&] {
            // The question is looked for in the window, as it does not lie inside the page.
            button = built->window()->findChild<QPushButton*>(QString::fromLatin1(answer));
            return button != nullptr && button->isVisible();
        }));
        QTest::mouseClick(button, Qt::LeftButton);
        flush();
        if (QLatin1String(answer) == QLatin1String("remove-device-cancel")) {
            EXPECT_EQ(lan().state().devices.size(), 1u);
        }
    }
    // The removal runs on after the click, hence the wait here and not in the loop.
    ASSERT_TRUE(test::spinUntil([&] { return lan().state().devices.empty(); }));
    flush();
    EXPECT_NE(built->findChild<QWidget*>(QStringLiteral("devices-empty")), nullptr);
}

class SettingsPageTest : public test::HostScreensTest {};

TEST_F(SettingsPageTest, LocalApiCardShowsItsRowsOnlyWhenOn) {
    host();
    QWidget* parent = root({900, 900});
    auto* layout = new QVBoxLayout(parent);
    auto* built = new SettingsPage(*harness.scope, parent);
    layout->addWidget(built);
    parent->show();
    QApplication::processEvents();
    QTest::mouseClick(built->findChild<QWidget*>(QStringLiteral("settings-tab-connections")), Qt::LeftButton);
    EXPECT_EQ(built->tab(), SettingsTab::connections);
    flush();
    auto* toggle = built->findChild<SwitchRow*>(QStringLiteral("local-api-switch"));
    ASSERT_NE(toggle, nullptr);
    // While the local API is off its key has no row, not even a masked one.
    EXPECT_EQ(built->findChild<CopyRow*>(QStringLiteral("local-api-key")), nullptr);
    QTest::keyClick(toggle->appSwitch(), Qt::Key_Space);
    ASSERT_TRUE(
        test::spinUntil([&] { return built->findChild<CopyRow*>(QStringLiteral("local-api-key")) != nullptr; }));
    // A copy of the settings, so that the old key is still at hand after a new one has been made.
    const HostSettings settings = *host().state().settings;
    auto* key = built->findChild<CopyRow*>(QStringLiteral("local-api-key"));
    // Until it is shown, the key reads as 16 bullets.
    EXPECT_EQ(key->shownText(), QString(16, QChar(0x2022)));
    EXPECT_EQ(built->findChild<CopyRow*>(QStringLiteral("local-api-url"))->shownText(),
              QStringLiteral("http://127.0.0.1:%1/v1").arg(settings.localApiPort));
    auto* show = built->findChild<QPushButton*>(QStringLiteral("local-api-key-visibility"));
    EXPECT_EQ(show->text(), QStringLiteral("Show"));
    show->click();
    flush();
    // Found again after the flush, since showing the key may have built the rows anew.
    key = built->findChild<CopyRow*>(QStringLiteral("local-api-key"));
    EXPECT_EQ(key->shownText(), settings.localApiKey);
    EXPECT_EQ(built->findChild<QPushButton*>(QStringLiteral("local-api-key-visibility"))->text(),
              QStringLiteral("Hide"));

    // A new key at once, without a question, shown as the old one was.
    QTest::mouseClick(built->findChild<QPushButton*>(QStringLiteral("regenerate-key")), Qt::LeftButton);
    // Differing from the copy is the sign that the new key is stored.
    ASSERT_TRUE(test::spinUntil([&] { return host().state().settings->localApiKey != settings.localApiKey; }));
    flush();
    // In plain text without a second click on Show: the choice to show the key outlasts the change
    // of key.
    EXPECT_EQ(built->findChild<CopyRow*>(QStringLiteral("local-api-key"))->shownText(),
              host().state().settings->localApiKey);

    // Off: only the switch is left.
    QTest::keyClick(built->findChild<SwitchRow*>(QStringLiteral("local-api-switch"))->appSwitch(), Qt::Key_Space);
    ASSERT_TRUE(test::spinUntil([&] { return !host().state().settings->localApiEnabled; }));
    flush();
    EXPECT_EQ(built->findChild<CopyRow*>(QStringLiteral("local-api-key")), nullptr);
    EXPECT_NE(built->findChild<SwitchRow*>(QStringLiteral("local-api-switch")), nullptr);
}

TEST(HardwareLine, JoinsItsPartsByWhatTheProfileKnows) {
    struct Case {
        HardwareProfile profile;
        QString text;
    };
    // The memory is divided by 1024 cubed: 16958709760 bytes give 15.79, shown as 15.8. A part is
    // left out when there is nothing to say: no memory part at 0 bytes, and no split into kinds of
    // cores without efficiency cores.
    const Case cases[] = {
        {{.logicalProcessors = 16,
          .physicalCores = 8,
          .performanceCores = 8,
          .efficiencyCores = 0,
          .totalMemory = 16958709760},
         QStringLiteral("8 cores / 16 threads \u00b7 15.8 GB RAM")},
        {{.logicalProcessors = 20, .physicalCores = 14, .performanceCores = 6, .efficiencyCores = 8, .totalMemory = 0},
         QStringLiteral("14 cores / 20 threads \u00b7 6 performance + 8 efficiency cores")},
        // What a failed detection leaves: only the first part.
        {{.logicalProcessors = 4, .physicalCores = 4, .performanceCores = 4, .efficiencyCores = 0, .totalMemory = 0},
         QStringLiteral("4 cores / 4 threads")},
    };
    for (const Case& each : cases) EXPECT_EQ(hardwareText(english(), each.profile), each.text);
}

class SettingsTabsTest : public test::HostScreensTest {
protected:
    SettingsPage* page(SettingsTab tab) {
        QWidget* parent = root({900, 900});
        auto* layout = new QVBoxLayout(parent);
        auto* built = new SettingsPage(*harness.scope, parent);
        layout->addWidget(built);
        parent->show();
        QApplication::processEvents();
        // Picks the tab after the page is shown and then flushes, so that a test finds only the
        // widgets of the tab it asked for.
        built->selectTab(tab);
        flush();
        return built;
    }
    // Opens the row's list from the keyboard (it starts on the current option) and picks the
    // option `steps` rows further down.
    static void pick(OptionRow* row, int steps) {
        // An ASSERT in here ends only this helper. The test itself goes on, and its next wait then
        // reports the option as not stored.
        ASSERT_NE(row, nullptr);
        ASSERT_NE(row->selectFace(), nullptr);
        QTest::keyClick(row->selectFace(), Qt::Key_Return);
        QWidget* list = nullptr;
        ASSERT_TRUE(test::spinUntil([&] {
            // The list hangs from the window and not from the row, so it is looked for there.
            list = row->window()->findChild<QWidget*>(QStringLiteral("drop-down"));
            return list != nullptr && list->isVisible();
        }));
        for (int i = 0; i < steps; ++i) QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Return);
        // Waits until the list has closed, so that a second pick in the same test does not find
        // the first one still open.
        ASSERT_TRUE(test::spinUntil([&] { return !row->selectFace()->isOpen(); }));
    }
};

// The keys are positions, not names: with "/srv/b" gone, "/srv/c" moves from 2 to 1.
TEST_F(SettingsTabsTest, RemovingTheSecondOfThreeFoldersLeavesKeysZeroAndOne) {
    HostSettings settings;
    settings.scanFolders = {QStringLiteral("/srv/a"), QStringLiteral("/srv/b"), QStringLiteral("/srv/c")};
    harness.storeSettings(settings);
    host();
    SettingsPage* built = page(SettingsTab::models);
    ASSERT_NE(built->findChild<QWidget*>(QStringLiteral("scan-folders")), nullptr);
    QTest::mouseClick(built->findChild<QPushButton*>(QStringLiteral("remove-scan-folder-1")), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return host().state().settings->scanFolders.size() == 2; }));
    flush();
    EXPECT_EQ(host().state().settings->scanFolders, (QStringList{QStringLiteral("/srv/a"), QStringLiteral("/srv/c")}));
    EXPECT_NE(built->findChild<QPushButton*>(QStringLiteral("remove-scan-folder-0")), nullptr);
    EXPECT_NE(built->findChild<QPushButton*>(QStringLiteral("remove-scan-folder-1")), nullptr);
    EXPECT_EQ(built->findChild<QPushButton*>(QStringLiteral("remove-scan-folder-2")), nullptr);

    // The last ones gone: no label, card or note.
    for (int i = 0; i < 2; ++i) {
        // The remaining folders are numbered anew after each removal, so it is key 0 both times.
        QTest::mouseClick(built->findChild<QPushButton*>(QStringLiteral("remove-scan-folder-0")), Qt::LeftButton);
        // 1 - i is the number left: 1 after the first removal and 0 after the second.
        ASSERT_TRUE(test::spinUntil([&] { return host().state().settings->scanFolders.size() == 1 - i; }));
        flush();
    }
    EXPECT_EQ(built->findChild<QWidget*>(QStringLiteral("scan-folders")), nullptr);
    // The line about the hardware is still there, so the tab itself is shown and only the folders'
    // part is gone.
    EXPECT_NE(built->findChild<QLabel*>(QStringLiteral("hardware-line")), nullptr);
}

TEST_F(SettingsTabsTest, HardwareLineShowsTheGivenProfile) {
    // Overridden before the page is built, so the line does not depend on the machine the test
    // runs on. The kinds of cores are not set, and the line leaves them out.
    harness.scope->overrideWithValue(hardwareProfileProvider, std::make_shared<HardwareSource>([] {
                                         return HardwareProfile{
                                             .logicalProcessors = 8, .physicalCores = 8, .totalMemory = 16958709760};
                                     }));
    host();
    SettingsPage* built = page(SettingsTab::models);
    EXPECT_EQ(built->findChild<QLabel*>(QStringLiteral("hardware-line"))->text(),
              QStringLiteral("8 cores / 8 threads \u00b7 15.8 GB RAM"));
}

TEST_F(SettingsTabsTest, ConcurrencyChoicesAreStoredAndAutoStoresNone) {
    host();
    SettingsPage* built = page(SettingsTab::connections);
    auto* concurrent = built->findChild<OptionRow*>(QStringLiteral("max-concurrent"));
    // The limit chosen by Auto depends on the machine, so the expected label is built from the
    // current value.
    const int autoLimit = harness.scope->read(gateStatusProvider).state().autoLimit;
    EXPECT_EQ(concurrent->currentLabel(), QStringLiteral("Auto (now %1)").arg(autoLimit));
    // The list starts with Auto and goes on with 1 to 6, so three steps down from Auto pick 3.
    pick(concurrent, 3);
    ASSERT_TRUE(test::spinUntil([&] { return host().state().settings->maxConcurrent == 3; }));
    flush();
    EXPECT_EQ(concurrent->currentLabel(), QStringLiteral("3"));
    pick(concurrent, 4);  // from 3 past 6 wraps to Auto
    // Auto is stored as no value at all, so the limit stays free to follow the machine; a number
    // would fix it.
    ASSERT_TRUE(test::spinUntil([&] { return !host().state().settings->maxConcurrent.has_value(); }));

    auto* reply = built->findChild<OptionRow*>(QStringLiteral("max-reply-tokens"));
    EXPECT_EQ(reply->currentLabel(), QStringLiteral("8192 tokens"));
    pick(reply, 3);
    // Here "No limit" is stored as 0, unlike Auto above, which is stored as an empty optional.
    ASSERT_TRUE(test::spinUntil([&] { return host().state().settings->maxReplyTokens == 0; }));
    flush();
    EXPECT_EQ(reply->currentLabel(), QStringLiteral("No limit"));
}

TEST_F(SettingsTabsTest, CloseBehaviourQuitIsStored) {
    host();
    SettingsPage* built = page(SettingsTab::general);
    auto* close = built->findChild<OptionRow*>(QStringLiteral("close-behavior"));
    EXPECT_EQ(close->currentLabel(), QStringLiteral("Ask every time"));
    EXPECT_NE(built->findChild<SettingRow*>(QStringLiteral("approval-info")), nullptr);
    // Two steps down from "Ask every time" is "Quit", stored as CloseBehavior::exit.
    pick(close, 2);
    ASSERT_TRUE(test::spinUntil([&] { return host().state().settings->closeBehavior == CloseBehavior::exit; }));
    flush();
    EXPECT_EQ(close->currentLabel(), QStringLiteral("Quit"));
}

}  // namespace
}  // namespace vorblen
