// The shared settings rows over real parts: the General tab's language and appearance rows on the
// real preferences controller, the touch choice rows, launch at startup on the real XDG entry in a
// temporary folder, deleting all chats of the host's own chat with its sealed files, the about
// section's contact row over a recording opener, and the more-tools pill and address rule.
#include "app/features/general_prefs.h"

#include <QApplication>
#include <QClipboard>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <set>

#include <gtest/gtest.h>

#include "app/chat/device_controller.h"
#include "app/core/async/completer.h"
#include "app/core/autostart.h"
#include "app/core/content_folders.h"
#include "app/features/about_section.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/screen_links.h"
#include "app/features/host/settings_page.h"
#include "app/features/more_tools.h"
#include "app/host/local_chat_controller.h"
#include "app/l10n/app_localizations.h"
#include "app/ui/app_theme.h"
#include "app/ui/toast.h"
#include "app/update/update_controller.h"
#include "tests/support/host_screens.h"
#include "tests/support/qt_print.h"
#include "tests/support/run_task.h"
#include "tests/support/wait_until.h"

namespace vorblen {
namespace {

using test::runTask;
using test::spinUntil;

// The 13 names are compared as one ordered list, so a name that is translated, missing or moved
// fails under the interface language that caused it. The system entry is checked apart from them,
// since its label does follow the interface language.
TEST(GeneralPrefsOptions, TheLanguagesKeepTheirOwnNamesAndOrderInEveryInterfaceLanguage) {
    const QStringList names = {QStringLiteral("Bahasa Indonesia"),
                               QStringLiteral("Deutsch"),
                               QStringLiteral("English"),
                               QStringLiteral("Español"),
                               QStringLiteral("Français"),
                               QStringLiteral("Português"),
                               QStringLiteral("Tiếng Việt"),
                               QStringLiteral("Türkçe"),
                               QStringLiteral("Русский"),
                               QStringLiteral("日本語"),
                               QStringLiteral("简体中文"),
                               QStringLiteral("繁體中文"),
                               QStringLiteral("한국어")};
    // The same name list serves for all four interface languages. The trace puts the tag into a
    // failure message, as the loop runs the same lines each time.
    for (const char* tag : {"en", "zh", "ja", "ru"}) {
        SCOPED_TRACE(tag);
        const AppLocalizations& l10n = lookupAppLocalizations(AppLocale::fromTag(QString::fromLatin1(tag)));
        const auto options = languageOptions(l10n);
        // A fatal check, because options[0] below must not be read from an empty list. 14 is the
        // 13 languages plus the system entry in front.
        ASSERT_EQ(options.size(), 14u);
        EXPECT_EQ(options[0].first, AppLanguage::system);
        EXPECT_EQ(options[0].second, l10n.followSystem());
        QStringList shown;
        // Starts at 1 to leave out the system entry, which has no place in the fixed list of
        // names.
        for (size_t i = 1; i < options.size(); ++i) shown << options[i].second;
        EXPECT_EQ(shown, names);
        // Each of the 13 once.
        std::set<AppLanguage> languages;
        for (const auto& [language, label] : options) languages.insert(language);
        // 14 rather than 13, because the system entry is in the set too. A set drops repeats, so
        // two labels sharing one value would leave 13 and fail here.
        EXPECT_EQ(languages.size(), 14u);
    }
}

// Each tag passes through AppLocale and L10nContext::lang before the address is built, so the test
// covers the choice of language as well as the joining of the parts. zh-Hant has to end at the
// same pages as zh although its script differs, while ja and de fall back to the English ones.
TEST(MoreToolsAddress, ChineseOfEitherScriptOpensTheChinesePagesEveryOtherLanguageTheEnglish) {
    struct Case {
        const char* tag;
        const char* expected;
    };
    const Case cases[] = {{"zh", "https://vorblen.app/zh/"},
                          {"zh-Hant", "https://vorblen.app/zh/"},
                          {"ja", "https://vorblen.app/en/"},
                          {"de", "https://vorblen.app/en/"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const QString lang = L10nContext::lang(AppLocale::fromTag(QString::fromLatin1(c.tag)));
        EXPECT_EQ(moreToolsAddress(QStringLiteral("vorblen.app"), lang, QString()).toString(),
                  QString::fromLatin1(c.expected));
    }
    // A path goes straight after the language part: en with tools/x ends in /en/tools/x, with no
    // doubled slash and none added at the end.
    EXPECT_EQ(
        moreToolsAddress(QStringLiteral("vorblen.app"), QStringLiteral("en"), QStringLiteral("tools/x")).toString(),
        QStringLiteral("https://vorblen.app/en/tools/x"));
}

// Fixture for the tests that need real widgets. It builds screens on the harness's scope, replaces
// the opener of web and mail addresses with one that records, and finds widgets by object name
// through shown(). A test that replaces a further provider does so before it builds its screen,
// because the screen reads its providers from that same scope.
class GeneralPrefsTest : public test::HostScreensTest {
protected:
    GeneralPrefsTest() {
        // Set in the constructor, so the recording opener is there before a test builds a page.
        // The lambda refers to this fixture, and its answer is read from the opens flag at each
        // call, so a test can change it halfway.
        harness.scope->overrideWithValue(openUrlProvider, std::make_shared<OpenUrl>([this](const QUrl& address) {
                                             opened.push_back(address.toString());
                                             return opens;
                                         }));
    }
    // The Settings page on the tab, under a navigator, as the root's home page.
    SettingsPage* settings(SettingsTab tab, const QString& locale = QStringLiteral("en")) {
        // Providers that a test overrides have to be in place before this point, since the page
        // made below takes them from harness.scope.
        host();
        QWidget* parent = root({900, 1000}, Brightness::light, locale);
        auto* layout = new QVBoxLayout(parent);
        auto* navigator = new QStackedWidget(parent);
        navigator->setObjectName(QStringLiteral("navigator"));
        layout->addWidget(navigator);
        auto* page = new SettingsPage(*harness.scope, navigator);
        navigator->addWidget(page);
        // Shown before the tab is chosen and settled at the end, so the caller gets a page whose
        // posted events have already run.
        parent->show();
        page->selectTab(tab);
        settle();
        return page;
    }
    static void settle() {
        QApplication::processEvents();
        // processEvents() leaves deleteLater() requests waiting when no event loop is running, so
        // they are sent by hand. Without this a row that has been replaced could still be found by
        // its name.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    template <typename T>
    T* shown(QWidget* within, const QString& key) {
        // Settling first means that a row rebuilt after a state change is found in its new form.
        // The pointer may be good only until the next rebuild, so tests look a widget up again
        // after a change. The result is null when no child of type T has the name.
        settle();
        return within->findChild<T*>(key);
    }
    AppPrefsController& prefs() { return harness.scope->read(appPrefsProvider); }
    // The host chat, once its stored conversations are read (a list read later would replace
    // conversations made before it).
    LocalChatController& chat() {
        LocalChatController& local = harness.scope->read(localChatControllerProvider);
        // The non-fatal form is needed here, because GoogleTest's fatal checks work only in
        // functions that return void. A timeout is recorded as a failure and the controller is
        // returned all the same.
        EXPECT_TRUE(spinUntil([&] { return local.state().loaded; }));
        return local;
    }
    // Joins the texts of the toast's labels with a bar. Tests look for a part of the result with
    // contains(), so they need not know which label carries the message. The result is empty while
    // no toast is shown.
    QString shownToastText(QWidget* context) {
        QWidget* toast = shownToast(context);
        if (!toast) return {};
        QStringList texts;
        for (QLabel* label : toast->findChildren<QLabel*>()) texts << label->text();
        return texts.join(QLatin1Char('|'));
    }
    // The host chat's conversation files.
    QStringList conversationFiles() {
        // Reads the disk rather than the controller's state, so a test can tell whether a change
        // reached the stored files.
        QStringList files;
        QDirIterator it(harness.scope->read(localChatDirectoryProvider), {QStringLiteral("*.json")}, QDir::Files,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // The search takes in all subfolders, so a JSON file stored elsewhere under the same
            // root is left out by its path.
            if (path.contains(QStringLiteral("/conversations/"))) files << path;
        }
        return files;
    }
    QPushButton* confirmButton(QWidget* context) {
        QPushButton* button = nullptr;
        // The result of the wait is not checked here. Callers test the button for null, which is
        // what they get when no dialog came before the time ran out.
        spinUntil([&] {
            button = context->window()->findChild<QPushButton*>(QStringLiteral("delete-all-chats-confirm"));
            return button && button->isVisible();
        });
        return button;
    }

    // Addresses in the order they were asked for, including those the opener refused: it records
    // first and answers afterwards.
    std::vector<QString> opened;
    // The recording opener's answer. False acts as a system that has no program for the address.
    bool opens = true;
};

// Follows one choice all the way round: keys pressed in the list, the stored preference, and then
// the label of the row drawn from that preference.
TEST_F(GeneralPrefsTest, TheAppearanceRowShowsTheStoredChoiceAndStoresANewOne) {
    SettingsPage* page = settings(SettingsTab::general);
    auto* theme = shown<OptionRow>(page, QStringLiteral("app-theme"));
    ASSERT_NE(theme, nullptr);
    EXPECT_EQ(theme->currentLabel(), QStringLiteral("System default"));
    auto* language = shown<OptionRow>(page, QStringLiteral("app-language"));
    ASSERT_NE(language, nullptr);
    EXPECT_EQ(language->currentLabel(), QStringLiteral("System default"));

    ASSERT_NE(theme->selectFace(), nullptr);
    QTest::keyClick(theme->selectFace(), Qt::Key_Return);
    QWidget* list = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        list = page->window()->findChild<QWidget*>(QStringLiteral("drop-down"));
        return list != nullptr && list->isVisible();
    }));
    // Two presses of Down take the choice from System default to Dark, so this step depends on the
    // order in which the options are listed.
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    ASSERT_TRUE(spinUntil([&] { return prefs().state().theme == ThemeMode::dark; }));
    ASSERT_TRUE(spinUntil([&] {
        // Looked up afresh on each pass, because the change of preference may have replaced the
        // row that was found at the start.
        auto* row = shown<OptionRow>(page, QStringLiteral("app-theme"));
        return row && row->currentLabel() == QStringLiteral("Dark");
    }));
}

// Builds the rows alone under a touch theme. The language is then a ChoiceRow that opens a sheet,
// where the Settings page of the previous test shows an OptionRow with a drop-down.
TEST_F(GeneralPrefsTest, TheTouchSheetStoresOnlyAChoiceOtherThanTheCurrentOne) {
    host();
    QWidget* parent = root({420, 800});
    // The theme has to be set before the rows are made, since they choose their look from it.
    setThemeScope(parent, buildAppTheme(Brightness::light, true));
    auto* layout = new QVBoxLayout(parent);
    auto* rows = new GeneralPrefsRows(*harness.scope, parent);
    layout->addWidget(rows);
    parent->show();
    settle();
    int changes = 0;
    // Counts change signals, because storing the current value again would leave the state looking
    // just the same. The state alone could not show that the handler was skipped.
    QObject::connect(&prefs(), &NotifierBase::changed, parent, [&changes] { ++changes; });

    // Opens the sheet, clicks one option and waits until the sheet is gone. A fatal check inside
    // the lambda returns only from the lambda, so each call is wrapped in ASSERT_NO_FATAL_FAILURE
    // to end the test as well.
    const auto choose = [&](const QString& option) {
        auto* row = shown<ChoiceRow>(parent, QStringLiteral("app-language"));
        ASSERT_NE(row, nullptr);
        QTest::mouseClick(row, Qt::LeftButton);
        QWidget* pick = nullptr;
        ASSERT_TRUE(spinUntil([&] {
            // An option's key is the row's key, a hyphen and the option's label as shown, for
            // example app-language-System default.
            pick = parent->window()->findChild<QWidget*>(QStringLiteral("app-language-") + option);
            return pick && pick->isVisible();
        }));
        // The click goes where the option is on screen: scrolled into the sheet's view first.
        for (QWidget* up = pick->parentWidget(); up; up = up->parentWidget()) {
            if (auto* scroll = qobject_cast<QScrollArea*>(up)) {
                scroll->ensureWidgetVisible(pick);
                break;
            }
        }
        settle();
        QTest::mouseClick(pick, Qt::LeftButton);
        ASSERT_TRUE(spinUntil([&] {
            // The option can be found by name until its deferred deletion has run, so each pass
            // settles before it looks.
            settle();
            return parent->window()->findChild<QWidget*>(QStringLiteral("app-language-") + option) == nullptr;
        }));
    };
    auto* row = shown<ChoiceRow>(parent, QStringLiteral("app-language"));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->currentLabel(), QStringLiteral("System default"));
    ASSERT_NO_FATAL_FAILURE(choose(QStringLiteral("System default")));
    // Nothing should happen here, so there is no event to wait for. The fixed 30 ms gives an
    // unwanted change time to arrive before the count is read.
    test::spinFor(std::chrono::milliseconds(30));
    EXPECT_EQ(changes, 0);
    EXPECT_EQ(prefs().state().language, AppLanguage::system);

