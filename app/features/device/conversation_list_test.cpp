// The conversation list: the row building and search as tables of states, then the list, its
// menus and the project dialog over a real device controller and its sealed files.
#include "app/features/device/conversation_list.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimeZone>
#include <QToolButton>

#include <gtest/gtest.h>

#include "app/chat/chat_store.h"
#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/core/content_folders.h"
#include "app/core/pickers.h"
#include "app/features/device/chat_source.h"
#include "app/features/device/project_dialog.h"
#include "app/l10n/app_localizations.h"
#include "app/store/key_vault.h"
#include "app/ui/app_dialog.h"
#include "app/ui/app_style.h"
#include "app/ui/app_theme.h"
#include "app/ui/motion.h"
#include "app/ui/popover.h"
#include "app/ui/toast.h"
#include "tests/support/qt_loop.h"
#include "tests/support/run_task.h"

namespace vorblen {
namespace {

using test::runTask;

const AppLocalizations& englishTable() {
    return lookupAppLocalizations(AppLocale(QStringLiteral("en")));
}

// Minutes count from midnight UTC on a fixed day, so at(50) is 00:50 and the tests depend on
// neither the clock nor the local time zone.
ChatTime at(int minute) {
    return ChatTime(QDateTime(QDate(2025, 1, 1), QTime(0, 0), QTimeZone::utc()).addSecs(60LL * minute));
}

// The tables fill this by position: {"lone", 10, 50} is created at minute 10 with its last message
// at minute 50, and an empty {} skips a field.
struct Spec {
    QString id;
    int created = 0;
    std::optional<int> lastMessage = {};
    std::optional<QString> group = {};
    std::optional<QString> parent = {};
    bool temporary = false;
    QString text = {};
};

Conversation make(const Spec& spec) {
    Conversation c;
    c.id = spec.id;
    c.createdAt = at(spec.created);
    c.group = spec.group;
    c.parent = spec.parent;
    c.temporary = spec.temporary;
    // With neither a message time nor a text the conversation stays without messages, so only its
    // creation time can order it. If just one is given, the other falls back: the text to the id,
    // the time to the creation minute.
    if (spec.lastMessage || !spec.text.isEmpty()) {
        c.messages.push_back({.role = "user",
                              .text = spec.text.isEmpty() ? spec.id : spec.text,
                              .at = at(spec.lastMessage.value_or(spec.created))});
    }
    return c;
}

std::vector<Conversation> makeAll(const std::vector<Spec>& specs) {
    std::vector<Conversation> out;
    for (const Spec& spec : specs) out.push_back(make(spec));
    return out;
}

ChatGroup named(const QString& name, bool collapsed = false) {
    ChatGroup group;
    group.name = name;
    group.collapsed = collapsed;
    return group;
}

// `collapsed` holds names from `names`; a name that is only in the set adds no group.
ChatGroups groupsOf(std::vector<QString> names, bool recentCollapsed = false, QSet<QString> collapsed = {}) {
    ChatGroups groups;
    for (const QString& name : names) groups.groups.push_back(named(name, collapsed.contains(name)));
    groups.recentCollapsed = recentCollapsed;
    return groups;
}

// "H:<name>" or "H:-" for a header (with "+" when collapsed), else "<id>@<depth>" with "L" when
// the last child and the rails as 0/1.
QStringList describe(const std::vector<ConversationRow>& rows) {
    QStringList out;
    for (const ConversationRow& row : rows) {
        if (const auto* header = std::get_if<ConversationHeaderRow>(&row)) {
            out << QStringLiteral("H:") + header->name.value_or("-") + (header->collapsed ? "+" : "");
            continue;
        }
        const auto& tree = std::get<ConversationTreeRow>(row);
        QString text = tree.conversation->id + "@" + QString::number(tree.depth);
        if (tree.lastChild) text += "L";
        // One digit per drawn ancestor level, the outermost first. "a2@3L:10" is a last child at
        // depth 3: the rail of depth 1 goes on, as a sibling of its ancestor still follows, and
        // that of depth 2 has ended.
        if (!tree.rails.empty()) {
            text += ":";
            for (bool rail : tree.rails) text += rail ? "1" : "0";
        }
        out << text;
    }
    return out;
}

TEST(ConversationRowsTest, TreesOfFixtureStates) {
    struct Case {
        const char* name;
        std::vector<Spec> conversations;
        ChatGroups groups;
        QStringList expected;
    };
    // Each case gives the conversations, the groups and the expected rows as `describe` writes
    // them. In the family case root comes first although it is the oldest, because its fork f1 has
    // a message at minute 60, later than minute 50 of lone; below it f1 (created at 10) stands
    // before f2 (20). In the cycle case x and y name each other as parent, yet each must show
    // exactly once, x as a root with y under it, and s, its own parent, is a plain root.
    const Case cases[] = {
        {"nothing", {}, groupsOf({}), {"H:-"}},
        {"Recent collapsed", {{"a", 1}}, groupsOf({}, true), {"H:-+"}},
        {"only temporary chats", {{"a", 1, {}, {}, {}, true}}, groupsOf({}), {"H:-"}},
        {"a fork in another group is a root there",
         {{"p", 1, {}, "Work"}, {"f", 2, {}, {}, "p"}},
         groupsOf({"Work"}),
         {"H:Work", "pL", "H:-", "fL"}},
        {"forks oldest first; the family by its newest message",
         {{"lone", 10, 50},
          {"f3", 30},
          {"f1", 10, 60, {}, "root"},
          {"f2", 20, {}, {}, "root"},
          {"root", 1},
          {"f3x", 31}},
         groupsOf({}),
         {"H:-", "root@0", "f1@1", "f2@1L", "lone@0", "f3x@0", "f3@0L"}},
        {"a group that no longer exists shows under Recent",
         {{"a", 1, {}, "Gone"}, {"b", 2, {}, "Work"}},
         groupsOf({"Work"}),
         {"H:Work", "b@0L", "H:-", "a@0L"}},
        {"a collapsed group shows its header only",
         {{"a", 1, {}, "Work"}},
         groupsOf({"Work"}, false, {"Work"}),
         {"H:Work+", "H:-"}},
        {"parent cycles and a self parent",
         {{"x", 3, {}, {}, "y"}, {"y", 2, {}, {}, "x"}, {"s", 1, {}, {}, "s"}},
         groupsOf({}),
         {"H:-", "s@0L", "x@0L", "y@1L"}},
        {"rails of a deep family",
         {{"r", 1}, {"a", 2, {}, {}, "r"}, {"b", 3, {}, {}, "r"}, {"a1", 4, {}, {}, "a"}, {"a2", 5, {}, {}, "a1"}},
         groupsOf({}),
         {"H:-", "r@0L", "a@1", "a1@2L:1", "a2@3L:10", "b@1L"}},
    };
    for (const Case& c : cases) {
        const auto conversations = makeAll(c.conversations);
        QStringList got = describe(conversationRows(conversations, c.groups));
        // Depth 0 rows are written without their depth when they are the last root, to keep the
        // table short: normalise "x@0L" and "xL" alike.
        for (QString& line : got) line.replace("@0L", "L");
        QStringList expected = c.expected;
        for (QString& line : expected) line.replace("@0L", "L");
        // The case name is printed on failure, since the loop would otherwise not tell which row
        // of the table broke.
        EXPECT_EQ(got, expected) << c.name;
    }
}

TEST(ConversationRowsTest, DeepRowsAreDrawnAsSixAndAChainOfTwentyThousandIsWalked) {
    // Each conversation forks the one before it, so the tree is a single path of 20,000 levels. A
    // walk that recursed once per level could run out of stack here.
    std::vector<Conversation> chain;
    constexpr int kLength = 20'000;
    for (int i = 0; i < kLength; ++i) {
        Spec spec{QStringLiteral("c%1").arg(i), i};
        if (i > 0) spec.parent = QStringLiteral("c%1").arg(i - 1);
        chain.push_back(make(spec));
    }
    // No groups are given, so the result is the Recent header and then one row per conversation,
    // which makes kLength + 1.
    const auto rows = conversationRows(chain, {});
    ASSERT_EQ(rows.size(), static_cast<size_t>(kLength + 1));
    const auto& deepest = std::get<ConversationTreeRow>(rows.back());
    EXPECT_EQ(deepest.depth, kLength - 1);
    // The flags cover the levels from 1 to depth - 1 but stop at the drawn ones, so there are at
    // most 6 - 1 = 5 however deep the row is. The depth itself is not cut.
    EXPECT_LE(deepest.rails.size(), static_cast<size_t>(ConversationTreeRow::kMaxDrawnDepth - 1));
    // Row 0 is the header and row 1 the root at depth 0, so row 9 has depth 8. Uncut it would
    // carry seven flags, for levels 1 to 7; five remain.
    const auto& eighth = std::get<ConversationTreeRow>(rows[9]);
    EXPECT_EQ(eighth.depth, 8);
    EXPECT_EQ(eighth.rails.size(), 5u);
}

TEST(ConversationSearchTest, TrimmedCaseAndOrder) {
    const auto conversations = makeAll({
        {"old", 1, 5, {}, {}, false, "Notes about Lisbon trip"},
        {"new", 2, 9, "Work", {}, false, "Budget planning\n\nfor the new LISBON office"},
        {"temp", 3, 20, {}, {}, true, "lisbon again"},
        {"none", 4, 30, {}, {}, false, "unrelated"},
    });
    // The caller trims, as the search expects. The temporary chat matches and would be the newest
    // hit, but it must not appear; the other two come by message time, minute 9 before minute 5.
    const auto results = searchConversations(conversations, QStringLiteral("  LisBon ").trimmed());
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].conversation->id, "new");
    EXPECT_EQ(results[1].conversation->id, "old");
    // "Notes about Lisbon trip" is the short title: a title hit has no snippet.
    EXPECT_FALSE(results[1].snippet.has_value());
    ASSERT_TRUE(results[0].snippet.has_value());
    // The match starts at unit 29 and the excerpt at 29 - 12 = 17, just after the blank line, so
    // the cut shows as a leading ellipsis. The end of the text is less than 40 units away, so none
    // follows. The excerpt keeps the capitals of the text.
    EXPECT_EQ(*results[0].snippet, QChar(0x2026) + QStringLiteral("for the new LISBON office"));
    EXPECT_TRUE(searchConversations(conversations, "nowhere").empty());
}

