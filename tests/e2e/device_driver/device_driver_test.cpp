// device_driver as a child process: the device chat controller over the real native library, the
// real keyring (a private session per test) and real files, started, driven, killed and started
// again on the same folder.
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bridge/native_lib.h"
#include "app/bridge/storage.h"
#include "app/store/key_vault.h"
#include "app/store/system_secret_store.h"
#include "tests/support/file_bytes.h"
#include "tests/support/keyring_session.h"
#include "tests/support/legacy_seal.h"
#include "tests/support/qt_loop.h"
#include "tests/support/wiki_peer.h"

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using test::fileBytes;
using test::putFile;
using test::runTask;

// Runs the device controller in a child process and checks what a user would get back after a
// restart, a kill or a lock. A test writes JSON commands to the child's input and reads JSON lines
// from its output, where replies carry the command's id and events carry the controller's state.
// Everything read stays in one list, so an answer that arrives while something else is awaited is
// still found later. The fixture gives each test its own keyring session and folder, and opens the
// files on disk with the key from that keyring. A check on files after a run belongs after quit or
// kill, when the child can no longer write.
const QString kReal = QStringLiteral("correct horse");
const QString kDecoy = QStringLiteral("battery staple");

// Owns one child process and the record of what it printed. The destructor kills a child that is
// still running, so a test that stops at a failed ASSERT leaves none behind on the folder.
class Driver {
public:
    // Returns without waiting for the child to be up. Commands sent early wait in the process's
    // input, and the first wait for a line also covers the start.
    explicit Driver(const QString& dir, const QStringList& extra = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Its commands may still be on their way when it quits; what they hold is not a leak.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        // The environment and channel mode take effect at start, so both are set before it.
        // Forwarding stderr keeps log output out of the stream that is parsed as JSON.
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(QString::fromUtf8(qgetenv("VORBLEN_DEVICE_DRIVER")),
                        QStringList{QStringLiteral("--dir"), dir, QStringLiteral("--ffi"),
                                    QString::fromUtf8(qgetenv("VORBLEN_FFI_LIBRARY")),
                                    QStringLiteral("--password-iterations"), QStringLiteral("2")} +
                            extra);
    }
    ~Driver() { kill(); }

    // Harmless after quit: a process that has already ended is left alone. The wait makes sure the
    // child is gone before the test opens its files or starts another driver on the same folder.
    void kill() {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.kill();  // SIGKILL: no clean-up of any kind
        m_process.waitForFinished(5000);
    }

    // One command is one line. dump() without an indent escapes line breaks inside strings, so a
    // text can't split a command in two.
    void send(const Json& command) {
        m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
        m_process.waitForBytesWritten(5000);
    }