    ASSERT_NO_FATAL_FAILURE(choose(QStringLiteral("简体中文")));
    ASSERT_TRUE(spinUntil([&] { return prefs().state().language == AppLanguage::zh; }));
    // Exactly one: the count began at 0, the first pick added nothing, and the second was stored a
    // single time.
    EXPECT_EQ(changes, 1);
    ASSERT_TRUE(spinUntil([&] {
        auto* now = shown<ChoiceRow>(parent, QStringLiteral("app-language"));
        return now && now->currentLabel() == QStringLiteral("简体中文");
    }));
}

// One switch goes through three stages: turning on writes the entry, turning off removes it, and a
// last attempt to turn on is refused because the folder cannot be made.
TEST_F(GeneralPrefsTest, LaunchAtStartupWritesAndRemovesTheRealEntryAndFlipsBackWhenRefused) {
    QTemporaryDir config;
    // Only the parent folder exists at this point, so turning the switch on also covers making the
    // autostart folder. Working in a temporary folder keeps the test away from the user's own
    // startup entries.
    const QString folder = config.filePath(QStringLiteral("autostart"));
    const QString executable = QCoreApplication::applicationFilePath();
    // The real XdgAutostart runs here with its folder replaced. The lambda copies both strings, so
    // it does not depend on these local variables when the scope calls it.
    harness.scope->overrideWith(autostartProvider, [folder, executable](AppScope&) -> std::shared_ptr<Autostart> {
        return std::make_shared<XdgAutostart>(executable, folder);
    });
    SettingsPage* page = settings(SettingsTab::general);
    SwitchRow* row = nullptr;
    // Waits until the widget and its spec are both enabled, since a key press on a disabled switch
    // would do nothing and the waits below would run out.
    ASSERT_TRUE(spinUntil([&] {
        row = shown<SwitchRow>(page, QStringLiteral("autostart"));
        return row && row->isEnabled() && row->spec().enabled;
    }));
    EXPECT_EQ(row->spec().description,
              QStringLiteral("Runs in the notification area after you log in. The LAN service starts as configured, so "
                             "paired devices can connect at any time."));
    EXPECT_FALSE(row->appSwitch()->value());

    const QString entry = folder + QStringLiteral("/vorblen.desktop");
    QTest::keyClick(row->appSwitch(), Qt::Key_Space);
    // The file and the state are waited for separately, because the state may follow the written
    // file only after some further events.
    ASSERT_TRUE(spinUntil([&] { return QFile::exists(entry); }));
    ASSERT_TRUE(spinUntil([&] { return harness.scope->read(autostartEnabledProvider).state().enabled; }));
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    EXPECT_TRUE(text.contains(QStringLiteral("Exec=")) && text.contains(QStringLiteral("--autostart")))
        << text.toStdString();
    QProcess validate;
    // The freedesktop tool judges the whole entry, where the check above looks for two parts of
    // it. It must be installed: if it cannot start, waitForFinished() returns false and the test
    // stops.
    validate.start(QStringLiteral("desktop-file-validate"), {entry});
    ASSERT_TRUE(validate.waitForFinished(10000));
    EXPECT_EQ(validate.exitCode(), 0) << validate.readAllStandardOutput().toStdString();

    QTest::keyClick(row->appSwitch(), Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return !QFile::exists(entry); }));
    ASSERT_TRUE(spinUntil([&] { return !row->appSwitch()->value(); }));

    // The folder cannot be made (a file stands in its way): the change is refused, the switch
    // shows what the entry reads again.
    ASSERT_TRUE(QDir().rmdir(folder));
    // rmdir() takes only an empty folder, so the step above also shows that nothing was left
    // beside the removed entry. A plain file now takes the folder's name, which makes creating the
    // folder impossible.
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QTest::keyClick(row->appSwitch(), Qt::Key_Space);
    ASSERT_TRUE(spinUntil([&] { return !harness.scope->read(autostartEnabledProvider).state().loading; }));
    // Loading is false before a change as well as after one, so events run for another 50 ms
    // before the switch is read.
    test::spinFor(std::chrono::milliseconds(50));
    ASSERT_TRUE(spinUntil([&] { return !row->appSwitch()->value(); }));
    // The state is checked beside the switch, so that both agree that launching at startup is
    // still off.
    EXPECT_FALSE(harness.scope->read(autostartEnabledProvider).state().enabled);
}

