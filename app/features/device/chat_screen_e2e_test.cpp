// The chat screen's pictures on Xvfb, light and dark, over a real controller and a scripted host:
// the empty chat, the banners, and the whole page with a conversation.
#include <QCoreApplication>
#include <QPlainTextEdit>
#include <functional>

#include <gtest/gtest.h>

#include "app/features/device/chat_page.h"
#include "app/features/device/composer.h"
#include "tests/support/before_application.h"
#include "tests/support/chat_screen_fixture.h"
#include "tests/support/qt_loop.h"
#include "tests/support/run_task.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

const bool kChatScreenOnXvfb = test::runBeforeApplication(&test::useXvfb);

QString screenShade(Brightness brightness) {
    return brightness == Brightness::dark ? QStringLiteral("dark") : QStringLiteral("light");
}

class ChatScreenshots : public test::ChatScreenFixture {
protected:
    ChatScreenshots() { root.setAutoFillBackground(true); }
    // The page in both shades, each looked at as `name`.
    void shoot(const QString& name, QSize size, const std::function<void()>& afterStart = {}) {
        for (Brightness b : {Brightness::light, Brightness::dark}) {
            start(false, size, b);
            root.setFixedSize(size);
            if (afterStart) afterStart();
            // Moves the field's caret out of the picture: its blinking is not part of the look.
            page->composer()->field()->clearFocus();
            test::spinFor(std::chrono::milliseconds(150));
            test::expectAccessible(page);
            test::expectLooksLike(&root, name + u'-' + screenShade(b));
        }
    }
    void addMessages(const QString& id) {
        const ChatTime at(QDateTime(QDate(2026, 3, 14), QTime(9, 30)));
        test::runTask(chat().updateConversations([&](const Conversation& c) -> std::optional<Conversation> {
            if (c.id != id) return std::nullopt;
            Conversation next = c;
            next.messages.push_back(
                {.role = QStringLiteral("user"), .text = QStringLiteral("How do I list the files here?"), .at = at});
            ChatMessage reply{
                .role = QStringLiteral("assistant"),
                .text = QStringLiteral("Use `ls`; add `-la` to see hidden files and sizes:\n\n```bash\nls -la\n```\n"),
                .at = at};
            reply.speed = 24.5;
            next.messages.push_back(reply);
            return next;
        }));
    }
};

TEST_F(ChatScreenshots, EmptyChat) {
    start();
    shoot(QStringLiteral("chat-screen-empty"), {900, 620});
}

TEST_F(ChatScreenshots, TemporaryChatWithAConversation) {
    start();
    type(QStringLiteral("/temp"));
    ASSERT_TRUE(test::spinUntil([&] { return chat().state().current.has_value(); }));
    addMessages(*chat().state().current);
    shoot(QStringLiteral("chat-screen"), {900, 620});
}

// The link lost under a temporary chat: the problem's banner with its Retry above the other.
TEST_F(ChatScreenshots, ProblemAndTemporaryBanners) {
    start();
    type(QStringLiteral("/temp"));
    ASSERT_TRUE(test::spinUntil([&] { return chat().state().current.has_value(); }));
    host->failingMethods["prompts.list"] = "connection:closed";
    test::runTask(chat().loadPrompts());
    ASSERT_TRUE(chat().state().problem.has_value());
    shoot(QStringLiteral("chat-screen-banners"), {900, 420},
          [&] { ASSERT_TRUE(test::spinUntil([&] { return page->findChild<QWidget*>("problem-retry") != nullptr; })); });
}

}  // namespace
}  // namespace vorblen
