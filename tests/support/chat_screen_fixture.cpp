/*
 * Builds the window, scope and controller a chat screen test runs on, then drives them from the
 * test's thread. The constructor fills the scope with overrides and waits for the controller to
 * load; start() then puts a page on the window, which type() and toast() work through. The link
 * and picker helpers replace what the scope hands out, while chat() reads the controller back from
 * that same scope. Asynchronous work is finished with runTask or spinUntil, so the helpers return
 * plain values. Teardown removes the page before the controller.
 */
#include "tests/support/chat_screen_fixture.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/chat/host_connection.h"
#include "app/core/content_folders.h"
#include "app/core/pickers.h"
#include "app/features/device/chat_loop.h"
#include "app/features/device/chat_page.h"
#include "app/features/device/composer.h"
#include "app/features/device/device_pages.h"
#include "app/features/device/screen_links.h"
#include "app/features/device/testing/page_fixture.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/toast.h"
#include "tests/support/qt_loop.h"
#include "tests/support/run_task.h"

namespace vorblen::test {

using namespace std::chrono_literals;

// Both kinds share the vault overrides, which go in before chat() first reads the controller. The
// scripted kind also puts its own controller into the scope, while the other leaves `controller`
// empty. The wait for loading is an EXPECT, so a controller that never loads fails the test but
// construction still goes on.
ChatScreenFixture::ChatScreenFixture(Host kind) {
    installAppStyle();
    scope.overrideWithValue(keyVaultProvider, vault.vault);
    scope.overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
    scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
    if (kind == Host::scripted) {
        scope.overrideWithValue(linkTimerFactoryProvider, std::make_shared<TimerFactory>(time.timers()));
        scope.overrideWithValue(loopTimerFactoryProvider, std::make_shared<TimerFactory>(time.timers()));
        scope.overrideWithValue(reconnectWindowProvider, std::make_shared<std::chrono::milliseconds>(0));
        host->calls["host.info"] = ChatAnswer{200, R"({"running":true,"context":4096,"model":"Tiny","model_id":"t1"})"};
        host->pieceGap = 0ms;
        controller = startScriptedChat(scope, vault.path(QStringLiteral("chat")), host);
        scope.overrideWithValue<DeviceController>(deviceControllerProvider, controller);
    }
    EXPECT_TRUE(spinUntil([&] { return chat().state().loaded; }));
    // The margins are set through root's layout, and start() adds the stack to it, so the window
    // must be dressed before either.
    dressWindow(root);
    root.resize(900, 700);
    root.layout()->setContentsMargins(0, 0, 0, 0);
}

ChatScreenFixture::~ChatScreenFixture() {
    // Saves the screen started without waiting end first.
    spinFor(200ms);
    // The stack goes while the controller its page works with still exists. It is null when the
    // test never called start(), which delete accepts.
    delete stack;
    controller.reset();
    time.settle();
}

// Connecting runs to its end before the page is built, so the page opens on a link that is already
// up. Passing false skips that step but does not drop an existing link. A second call deletes the
// earlier stack, so pointers into the old page must not be kept. The theme is set on root before
// the page is made under it.
ChatPage* ChatScreenFixture::start(bool connect, QSize size, Brightness shade) {
    if (connect && chat().state().status != LinkStatus::connected) runTask(chat().connect());
    delete stack;
    setThemeScope(&root, buildAppTheme(shade, false));
    root.resize(size);
    page = new ChatPage(scope, &root);
    stack = new PageStack(page, &root);
    root.layout()->addWidget(stack);
    root.show();
    return page;
}

// Goes through the scope and not the `controller` member, which is empty for Host::none.
DeviceController& ChatScreenFixture::chat() {
    return scope.read(deviceControllerProvider);
}

void ChatScreenFixture::recordLinks() {
    auto links = std::make_shared<DeviceScreenLinks>();
    // Makes a link that ignores its widget and notes the name. The name is kept as a bare pointer,
    // so pass string literals.
    const auto record = [this](const char* name) {
        return [this, name](QWidget*) { opened << QString::fromLatin1(name); };
    };
    links->deviceSettings = record("device-settings");
    links->generalSettings = record("general-settings");
    links->moreTools = record("more-tools");
    links->routeDetails = record("route-details");
    links->mcp = record("mcp");
    // The callback is dropped, so no prompt is ever chosen through this link.
    links->prompts = [this](QWidget*, std::function<void(const SharedPrompt&)>) {
        opened << QStringLiteral("prompts");
    };
    links->skills = record("skills");
    links->memory = record("memory");
    links->modelMenu = record("model");
    links->tune = record("tune");
    links->exportChat = record("export");
    // Ends with no value, so the caller sees a dialog that gave no answer.
    links->projectDialog = [this](QWidget*, AppScope&, DeviceController&,
                                  ChatGroup) -> QCoro::Task<std::optional<bool>> {
        opened << QStringLiteral("project");
        co_return std::nullopt;
    };
    scope.overrideWithValue(deviceScreenLinksProvider, links);
}

// Copies the scope's current pickers and changes one member, so this and answerFiles() can be
// combined in either order. The answer stays for later calls too.
void ChatScreenFixture::answerFolder(std::optional<QString> folder) {
    auto pickers = std::make_shared<Pickers>(scope.read(pickersProvider));
    pickers->directory = [folder](QString) -> QCoro::Task<std::optional<QString>> { co_return folder; };
    scope.overrideWithValue(pickersProvider, pickers);
}

void ChatScreenFixture::answerFiles(QStringList paths) {
    auto pickers = std::make_shared<Pickers>(scope.read(pickersProvider));
    pickers->files = [paths](QStringList, QString, bool) -> QCoro::Task<QStringList> { co_return paths; };
    scope.overrideWithValue(pickersProvider, pickers);
}

// Needs a page, so start() must have run.
void ChatScreenFixture::type(const QString& text) {
    page->composer()->setText(text);
    page->composer()->send();
}

// Looks from the page once there is one, otherwise from the bare window. The text is the toast's
// accessible name, empty when no toast is shown.
QString ChatScreenFixture::toast() {
    QWidget* shown = shownToast(page ? static_cast<QWidget*>(page) : &root);
    return shown ? shown->accessibleName() : QString();
}

bool ChatScreenFixture::idle() {
    return chat().state().sending.isEmpty();
}

// The key is the button's object name. The search is repeated on each turn of the loop, because
// the button may be created or shown only after the wait has begun.
QPushButton* ChatScreenFixture::button(const QString& key) {
    QPushButton* found = nullptr;
    spinUntil([&] { return (found = root.findChild<QPushButton*>(key)) != nullptr && found->isVisible(); });
    return found;
}

QString ChatScreenFixture::chatWithMessages(int count) {
    const QString id = runTask(chat().newConversation());
    // The callback sees the conversations one at a time and returns a replacement for the new one
    // alone. With a count of 3 it gains m0 from the user, m1 from the assistant and m2 from the
    // user.
    runTask(chat().updateConversations([&](const Conversation& c) -> std::optional<Conversation> {
        if (c.id != id) return std::nullopt;
        Conversation next = c;
        for (int i = 0; i < count; ++i) {
            next.messages.push_back({.role = i % 2 ? QStringLiteral("assistant") : QStringLiteral("user"),
                                     .text = QStringLiteral("m%1").arg(i),
                                     .at = ChatTime(QDateTime::currentDateTime())});
        }
        return next;
    }));
    return id;
}

std::string ChatScreenFixture::replyOf(const std::string& text) {
    // Json::array keeps the single choice a list: "hi" gives one choice whose message has the role
    // assistant and the content "hi".
    return Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", text}}}}})}}.dump();
}

}  // namespace vorblen::test