TEST(ConversationSearchTest, Snippets) {
    QString long500;
    for (int i = 0; i < 500; ++i) long500 += QChar(u'a' + (i % 26));
    const QString around = snippet(long500, 100, 3);
    // The excerpt runs from 100 - 12 = 88 to 100 + 3 + 40 = 143, with text cut off on both sides.
    EXPECT_EQ(around, QChar(0x2026) + long500.mid(88, 143 - 88) + QChar(0x2026));
    const QString shortText = QStringLiteral("one  two\tthree four five six!");
    // The match at 5 is nearer than 12 units to the start and the end is within 40, so there is no
    // ellipsis; the double space and the tab each become one space.
    EXPECT_EQ(snippet(shortText, 5, 3), QStringLiteral("one two three four five six!"));
    // A cut inside a surrogate pair widens to the whole character.
    QString faces = QStringLiteral("0123456789") + QString::fromUtf8("😀") + QStringLiteral("x match here");
    // The face takes units 10 and 11. The cut falls at 23 - 12 = 11, on its second half, and must
    // move back to 10.
    const QString widened = snippet(faces, 11 + 12, 5);
    EXPECT_TRUE(widened.startsWith(QChar(0x2026) + QString::fromUtf8("😀"))) << widened.toStdString();
    QString tail = QString(12, u'x') + QStringLiteral("hit") + QString(39, u'y') + QString::fromUtf8("😀") + "zz";
    // The same at the other end: 12 + 3 + 40 = 55 lies between the two halves of the face at 54
    // and 55, so the excerpt goes on to 56 and only "zz" is cut off.
    const QString end = snippet(tail, 12, 3);
    EXPECT_TRUE(end.endsWith(QString::fromUtf8("😀") + QChar(0x2026))) << end.toStdString();
    EXPECT_TRUE(sameBools({true, false}, {true, false}));
    // Lists of different length are unequal even when the shorter one is a prefix of the longer.
    EXPECT_FALSE(sameBools({true}, {true, false}));
}

