// The content store on real folders, sealing and opening with the built native library through
// the typed client.
#include "app/store/content_store.h"

#include <QDir>
#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "app/bridge/native_exception.h"
#include "app/bridge/native_lib.h"
#include "app/bridge/storage.h"
#include "app/core/content_folders.h"
#include "tests/support/qt_loop.h"
#include "tests/support/temp_dir.h"

namespace vorblen {
namespace {

namespace fs = std::filesystem;
using test::runTask;

// The counterpart of nativeSealFile: it encodes the label as UTF-8 in the same way, so a label
// that matches as a QString matches here too. A wrong label throws NativeException.
std::string nativeOpen(const std::string& key, const QString& label, const std::string& sealed) {
    const std::string utf8 = label.toStdString();
    return openFile({.key = key, .label = utf8, .sealed = sealed});
}

// Opened as binary so that no byte of the sealed content is translated. A missing file reads as an
// empty string.
std::string bytesOfFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The content is not a sealed file, which is enough here because the wipes go by name and do not
// open anything. Parent folders are made on the way.
void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "{}";
}

// Lists direct entries only, dot names such as .s included. A missing folder gives an empty set,
// so a test can compare the result without checking for the folder first.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

std::string randomKey() {
    std::string key(32, '\0');
    randombytes_buf(key.data(), key.size());
    return key;
}

// Three content folders in a temporary folder, and the terminal's run folder beside them.
class ContentStoreTest : public ::testing::Test {
protected:
    // The native library is one instance for the whole process, so the first test loads it and
    // later ones skip this step. The overrides only name the three folders; none exists until a
    // test puts a file in it.
    ContentStoreTest() {
        if (!NativeLib::instance().isInitialized()) {
            runTask(
                NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
        }
        // Has to be set before any wipe, because a full wipe also clears the run scripts. Without
        // it the test would work on the run folder of whoever runs it.
        setenv("XDG_RUNTIME_DIR", m_dir.path().c_str(), 1);
        m_scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(folder("device")));
        m_scope.overrideWithValue(localChatDirectoryProvider, std::make_shared<QString>(folder("host-chat")));
        m_scope.overrideWithValue(phoneChatDirectoryProvider, std::make_shared<QString>(folder("phone-chat")));
    }

    QString folder(const char* name) const { return QString::fromStdString((m_dir.path() / name).string()); }
    fs::path path(const char* name) const { return m_dir.path() / name; }
    fs::path decoyConversationsFolder() const { return path("host-chat") / ".s" / "conversations"; }