// Goes from no conversations through a temporary one to two kept ones, then answers the dialog
// twice: first with cancel, which must leave the files alone, and then with confirm.
TEST_F(GeneralPrefsTest, DeletesTheHostChatsConversationsAfterTheConfirmationAndOnlyWhenThereAreSome) {
    SettingsPage* page = settings(SettingsTab::general);
    auto* button = shown<QPushButton>(page, QStringLiteral("delete-all-chats-button"));
    ASSERT_NE(button, nullptr);
    EXPECT_FALSE(button->isEnabled()) << "no conversations";
    runTask(chat().newConversation({.temporary = true}));
    settle();
    button = shown<QPushButton>(page, QStringLiteral("delete-all-chats-button"));
    EXPECT_FALSE(button->isEnabled()) << "only a temporary one";

    const QString first = runTask(chat().newConversation());
    runTask(chat().renameConversation(first, QStringLiteral("one")));
    const QString second = runTask(chat().newConversation());
    runTask(chat().renameConversation(second, QStringLiteral("two")));
    // The files may be written some time after the calls return, hence the wait of up to 5
    // seconds. If it runs out, the lambda lists all the files under the chat folder, which shows
    // what was written instead.
    ASSERT_TRUE(spinUntil([&] { return conversationFiles().size() == 2; }, std::chrono::seconds(5))) << [&] {
        QStringList all;
        QDirIterator it(harness.scope->read(localChatDirectoryProvider), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) all << it.next();
        return all.join(' ').toStdString();
    }();
    ASSERT_TRUE(spinUntil([&] {
        auto* now = shown<QPushButton>(page, QStringLiteral("delete-all-chats-button"));
        return now && now->isEnabled();
    }));
    auto* holder = shown<DeleteAllChatsRow>(page, QStringLiteral("delete-all-chats-holder"));
    ASSERT_NE(holder, nullptr);
    // 2 and not 3, because the temporary conversation made first is not counted. The message
    // prints the row's count beside the size of the controller's list, which tells a stale row
    // from a wrong list.
    ASSERT_TRUE(spinUntil([&] { return holder->count() == 2; }, std::chrono::seconds(5)))
        << holder->count() << " shown, " << chat().state().conversations.size() << " in the state";

    // Cancelled: nothing goes.
    QTest::mouseClick(shown<QPushButton>(page, QStringLiteral("delete-all-chats-button")), Qt::LeftButton);
    // confirmButton() waits until the dialog is visible, so the cancel button can be looked up
    // right after it without a wait of its own.
    ASSERT_NE(confirmButton(page), nullptr);
    auto* cancel = page->window()->findChild<QPushButton*>(QStringLiteral("delete-all-chats-cancel"));
    ASSERT_NE(cancel, nullptr);
    QTest::mouseClick(cancel, Qt::LeftButton);
    // A cancelled dialog gives nothing to wait for, so 50 ms pass in which a mistaken deletion
    // would reach the files.
    test::spinFor(std::chrono::milliseconds(50));
    EXPECT_EQ(conversationFiles().size(), 2);

    // Opens a second dialog, so the confirm button is fetched anew and not kept from the cancelled
    // one.
    QTest::mouseClick(shown<QPushButton>(page, QStringLiteral("delete-all-chats-button")), Qt::LeftButton);
    QPushButton* confirm = confirmButton(page);
    ASSERT_NE(confirm, nullptr);
    QTest::mouseClick(confirm, Qt::LeftButton);
    // Both places must be empty. The state alone would pass with the files left behind, and the
    // files alone would not show whether the list on screen was cleared.
    ASSERT_TRUE(spinUntil([&] { return conversationFiles().isEmpty() && chat().state().conversations.empty(); }));
    ASSERT_TRUE(spinUntil([&] { return shownToastText(page).contains(QStringLiteral("All chats deleted")); }));
    ASSERT_TRUE(spinUntil([&] {
        auto* now = shown<QPushButton>(page, QStringLiteral("delete-all-chats-button"));
        return now && !now->isEnabled();
    }));
}