TEST(GroupNameProblemTest, Table) {
    const std::vector<ChatGroup> groups = {named("Work"), named("Home")};
    const QString invalid = englishTable().groupNameInvalid();
    const QString taken = englishTable().groupNameTaken();
    struct Case {
        QString name;
        std::optional<QString> except;
        std::optional<QString> expected;
    };
    // The table fixes the limits: 40 characters pass and 41 do not, blank names and the control
    // characters 1 and 127 are refused, but a tab is accepted. Names are compared with their case
    // and after trimming, so "work" may stand beside "Work". `except` frees only the group's own
    // name: renaming Work to "  Work  " is fine, to "Home" is not.
    const Case cases[] = {
        {QString(41, u'a'), {}, invalid},
        {QString(40, u'a'), {}, {}},
        {"   ", {}, invalid},
        {QStringLiteral("a") + QChar(1) + "b", {}, invalid},
        {QStringLiteral("a") + QChar(127), {}, invalid},
        {"Tab\there", {}, {}},
        {"work", {}, {}},
        {"Work", {}, taken},
        {"  Work  ", "Work", {}},
        {"Home", "Work", taken},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(groupNameProblem(englishTable(), c.name, groups, c.except), c.expected) << c.name.toStdString();
    }
}

// The real controller, with the state changes of streaming open to the test.
class OpenController : public DeviceController {
public:
    using DeviceController::DeviceController;
    using DeviceController::updateState;
};

