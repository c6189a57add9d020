// The API source page against the real llama-server on loopback with its key: a refused address,
// a wrong key, save and test with the model listed, an empty key keeping the stored one, the chat
// answered by the engine, and removal; the key reaches no log and no error text.
#include <QAbstractButton>
#include <QAccessible>
#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "app/core/device_chat_forwarder.h"
#include "app/engine/llama_server_process.h"
#include "app/features/device/api_source_page.h"
#include "app/features/device/testing/page_fixture.h"
#include "app/host/device_chat_forward.h"
#include "app/phone/api_chat_controller.h"
#include "app/ui/setting_rows.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/qt_print.h"
#include "tests/support/real_engine.h"
#include "tests/support/unhandled_error_capture.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

// The alias the server is started under, and therefore the model name the page has to list and end
// up with.
const QString kModelAlias = QStringLiteral("m-00000000000000aa");

// Every message logged while a test runs; they still reach the test's output.
QStringList& loggedMessages() {
    // Shared by the message handler, which is a plain function and can't capture anything, and by
    // the test, which searches the list at its end.
    static QStringList messages;
    return messages;
}
// The handler that was installed before the test's own. keepLoggedMessage passes messages on to
// it, and the test puts it back at the end.
QtMessageHandler g_shownMessages = nullptr;
void keepLoggedMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    loggedMessages() << message;
    // The pointer is still null for a message logged between the installation and the assignment
    // of its result.
    if (g_shownMessages) g_shownMessages(type, context, message);
}

class ApiSourcePageEngine : public test::DevicePageFixture {
protected:
    // The overrides are set before start(), so that the page and its controllers are first read
    // with the source available and with files inside the test's vault.
    ApiSourcePageEngine() {
        scope.overrideWithValue(apiSourceAvailableProvider, std::make_shared<bool>(true));
        scope.overrideWithValue(apiSourceFileProvider,
                                std::make_shared<QString>(vault.path(QStringLiteral("api-source.json"))));
        // Not made beforehand, as on a first start.
        scope.overrideWithValue(apiChatDirectoryProvider,
                                std::make_shared<QString>(vault.path(QStringLiteral("api-chat"))));
        // The host's real forwarder, so the chat step below gets its answer from the running
        // server.
        scope.overrideWithValue(deviceChatForwarderProvider,
                                std::make_shared<DeviceChatForwarder>(hostDeviceChatForwarder()));
        start();
    }
    ApiSourceController& source() { return scope.read(apiSourceControllerProvider); }
    // Joins the texts of the labels inside the named widget with spaces. The widget's own text
    // isn't included if it is itself a label. A missing widget gives an empty string, so a
    // comparison with an expected text fails instead of crashing.
    QString text(const QString& key) {
        auto* label = root.findChild<QWidget*>(key);
        if (!label) return {};
        QStringList texts;
        for (QLabel* line : label->findChildren<QLabel*>()) texts << line->text();
        return texts.join(QLatin1Char(' ')).trimmed();
    }
    // Types into the fields and presses "Save and test", then waits for the test (or the refusal).
    void saveAndTest(const QString& address, const QString& key) {
        auto* addressField = root.findChild<QLineEdit*>(QStringLiteral("api-source-address"));
        auto* keyField = root.findChild<QLineEdit*>(QStringLiteral("api-source-key"));
        addressField->setText(address);
        keyField->setText(key);
        auto* check = root.findChild<QPushButton*>(QStringLiteral("api-source-check"));
        // The page disables the button until the state is loaded and while a test runs; a click on
        // it then would do nothing and the waits below would run out.
        ASSERT_TRUE(check->isEnabled());
        QTest::mouseClick(check, Qt::LeftButton);
        // Waits in two steps. Right after the click the test may not have begun, and waiting only
        // for checking to be false would succeed at once. A refused address never starts a test,
        // so a problem also ends the first wait.
        ASSERT_TRUE(spinUntil([&] { return source().state().checking || source().state().problem; }, 30s));
        ASSERT_TRUE(spinUntil([&] { return !source().state().checking; }, 60s));
        // Lets pending events run, so that callers read the widgets as drawn from the final state.
        QApplication::processEvents();
    }
};