// The paired host's controller, its state open to the test: a reply that starts at a chosen moment.
class BusyController : public DeviceController {
public:
    using DeviceController::DeviceController;
    // One id in the sending set stands for a running reply, and clearing the set ends it. The
    // change goes through updateState(), the controller's own way of altering its state.
    void setSending(bool on) {
        updateState([on](DeviceState& s) {
            if (on) {
                s.sending.insert(QStringLiteral("c-0000000000000001"));
            } else {
                s.sending.clear();
            }
        });
    }
};

// The check for a running reply has to be made twice: when the button is clicked, and again after
// the confirmation, because a reply can start while the dialog waits for an answer. One
// conversation is made first, so that the button is enabled and there is something to lose.
TEST_F(GeneralPrefsTest, AReplyBeingGeneratedStopsTheDeletionBeforeTheDialogAndAfterTheConfirmation) {
    harness.scope->overrideWith(deviceControllerProvider, [](AppScope& s) -> std::shared_ptr<DeviceController> {
        auto controller = std::make_shared<BusyController>(s);
        // The override makes the controller itself, so it also calls build() before handing it
        // over.
        controller->build();
        return controller;
    });
    // The cast holds because the override above made this controller, so the override must be set
    // before this first read.
    auto& device = static_cast<BusyController&>(harness.scope->read(deviceControllerProvider));
    // As in chat(), the stored list is waited for first, since a list that loads later would
    // replace the conversation made next.
    ASSERT_TRUE(spinUntil([&] { return device.state().loaded; }));
    const QString id = runTask(device.newConversation());
    runTask(device.renameConversation(id, QStringLiteral("kept")));
    host();
    QWidget* parent = root({700, 400});
    auto* layout = new QVBoxLayout(parent);
    auto* row = new DeleteAllChatsRow(*harness.scope, parent);  // no chat source: the paired host's chat
    layout->addWidget(row);
    parent->show();
    settle();
    ASSERT_EQ(row->count(), 1);
    auto* button = shown<QPushButton>(parent, QStringLiteral("delete-all-chats-button"));
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(button->isEnabled());

    device.setSending(true);
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(
        spinUntil([&] { return shownToastText(parent).contains(QStringLiteral("A reply is still being generated")); }));
    // The toast comes in place of the dialog, so there must be no confirm button anywhere in the
    // window.
    EXPECT_EQ(parent->window()->findChild<QPushButton*>(QStringLiteral("delete-all-chats-confirm")), nullptr);

    device.setSending(false);
    QTest::mouseClick(shown<QPushButton>(parent, QStringLiteral("delete-all-chats-button")), Qt::LeftButton);
    QPushButton* confirm = confirmButton(parent);
    ASSERT_NE(confirm, nullptr);
    device.setSending(true);  // a reply begins while the dialog is open
    QTest::mouseClick(confirm, Qt::LeftButton);
    // Gives a deletion that went ahead by mistake 100 ms to change the list before it is counted
    // below.
    test::spinFor(std::chrono::milliseconds(100));
    ASSERT_TRUE(
        spinUntil([&] { return shownToastText(parent).contains(QStringLiteral("A reply is still being generated")); }));
    EXPECT_EQ(device.state().conversations.size(), 1u) << "nothing deleted";
}

