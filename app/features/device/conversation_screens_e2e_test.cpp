// The conversation list, its menus and dialogs and the chat drawer on Xvfb, light and dark,
// against the committed references, over a real device controller holding a fixed set of chats:
// the tree with a group and fork lines, search results with snippets, the chat menu, the move
// dialog, the project dialog, and the drawer paired, local and in the touch look.
#include <QApplication>
#include <QContextMenuEvent>
#include <QCursor>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimeZone>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/features/device/chat_drawer.h"
#include "app/features/device/chat_page.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/conversation_list.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "tests/support/before_application.h"
#include "tests/support/qt_loop.h"
#include "tests/support/run_task.h"
#include "tests/support/screens.h"

namespace vorblen {
namespace {

// The call is made during static initialisation, so it comes ahead of any QApplication that main()
// builds; Qt picks its display when that object is constructed. The result is kept so that a test
// can assert it.
const bool kListOnXvfb = test::runBeforeApplication(&test::useXvfb);

// The real controller, with its state open to the pictures for the host's report.
class PictureController : public DeviceController {
public:
    using DeviceController::DeviceController;
    using DeviceController::updateState;
};

// Chat times are fixed offsets from 09:00 UTC on 2 March 2026, so minute(80) is 10:20 that day.
// Reading the clock instead would give the seeded chats different times on each run.
ChatTime minute(int m) {
    return ChatTime(QDateTime(QDate(2026, 3, 2), QTime(9, 0), QTimeZone::utc()).addSecs(60LL * m));
}

// Each test gets its own vault, scope and seeded controller. A case builds its widgets under
// m_root through root(), and expectPictures() compares, checks and destroys them. Controller state
// therefore carries over from one picture to the next within a test, while widgets do not.
class ConversationScreenshots : public ::testing::Test {
protected:
    // The overrides are in place before chat() is first read, because the controller is built from
    // this scope. The factory makes a PictureController, which the casts in the Drawers test rely
    // on. Seeding waits for the loaded state.
    ConversationScreenshots() {
        installAppStyle();
        scope.overrideWithValue(keyVaultProvider, vault.vault);
        scope.overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
        scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
        scope.overrideWith(deviceControllerProvider, [](AppScope& s) -> std::shared_ptr<DeviceController> {
            auto controller = std::make_shared<PictureController>(s);
            controller->build();
            return controller;
        });
        EXPECT_TRUE(test::spinUntil([&] { return chat().state().loaded; }));
        seed();
    }
    // The widgets go first, while the scope they were built with and the vault behind it are still
    // alive.
    ~ConversationScreenshots() override { m_root.reset(); }

    DeviceController& chat() { return scope.read(deviceControllerProvider); }

    // Creates a chat through the controller, rewrites it with fixed content and returns its id,
    // which later calls can pass as the parent of a fork. With at = 40 the chat is created at
    // 09:39, the question is stamped 09:40 and the answer, if given, 09:41.
    QString add(const QString& question, int at, std::optional<QString> parent = std::nullopt,
                std::optional<QString> group = std::nullopt, std::optional<QString> title = std::nullopt,
                const QString& answer = {}) {
        const QString id = test::runTask(chat().newConversation());
        test::runTask(chat().updateConversations([&](const Conversation& c) -> std::optional<Conversation> {
            // Returning nullopt offers no replacement, so the update concerns the new chat alone.
            if (c.id != id) return std::nullopt;
            std::vector<ChatMessage> messages = {{.role = "user", .text = question, .at = minute(at)}};
            if (!answer.isEmpty()) messages.push_back({.role = "assistant", .text = answer, .at = minute(at + 1)});
            Conversation copy = c.withMessages(messages);
            copy.createdAt = minute(at - 1);
            copy.parent = parent;
            copy.group = group;
            copy.customTitle = title;
            return copy;
        }));
        return id;
    }

    // Order matters here: the groups exist before chats name them, and a parent is added before
    // its forks because they need its id. The tides branch is two levels deep: Neap tides hangs
    // under Spring tides, and Tidal power is a sibling of Spring tides.
    void seed() {
        test::runTask(chat().createGroup("Garden project"));
        test::runTask(chat().createGroup("Archive"));
        test::runTask(chat().toggleGroup(QStringLiteral("Archive")));
        const QString beds = add("Plan the raised beds for a small garden", 10, {}, "Garden project");
        add("Which tomatoes grow well in pots", 20, beds, "Garden project", "Tomato spacing");
        add("Compost schedule for spring", 30, {}, "Garden project");
        // Added fourth but stamped minute 5, so by its times this is the oldest chat, and order of
        // creation differs from order of time.
        add("Old notes", 5, {}, "Archive");
        tides = add("How do tides work", 40, {}, {}, {},
                    "Tides come from the pull of the Moon and, less, the Sun on the oceans.");
        const QString first = add("Explain spring tides", 50, tides, {}, "Spring tides");
        add("And neap tides?", 60, first, {}, "Neap tides");
        add("Tidal power plants", 70, tides, {}, "Tidal power");
        add("A weekend in Lisbon on a budget", 80, {}, {}, {},
            "Start in Alfama early, take tram 28 before the crowds, and eat at a tasca near Graça.");
        // Selecting comes last so that the current chat is this one, whichever chat the add()
        // calls left selected.
        chat().select(tides);
    }

