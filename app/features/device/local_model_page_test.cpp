// The local model page over the real phone engine with its desktop probe (no runtime) and a
// temporary models folder: import, start and chat unavailable, ".GGUF" listed, a 4 GiB sparse
// file described as "4.00 GB", delete after the question, a dismissed one keeping the file.
#include "app/features/device/local_model_page.h"

#include <QFile>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include "app/features/device/api_source_page.h"
#include "app/features/device/chat_page.h"
#include "app/features/device/testing/page_fixture.h"
#include "app/phone/api_chat_controller.h"
#include "app/phone/phone_chat_controller.h"
#include "app/ui/setting_rows.h"
#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

using test::spinUntil;

// Points the models folder at a temporary directory, so each test decides which files the page
// finds. The folder is a member of this class and is deleted after the destructor's body has run.
class LocalModelPageTest : public test::DevicePageFixture {
protected:
    LocalModelPageTest() {
        // Both overrides are set before start(), so the page and the engine see the temporary
        // folder from their first read.
        scope.overrideWithValue(phoneLocalAvailableProvider, std::make_shared<bool>(true));
        scope.overrideWithValue(phoneModelFolderProvider, std::make_shared<QString>(models.path()));
        start();
    }
    // stop() runs while the models folder still exists, because members are destroyed after this
    // body.
    ~LocalModelPageTest() override { stop(); }
    // A failed ASSERT returns from this helper alone; the test that called it goes on, with the
    // failure recorded.
    void write(const QString& name, qint64 size) {
        QFile file(models.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(size));  // sparse: no blocks written
    }
    // The listing finishes some time after the page is made, so this waits for listed() and then
    // runs the pending events before a test looks for rows. It uses EXPECT because ASSERT cannot
    // return from a function with a result.
    LocalModelPage* open() {
        auto* page = new LocalModelPage(scope, home);
        EXPECT_TRUE(pushPage(home, page));
        EXPECT_TRUE(spinUntil([&] { return page->listed(); }));
        QApplication::processEvents();
        return page;
    }

    QTemporaryDir models;
};

TEST_F(LocalModelPageTest, WithoutARuntimeNothingStartsAndTheFilesAreListedWithTheirSizes) {
    // 4 × 1024³ bytes, which reads as "4.00 GB". The number is also one more than 32 bits can
    // hold, so a size cut to 32 bits would come out as 0.
    write(QStringLiteral("Big.GGUF"), 4294967296LL);
    // Half a GiB, 536870912 bytes, checks that sizes below one keep their leading zero.
    write(QStringLiteral("small.gguf"), 1073741824LL / 2);
    write(QStringLiteral("notes.txt"), 10);
    LocalModelPage* page = open();
    EXPECT_EQ(scope.read(phoneEngineProvider).state().status, PhoneEngineStatus::unsupported);
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("local-model-chat")));
    EXPECT_FALSE(page->findChild<QPushButton*>(QStringLiteral("local-model-import"))->isEnabled());
    auto* big = page->findChild<SettingRow*>(QStringLiteral("local-model-Big.GGUF"));
    ASSERT_TRUE(big) << "capital letters in the extension are listed";
    EXPECT_EQ(big->spec().title, QStringLiteral("Big"));
    EXPECT_EQ(big->spec().description, QStringLiteral("4.00 GB"));
    auto* small = page->findChild<SettingRow*>(QStringLiteral("local-model-small.gguf"));
    ASSERT_TRUE(small);
    EXPECT_EQ(small->spec().description, QStringLiteral("0.50 GB"));
    EXPECT_FALSE(page->findChild<QWidget*>(QStringLiteral("local-model-notes.txt")));
    for (auto* start : page->findChildren<QPushButton*>()) {
        // The name prefix separates the start buttons from the page's other push buttons, such as
        // import.
        if (start->objectName().startsWith(QLatin1String("local-model-start-"))) {
            EXPECT_FALSE(start->isEnabled());
        }
    }
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("local-model-runtime")));
}