// The opener stands under a ChatSource bound to the host's own chat. The page that the link opens
// has to take over that source, not the paired host's chat that is used when there is none.
TEST_F(GeneralPrefsTest, TheChatScreensLinkOpensTheGeneralPageOnTheOpenersChat) {
    host();
    QWidget* parent = root({420, 800});
    auto* layout = new QVBoxLayout(parent);
    auto* navigator = new QStackedWidget(parent);
    navigator->setObjectName(QStringLiteral("navigator"));
    layout->addWidget(navigator);
    auto* source = new ChatSource(ChatProvider::of(localChatControllerProvider), false, false, navigator);
    auto* opener = new QWidget(source);
    source->setPage(opener);
    navigator->addWidget(source);
    parent->show();
    // The conversation exists in the host's own chat, so a row that fell back to the paired host's
    // controller would not reach the count of 1 by way of it.
    const QString id = runTask(chat().newConversation());
    runTask(chat().renameConversation(id, QStringLiteral("kept")));

    DeviceScreenLinks links;
    addSettingsLinks(links, *harness.scope);
    ASSERT_TRUE(links.generalSettings && links.moreTools);
    links.generalSettings(opener);
    settle();
    // Searched for inside the navigator's current widget, so the page must have been brought to
    // the front and not merely built.
    auto* page = navigator->currentWidget()->findChild<GeneralSettingsPage*>();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(ChatSource::of(page), ChatProvider::of(localChatControllerProvider));
    auto* row = page->findChild<DeleteAllChatsRow*>();
    ASSERT_NE(row, nullptr);
    // The row can be built before its page stands under the chat source, and it then finds the
    // right controller when it is shown. The wait leaves time for that.
    ASSERT_TRUE(spinUntil([&] { return row->count() == 1; }));
    ASSERT_NE(page->findChild<AboutSection*>(), nullptr);
}