    // The next line that matches, reading for at most the limit; null when none came.
    Json waitFor(const std::function<bool(const Json&)>& match, std::chrono::seconds limit = std::chrono::seconds(30)) {
        // A steady clock keeps the limit right when the system time is changed during a test.
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            // Takes every complete line already buffered before blocking again. Lines that don't
            // match are kept too, since reply and loaded search them later; a line already in the
            // list is not offered to the matcher again.
            while (m_process.canReadLine()) {
                // With exceptions off, text that is not JSON becomes a discarded value. The
                // matchers call value(), which throws on anything but an object, so the child must
                // print one JSON object per line.
                const Json line = Json::parse(m_process.readLine().toStdString(), nullptr, false);
                lines.push_back(line);
                if (match(line)) return line;
            }
            // Checked after the buffer is emptied, so the last lines of a child that has just
            // exited are still matched. Without this check a crash would cost the whole limit.
            if (m_process.state() == QProcess::NotRunning) return nullptr;
            // Waits in short steps so that the deadline and the state of the process are looked at
            // again at least about five times a second.
            m_process.waitForReadyRead(200);
        }
        return nullptr;
    }
    // Looks through the stored lines first, because the answer may have been read while waiting
    // for an event. Events without an id compare as null and never equal a string id. An id must
    // not be used twice on one driver, or the older answer would be returned.
    Json reply(const std::string& id) {
        for (const Json& line : lines) {
            if (line.value("id", Json()) == Json(id)) return line;
        }
        return waitFor([&](const Json& line) { return line.value("id", Json()) == Json(id); });
    }
    // The command's result; a failed command fails the test.
    Json call(const std::string& cmd, Json arguments = Json::object()) {
        // The counter makes ids unique: the first call of \"state\" on a driver gets \"state1\",
        // and if it is the second call it gets \"state2\". Ids passed to send by hand must not
        // look like these.
        const std::string id = cmd + std::to_string(++m_ids);
        send({{"cmd", cmd}, {"id", id}, {"args", std::move(arguments)}});
        const Json answer = reply(id);
        // EXPECT lets the test run on, so after a failure the caller gets null, and a
        // get<std::string>() on that throws.
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << cmd << ": " << answer.dump();
        return answer.is_object() ? answer.value("result", Json()) : Json();
    }
    // The first state of a controller that has loaded, after `from` lines were seen.
    Json loaded(size_t from = 0) {
        // Begins with stored lines, since an earlier call may already have read the event. With
        // the default of 0 this can be the state of a controller that has since been replaced;
        // loadedNow is for that case.
        for (size_t i = from; i < lines.size(); ++i) {
            if (isLoaded(lines[i])) return lines[i]["state"];
        }
        const Json line = waitFor(isLoaded);
        return line.is_null() ? line : line["state"];
    }
    // The first loaded state of the controller built last: one built before may still publish.
    Json loadedNow() {
        // The build number in the reply tells the controllers of one process apart. The defaults
        // differ on purpose of the comparison, -1 here and 0 for events, so a number missing on
        // both sides can't count as a match.
        const int build = call("state").value("build", -1);
        const auto isNow = [build](const Json& line) { return isLoaded(line) && line.value("build", 0) == build; };
        for (const Json& line : lines) {
            if (isNow(line)) return line["state"];
        }
        const Json line = waitFor(isNow);
        return line.is_null() ? line : line["state"];
    }
    // Gives the exit code, or -1 when the child crashed or did not end within ten seconds of
    // answering. Tests compare with 0, which covers all of these.
    int quit() {
        call("quit");
        if (!m_process.waitForFinished(10000)) return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    // Every line read so far, in order of arrival. waitFor is the one place that adds to it.
    std::vector<Json> lines;

private:
    // The order of the && matters: operator[] on a const Json needs the key to be there, so
    // \"state\" is touched only once the line is known to be a device event.
    static bool isLoaded(const Json& line) {
        return line.value("event", "") == "device" && line["state"].value("loaded", false);
    }

    QProcess m_process;
    int m_ids = 0;
};

class DeviceDriverTest : public ::testing::Test {
protected:
    void SetUp() override {
        // gtest builds a new fixture for each test while the library instance is shared by the
        // process, so later tests skip the start. This is the test process's own copy, apart from
        // the one the child loads.
        if (!NativeLib::instance().isInitialized()) {
            runTask(NativeLib::instance().init(
                {.libraryPath = qEnvironmentVariable("VORBLEN_FFI_LIBRARY"), .api = nullptr}));
        }
    }