    // Replaces m_root, destroying any earlier one, and returns a pointer that the fixture still
    // owns. Theme, motion, language and overlay host are set before a caller adds children, since
    // widgets may read them from their parent while being constructed.
    QWidget* root(QSize size, Brightness brightness, bool touch = false) {
        m_root = std::make_unique<QWidget>();
        m_root->setObjectName(QStringLiteral("test-root"));
        setThemeScope(m_root.get(), buildAppTheme(brightness, touch));
        setMotionScope(m_root.get(), true);
        setLocalizationScope(m_root.get(), AppLocale::fromTag(QStringLiteral("en")));
        setOverlayHost(m_root.get());
        m_root->setAutoFillBackground(true);
        m_root->resize(size);
        m_root->move(0, 0);
        return m_root.get();
    }

    // The list in the sidebar form at the left of the root.
    ConversationList* list(QWidget* parent) {
        auto* layout = new QVBoxLayout(parent);
        layout->setContentsMargins(0, 0, 0, 0);
        auto* made = new ConversationList(scope, {.sidebar = true, .padding = QMargins(10, 10, 10, 10)}, parent);
        made->setFixedWidth(300);
        layout->addWidget(made, 0, Qt::AlignLeft);
        return made;
    }

    // Parks the pointer far outside the largest roots (760 wide, 700 high) so that no hover state
    // gets into a picture. Deferred deletes are sent explicitly because processEvents() leaves
    // them queued here, and the rounds repeat because handling one event can post another.
    void settle() {
        QCursor::setPos(1990, 1390);
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // Delivers the context menu event straight to the widget, 60 pixels from its left edge at half
    // height, without moving the real pointer. The target is dereferenced at once, so it must
    // exist.
    void openMenu(QWidget* target) {
        const QPoint local(60, target->height() / 2);
        QContextMenuEvent event(QContextMenuEvent::Mouse, local, target->mapToGlobal(local));
        QApplication::sendEvent(target, &event);
        settle();
    }
    // Waits until the named widget both exists and is visible. A timeout records a failure but
    // does not stop the test, and the result is then whatever the last look found, possibly null.
    QWidget* waitFor(const QString& key) {
        QWidget* found = nullptr;
        EXPECT_TRUE(test::spinUntil([&] { return (found = m_root->findChild<QWidget*>(key)) && found->isVisible(); }))
            << key.toStdString();
        return found;
    }

    // Each picture in both brightnesses.
    // The part the case is about, whose names and Tab order are checked: the open overlay when
    // there is one, else the list.
    // The touch drawer's rail and panel are two columns, each read top to bottom.
    std::vector<QWidget*> checked() {
        // The rail has to be looked for before "chat-drawer": the touch drawer carries that name
        // too, and would otherwise be checked as a single column.
        if (auto* rail = m_root->findChild<QWidget*>(QStringLiteral("drawer-rail"))) {
            return {rail, m_root->findChild<QWidget*>(QStringLiteral("drawer-panel"))};
        }
        for (const char* key : {"chat-drawer", "move-dialog", "project-dialog"}) {
            if (auto* found = m_root->findChild<QWidget*>(QString::fromLatin1(key))) return {found};
        }
        // The rename entry identifies an open chat menu; its parent is returned so that the whole
        // menu is checked, not one entry.
        if (auto* rename = m_root->findChild<QWidget*>(QStringLiteral("chat-rename"))) return {rename->parentWidget()};
        return {m_root->findChild<ConversationList*>()};
    }

    // Calls arrange once per brightness with a null root, so the callback must create m_root
    // itself through root(). The name gets a suffix: "chat-menu" is compared as "chat-menu-light"
    // and then "chat-menu-dark".
    void expectPictures(const QString& name, const std::function<void(QWidget* root, Brightness)>& arrange) {
        for (const Brightness brightness : {Brightness::light, Brightness::dark}) {
            const QString full =
                name + (brightness == Brightness::dark ? QStringLiteral("-dark") : QStringLiteral("-light"));
            SCOPED_TRACE(full.toStdString());
            arrange(nullptr, brightness);
            settle();
            test::expectLooksLike(m_root.get(), full);
            for (QWidget* part : checked()) test::expectAccessible(part);
            // Closes what the case opened.
            m_root.reset();
            // Flushes what the closed widgets left queued, so that nothing from the light picture
            // reaches the dark one.
            settle();
        }
    }

    // Declared before the scope so that it is destroyed after it, as the scope's overrides come
    // from this vault.
    test::ChatVault vault;
    AppScope scope;
    QString tides;
    std::unique_ptr<QWidget> m_root;
};

TEST_F(ConversationScreenshots, TreeAndSearch) {
    ASSERT_TRUE(kListOnXvfb);
    expectPictures("conversation-list-tree", [&](QWidget*, Brightness brightness) {
        list(root({320, 560}, brightness));
        m_root->show();
    });
    expectPictures("conversation-list-search", [&](QWidget*, Brightness brightness) {
        ConversationList* made = list(root({320, 300}, brightness));
        m_root->show();
        // Of the seeded texts, just the Lisbon answer contains "tram". The second query then
        // replaces the first on an already filtered list, and the picture shows that one, with its
        // outer blanks and capital letter.
        made->searchField()->setText("tram");
        settle();
        made->searchField()->setText(" The ");
    });
}

TEST_F(ConversationScreenshots, ChatMenuAndMoveDialog) {
    expectPictures("chat-menu", [&](QWidget*, Brightness brightness) {
        ConversationList* made = list(root({640, 520}, brightness));
        m_root->show();
        settle();
        // A chat's row carries the chat id as its object name, which is why seed() keeps this id.
        openMenu(made->findChild<QWidget*>(tides));
        waitFor("chat-rename");
    });
    expectPictures("move-dialog", [&](QWidget*, Brightness brightness) {
        ConversationList* made = list(root({640, 520}, brightness));
        m_root->show();
        settle();
        openMenu(made->findChild<QWidget*>(tides));
        QWidget* move = waitFor("chat-move");
        QTest::mouseClick(move, Qt::LeftButton, {}, move->rect().center());
        waitFor("move-dialog");
    });
}

TEST_F(ConversationScreenshots, ProjectDialog) {
    // Done once before the pictures, as the controller outlives the widgets and both brightnesses
    // show the same project.
    test::runTask(chat().setProject("Garden project",
                                    {"/home/ana/garden/plans", "/home/ana/Documents/seed catalogues 2026"},
                                    "We garden on a north-facing balcony in zone 8. Prefer organic methods."));
    expectPictures("project-dialog", [&](QWidget*, Brightness brightness) {
        ConversationList* made = list(root({720, 700}, brightness));
        m_root->show();
        settle();
        openMenu(made->findChild<QWidget*>("group-Garden project"));
        QWidget* project = waitFor("group-project");
        QTest::mouseClick(project, Qt::LeftButton, {}, project->rect().center());
        waitFor("project-dialog");
    });
}

TEST_F(ConversationScreenshots, Drawers) {
    // The host report is set once and stays for all six pictures; drawerOver() changes just the
    // link status after this.
    static_cast<PictureController&>(chat()).updateState([](DeviceState& s) {
        HostInfo info;
        info.hostName = QStringLiteral("Studio PC");
        info.sharedPrompts = 3;
        s.info = info;
    });
    auto drawerOver = [&](Brightness brightness, bool local, bool touch) {
        QWidget* parent = root(touch ? QSize(390, 700) : QSize(760, 620), brightness, touch);
        auto* layout = new QVBoxLayout(parent);
        layout->setContentsMargins(0, 0, 0, 0);
        ChatPage* page = nullptr;
        // Set before the page is built, and on every call, because the previous picture's status
        // is still in the shared controller.
        static_cast<PictureController&>(chat()).updateState(
            [local](DeviceState& s) { s.status = local ? LinkStatus::connected : LinkStatus::idle; });
        if (local) {
            // In the local case the page sits inside a ChatSource, which goes into the layout in
            // its place; otherwise the page is added directly.
            auto* source = new ChatSource(ChatProvider::of(deviceControllerProvider), false, false, parent);
            page = new ChatPage(scope, source);
            source->setPage(page);
            layout->addWidget(source);
        } else {
            page = new ChatPage(scope, parent);
            layout->addWidget(page);
        }
        m_root->show();
        settle();
        QTest::mouseClick(page->findChild<QWidget*>("drawer-button"), Qt::LeftButton);
        waitFor("chat-drawer");
    };
    expectPictures("chat-drawer-paired", [&](QWidget*, Brightness b) { drawerOver(b, false, false); });
    expectPictures("chat-drawer-local", [&](QWidget*, Brightness b) { drawerOver(b, true, false); });
    expectPictures("chat-drawer-touch", [&](QWidget*, Brightness b) { drawerOver(b, false, true); });
}

}  // namespace
}  // namespace vorblen