// The list of opened addresses tells the two controls apart: a click on the row adds a mailto
// address each time, while the copy button adds nothing.
TEST_F(GeneralPrefsTest, TheContactRowWritesAnEmailOrCopiesTheAddressAndTheCopyButtonNeverOpens) {
    SettingsPage* page = settings(SettingsTab::about);
    auto* contact = shown<SettingRow>(page, QStringLiteral("contact"));
    ASSERT_NE(contact, nullptr);
    const QString address = harness.scope->read(makerInfoProvider).contactAddress;
    EXPECT_EQ(contact->spec().description, address);

    QTest::mouseClick(contact, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QStringLiteral("mailto:") + address);
    // Copying is the fallback, so a successful open shows no toast.
    EXPECT_EQ(shownToast(page), nullptr);

    opens = false;  // no mail program
    // Emptied first, so that an address found there afterwards must come from this click.
    QApplication::clipboard()->clear();
    QTest::mouseClick(contact, Qt::LeftButton);
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(QApplication::clipboard()->text(), address);
    ASSERT_TRUE(spinUntil([&] { return shownToastText(page).contains(QStringLiteral("Copied")); }));

    // Emptied again, as the address left by the previous click would otherwise satisfy the last
    // check.
    QApplication::clipboard()->clear();
    QTest::mouseClick(shown<QPushButton>(page, QStringLiteral("contact-copy")), Qt::LeftButton);
    EXPECT_EQ(opened.size(), 2u) << "the copy button opens nothing";
    EXPECT_EQ(QApplication::clipboard()->text(), address);
}