    // The driver is given the temporary folder itself and keeps its files in \"device\" below it.
    // An empty name gives that folder.
    QString device(const QString& name = {}) const {
        return QDir(m_dir.path()).filePath(QStringLiteral("device/") + name);
    }
    // The root goes between the device folder and \"conversations\": with \".s/\" the path becomes
    // device/.s/conversations/<id>.json, where the decoy's chats are kept.
    QString conversationFile(const std::string& id, const QString& root = QStringLiteral("")) const {
        return device(root + QStringLiteral("conversations/") + QString::fromStdString(id) + QStringLiteral(".json"));
    }
    // The content key as the keyring holds it (the lock is off).
    std::string contentKey() {
        // Read straight from the keyring, not through the driver, so it works with no child
        // running. A missing entry gives an empty string, which the callers' check for 32 bytes
        // catches.
        SystemSecretStore store;
        const std::optional<std::string> key = runTask(store.read(vault_entry::kContentKey));
        return key.value_or(std::string());
    }
    // The file opened under its label; none when it does not open.
    std::optional<Json> opened(const QString& path, const std::string& label, const std::string& key) {
        // A missing file, a seal that does not open and contents that are not JSON all end as no
        // value. A test that expects a refusal should therefore also show that the same file opens
        // under its right label.
        const std::optional<std::string> bytes = fileBytes(path);
        if (!bytes) return std::nullopt;
        try {
            return Json::parse(openFile({.key = key, .label = label, .sealed = *bytes}));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    std::vector<QString> temporaryFiles() const {
        std::vector<QString> found;
        // QDir::Hidden is needed to reach dot files and dot folders such as .s/, where a left-over
        // file would otherwise go unseen.
        QDirIterator it(device(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.endsWith(QStringLiteral(".tmp"))) found.push_back(path);
        }
        return found;
    }

    // Both live as long as the test, so a second Driver in the same test finds the first one's key
    // and files.
    test::KeyringSession m_keyring;
    QTemporaryDir m_dir;
};

// Fills a device in one process, opens its files from outside, then reads everything back through
// a second process. The outside look shows that a file is bound to its label, which a round trip
// through the driver alone would not.
TEST_F(DeviceDriverTest, ContentComesBackAfterARestartEachFileSealedUnderItsLabel) {
    std::string id;
    std::string memoryId;
    {
        Driver driver(m_dir.path());
        const Json first = driver.loaded();
        ASSERT_TRUE(first.is_object());
        EXPECT_TRUE(first["conversations"].empty());
        EXPECT_FALSE(first["storageError"].get<bool>());
        id = driver.call("newConversation").get<std::string>();
        driver.call("appendMessage", {{"id", id}, {"text", "what is in the box"}});
        driver.call("renameConversation", {{"id", id}, {"title", "The box"}});
        EXPECT_EQ(driver.call("createGroup", {{"name", "Work"}}), Json("Work"));
        driver.call("moveToGroup", {{"id", id}, {"group", "Work"}});
        EXPECT_EQ(driver.call("addMemory", {{"text", "likes tea"}}), Json(true));
        driver.call("setLiveText", {{"on", true}});
        const Json state = driver.call("state")["device"];
        // An ASSERT, because the next line indexes the first element.
        ASSERT_EQ(state["memories"].size(), 1u);
        memoryId = state["memories"][0]["id"].get<std::string>();
        EXPECT_EQ(driver.quit(), 0);
    }
    const std::string key = contentKey();
    ASSERT_EQ(key.size(), 32u) << "the first start made no content key";

    const std::optional<Json> stored = opened(conversationFile(id), "conversation/" + id, key);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->value("title", ""), "The box");
    // The right key with another conversation's label must fail, so one chat's file can't be
    // passed off as another's by renaming it.
    EXPECT_FALSE(opened(conversationFile(id), "conversation/c-0000000000000000", key).has_value());
    struct Case {
        const char* file;
        const char* label;
    };
    // These files use their own name as label. Each is opened once under it and once under a wrong
    // one.
    for (const Case& c : {Case{"chat_groups.json", "chat_groups.json"}, Case{"memory.json", "memory.json"}}) {
        SCOPED_TRACE(c.file);
        EXPECT_TRUE(opened(device(QString::fromUtf8(c.file)), c.label, key).has_value());
        EXPECT_FALSE(opened(device(QString::fromUtf8(c.file)), "other.json", key).has_value());
    }
    const std::optional<std::string> settings = fileBytes(device(QStringLiteral("settings.json")));
    ASSERT_TRUE(settings.has_value());
    // Looks for the setting's name in the raw bytes, after setLiveText above has changed it.
    EXPECT_EQ(settings->find("live_text"), std::string::npos) << "settings.json is not sealed";

    Driver again(m_dir.path());
    const Json state = again.loaded();
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state["conversations"], Json::array({id}));
    EXPECT_EQ(state["groups"]["groups"][0]["name"], "Work");
    EXPECT_TRUE(state["liveText"].get<bool>());
    EXPECT_FALSE(state["storageError"].get<bool>());
    // The memory loads after the rest.
    const Json remembered = again.waitFor(
        [](const Json& line) { return line.value("event", "") == "device" && !line["state"]["memories"].empty(); });
    ASSERT_TRUE(remembered.is_object()) << "the memory did not come back";
    const Json& memories = remembered["state"]["memories"];
    ASSERT_EQ(memories.size(), 1u);
    EXPECT_EQ(memories[0]["id"], memoryId);
    EXPECT_EQ(memories[0]["text"], "likes tea");
    const Json conversation = again.call("conversation", {{"id", id}});
    EXPECT_EQ(conversation.value("group", ""), "Work");
    ASSERT_EQ(conversation["messages"].size(), 1u);
    EXPECT_EQ(conversation["messages"][0]["text"], "what is in the box");
    EXPECT_EQ(again.quit(), 0);
}