// The list and its menus over a real device controller in a temporary folder.
class ConversationListTest : public ::testing::Test {
protected:
    ConversationListTest() {
        installAppStyle();
        scope = makeScope();
        // The first read of the provider builds the controller, and its load ends in the event
        // loop, so tests start from a loaded state. EXPECT is used because a fatal assertion
        // returns from its function, which a constructor does not allow.
        EXPECT_TRUE(test::spinUntil([&] { return chat().state().loaded; }));
        root.resize(360, 640);
        setThemeScope(&root, buildAppTheme(Brightness::light, false));
        setMotionScope(&root, true);
        setLocalizationScope(&root, AppLocale::fromTag(QStringLiteral("en")));
        setOverlayHost(&root);
    }
    ~ConversationListTest() override {
        // The list goes first, while the scope it refers to still exists. In a test that built no
        // list the pointer is null and this does nothing.
        delete list;
        // A write the test set going (a collapsed group, a rename) ends in its own folder, not
        // in the next test's loop after the folder went.
        EXPECT_TRUE(test::spinUntil([] { return ChatStore::writesInFlightForTesting() == 0; }));
        // Comes after the wait above and before the members are destroyed, so the controller ends
        // while the vault's folder is still there.
        scope.reset();
    }
    std::unique_ptr<AppScope> makeScope() {
        auto made = std::make_unique<AppScope>();
        made->overrideWithValue(keyVaultProvider, vault.vault);
        made->overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
        made->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
        // The pickers are shared with the fixture, so a test can set an answer after the scope was
        // made.
        made->overrideWithValue(pickersProvider, pickers);
        // `open` casts to OpenController without a check, so this factory must go on making one.
        made->overrideWith(deviceControllerProvider, [](AppScope& s) -> std::shared_ptr<DeviceController> {
            auto controller = std::make_shared<OpenController>(s);
            controller->build();
            return controller;
        });
        return made;
    }
    DeviceController& chat() { return scope->read(deviceControllerProvider); }
    OpenController& open() { return static_cast<OpenController&>(chat()); }