// The completer holds the lookup open, so the page can be seen first without a version and then
// with one. The title must not wait for the answer.
TEST_F(GeneralPrefsTest, TheProductRowGainsTheVersionOnceTheLookupAnswers) {
    auto answer = std::make_shared<Completer<QString>>();
    // The lambda holds its own share of the completer, so the future's source lives as long as the
    // lookup can be called.
    harness.scope->overrideWithValue(versionLookupProvider,
                                     std::make_shared<VersionLookup>([answer] { return answer->future(); }));
    SettingsPage* page = settings(SettingsTab::about);
    ASSERT_NE(shown<QLabel>(page, QStringLiteral("about-title")), nullptr);
    EXPECT_EQ(shown<QLabel>(page, QStringLiteral("about-version")), nullptr);
    answer->complete(QStringLiteral("2.4.1"));
    ASSERT_TRUE(spinUntil([&] { return shown<QLabel>(page, QStringLiteral("about-version")) != nullptr; }));
    EXPECT_EQ(shown<QLabel>(page, QStringLiteral("about-version"))->text(), QStringLiteral("Version 2.4.1"));
    EXPECT_EQ(shown<QLabel>(page, QStringLiteral("about-title"))->text(), QStringLiteral("Vorblen"));

    QTest::mouseClick(shown<QPushButton>(page, QStringLiteral("open-source-licenses")), Qt::LeftButton);
    QWidget* licences = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        licences = page->window()->findChild<QWidget*>(QStringLiteral("license-page"));
        return licences && licences->isVisible();
    }));
    // The same answer appears in two forms: Version 2.4.1 in the about row, and the bare 2.4.1 on
    // the licence page.
    EXPECT_EQ(licences->findChild<QLabel*>(QStringLiteral("license-version"))->text(), QStringLiteral("2.4.1"));
}