// Sets each value, restarts, and expects the conversation's own settings back while the approval
// mode starts empty again.
TEST_F(DeviceDriverTest, ConversationSettingsComeBackAfterARestartAndApprovalModesDoNot) {
    std::string id;
    {
        Driver driver(m_dir.path());
        ASSERT_TRUE(driver.loaded().is_object());
        // Called without an id, toggleWeb answers with the id of the conversation it acted on, and
        // the rest of the test uses that one.
        id = driver.call("toggleWeb").get<std::string>();
        driver.call("setSettings", {{"id", id}, {"temperature", 3.5}, {"max_tokens", 512}, {"thinking", true}});
        // The second call has to replace the first: temperature 3.5 becomes 0.5, thinking turns
        // false, and null takes max_tokens 512 away, so the key is gone after the restart.
        driver.call("setSettings", {{"id", id}, {"temperature", 0.5}, {"max_tokens", nullptr}, {"thinking", false}});
        EXPECT_EQ(driver.call("toggleMcp", {{"id", id}, {"server", "files"}}), Json(id));
        EXPECT_EQ(driver.call("addFolder", {{"id", id}, {"path", "/data/notes"}}), Json(id));
        EXPECT_EQ(driver.call("setApprovalMode", {{"id", id}, {"mode", "auto"}}), Json(id));
        // Shows that the mode was really set, so its absence after the restart means something.
        EXPECT_EQ(driver.call("promptsAndSkills")["approvalModes"], Json({{id, "auto"}}));
        EXPECT_EQ(driver.quit(), 0);
    }
    Driver again(m_dir.path());
    ASSERT_TRUE(again.loaded().is_object());
    const Json conversation = again.call("conversation", {{"id", id}});
    // The defaults here differ from the expected values, so a setting missing from the answer
    // fails instead of passing by chance.
    EXPECT_EQ(conversation.value("web", false), true);
    EXPECT_EQ(conversation.value("temperature", -1.0), 0.5);
    EXPECT_FALSE(conversation.contains("max_tokens"));
    EXPECT_EQ(conversation.value("thinking", true), false);
    EXPECT_EQ(conversation.value("mcp", Json()), Json::array({"files"}));
    EXPECT_EQ(again.call("foldersOf", {{"id", id}}), Json::array({"/data/notes"}));
    EXPECT_EQ(again.call("promptsAndSkills")["approvalModes"], Json::object());
    EXPECT_EQ(again.quit(), 0);
}