    // A saved conversation with one question at the minute given.
    QString add(const QString& question, int minute, std::optional<QString> parent = std::nullopt) {
        const QString id = runTask(chat().newConversation());
        // The callback is asked about each conversation and gives a changed copy only for the new
        // one. The parent is set directly, without the fork action, so a test can lay out a family
        // with the texts and times it wants.
        runTask(chat().updateConversations([&](const Conversation& c) -> std::optional<Conversation> {
            if (c.id != id) return std::nullopt;
            Conversation copy = c.withMessages({{.role = "user", .text = question, .at = at(minute)}});
            copy.parent = parent;
            return copy;
        }));
        return id;
    }
    ConversationList* makeList() {
        // The callback counts openings, so a test can tell that an action opened a conversation
        // and how often.
        list = new ConversationList(*scope, {.onOpen = [this] { ++opened; }, .sidebar = true}, &root);
        list->resize(root.size());
        root.show();
        return list;
    }
    // Rows carry their key as object name: a conversation id, "group-" and a name, or "hit-" and
    // an id. The result is null when the row isn't there, which tests use to check that it left.
    QWidget* row(const QString& key) { return list->findChild<QWidget*>(key); }
    template <typename T>
    T* overlay(const QString& key) {
        // Searches from the root, not from the list, because menus and dialogs are shown on the
        // overlay host.
        return root.findChild<T*>(key);
    }
    // A restart on the same folder: what the files hold.
    DeviceState reread() {
        // Uses the provider's own controller on the same vault, so that what it knows comes from
        // the files and not from the controller under test.
        AppScope fresh;
        fresh.overrideWithValue(keyVaultProvider, vault.vault);
        fresh.overrideWithValue<SecretStore>(secretStoreProvider, vault.secrets);
        fresh.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(vault.chatDirectory()));
        DeviceController& again = fresh.read(deviceControllerProvider);
        EXPECT_TRUE(test::spinUntil([&] { return again.state().loaded; }));
        // A copy, since the controller and its state end with `fresh` when the function returns.
        DeviceState state = again.state();
        return state;
    }
    // What the files hold once they say what the predicate asks (a write may still be under way).
    template <typename Predicate>
    DeviceState rereadUntil(Predicate predicate) {
        DeviceState state;
        EXPECT_TRUE(test::spinUntil([&] {
            // Each try starts over with a new scope and a full load. If the predicate never holds,
            // the failure is recorded and the last state read is still returned, so callers check
            // sizes before they index where it matters.
            state = reread();
            return predicate(state);
        }));
        return state;
    }
    // Picks a menu entry by key once the menu shows.
    void pick(const QString& key) {
        QWidget* entry = nullptr;
        // A failed ASSERT leaves only this helper, not the test that called it, so the steps after
        // it still run and may fail too. The assignment inside the condition keeps the entry for
        // the click.
        ASSERT_TRUE(test::spinUntil([&] { return (entry = overlay<QWidget>(key)) && entry->isVisible(); }))
            << key.toStdString();
        QTest::mouseClick(entry, Qt::LeftButton, {}, entry->rect().center());
    }
    void openMenu(QWidget* target) {
        // Sent straight to the widget as a mouse request at its centre, so the handler has run by
        // the time this returns; the menu itself may show later, which is why `pick` waits.
        QContextMenuEvent event(QContextMenuEvent::Mouse, target->rect().center(),
                                target->mapToGlobal(target->rect().center()));
        QApplication::sendEvent(target, &event);
    }
    // Types into the open text dialog and confirms it with Enter.
    void answerText(const QString& dialogKey, const QString& text) {
        QLineEdit* field = nullptr;
        ASSERT_TRUE(test::spinUntil([&] { return (field = overlay<QLineEdit>(dialogKey + "-field")) != nullptr; }))
            << dialogKey.toStdString();
        // The field may hold the present name. Selecting it lets the typed text replace it, and
        // for an empty answer Delete has to clear it, as typing nothing would leave it there.
        field->selectAll();
        if (text.isEmpty()) {
            QTest::keyClick(field, Qt::Key_Delete);
        } else {
            QTest::keyClicks(field, text);
        }
        QTest::keyClick(field, Qt::Key_Return);
    }

    // Members are destroyed from last to first, so the vault, declared before the scope and the
    // root widget, outlives both.
    test::ChatVault vault;
    std::shared_ptr<Pickers> pickers = std::make_shared<Pickers>();
    std::unique_ptr<AppScope> scope;
    QWidget root;
    ConversationList* list = nullptr;
    int opened = 0;
};

TEST_F(ConversationListTest, EmptyListShowsRecentAndNoChatsYet) {
    makeList();
    ASSERT_TRUE(row("group-null"));
    auto* empty = list->findChild<QLabel*>("conversations-empty");
    ASSERT_TRUE(empty);
    // Asks for visibility relative to the list, so the answer does not depend on whether the
    // window is really on screen.
    EXPECT_TRUE(empty->isVisibleTo(list));
    EXPECT_EQ(empty->text(), "No chats yet");
    // No name stands for Recent. Once it is folded, the message under it must go too, although
    // there are still no chats.
    runTask(chat().toggleGroup(std::nullopt));
    EXPECT_FALSE(empty->isVisibleTo(list));
}

TEST_F(ConversationListTest, TapOpensAndAStreamedChunkTouchesNoRow) {
    const QString older = add("first question", 1);
    const QString newer = add("second question", 2);
    makeList();
    QWidget* tile = row(older);
    ASSERT_TRUE(tile);
    QTest::mouseClick(tile, Qt::LeftButton, {}, tile->rect().center());
    EXPECT_EQ(chat().state().current, older);
    EXPECT_EQ(opened, 1);
    // The newer conversation comes first.
    EXPECT_LT(row(newer)->y(), row(older)->y());
    const int before = list->rowChanges();
    // `updateState` reaches the list before it returns, so the counter can be compared at once. A
    // chunk may change no row, while the sending mark may change exactly one.
    open().updateState([&](DeviceState& s) { s.live[older].text = "chunk"; });
    EXPECT_EQ(list->rowChanges(), before);
    open().updateState([&](DeviceState& s) { s.sending.insert(older); });
    EXPECT_EQ(list->rowChanges(), before + 1);
    // The same pointer as before: the row was updated in place and not built anew, so focus or an
    // open menu on it would not be lost.
    EXPECT_EQ(row(older), tile);
}