// Opens the menu, closes it through the barrier, then opens it again and picks the entry for all
// products. The second opening also shows that the pill still works after a close.
TEST_F(GeneralPrefsTest, TheMoreToolsPillOpensAndClosesItsMenuAndAllProductsOpensTheSite) {
    host();
    QWidget* parent = root({900, 600}, Brightness::light, QStringLiteral("zh_Hant"));
    auto* pill = new MoreToolsPill(*harness.scope, false, parent);
    pill->move(40, 40);
    parent->show();
    settle();
    // Compared with the text of the pill's own localization, so the check follows the zh_Hant root
    // and no wording is fixed here.
    EXPECT_EQ(pill->text(), L10nContext::l10n(pill).moreTools());
    QTest::mouseClick(pill, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return pill->isMenuOpen(); }));
    // The second tap lands on the open menu's barrier, which closes it.
    QWidget* under = QApplication::widgetAt(pill->mapToGlobal(pill->rect().center()));
    ASSERT_NE(under, nullptr);
    ASSERT_NE(under, pill);
    // QTest sends the click straight to the widget it is given, so clicking the pill itself would
    // bypass the barrier lying over it. The same screen point is therefore turned into the
    // coordinates of the widget that is really on top.
    QTest::mouseClick(under, Qt::LeftButton, {}, under->mapFromGlobal(pill->mapToGlobal(pill->rect().center())));
    ASSERT_TRUE(spinUntil([&] { return !pill->isMenuOpen(); }));
    // Opening and closing the menu must not open an address, which also means that opened[0] below
    // comes from the menu entry.
    EXPECT_TRUE(opened.empty());

    QTest::mouseClick(pill, Qt::LeftButton);
    QWidget* all = nullptr;
    ASSERT_TRUE(spinUntil([&] {
        all = parent->window()->findChild<QWidget*>(QStringLiteral("more-tools-all"));
        return all && all->isVisible();
    }));
    QTest::mouseClick(all, Qt::LeftButton);
    ASSERT_TRUE(spinUntil([&] { return !opened.empty(); }));
    // A Traditional Chinese interface leads to the /zh/ pages, the rule that the address test
    // checks without widgets.
    EXPECT_EQ(opened[0], QStringLiteral("https://vorblen.app/zh/"));
}

}  // namespace
}  // namespace vorblen