// Puts an unsealed conversation, one in the version 1 seal and a half-written temporary file into
// the folder by hand, then starts the driver over them. Both chats must be listed and end up
// sealed as version 2 under their labels.
TEST_F(DeviceDriverTest, OlderFilesAreSealedAgainAndLeftTemporaryFilesGoAtStart) {
    {
        Driver driver(m_dir.path());
        ASSERT_TRUE(driver.loaded().is_object());
        driver.call("newConversation");  // the content key is made and used
        EXPECT_EQ(driver.quit(), 0);
    }
    const std::string key = contentKey();
    ASSERT_EQ(key.size(), 32u);
    // The smallest record the test needs: an id, a creation time and one user message, whose text
    // tells the two files apart.
    const auto record = [](const char* id, const char* question) {
        return Json{
            {"id", id},
            {"created_at", "2026-01-02T03:04:05.000Z"},
            {"messages", Json::array({Json{{"role", "user"}, {"text", question}, {"at", "2026-01-02T03:04:06.000Z"}}})}}
            .dump();
    };
    const std::string plainId = "c-00000000000000a1";
    const std::string olderId = "c-00000000000000b2";
    // Written while no driver runs, so the next start is the first to see them. The version 1 file
    // is sealed with the key from the keyring, which is why a first run was needed.
    putFile(conversationFile(plainId), record(plainId.c_str(), "plain"));
    putFile(conversationFile(olderId), test::sealVersion1(key, record(olderId.c_str(), "older")));
    // Follows the pattern of a conversation's file name with a number and .tmp behind it, here
    // c-00000000000000a1.json.7.tmp.
    const QString left = conversationFile(plainId) + QStringLiteral(".7.tmp");
    putFile(left, "half a write");

    Driver driver(m_dir.path());
    const Json state = driver.loaded();
    ASSERT_TRUE(state.is_object());
    // A set, since the order in which the two chats are listed is not part of this test.
    std::set<std::string> listed;
    for (const Json& id : state["conversations"]) listed.insert(id.get<std::string>());
    EXPECT_TRUE(listed.count(plainId) && listed.count(olderId)) << state.dump();
    EXPECT_EQ(driver.call("conversation", {{"id", olderId}})["messages"][0]["text"], "older");
    EXPECT_EQ(driver.quit(), 0);  // re-sealing runs at start-up; quitting waits for nothing
    for (const std::string& id : {plainId, olderId}) {
        SCOPED_TRACE(id);
        const std::optional<std::string> bytes = fileBytes(conversationFile(id));
        ASSERT_TRUE(bytes.has_value());
        // The version is checked apart from the opening, so a file that merely still opens in its
        // older form would not pass.
        EXPECT_EQ(sealedFileVersion(*bytes), 2u);
        EXPECT_TRUE(opened(conversationFile(id), "conversation/" + id, key).has_value());
    }
    EXPECT_FALSE(QFileInfo::exists(left));
}

// Kills the child in the middle of many writes to three files, then checks each file from outside
// after a new start. It does not ask which title survived, just that it is one that was sent.
TEST_F(DeviceDriverTest, AKillDuringABurstOfRenamesLeavesEveryFileWholeAndNoTemporaryFile) {
    // Every title a file may rightly hold, including \"start\" from before the burst.
    std::set<std::string> sent;
    std::vector<std::string> ids;
    {
        Driver driver(m_dir.path());
        ASSERT_TRUE(driver.loaded().is_object());
        for (int i = 0; i < 3; ++i) ids.push_back(driver.call("newConversation").get<std::string>());
        for (const std::string& id : ids) {
            driver.call("renameConversation", {{"id", id}, {"title", "start"}});
            sent.insert("start");
        }
        // Uses send, not call, so the commands pile up without waiting for answers. The titles go
        // round the conversations: rounds 0, 1 and 2 take the first, second and third, and round 3
        // the first again.
        for (int round = 0; round < 200; ++round) {
            const std::string title = "title " + std::to_string(round);
            sent.insert(title);
            driver.send({{"cmd", "renameConversation"},
                         {"id", "r" + std::to_string(round)},
                         {"args", {{"id", ids[round % ids.size()]}, {"title", title}}}});
        }
        // Kill while the writes are under way: once the first renames have been answered.
        driver.waitFor([](const Json& line) { return line.value("reply", "") == "renameConversation"; });
        // The \"start\" renames were answered and read in call, so the wait above can't stop at
        // one of them. It ends at the first answer of the burst, with others possibly still queued
        // or half done.
        driver.kill();
    }
    Driver driver(m_dir.path());
    // Waiting for the loaded state gives start-up its chance to clear what the kill left, before
    // the folder is searched for temporary files.
    const Json state = driver.loaded();
    ASSERT_TRUE(state.is_object());
    EXPECT_EQ(state["conversations"].size(), ids.size());
    const std::string key = contentKey();
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        const std::optional<Json> stored = opened(conversationFile(id), "conversation/" + id, key);
        ASSERT_TRUE(stored.has_value()) << "the file does not open";
        // An older title is fine, as later renames may never have been written. A title outside
        // the set would mean mixed or damaged contents.
        EXPECT_TRUE(sent.count(stored->value("title", ""))) << stored->dump();
    }
    // gtest evaluates the streamed message only when the check fails, so front() is not reached on
    // an empty list.
    EXPECT_TRUE(temporaryFiles().empty()) << temporaryFiles().front().toStdString();
    EXPECT_EQ(driver.quit(), 0);
}