TEST_F(ConversationListTest, KeyboardSearchClearAndRows) {
    const QString a = add("alpha question", 1);
    const QString b = add("beta question", 2);
    // Nothing is selected now, so the current conversation at the end can only come from the Enter
    // key.
    chat().select(std::nullopt);
    makeList();
    root.activateWindow();
    list->searchField()->setFocus();
    QTest::keyClicks(list->searchField(), "ALPHA");
    ASSERT_TRUE(row("hit-" + a));
    EXPECT_FALSE(row("hit-" + b));
    auto* clear = list->findChild<QToolButton*>("search-chats-clear");
    ASSERT_TRUE(clear->isVisibleTo(list));
    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_TRUE(list->searchField()->text().isEmpty());
    // With the field empty the tree is back, and the row is found under the plain id instead of
    // the "hit-" key.
    ASSERT_TRUE(row(a));
    QTest::keyClicks(list->searchField(), "zzz");
    EXPECT_EQ(list->findChild<QLabel*>("conversations-empty")->text(), "No matching chats");
    list->searchField()->clear();
    // Tab from the field reaches the first row; the arrows move; Enter opens.
    QWidget* first = row("group-null");
    EXPECT_TRUE(first->focusPolicy() & Qt::TabFocus);
    first->setFocus();
    QTest::keyClick(first, Qt::Key_Down);
    // Asks the window for its focus widget, not the application, which reports one only while the
    // window is active. The order is the header, then b from minute 2, then a from minute 1.
    EXPECT_EQ(root.focusWidget(), row(b));
    QTest::keyClick(row(b), Qt::Key_Down);
    EXPECT_EQ(root.focusWidget(), row(a));
    QTest::keyClick(row(a), Qt::Key_Return);
    EXPECT_EQ(chat().state().current, a);
    EXPECT_EQ(opened, 1);
}

TEST_F(ConversationListTest, RenameForkMoveAndDeleteThroughTheChatMenu) {
    const QString parent = add("How do tides work", 1);
    const QString child = add("fork text", 2, parent);
    makeList();
    // Rename with the menu key; Enter confirms.
    row(parent)->setFocus();
    QTest::keyClick(row(parent), Qt::Key_Menu);
    pick("chat-rename");
    answerText("rename-chat", "Tides");
    // The dialog's answer is applied by a task, so the test waits for the state before it looks at
    // the row.
    ASSERT_TRUE(test::spinUntil([&] { return chat().state().conversation(parent)->customTitle == "Tides"; }));
    EXPECT_EQ(row(parent)->accessibleName(), "Tides");
    // An empty title restores the first message.
    openMenu(row(parent));
    pick("chat-rename");
    answerText("rename-chat", "");
    ASSERT_TRUE(test::spinUntil([&] { return !chat().state().conversation(parent)->customTitle; }));
    EXPECT_EQ(row(parent)->accessibleName(), "How do tides work");

    // Move the family into a new group through the dialog.
    openMenu(row(parent));
    pick("chat-move");
    pick("move-new");
    answerText("new-group", "Science");
    // Only the parent was moved, but its fork has to follow into the new group.
    ASSERT_TRUE(test::spinUntil([&] { return chat().state().conversation(child)->group == "Science"; }));
    EXPECT_EQ(chat().state().conversation(parent)->group, "Science");
    // The fork alone back to Recent: a root there, the parent stays.
    openMenu(row(child));
    pick("chat-move");
    pick("move-recent");
    // The reverse does not hold: moving the fork leaves the parent in Science. The fork now stands
    // in another section than its parent and so is a root in the list.
    ASSERT_TRUE(test::spinUntil([&] { return !chat().state().conversation(child)->group; }));
    EXPECT_EQ(chat().state().conversation(parent)->group, "Science");
    // New group, then Cancel in the name dialog: nothing moves.
    openMenu(row(child));
    pick("chat-move");
    pick("move-new");
    QLineEdit* field = nullptr;
    ASSERT_TRUE(test::spinUntil([&] { return (field = overlay<QLineEdit>("new-group-field")) != nullptr; }));
    QTest::keyClick(field, Qt::Key_Escape);
    // Gives the waiting move a turn of the loop to end. A check made before that would pass even
    // if the move still went through.
    QCoreApplication::processEvents();
    EXPECT_FALSE(chat().state().conversation(child)->group);

    // Fork from the menu: opens it.
    const size_t count = chat().state().conversations.size();
    openMenu(row(parent));
    pick("chat-fork");
    // Nothing has been tapped in this test so far, so the first call of `onOpen` must come from
    // the fork.
    ASSERT_TRUE(test::spinUntil([&] { return opened == 1; }));
    EXPECT_EQ(chat().state().conversations.size(), count + 1);
    const QString fork = *chat().state().current;
    EXPECT_EQ(chat().state().conversation(fork)->parent, parent);

    // Delete the parent: its forks move up a level.
    openMenu(row(parent));
    pick("chat-delete");
    pick("delete-chat-confirm");
    ASSERT_TRUE(test::spinUntil([&] { return chat().state().conversation(parent) == nullptr; }));
    // The deleted chat was itself a root, so moving up a level leaves its forks without a parent.
    EXPECT_FALSE(chat().state().conversation(child)->parent);
    EXPECT_FALSE(row(parent));

    // Of the three conversations the child and the new fork remain. The fork took over the group
    // Science from its parent and keeps it after the parent is gone.
    const DeviceState stored = rereadUntil([&](const DeviceState& s) { return s.conversations.size() == 2; });
    ASSERT_EQ(stored.conversations.size(), 2u);
    EXPECT_FALSE(stored.conversation(child)->parent);
    EXPECT_FALSE(stored.conversation(child)->group);
    EXPECT_FALSE(stored.conversation(fork)->parent);
    EXPECT_EQ(stored.conversation(fork)->group, "Science");
    ASSERT_EQ(stored.groups.groups.size(), 1u);
    EXPECT_EQ(stored.groups.groups[0].name, "Science");
}