TEST_F(ApiSourcePageEngine, SavesTestsChatsWithTheEngineAndRemoves) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    // Collects errors from here on; the last loop of the test searches them for both keys.
    test::UnhandledErrorCapture unhandled;
    // Emptied before the handler goes in, and the handler goes in before the engine starts, so the
    // search at the end covers this test's messages from start-up on.
    loggedMessages().clear();
    g_shownMessages = qInstallMessageHandler(keepLoggedMessage);
    LlamaServerProcess process;
    // The session tells the port and the token. The token is what the server accepts as its key,
    // so the test types it into the key field later.
    const EngineSession served = runTask(process.start(4096, QString::fromStdString(engine.server), kModelAlias,
                                                       QString::fromStdString(engine.model), test::oneThread()),
                                         120s);
    // Given without scheme or path; the saved address is later expected to have gained both.
    const QString address = QStringLiteral("127.0.0.1:%1").arg(served.port);
    // The stored state has to be loaded first: until then the page keeps its button disabled and
    // its saveAndTest returns without doing anything.
    runTask(source().loadedForTesting());
    auto* page = new ApiSourcePage(scope, home);
    ASSERT_TRUE(pushPage(home, page));
    QApplication::processEvents();
    auto* keyField = root.findChild<QLineEdit*>(QStringLiteral("api-source-key"));
    EXPECT_EQ(keyField->echoMode(), QLineEdit::Password);

    // One address carries a user name, the other a query. Both have to be refused before anything
    // is stored, which is why the settings must still be absent after each.
    for (const QString& refused : {QStringLiteral("http://me@") + address, address + QStringLiteral("/v1?x=1")}) {
        SCOPED_TRACE(refused.toStdString());
        saveAndTest(refused, QString());
        EXPECT_EQ(text(QStringLiteral("api-source-problem")), QStringLiteral("The address is not valid."));
        EXPECT_FALSE(source().state().settings) << "nothing saved";
    }

    // The address is valid this time, so the save succeeds and only the test fails. The wrong key
    // is therefore stored, its label shows and the field is emptied, but there is no way into the
    // chat yet.
    saveAndTest(address, QStringLiteral("wrong-key"));
    EXPECT_EQ(text(QStringLiteral("api-source-problem")),
              QStringLiteral("The API refused the request. Check the API key."));
    EXPECT_TRUE(keyField->text().isEmpty()) << "the key field empties after the save";
    EXPECT_TRUE(root.findChild<QWidget*>(QStringLiteral("api-source-key-saved"))->isVisible());
    EXPECT_FALSE(root.findChild<QWidget*>(QStringLiteral("api-source-chat"))) << "no model known yet";

    // The key is typed ahead of the save because the accessible value has to be read while the
    // field still holds it; a successful save empties the field.
    keyField->setText(served.token);
    QAccessibleInterface* face = QAccessible::queryAccessibleInterface(keyField);
    ASSERT_TRUE(face);
    EXPECT_FALSE(face->text(QAccessible::Value).contains(served.token)) << "the accessible value hides the key";
    saveAndTest(address, served.token);
    EXPECT_EQ(text(QStringLiteral("api-source-ok")), QStringLiteral("Connected. Models available: 1"));
    ASSERT_TRUE(source().state().settings);
    // The bare host and port were completed with the http scheme and the /v1 path.
    EXPECT_EQ(source().state().settings->baseUrl, QStringLiteral("http://") + address + QStringLiteral("/v1"));
    EXPECT_TRUE(root.findChild<QWidget*>(QStringLiteral("api-source-model")));
    EXPECT_TRUE(root.findChild<QWidget*>(QStringLiteral("api-source-vision")));
    // A file that can't be opened gives an empty array. The check that it isn't empty is needed,
    // since an empty array would also pass the search for the key.
    const QByteArray stored = [&] {
        QFile file(vault.path(QStringLiteral("api-source.json")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    EXPECT_FALSE(stored.isEmpty());
    EXPECT_FALSE(stored.contains(served.token.toUtf8())) << "the key is kept in the secret store, not the settings";

    // A model chosen earlier that the engine no longer lists: the listed one is chosen in the sheet.
    runTask(source().chooseModel(QStringLiteral("gone-model")));
    // The row is looked up only after the page has been redrawn, because a changed model makes
    // render() renew the section that holds it.
    QApplication::processEvents();
    auto* modelRow = root.findChild<OptionRow*>(QStringLiteral("api-source-model"));
    ASSERT_TRUE(modelRow);
    // By the keyboard, as the desktop's list opens.
    modelRow->selectFace()->setFocus();
    QTest::keyClick(modelRow->selectFace(), Qt::Key_Down, Qt::AltModifier);
    ASSERT_TRUE(spinUntil([&] { return modelRow->selectFace()->isOpen(); }));
    QWidget* list = nullptr;
    // The list is searched for under the root, not under the row, and repeatedly, since it may
    // appear a moment after the row reports itself open.
    ASSERT_TRUE(spinUntil([&] { return (list = root.findChild<QWidget*>(QStringLiteral("drop-down"))); }));
    // The options are the models the engine listed, so the earlier choice isn't among them and the
    // single entry is the one picked.
    QTest::keyClick(list, Qt::Key_Down);
    QTest::keyClick(list, Qt::Key_Return);
    // The row starts the change without waiting for it, so the test waits for the state and not
    // for the key press.
    ASSERT_TRUE(spinUntil([&] { return source().state().settings->model == kModelAlias; }));
    EXPECT_EQ(source().state().model(), kModelAlias);

    // An empty key keeps the stored one: the test still passes.
    saveAndTest(address, QString());
    EXPECT_TRUE(source().state().hasKey);
    EXPECT_EQ(text(QStringLiteral("api-source-ok")), QStringLiteral("Connected. Models available: 1"));

    auto* chat = root.findChild<QPushButton*>(QStringLiteral("api-source-chat"));
    ASSERT_TRUE(chat);
    QTest::mouseClick(chat, Qt::LeftButton);
    // From here the chat is driven as a user would: the screen has to exist, its conversations
    // have to be loaded and the composer has to be usable before any key is sent.
    ASSERT_TRUE(spinUntil([&] { return root.findChild<ApiChatScreen*>() != nullptr; }));
    auto* screen = root.findChild<ApiChatScreen*>();
    ApiChatController& api = scope.read(apiChatControllerProvider);
    ASSERT_TRUE(spinUntil([&] { return api.state().loaded; }));
    auto* field = screen->findChild<QPlainTextEdit*>(QStringLiteral("composer-field"));
    ASSERT_TRUE(field);
    ASSERT_TRUE(spinUntil([&] { return field->isVisible() && field->isEnabled(); }, 30s));
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("Say hello."));
    auto* send = screen->findChild<QAbstractButton*>(QStringLiteral("send"));
    ASSERT_TRUE(send);
    ASSERT_TRUE(spinUntil([&] { return send->isEnabled(); }));
    QTest::mouseClick(send, Qt::LeftButton);
    // Answered means that the open conversation holds at least the question and a reply, that the
    // last message is a non-empty one from the assistant, and that sending is over. A reply still
    // being written doesn't count.
    const auto answered = [&] {
        const auto& current = api.state().current;
        const Conversation* talk = current ? api.state().conversation(*current) : nullptr;
        return talk && talk->messages.size() >= 2 && talk->messages.back().role == QLatin1String("assistant") &&
               !talk->messages.back().text.isEmpty() && !api.state().sending.contains(*current);
    };
    EXPECT_TRUE(spinUntil(answered, 120s)) << "the engine answers in the API chat";
    popPage(screen);
    // Two levels remain on the stack: the home page and the API source page.
    ASSERT_TRUE(spinUntil([&] { return stack->depth() == 2; }));

    QTest::mouseClick(root.findChild<QPushButton*>(QStringLiteral("api-source-remove")), Qt::LeftButton);
    // The confirmation is opened by a coroutine after the first click, so its button has to be
    // waited for.
    QTest::mouseClick(waitFor<QPushButton>(QStringLiteral("api-source-remove-confirm")), Qt::LeftButton);
    // Settings and key are separate parts of the state, and removal has to clear both.
    ASSERT_TRUE(spinUntil([&] { return !source().state().settings && !source().state().hasKey; }));
    QApplication::processEvents();
    EXPECT_TRUE(root.findChild<QLineEdit*>(QStringLiteral("api-source-address"))->text().isEmpty());
    EXPECT_TRUE(keyField->text().isEmpty());
    EXPECT_FALSE(root.findChild<QWidget*>(QStringLiteral("api-source-remove")));
    // The engine is stopped before the old handler returns, so messages logged while it shuts down
    // are searched too.
    runTask(process.stop());
    qInstallMessageHandler(g_shownMessages);
    // With an empty list the loop below would pass without having looked at anything.
    EXPECT_FALSE(loggedMessages().isEmpty()) << "the log was read";
    for (const QString& logged : loggedMessages()) {
        EXPECT_FALSE(logged.contains(served.token) || logged.contains(QStringLiteral("wrong-key")))
            << logged.toStdString();
    }
    for (const UnhandledError& error : unhandled.errors()) {
        EXPECT_FALSE(error.text.contains(served.token) || error.text.contains(QStringLiteral("wrong-key")))
            << error.text.toStdString();
    }
}

}  // namespace
}  // namespace vorblen