// Takes a copy of the real files, works in the decoy view, and compares byte for byte. A second
// process then opens each view with its own password.
TEST_F(DeviceDriverTest, TheDecoyPasswordOpensItsOwnChatsAndLeavesTheRealOnesByteForByte) {
    std::string realId;
    std::map<QString, std::string> realFiles;
    std::string decoyId;
    {
        Driver driver(m_dir.path());
        ASSERT_TRUE(driver.loaded().is_object());
        realId = driver.call("newConversation").get<std::string>();
        driver.call("renameConversation", {{"id", realId}, {"title", "real"}});
        driver.call("setPassword", {{"password", kReal.toStdString()}});
        driver.call("setSpecialPassword", {{"password", kDecoy.toStdString()}, {"decoy", true}, {"locale", "en"}});
        driver.call("setLockEnabled", {{"on", true}});
        // Taken after the passwords and the lock are set, because those steps may change files
        // themselves. Anything under .s/ is left out, since the decoy is meant to write there.
        QDirIterator it(device(), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (!path.contains(QStringLiteral("/.s/"))) realFiles[path] = fileBytes(path).value_or("");
        }
        // Without this the comparison below could pass on a snapshot that never held the real
        // chat.
        ASSERT_TRUE(realFiles.count(conversationFile(realId)));

        driver.call("lock");
        driver.call("unlockWithPassword", {{"password", kDecoy.toStdString()}});
        // loaded() would return the stored state of the real view from before the lock, so the
        // build number has to decide.
        const Json decoy = driver.loadedNow();  // the rebuilt controller, in the decoy view
        ASSERT_TRUE(decoy.is_object());
        for (const Json& id : decoy["conversations"]) EXPECT_NE(id, Json(realId));
        decoyId = driver.call("newConversation").get<std::string>();
        driver.call("renameConversation", {{"id", decoyId}, {"title", "decoy"}});
        // Both halves are needed: the chat lies under .s/ and has no copy among the real ones.
        EXPECT_TRUE(QFileInfo::exists(conversationFile(decoyId, QStringLiteral(".s/"))));
        EXPECT_FALSE(QFileInfo::exists(conversationFile(decoyId)));
        EXPECT_EQ(driver.quit(), 0);
    }
    for (const auto& [path, bytes] : realFiles) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_EQ(fileBytes(path).value_or("(gone)"), bytes);
    }

    Driver driver(m_dir.path());
    driver.call("unlockWithPassword", {{"password", kDecoy.toStdString()}});
    // In this new process no real view has been unlocked yet, so the first loaded state is enough
    // here.
    const Json decoy = driver.loaded();
    ASSERT_TRUE(decoy.is_object());
    const Json decoyIds = decoy["conversations"];
    // Looks for the one chat instead of comparing the list, which leaves open what else the decoy
    // view shows.
    EXPECT_NE(std::find(decoyIds.begin(), decoyIds.end(), Json(decoyId)), decoyIds.end()) << decoy.dump();
    EXPECT_EQ(driver.call("conversation", {{"id", decoyId}}).value("title", ""), "decoy");

    driver.call("lock");
    driver.call("unlockWithPassword", {{"password", kReal.toStdString()}});
    const Json real = driver.loadedNow();
    ASSERT_TRUE(real.is_object());
    // Compared as a whole list: the decoy's chat must not appear in the real view.
    EXPECT_EQ(real["conversations"], Json::array({realId}));
    EXPECT_EQ(driver.call("conversation", {{"id", realId}}).value("title", ""), "real");
    EXPECT_EQ(driver.quit(), 0);
}