TEST_F(ConversationListTest, GroupMenuRenamesAndDeletesAndCollapseSurvivesARestart) {
    const QString id = add("question", 1);
    runTask(chat().createGroup("Work"));
    runTask(chat().moveToGroup(id, QStringLiteral("Work")));
    makeList();
    openMenu(row("group-Work"));
    pick("group-rename");
    // A taken name keeps the dialog open with the problem; then a good one.
    runTask(chat().createGroup("Home"));
    answerText("rename-group", "Home");
    QCoreApplication::processEvents();
    EXPECT_TRUE(overlay<QLineEdit>("rename-group-field"));
    // Goes into the same dialog, whose field still holds the refused name; selecting it first
    // replaces "Home" with "Jobs".
    answerText("rename-group", "Jobs");
    // Conversations refer to their group by name, so a rename has to change them along with the
    // group.
    ASSERT_TRUE(test::spinUntil([&] { return chat().state().conversation(id)->group == "Jobs"; }));
    ASSERT_TRUE(row("group-Jobs"));
    // Collapse by a tap, stored.
    QTest::mouseClick(row("group-Jobs"), Qt::LeftButton, {}, row("group-Jobs")->rect().center());
    // Index 0 is still the renamed group: it kept its place ahead of Home, which was created
    // later.
    ASSERT_TRUE(test::spinUntil([&] { return chat().state().groups.groups[0].collapsed; }));
    EXPECT_FALSE(row(id));
    rereadUntil([](const DeviceState& s) { return s.groups.groups.size() == 2 && s.groups.groups[0].collapsed; });
    // Delete the Home group: no conversation goes.
    openMenu(row("group-Home"));
    pick("group-delete");
    pick("delete-group-confirm");
    const DeviceState stored = rereadUntil([](const DeviceState& s) { return s.groups.groups.size() == 1; });
    ASSERT_EQ(stored.groups.groups.size(), 1u);
    EXPECT_EQ(stored.groups.groups[0].name, "Jobs");
    EXPECT_TRUE(stored.groups.groups[0].collapsed);
    EXPECT_EQ(stored.conversations.size(), 1u);
}

TEST_F(ConversationListTest, AMenuResultForARowThatLeftIsDropped) {
    const QString id = add("soon gone", 1);
    makeList();
    openMenu(row(id));
    QWidget* entry = nullptr;
    ASSERT_TRUE(test::spinUntil([&] { return (entry = overlay<QWidget>("chat-rename")) != nullptr; }));
    runTask(chat().deleteConversation(id));
    // Widgets given to deleteLater are deleted by a posted event that processEvents does not
    // reliably deliver here, so it is sent by hand. Without it the row could still be found.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_FALSE(row(id));
    // The menu is still open although its row is gone. Choosing Rename now must end quietly,
    // without a dialog for a conversation that no longer exists.
    QTest::mouseClick(entry, Qt::LeftButton, {}, entry->rect().center());
    QCoreApplication::processEvents();
    EXPECT_FALSE(overlay<QLineEdit>("rename-chat-field"));
}