    // Declared before the scope, so it is destroyed after it and the folders stay in place as long
    // as the scope does.
    test::TempDir m_dir;
    AppScope m_scope;
};

// What a chat controller leaves in a content folder, real or decoy.
void fillLikeAController(const fs::path& folder) {
    // Ten files, but nine names directly in the folder, as the two conversations share one
    // sub-folder. The endings after unreadable- differ in length and kind, to show that only the
    // prefix counts.
    for (const char* name :
         {"settings.json", "pairing.json", "chat_groups.json", "memory.json", "mcp.json",
          "memory.json.unreadable-1718000000", "memory.json.unreadable-x", "mcp.json.unreadable-1718000000123",
          "conversations/c-0123456789abcdef.json", "conversations/c-fedcba9876543210.json"}) {
        touch(folder / name);
    }
}

TEST_F(ContentStoreTest, WipeErasesChatContentAndKeepsSettingsAndPairing) {
    for (const char* name : {"device", "host-chat", "phone-chat"}) {
        fillLikeAController(path(name));
        fillLikeAController(path(name) / ".s");
    }
    // Only the device folder gets this file, hence the one extra name expected there below.
    touch(path("device") / "proxy.json");
    touch(path("vorblen-run") / "session" / "run.sh");

    ContentStore store = appContentStore(m_scope);
    runTask(store.wipe());

    // Comparing the whole set of names proves both halves at once: nothing that should go is left,
    // .s included, and nothing that should stay is missing.
    EXPECT_EQ(namesIn(path("device")), (std::set<std::string>{"settings.json", "pairing.json", "proxy.json"}));
    EXPECT_EQ(namesIn(path("host-chat")), (std::set<std::string>{"settings.json", "pairing.json"}));
    EXPECT_EQ(namesIn(path("phone-chat")), (std::set<std::string>{"settings.json", "pairing.json"}));
    EXPECT_FALSE(fs::exists(path("vorblen-run")));
}

TEST_F(ContentStoreTest, DecoyWipeErasesOnlyTheDecoyFolders) {
    for (const char* name : {"device", "host-chat", "phone-chat"}) {
        fillLikeAController(path(name));
        fillLikeAController(path(name) / ".s");
    }
    // All three folders are filled alike, so one listing serves for each: nine names and .s make
    // ten, and nine are expected after the wipe.
    const auto before = namesIn(path("host-chat"));
    ContentStore store = appContentStore(m_scope);
    runTask(store.wipeDecoy());
    for (const char* name : {"device", "host-chat", "phone-chat"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(fs::exists(path(name) / ".s"));
        EXPECT_EQ(namesIn(path(name)).size(), before.size() - 1);
        EXPECT_EQ(namesIn(path(name) / "conversations").size(), 2u);
    }
}

TEST_F(ContentStoreTest, WipesWithoutFoldersSucceed) {
    ContentStore store = appContentStore(m_scope);
    EXPECT_NO_THROW(runTask(store.wipe()));  // none of the folders exists
    EXPECT_NO_THROW(runTask(store.wipeDecoy()));

    // Here the providers themselves throw, unlike above, where the folders have names but do not
    // exist. The wipes then work on an empty list, and the seeding returns without writing.
    AppScope unresolvable;
    const auto noFolder = [](AppScope&) -> std::shared_ptr<QString> {
        throw StateError(QStringLiteral("no application data folder"));
    };
    unresolvable.overrideWith(deviceDirectoryProvider, noFolder);
    unresolvable.overrideWith(localChatDirectoryProvider, noFolder);
    unresolvable.overrideWith(phoneChatDirectoryProvider, noFolder);
    ContentStore without = appContentStore(unresolvable);
    EXPECT_NO_THROW(runTask(without.wipe()));
    EXPECT_NO_THROW(runTask(without.wipeDecoy()));
    EXPECT_NO_THROW(runTask(without.seed(randomKey(), QStringLiteral("en"))));
}

TEST_F(ContentStoreTest, SeedingWritesThreeConversationsThatOpenUnderTheirLabels) {
    const std::string key = randomKey();
    ContentStore store = appContentStore(m_scope);
    runTask(store.seed(key, QStringLiteral("pt")));

    // Each text is erased when it is found, so a conversation written twice fails on its second
    // match, and an empty set at the end means each question was seen.
    std::set<QString> questions, answers;
    // This second call makes conversations with other ids than the seeded ones, so only the texts
    // can be compared.
    for (const auto& conversation : decoyConversations(QStringLiteral("pt"), QDateTime::currentDateTime())) {
        questions.insert(conversation.messages.at(0).text);
        answers.insert(conversation.messages.at(1).text);
    }
    const auto names = namesIn(decoyConversationsFolder());
    ASSERT_EQ(names.size(), 3u);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(name.ends_with(".json"));
        // Drops the five characters of .json, which leaves the id that the label was built from.
        const QString id = QString::fromStdString(name.substr(0, name.size() - 5));
        const std::string sealed = bytesOfFile(decoyConversationsFolder() / name);
        // Right key, wrong id in the label: opening has to fail, which shows that the content is
        // bound to its own file name.
        EXPECT_THROW(nativeOpen(key, QStringLiteral("conversation/c-0000000000000000"), sealed), NativeException);
        const auto json = nlohmann::ordered_json::parse(nativeOpen(key, QStringLiteral("conversation/") + id, sealed));
        EXPECT_EQ(json.at("id").get<std::string>(), id.toStdString());
        ASSERT_EQ(json.at("messages").size(), 2u);
        EXPECT_EQ(json["messages"][0]["role"], "user");
        EXPECT_EQ(json["messages"][1]["role"], "assistant");
        EXPECT_TRUE(questions.erase(QString::fromStdString(json["messages"][0]["text"].get<std::string>())));
        EXPECT_TRUE(answers.erase(QString::fromStdString(json["messages"][1]["text"].get<std::string>())));
        EXPECT_FALSE(json.contains("web"));
    }
    EXPECT_TRUE(questions.empty());

    runTask(store.seed(key, QStringLiteral("pt")));  // the vault wipes first; without it, more
    EXPECT_EQ(namesIn(decoyConversationsFolder()).size(), 6u);
}

TEST_F(ContentStoreTest, FailingSeedStopsAndLeavesNoPartialFile) {
    int seals = 0;
    // The counter goes up before the check, so call 1 seals normally and call 2 throws. One whole
    // file is therefore expected, and the third conversation is never reached.
    const SealFile failingSecond = [&seals](const SealArguments& args) {
        if (++seals == 2) throw std::runtime_error("seal:");
        return nativeSealFile()(args);
    };
    ContentStore store = appContentStore(m_scope, failingSecond);
    EXPECT_THROW(runTask(store.seed(randomKey(), QStringLiteral("en"))), std::runtime_error);
    const auto names = namesIn(decoyConversationsFolder());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names.begin()->ends_with(".json"));