// Runs the host commands on a device that has never been paired. Each must still answer with ok,
// since call fails the test otherwise, and give null or false as its result.
TEST_F(DeviceDriverTest, AnUnpairedDeviceRefusesABadAddressAndAnswersTheHostCommandsWithoutAHost) {
    Driver driver(m_dir.path());
    ASSERT_TRUE(driver.loaded().is_object());
    // The refusal is a normal result with a reason in it, not a failed command.
    EXPECT_EQ(driver.call("pair", {{"address", "laptop.local"}, {"code", "123456"}, {"name", "Phone"}}),
              Json("badAddress"));
    EXPECT_EQ(driver.call("hostKeyStatus"), Json(nullptr));
    EXPECT_EQ(driver.call("enrollAsHostKey"), Json(false));
    EXPECT_EQ(driver.call("grantHostUnlock"), Json(false));
    EXPECT_EQ(driver.call("encryptionLayers"), Json(nullptr));
    // Neither has a host to act on. Their results are ignored, but the state below must still be
    // unpaired, with no link and no pairing file.
    driver.call("connect");
    driver.call("unpair");
    const Json state = driver.call("state")["device"];
    EXPECT_EQ(state["status"], "unpaired");
    EXPECT_EQ(state["link"], Json(nullptr));
    EXPECT_FALSE(QFileInfo::exists(device(QStringLiteral("pairing.json"))));
    EXPECT_EQ(driver.quit(), 0);
}

// The real research tools against the fake encyclopedia: no host, so no query is written by a model.
TEST_F(DeviceDriverTest, GatheredSourcesComeFromTheEncyclopediaAndStopWithWebAccess) {
    // Declared before the driver, so it is destroyed after it and can answer for as long as the
    // child runs. Its address must also be known before the driver starts, as it goes on the
    // command line.
    test::WikiPeer wiki;
    // The result is stored under \"capital France\", while the question asked below is \"What is
    // the capital of France?\": the query is expected to be cut down to its main words.
    wiki.search({{"lang", "en"}, {"q", "capital France"}, {"pages", {{{"title", "Paris"}}, {{"title", "France"}}}}});
    wiki.article({{"lang", "en"}, {"title", "Paris"}, {"extract", "Paris is the capital of France."}});
    wiki.article({{"lang", "en"}, {"title", "France"}, {"extract", "France is a country."}});
    Driver driver(m_dir.path(), {QStringLiteral("--wiki-base"), QString::fromStdString(wiki.base()),
                                 QStringLiteral("--public"), QStringLiteral("127.0.0.1")});
    ASSERT_TRUE(driver.loaded().is_object());
    driver.call("setWebAccess", {{"on", true}});
    const std::string en = wiki.base() + "/en/wiki/";
    // Sources come in the order of the search result, each with the article's title, address and
    // extract.
    const Json expected =
        Json::array({{{"title", "Paris"}, {"url", en + "Paris"}, {"text", "Paris is the capital of France."}},
                     {{"title", "France"}, {"url", en + "France"}, {"text", "France is a country."}}});
    const std::string question = "What is the capital of France?";
    EXPECT_EQ(driver.call("gatherSources", {{"mode", "search"}, {"question", question}}), expected);
    EXPECT_EQ(driver.call("gatherSources", {{"mode", "research"}, {"question", question}}), expected);
    // Collected before the later calls, so it holds the searches of the two calls above. Search
    // mode asks for 3 pages and research mode for 5; the query values are recorded as strings.
    std::vector<std::string> limits;
    for (const auto& request : wiki.requests()) {
        if (request["endpoint"] == "search") limits.push_back(request["query"]["limit"]);
    }
    EXPECT_EQ(limits, (std::vector<std::string>{"3", "5"}));
    // Nothing found and no host to write queries: no sources, and no failure.
    EXPECT_EQ(driver.call("gatherSources", {{"mode", "search"}, {"question", "unknown thing"}}), Json::array());
    // A page the user names, through the same guard.
    EXPECT_EQ(driver.call("gatherSources", {{"mode", "web"}, {"question", "read it"}, {"url", en + "Paris"}}),
              Json::array({{{"title", "Paris"}, {"url", en + "Paris"}, {"text", "Paris is the capital of France."}}}));

    driver.call("setWebAccess", {{"on", false}});
    // Uses send and reply because call would fail the test on the refusal it is meant to see.
    driver.send({{"cmd", "gatherSources"}, {"id", "off"}, {"args", {{"mode", "search"}, {"question", question}}}});
    const Json refused = driver.reply("off");
    // The default is true, so an answer without \"ok\" would not pass as a refusal.
    EXPECT_EQ(refused.value("ok", true), false);
    EXPECT_EQ(refused.value("error", ""), "Web access is off");
    EXPECT_EQ(driver.quit(), 0);
}

}  // namespace
}  // namespace vorblen