TEST_F(ConversationListTest, CollapsingShowsInEveryListOfTheController) {
    const QString id = add("question", 1);
    makeList();
    // A second list on the same scope, in the drawer form and without an `onOpen`. The fixture
    // deletes only its own list, so the test deletes this one while the scope is alive.
    auto* second = new ConversationList(*scope, {}, &root);
    QWidget* header = row("group-null");
    QTest::mouseClick(header, Qt::LeftButton, {}, header->rect().center());
    ASSERT_TRUE(test::spinUntil([&] { return chat().state().groups.recentCollapsed; }));
    EXPECT_FALSE(row(id));
    EXPECT_FALSE(second->findChild<QWidget*>(id));
    delete second;
}

TEST_F(ConversationListTest, ProjectDialogSavesCopiesOnlyOnSave) {
    runTask(chat().createGroup("Work"));
    runTask(chat().setProject("Work", {"/old"}, "old rules"));
    makeList();
    // The same folder twice, to show that the dialog keeps a folder only once. When the answers
    // are used up the picker gives none, like a cancelled choice.
    std::vector<QString> answers = {"/srv/a", "/srv/a"};
    pickers->directory = [&](QString) -> QCoro::Task<std::optional<QString>> {
        std::optional<QString> next;
        if (!answers.empty()) {
            next = answers.front();
            answers.erase(answers.begin());
        }
        co_return next;
    };
    auto openProject = [&] {
        openMenu(row("group-Work"));
        pick("group-project");
        ASSERT_TRUE(test::spinUntil([&] { return overlay<QPlainTextEdit>("project-instructions") != nullptr; }));
    };
    // Cancel: nothing changes, no toast.
    openProject();
    overlay<QPlainTextEdit>("project-instructions")->setPlainText("new rules");
    pick("project-cancel");
    QCoreApplication::processEvents();
    // The edit went into the dialog's own copy, so cancelling leaves the stored rules as they
    // were.
    EXPECT_EQ(chat().state().groups.groups[0].instructions, "old rules");
    EXPECT_EQ(shownToast(&root), nullptr);
    // Blank instructions, the old folder removed, one folder chosen twice.
    openProject();
    overlay<QPlainTextEdit>("project-instructions")->setPlainText("  \n\n ");
    QTest::mouseClick(overlay<QToolButton>("project-folder-remove-/old"), Qt::LeftButton);
    QTest::mouseClick(overlay<QWidget>("project-add-folder"), Qt::LeftButton);
    ASSERT_TRUE(test::spinUntil([&] { return overlay<QWidget>("project-folder-/srv/a") != nullptr; }));
    QTest::mouseClick(overlay<QWidget>("project-add-folder"), Qt::LeftButton);
    QCoreApplication::processEvents();
    pick("project-save");
    // Text of white space alone counts as no instructions, so the field becomes empty instead of
    // holding blanks.
    ASSERT_TRUE(test::spinUntil([&] { return !chat().state().groups.groups[0].instructions; }));
    // /old was removed and the second choice of /srv/a added nothing, which leaves a single entry.
    EXPECT_EQ(chat().state().groups.groups[0].folders, QStringList({"/srv/a"}));
    ASSERT_TRUE(test::spinUntil([&] { return shownToast(&root) != nullptr; }));
    rereadUntil([](const DeviceState& s) { return s.groups.groups[0].folders == QStringList({"/srv/a"}); });
}

TEST_F(ConversationListTest, ARenameElsewhereWhileTheProjectDialogIsOpenChangesNothing) {
    runTask(chat().createGroup("Work"));
    makeList();
    openMenu(row("group-Work"));
    pick("group-project");
    ASSERT_TRUE(test::spinUntil([&] { return overlay<QPlainTextEdit>("project-instructions") != nullptr; }));
    // The dialog was opened for Work, and no group has that name when Save is pressed. The save
    // must neither reach Jobs nor bring Work back.
    EXPECT_TRUE(runTask(chat().renameGroup("Work", "Jobs")));
    overlay<QPlainTextEdit>("project-instructions")->setPlainText("rules");
    pick("project-save");
    ASSERT_TRUE(test::spinUntil([&] {
        // Run inside the wait, because the dialog's deletion may be posted only after a few turns;
        // the field can be found until that event is delivered.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return overlay<QPlainTextEdit>("project-instructions") == nullptr;
    }));
    EXPECT_FALSE(chat().state().groups.groups[0].instructions);
    EXPECT_EQ(chat().state().groups.groups[0].name, "Jobs");
}

}  // namespace
}  // namespace vorblen