    // A decoy folder that cannot be made.
    runTask(store.wipeDecoy());
    // A plain file now has the name of the decoy folder, so making the folder inside it fails. The
    // count staying at 0 shows that this happens before any sealing.
    touch(path("host-chat") / ".s");
    seals = 0;
    EXPECT_THROW(runTask(store.seed(randomKey(), QStringLiteral("en"))), std::system_error);
    EXPECT_EQ(seals, 0);
}

TEST(DecoyConversations, EachLanguageHasItsOwnSetAndOthersGetEnglish) {
    const QDateTime now = QDateTime::currentDateTime();
    // Flattens the set to six texts in table order, so questions are at 0, 2 and 4.
    const auto texts = [&](const char* tag) {
        std::vector<QString> all;
        for (const auto& c : decoyConversations(QString::fromLatin1(tag), now)) {
            for (const auto& m : c.messages) all.push_back(m.text);
        }
        return all;
    };
    const auto english = texts("en");
    EXPECT_EQ(english.at(0), QStringLiteral("I want to cook two simple dishes at home this weekend for two people."));
    EXPECT_EQ(english.at(2), QStringLiteral("Make this sound more polite: I need the report by Friday."));
    EXPECT_EQ(english.at(4), QStringLiteral("Recommend three beginner books on personal finance."));
    EXPECT_EQ(texts("xx"), english);
    EXPECT_EQ(texts("pt_BR"), english);
    std::set<QString> firstQuestions;
    for (const char* tag : {"en", "zh", "zh_Hant", "ja", "ko", "fr", "es", "pt", "de", "ru", "id", "vi", "tr"}) {
        SCOPED_TRACE(tag);
        const auto set = texts(tag);
        ASSERT_EQ(set.size(), 6u);
        // The insert fails if two tags give the same first question. English is in the list too,
        // so a tag that lost its set and fell back to English would be caught.
        EXPECT_TRUE(firstQuestions.insert(set[0]).second);
        for (const QString& text : set) EXPECT_FALSE(text.trimmed().isEmpty());
    }
}

TEST(DecoyConversations, PlacedOnRecentEveningsAnsweredNineSecondsLater) {
    // A morning time, earlier than the evening hours in the table: each conversation must still
    // lie in the past, which holds because the latest is a day back.
    const QDateTime now(QDate(2024, 3, 20), QTime(10, 30), Qt::LocalTime);
    const auto conversations = decoyConversations(QStringLiteral("en"), now);
    const QDateTime expected[] = {
        QDateTime(QDate(2024, 3, 19), QTime(19, 14), Qt::LocalTime),
        QDateTime(QDate(2024, 3, 17), QTime(17, 41), Qt::LocalTime),
        QDateTime(QDate(2024, 3, 14), QTime(19, 5), Qt::LocalTime),
    };
    ASSERT_EQ(conversations.size(), 3u);
    std::set<QString> ids;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Conversation& c = conversations[i];
        EXPECT_EQ(c.createdAt, expected[i]);
        ASSERT_EQ(c.messages.size(), 2u);
        EXPECT_EQ(c.messages[0].role, QStringLiteral("user"));
        EXPECT_EQ(c.messages[0].at, expected[i]);
        EXPECT_EQ(c.messages[1].role, QStringLiteral("assistant"));
        EXPECT_EQ(c.messages[1].at, expected[i].addSecs(9));
        // The preset conversations leave these members at their defaults, so they read as ordinary
        // chats without extras.
        EXPECT_FALSE(c.temporary || c.web || c.terminal);
        EXPECT_TRUE(c.folders.isEmpty() && c.skills.isEmpty() && c.mcp.isEmpty());
        ids.insert(c.id);
    }
    EXPECT_EQ(ids.size(), 3u);
}

// What the decoy view seeds is read back by the chat's own reader, field for field.
TEST(DecoyConversations, ReadBackAsStoredConversations) {
    for (const char* locale : {"en", "de"}) {
        SCOPED_TRACE(locale);
        for (const Conversation& seeded :
             decoyConversations(QString::fromLatin1(locale), QDateTime::currentDateTime())) {
            const auto written = seeded.toJson();
            const auto read = Conversation::fromJson(written);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->id, seeded.id);
            EXPECT_EQ(read->createdAt, seeded.createdAt);
            ASSERT_EQ(read->messages.size(), seeded.messages.size());
            // Compares the full JSON text after a round trip, which also covers stored members not
            // checked one by one above, such as roles, texts and message times.
            EXPECT_EQ(read->toJson().dump(), written.dump());
        }
    }
}

}  // namespace
}  // namespace vorblen