TEST_F(LocalModelPageTest, DeleteAsksFirstAndADismissedQuestionKeepsTheFile) {
    write(QStringLiteral("tiny.gguf"), 1024);
    LocalModelPage* page = open();
    // Answers one deletion question. The bin button is looked up anew on each call, so no pointer
    // from an earlier list is reused.
    const auto press = [&](const QString& answer) {
        auto* bin = page->findChild<QToolButton*>(QStringLiteral("local-model-delete-tiny.gguf"));
        ASSERT_TRUE(bin);
        QTest::mouseClick(bin, Qt::LeftButton);
        QTest::mouseClick(waitFor<QPushButton>(answer), Qt::LeftButton);
        // First the dialog has to be gone, then a listing has to be present, since a deletion
        // starts a new one. Without both waits the checks after press() could look at the old
        // rows.
        ASSERT_TRUE(spinUntil([&] { return !root.findChild<QWidget*>(answer); }));
        ASSERT_TRUE(spinUntil([&] { return page->listed(); }));
        QApplication::processEvents();
    };
    press(QStringLiteral("local-model-delete-cancel"));
    EXPECT_TRUE(QFile::exists(models.filePath(QStringLiteral("tiny.gguf"))));
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("local-model-tiny.gguf")));
    press(QStringLiteral("local-model-delete-confirm"));
    EXPECT_FALSE(QFile::exists(models.filePath(QStringLiteral("tiny.gguf"))));
    EXPECT_TRUE(spinUntil([&] { return page->findChild<QWidget*>(QStringLiteral("local-model-empty")) != nullptr; }));
}

TEST_F(LocalModelPageTest, AMissingFolderListsNothing) {
    // The override still names the removed folder, so the listing has to finish with no rows
    // instead of staying open.
    ASSERT_TRUE(QDir(models.path()).removeRecursively());
    LocalModelPage* page = open();
    EXPECT_TRUE(page->findChild<QWidget*>(QStringLiteral("local-model-empty")));
}

// The two chat screens of the phone build: local sources of their own controllers, outside the
// sidebar, without MCP servers, each with its chat page.
TEST_F(LocalModelPageTest, TheChatScreensAreLocalSourcesOfTheirOwnControllers) {
    for (const char* name : {"phone-chat", "api-chat"}) QDir().mkpath(vault.path(QString::fromLatin1(name)));
    scope.overrideWithValue(phoneChatDirectoryProvider,
                            std::make_shared<QString>(vault.path(QStringLiteral("phone-chat"))));
    scope.overrideWithValue(apiChatDirectoryProvider,
                            std::make_shared<QString>(vault.path(QStringLiteral("api-chat"))));
    scope.overrideWithValue(apiSourceFileProvider,
                            std::make_shared<QString>(vault.path(QStringLiteral("api-source.json"))));
    const std::vector<std::pair<QWidget*, ChatProvider>> screens{
        {new PhoneLocalChatScreen(scope, home), ChatProvider::of(phoneChatControllerProvider)},
        {new ApiChatScreen(scope, home), ChatProvider::of(apiChatControllerProvider)}};
    // The source is checked before the screen is pushed, so these answers come from construction
    // alone. Loading is awaited only after the push.
    for (const auto& [screen, provider] : screens) {
        SCOPED_TRACE(screen->objectName().toStdString());
        auto* page = screen->findChild<ChatPage*>();
        ASSERT_TRUE(page);
        EXPECT_TRUE(ChatSource::of(page) == provider);
        EXPECT_TRUE(ChatSource::isLocal(page));
        EXPECT_FALSE(ChatSource::mcpOf(page));
        EXPECT_FALSE(ChatSource::listInSidebarOf(page));
        ASSERT_TRUE(pushPage(home, screen));
        QApplication::processEvents();
        EXPECT_TRUE(spinUntil([&] { return provider.read(scope).state().loaded; }));
        // Takes the screen away before the next one is pushed, so the two never stack.
        popPage(screen);
        QApplication::processEvents();
    }
}

}  // namespace
}  // namespace vorblen
