// host_driver as a child process: the host controller over the real native library's sealed
// files, started, driven and started again on the same folder.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QThread>
#include <QUdpSocket>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/fake_llama_server.h"
#include "tests/support/fake_sd_server.h"
#include "tests/support/gguf_writer.h"
#include "tests/support/peers.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Runs host_driver as a child process and talks to it in JSON lines: commands go to its standard
// input, replies and events come back on its standard output. A reply carries the id of its
// command, an event carries an "event" name and a "state", and Driver keeps what it has read so
// that a test can look back for events that came before a reply. Before its first command a test
// waits for the event that says the host has loaded or the image server runs. Fake engines and an
// MCP peer record what reached them, and the tests compare those records with what the driver
// printed. The checks for leftover processes read /proc, so they need Linux.
constexpr char kKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// As long as kKey but different: it opens a folder whose files were sealed under kKey.
constexpr char kOtherKey[] = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Owns one child process and the lines read from it. Reading happens only inside waitFor and what
// calls it, so an event shows up in lines no sooner than the next wait. Not for use from several
// threads: nothing here locks.
class Driver {
public:
    // Both the driver's path and the native library's path come from environment variables, so
    // they must be set before the tests run. The extra arguments follow the fixed ones.
    Driver(const QString& dir, const char* key, const QStringList& extra = {}) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Its commands may still be on their way when it quits; what they hold is not a leak.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        // Has to be set before start, which hands the environment to the child.
        m_process.setProcessEnvironment(environment);
        // The child's error output goes straight to the test's own, so log text never mixes with
        // the JSON lines on standard output.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList arguments{QStringLiteral("--dir"),
                              dir,
                              QStringLiteral("--config-key"),
                              QString::fromLatin1(key),
                              QStringLiteral("--fake-local-api"),
                              QStringLiteral("--ffi"),
                              QString::fromUtf8(qgetenv("VORBLEN_FFI_LIBRARY"))};
        // Returns before the child is up. A program that cannot be started is noticed later, when
        // waitFor sees that nothing is running and returns null.
        m_process.start(QString::fromUtf8(qgetenv("VORBLEN_HOST_DRIVER")), arguments + extra);
    }
    // A failed ASSERT leaves the test before quit, so the child may still run here. The tests
    // declare their QTemporaryDir before the driver, so the child is killed and reaped before its
    // folder is removed.
    ~Driver() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }

    void send(const Json& command) {
        // dump() without an indent escapes line breaks inside strings, so one command is exactly
        // one line whatever text it carries.
        m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
        m_process.waitForBytesWritten(5000);
    }

    // The next line that matches, reading for at most the limit; null when none came.
    Json waitFor(const std::function<bool(const Json&)>& match, std::chrono::seconds limit = std::chrono::seconds(20)) {
        // The limit covers the whole wait, not each line, so a stream of events that do not match
        // cannot extend it.
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            // Takes all complete lines already buffered before looking at the process state, so
            // the last output of a child that has ended is still read. Lines after a match stay in
            // the process's buffer for the next call.
            while (m_process.canReadLine()) {
                const Json line = Json::parse(m_process.readLine().toStdString(), nullptr, false);
                // Stored before the match is tried, so lines also holds what the caller did not
                // ask for. A reply to another command that is passed over here is found later by
                // reply().
                lines.push_back(line);
                if (match(line)) return line;
            }
            if (m_process.state() == QProcess::NotRunning) return nullptr;
            // Waits in slices of 200 ms, so that an ended child or a passed deadline is noticed
            // even when no output comes.
            m_process.waitForReadyRead(200);
        }
        return nullptr;
    }
    // Looks through the lines already read, then reads on. An id must therefore be used once per
    // Driver: a second command with the id "1" would get the first one's reply. Two drivers in one
    // test may share ids, as each has its own lines.
    Json reply(const std::string& id, std::chrono::seconds limit = std::chrono::seconds(20)) {
        // Replies to overlapping commands may come in any order: one read past already is here.
        for (const Json& line : lines) {
            // An event has no id, so the default null is compared with a string and never matches.
            if (line.value("id", Json()) == Json(id)) return line;
        }
        return waitFor([&](const Json& line) { return line.value("id", Json()) == Json(id); }, limit);
    }
    // Needs an "id" in the command, as at() throws without one. When no reply comes in time the
    // result is null, and calling value() on that throws, which GoogleTest reports as a failed
    // test.
    Json command(Json command, std::chrono::seconds limit = std::chrono::seconds(20)) {
        const std::string id = command.at("id").get<std::string>();
        send(command);
        return reply(id, limit);
    }
    // The parent id under which childGroups finds the processes the driver started. It means
    // something only while the driver runs.
    qint64 pid() const { return m_process.processId(); }
    // The exit code once it ended of its own, or -1.
    int ended() {
        // waitForFinished also returns false for a process already seen to have ended, so this is
        // called right after construction, with no read in between.
        if (!m_process.waitForFinished(20000)) return -1;
        // A crash counts as -1 whatever the exit code says, so a test that expects 1 cannot be
        // satisfied by a crash.
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }
    // The exit code, or -1 when it did not end.
    int quit() {
        // Takes the id "q" for itself, so no test may give it to another command. Null is checked
        // first, because value() throws on anything that is not an object.
        const Json answer = command({{"cmd", "quit"}, {"id", "q"}});
        if (answer.is_null() || !answer.value("ok", false)) return -1;
        // The reply only says that the command was accepted. The exit is waited for separately, so
        // what a test checks after quit, such as files and child processes, is looked at once the
        // driver is gone.
        if (!m_process.waitForFinished(10000)) return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    // Replies and events in the order they were read. The vector grows with each wait, so
    // iterators and references into it do not survive the next command: copy out what is needed
    // later.
    std::vector<Json> lines;

private:
    QProcess m_process;
};

QByteArray contents(const QString& path) {
    // A file that cannot be opened gives the same empty result as an empty one. Callers that
    // compare two reads must first check that there is something in them; for /proc this makes a
    // process that has just ended harmless.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void writeModel(const QString& path);

bool loadedEvent(const Json& line) {
    // The event name is tested first because "state" is looked up in a const value, where the key
    // has to exist. Replies and other events stop at the first half.
    return line.value("event", "") == "host" && line["state"].value("loaded", false);
}

TEST(HostDriver, ImportedModelAndSettingsComeBackSealedAfterARestart) {
    QTemporaryDir dir;
    // The model lies beside the host folder, not in it, so the import is given a path outside the
    // folder the driver works on.
    const QString modelPath = QDir(dir.path()).filePath(QStringLiteral("tiny.gguf"));
    writeModel(modelPath);
    const QString host = QDir(dir.path()).filePath(QStringLiteral("host"));

    std::string modelId;
    {
        // The inner scope ends the first driver before the second one opens the same folder.
        Driver driver(host, kKey);
        ASSERT_FALSE(driver.waitFor(loadedEvent).is_null());
        const Json imported = driver.command({{"cmd", "import"}, {"id", "1"}, {"path", modelPath.toStdString()}});
        ASSERT_TRUE(imported.value("ok", false)) << imported.dump();
        // The defaults given to value() are mostly the opposite of what is expected, here true
        // where false is wanted, so a reply that lacks the field fails instead of passing
        // unnoticed.
        EXPECT_FALSE(imported.value("already", true));
        modelId = imported.value("model", "");
        // The same file by another spelling: "/./" adds nothing, "host/.." cancels out and "//"
        // counts as one slash, which leaves tiny.gguf in the temporary folder. The import must see
        // through that and give back the first id instead of making a second entry.
        const Json again = driver.command(
            {{"cmd", "import"}, {"id", "2"}, {"path", (dir.path() + "/./host/..//tiny.gguf").toStdString()}});
        EXPECT_TRUE(again.value("already", false)) << again.dump();
        EXPECT_EQ(again.value("model", ""), modelId);
        const Json set = driver.command({{"cmd", "set"}, {"id", "3"}, {"settings", {{"max_reply_tokens", 4096}}}});
        EXPECT_TRUE(set.value("ok", false)) << set.dump();
        // A command it does not know gets a reply with ok false and does not end the driver, as
        // the quit that follows still answers.
        const Json unknown = driver.command({{"cmd", "fly"}, {"id", "4"}});
        EXPECT_FALSE(unknown.value("ok", true));
        EXPECT_EQ(driver.quit(), 0);
    }
    for (const char* name : {"settings.json", "models.json"}) {
        // A sealed file starts with this mark where plain JSON would start with a brace. A missing
        // file fails as well, since contents gives nothing for it.
        EXPECT_TRUE(contents(QDir(host).filePath(QString::fromLatin1(name))).startsWith("VBN2")) << name;
    }

    Driver driver(host, kKey);
    ASSERT_FALSE(driver.waitFor(loadedEvent).is_null());
    const Json state = driver.command({{"cmd", "state"}, {"id", "s"}});
    ASSERT_TRUE(state.value("ok", false)) << state.dump();
    const Json& models = state["state"]["models"];
    // One entry, though import was called twice: the second spelling of the path left no duplicate
    // behind in the saved list.
    ASSERT_EQ(models.size(), 1u);
    EXPECT_EQ(models[0].value("id", ""), modelId);
    // No "select" was sent in either run, yet the only imported model is the selected one.
    EXPECT_EQ(state["state"]["settings"].value("selected_model", ""), modelId);
    EXPECT_EQ(state["state"]["settings"].value("max_reply_tokens", 0), 4096);
    // Loading the folder starts no engine: a selected model alone leaves the status at "stopped".
    EXPECT_EQ(state["state"].value("status", ""), "stopped");
    EXPECT_EQ(state["state"].value("sleep", ""), "idle");
    EXPECT_EQ(driver.quit(), 0);
}

TEST(HostDriver, AnImageModelServesThroughTheGivenImageServerAndAFileThatIsNoneEndsTheDriver) {
    QTemporaryDir dir;
    test::FakeSdServer images;
    // Writes a file of the given size filled with one letter, so only its name and size can
    // matter. EXPECT is used because ASSERT returns without a value and does not compile in a
    // lambda that returns one. The file is closed, and so written out, when the lambda returns.
    const auto model = [&](const char* name, qint64 size) {
        const QString path = QDir(dir.path()).filePath(QLatin1String(name));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(size, 'x'));
        return path;
    };
    // The file is made while this list is built, so it exists before the driver is given its path.
    // 1 << 20 is 1048576 bytes, which is accepted as an image model; the 16 bytes further down are
    // not.
    const QStringList served{QStringLiteral("--image-engine"), images.executable(), QStringLiteral("--image-model"),
                             model("scene.ckpt", 1 << 20)};
    {
        Driver driver(QDir(dir.path()).filePath(QStringLiteral("host")), kKey, served);
        // Waits for the image server rather than for the host's loaded event, because the calls
        // below need it running.
        ASSERT_FALSE(driver
                         .waitFor([](const Json& line) {
                             return line.value("event", "") == "image" &&
                                    line["state"].value("status", "") == "running";
                         })
                         .is_null());
        const Json info = driver.command({{"cmd", "hostCall"}, {"id", "1"}, {"method", "host.info"}, {"body", "{}"}});
        // The body is JSON text inside a JSON string, so it takes a second parse. The model's name
        // is the file name without its ending: scene.ckpt becomes "scene".
        const Json described = Json::parse(info.value("body", ""), nullptr, false);
        EXPECT_EQ(described["image"].value("model", ""), "scene") << described.dump();
        const Json drawn = driver.command(
            {{"cmd", "hostCall"}, {"id", "2"}, {"method", "image.generate"}, {"body", R"({"prompt":"a fox"})"}});
        ASSERT_EQ(drawn["status"], 200) << drawn.dump();
        const Json picture = Json::parse(drawn.value("body", ""), nullptr, false);
        EXPECT_EQ(picture["images"].size(), 1u) << drawn.dump();
        EXPECT_EQ(picture.value("model", ""), "scene");
        // Asks the fake server itself, which shows that the picture came from exactly one request
        // and that the prompt arrived unchanged.
        ASSERT_EQ(images.requests("/sdcpp/v1/img_gen").size(), 1u);
        EXPECT_EQ(images.requests("/sdcpp/v1/img_gen")[0]["body"].value("prompt", ""), "a fox");
        EXPECT_EQ(driver.quit(), 0);
        // Each start records a process id. Checked after quit, this shows that the image server
        // does not outlive the driver that started it.
        const auto starts = images.events("start");
        ASSERT_FALSE(starts.empty());
        EXPECT_TRUE(test::processGone(starts.back().value("pid", 0)));
    }
    // Under the smallest size an image model has: no model, and no driver to command.
    Driver refused(QDir(dir.path()).filePath(QStringLiteral("other")), kKey,
                   {QStringLiteral("--image-engine"), images.executable(), QStringLiteral("--image-model"),
                    model("tiny.ckpt", 16)});
    // No command is sent: the driver has to end of its own accord with code 1 instead of running
    // on without the image model it was told to use.
    EXPECT_EQ(refused.ended(), 1);
}

void writeModel(const QString& path) {
    // The least a model file needs here: an architecture, a block count and one tensor. It serves
    // for imports and for the fake engine, which both accept it; tests on the real engine take
    // their model from that engine's setup.
    test::GgufWriter()
        .text("general.architecture", "llama")
        .u32("llama.block_count", 2)
        .tensor("token_embd.weight")
        .writeTo(path.toStdString());
}

TEST(HostDriver, TheLanServerRunsAndTheHostsOwnChannelAnswersCalls) {
    QTemporaryDir dir;
    Driver driver(QDir(dir.path()).filePath(QStringLiteral("host")), kKey,
                  {QStringLiteral("--discovery-port"), QStringLiteral("0")});
    ASSERT_FALSE(driver.waitFor(loadedEvent).is_null());
    int port = 0;
    {
        // Port 0 lets the system choose a free port. The probe is closed at the end of the block,
        // so the port is free again when the driver is told to use it.
        QUdpSocket probe;
        ASSERT_TRUE(probe.bind(QHostAddress::LocalHost, 0));
        port = probe.localPort();
    }
    // The port is set before the server is turned on, and the running event below must name that
    // same port.
    ASSERT_TRUE(driver.command({{"cmd", "set"}, {"id", "1"}, {"settings", {{"lan_port", port}}}}).value("ok", false));
    const Json on = driver.command({{"cmd", "lan"}, {"id", "2"}, {"on", true}});
    ASSERT_TRUE(on.value("ok", false)) << on.dump();
    // Searches what is already read and does not wait, so this also requires the running event to
    // be printed before the reply to "lan".
    const auto running = std::find_if(driver.lines.begin(), driver.lines.end(), [](const Json& line) {
        return line.value("event", "") == "lan" && line["state"].value("running", false);
    });
    ASSERT_NE(running, driver.lines.end());
    EXPECT_EQ((*running)["state"]["port"], port);
    EXPECT_EQ((*running)["state"]["publicKey"].get<std::string>().size(), 64u);
    // The field has to be there and be null. A missing one would not do, as the lookup needs the
    // key.
    EXPECT_EQ((*running)["state"]["error"], nullptr);
    const std::string oldKey = (*running)["state"]["publicKey"].get<std::string>();  // later lines move it

    // The reply has two results: "ok" for the driver's command and "status" for the host's answer
    // to the call.
    const Json info = driver.command({{"cmd", "hostCall"}, {"id", "3"}, {"method", "host.info"}, {"body", "{}"}});
    ASSERT_TRUE(info.value("ok", false)) << info.dump();
    EXPECT_EQ(info["status"], 200);
    const Json described = Json::parse(info.value("body", ""), nullptr, false);
    EXPECT_EQ(described["can_switch"], true);
    // Null because this driver was started without an image model; the image test finds an object
    // in the same place.
    EXPECT_EQ(described["image"], nullptr);
    const Json unlock = driver.command({{"cmd", "hostCall"}, {"id", "4"}, {"method", "unlock.status"}});
    EXPECT_EQ(unlock["status"], 404);
    // The body is compared as text, so spacing and member order count too.
    EXPECT_EQ(unlock["body"], R"({"error":{"message":"Unknown method"}})");

    const Json pair = driver.command({{"cmd", "pair"}, {"id", "p1"}});
    ASSERT_TRUE(pair.value("ok", false)) << pair.dump();
    const std::string code = pair.value("code", "");
    // Four dashes split the code into five parts. Only that shape is checked, as the characters
    // themselves are not known beforehand.
    EXPECT_EQ(std::count(code.begin(), code.end(), '-'), 4);
    EXPECT_TRUE(driver.command({{"cmd", "cancelPairing"}, {"id", "p2"}}).value("ok", false));
    // No device was ever paired here, so this key belongs to none. Removing it still succeeds,
    // which makes the command one that can be repeated.
    EXPECT_TRUE(
        driver.command({{"cmd", "removeDevice"}, {"id", "p3"}, {"key", std::string(64, 'a')}}).value("ok", false));
    EXPECT_TRUE(driver.command({{"cmd", "resetIdentity"}, {"id", "p4"}}).value("ok", false));
    // Searched from the end to get the latest "lan" event. From the front, the first events with
    // the old key would be found instead.
    const auto reset = std::find_if(driver.lines.rbegin(), driver.lines.rend(),
                                    [](const Json& line) { return line.value("event", "") == "lan"; });
    ASSERT_NE(reset, driver.lines.rend());
    // A new identity does not turn the server off: the last state still says running, now with
    // another public key.
    EXPECT_TRUE((*reset)["state"].value("running", false));
    EXPECT_NE((*reset)["state"]["publicKey"], oldKey);

    ASSERT_TRUE(driver.command({{"cmd", "lan"}, {"id", "5"}, {"on", false}}).value("ok", false));
    const auto stopped = std::find_if(driver.lines.rbegin(), driver.lines.rend(),
                                      [](const Json& line) { return line.value("event", "") == "lan"; });
    ASSERT_NE(stopped, driver.lines.rend());
    // The default is true, so a last event without "running" fails rather than passing for
    // stopped.
    EXPECT_FALSE((*stopped)["state"].value("running", true));
    EXPECT_EQ(driver.quit(), 0);
}

TEST(HostDriver, UnderAnotherKeyEverySaveFailsAndTheFilesKeepTheirBytes) {
    QTemporaryDir dir;
    const QString host = QDir(dir.path()).filePath(QStringLiteral("host"));
    const QString first = QDir(dir.path()).filePath(QStringLiteral("first.gguf"));
    const QString second = QDir(dir.path()).filePath(QStringLiteral("second.gguf"));
    // Both models are written up front, but only the first is imported under the right key. The
    // second stays new, so its import later on cannot be turned down merely for being known
    // already.
    writeModel(first);
    writeModel(second);
    {
        Driver driver(host, kKey);
        ASSERT_FALSE(driver.waitFor(loadedEvent).is_null());
        // One command for each file: the setting makes settings.json and the import below makes
        // models.json, so there is something in both to protect.
        const Json set = driver.command({{"cmd", "set"}, {"id", "1"}, {"settings", {{"lan_enabled", true}}}});
        ASSERT_TRUE(set.value("ok", false)) << set.dump();
        const Json imported = driver.command({{"cmd", "import"}, {"id", "2"}, {"path", first.toStdString()}});
        ASSERT_TRUE(imported.value("ok", false)) << imported.dump();
        EXPECT_EQ(driver.quit(), 0);
    }
    const QString settingsPath = QDir(host).filePath(QStringLiteral("settings.json"));
    const QString modelsPath = QDir(host).filePath(QStringLiteral("models.json"));
    // Read after the first driver has ended, so none of its own saves can change the bytes
    // afterwards.
    const QByteArray settingsBefore = contents(settingsPath);
    const QByteArray modelsBefore = contents(modelsPath);
    // Guards the comparison at the end: without it, two missing files would compare equal as two
    // empty results.
    ASSERT_TRUE(settingsBefore.startsWith("VBN2"));
    ASSERT_TRUE(modelsBefore.startsWith("VBN2"));

    Driver driver(host, kOtherKey);
    // A folder whose files do not open under the key still finishes loading. The refusal comes
    // with the commands that save, not at the start.
    ASSERT_FALSE(driver.waitFor(loadedEvent).is_null());
    const Json set = driver.command({{"cmd", "set"}, {"id", "1"}, {"settings", {{"max_reply_tokens", 99}}}});
    EXPECT_FALSE(set.value("ok", true)) << set.dump();
    // A null model clears the selection, so this is a change that needs no known model and can
    // fail only on the save.
    const Json select = driver.command({{"cmd", "select"}, {"id", "2"}, {"model", nullptr}});
    EXPECT_FALSE(select.value("ok", true)) << select.dump();
    const Json key = driver.command({{"cmd", "regenerateKey"}, {"id", "3"}});
    EXPECT_FALSE(key.value("ok", true)) << key.dump();
    const Json imported = driver.command({{"cmd", "import"}, {"id", "4"}, {"path", second.toStdString()}});
    EXPECT_FALSE(imported.value("ok", true)) << imported.dump();
    EXPECT_EQ(driver.quit(), 0);
    // Compared after quit, so a save made while shutting down would show as well.
    EXPECT_EQ(contents(settingsPath), settingsBefore);
    EXPECT_EQ(contents(modelsPath), modelsBefore);
}

TEST(HostDriver, EmbedsThroughTheEmbeddingsEngineAndReportsItsStates) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    QTemporaryDir dir;
    // Works on a copy in the temporary folder, so the engine's own model file is not the one
    // imported.
    const QString modelPath = QDir(dir.path()).filePath(QStringLiteral("embed.gguf"));
    ASSERT_TRUE(QFile::copy(QString::fromStdString(engine.embeddingModel), modelPath));
    Driver driver(QDir(dir.path()).filePath(QStringLiteral("host")), kKey,
                  {QStringLiteral("--engine"), QString::fromStdString(engine.server)});
    ASSERT_FALSE(driver.waitFor(loadedEvent).is_null());
    // Sent before any import and without a "model": the answer is an HTTP-like 404 with its own
    // error type, not a failed command.
    const Json none = driver.command({{"cmd", "embed"}, {"id", "0"}, {"input", "x"}});
    EXPECT_EQ(none.value("status", 0), 404) << none.dump();
    EXPECT_EQ(none["body"]["error"].value("type", ""), "no_embedding_model");

    const Json imported = driver.command({{"cmd", "import"}, {"id", "1"}, {"path", modelPath.toStdString()}});
    ASSERT_TRUE(imported.value("ok", false)) << imported.dump();
    const std::string model = imported.value("model", "");
    // Checks status and content of one request. It is called twice with different ids, because the
    // second call is what shows that a running engine is used again.
    const auto embed = [&](const char* id) {
        const Json answer = driver.command({{"cmd", "embed"}, {"id", id}, {"model", model}, {"input", "hello"}});
        EXPECT_EQ(answer.value("status", 0), 200) << answer.dump();
        EXPECT_FALSE(answer["body"]["data"][0]["embedding"].empty()) << answer.dump();
    };
    embed("2");
    embed("3");
    std::vector<Json> states;
    for (const Json& line : driver.lines) {
        if (line.value("event", "") == "embedding") states.push_back(line["state"]);
    }
    // Two states for two requests: starting, then started, and nothing more from the second.
    // ordered_json compares members in their order, so "modelId" has to come first and no further
    // member may appear.
    const std::vector<Json> expected{{{"modelId", model}, {"starting", true}},
                                     {{"modelId", model}, {"starting", false}}};
    EXPECT_EQ(states, expected);

    const Json perf = driver.command({{"cmd", "perf"}, {"id", "4"}});
    ASSERT_TRUE(perf.value("ok", false)) << perf.dump();
    // Only the presence of the fields is checked, as their values depend on the machine and the
    // run.
    for (const char* key : {"recent", "replies", "since", "vram", "ram", "online", "modelSpeeds", "lastImage"}) {
        EXPECT_TRUE(perf["perf"].contains(key)) << key;
    }
    // An id no import has given: the switch is refused and nothing is started for it.
    const Json unknown = driver.command({{"cmd", "switch"}, {"id", "5"}, {"model", "m-0"}});
    EXPECT_FALSE(unknown.value("ok", true));
}

// The process groups of a process's children.
std::vector<qint64> childGroups(qint64 parent) {
    // Finds direct children only. Two children of one group list that group twice, which does no
    // harm to a caller that checks each entry.
    std::vector<qint64> groups;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        entry.toLongLong(&numeric);
        // /proc also has folders that are not processes, such as "sys"; only names that are
        // numbers are process ids.
        if (!numeric) continue;
        const QByteArray stat = contents(QStringLiteral("/proc/%1/stat").arg(entry));
        // The program's name stands in brackets and may itself hold spaces and brackets, so the
        // split starts two characters after the last ')'. From "812 (my app) S 800 812 ..." it
        // leaves "S 800 812 ...": field 1 is the parent 800 and field 2 the group 812. A process
        // that has just ended gives empty text, one field, and is passed over.
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields[1].toLongLong() == parent) groups.push_back(fields[2].toLongLong());
    }
    return groups;
}

bool groupGone(qint64 group) {
    // Looks at every process, not just children of the driver: once the driver is gone its orphans
    // have another parent, but they keep their group.
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        // A process that processGone already counts as gone may still be listed in /proc, so it
        // must not keep its group alive.
        if (!numeric || test::processGone(pid)) continue;
        const QByteArray stat = contents(QStringLiteral("/proc/%1/stat").arg(entry));
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && fields[2].toLongLong() == group) return false;
    }
    return true;
}

TEST(HostDriver, ServesTheTinyModelChatsThroughTheGateAndLeavesNoEngineAfterQuit) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    QTemporaryDir dir;
    const QString host = QDir(dir.path()).filePath(QStringLiteral("host"));
    // The engine is the real server here, which is why the waits below go up to three minutes.
    Driver driver(host, kKey, {QStringLiteral("--engine"), QString::fromStdString(engine.server)});
    ASSERT_FALSE(driver.waitFor(loadedEvent).is_null());
    const Json imported = driver.command({{"cmd", "import"}, {"id", "1"}, {"path", engine.model}});
    ASSERT_TRUE(imported.value("ok", false)) << imported.dump();
    const std::string model = imported.value("model", "");

    // "settled" while the start runs answers when it has ended.
    driver.send({{"cmd", "serve"}, {"id", "2"}});
    const Json settled = driver.command({{"cmd", "settled"}, {"id", "3"}}, std::chrono::seconds(180));
    ASSERT_TRUE(settled.value("ok", false)) << settled.dump();
    // The two replies may come in either order. If this one came first, it was read while waiting
    // for "settled" and is taken from the stored lines.
    const Json served = driver.reply("2", std::chrono::seconds(180));
    ASSERT_TRUE(served.value("ok", false)) << served.dump();
    EXPECT_EQ(served["state"].value("status", ""), "running") << served.dump();
    EXPECT_EQ(settled["state"].value("status", ""), "running") << settled.dump();

    // Two chats on one slot: the second waits its turn.
    driver.send({{"cmd", "chat"}, {"id", "4"}, {"slot", 1}, {"text", "Say hi."}, {"max_tokens", 24}});
    // Sent without waiting for the first chat's reply, so that both are in the driver at the same
    // time.
    driver.send({{"cmd", "chat"}, {"id", "5"}, {"slot", 1}, {"text", "Say bye."}, {"max_tokens", 4}});
    const Json first = driver.reply("4", std::chrono::seconds(120));
    const Json second = driver.reply("5", std::chrono::seconds(120));
    for (const Json& chat : {first, second}) {
        ASSERT_TRUE(chat.value("ok", false)) << chat.dump();
        EXPECT_EQ(chat.value("status", 0), 200) << chat.dump();
        EXPECT_EQ(chat.value("model", ""), model);
        EXPECT_TRUE(chat["content"].is_string());
    }
    // The places in the queue that were reported to each chat: none for the first, which ran at
    // once; 1 and then 0 for the second, which had one chat ahead of it and then its turn.
    EXPECT_EQ(first["queued"], Json::array());
    EXPECT_EQ(second["queued"], Json::array({1, 0}));

    // Taken while the engine runs, because after quit there is no parent left to look under. The
    // list must not be empty, or the loop at the end would check nothing.
    const std::vector<qint64> groups = childGroups(driver.pid());
    ASSERT_FALSE(groups.empty());
    EXPECT_EQ(driver.quit(), 0);
    // Whole groups are checked, so helpers started by the engine count too. This needs the driver
    // to put its children in groups of their own: one in the test's own group would never be
    // reported gone, as the test itself still lives.
    for (const qint64 group : groups) EXPECT_TRUE(groupGone(group)) << group;
}

TEST(HostDriver, AChatWithNothingServingFails) {
    QTemporaryDir dir;
    Driver driver(QDir(dir.path()).filePath(QStringLiteral("host")), kKey);
    ASSERT_FALSE(driver.waitFor(loadedEvent).is_null());
    // The chat is refused instead of waiting for a model to be served.
    const Json chat = driver.command({{"cmd", "chat"}, {"id", "1"}, {"slot", 0}, {"text", "hi"}, {"max_tokens", 4}});
    EXPECT_FALSE(chat.value("ok", true));
    // With no start under way there is nothing to wait for, so this answers successfully straight
    // away.
    const Json settled = driver.command({{"cmd", "settled"}, {"id", "2"}});
    EXPECT_TRUE(settled.value("ok", false));
    EXPECT_EQ(driver.quit(), 0);
}

// "switch" goes through the gate to the host controller's own serving start.
TEST(HostDriver, SwitchStartsTheTinyModelThroughTheHostController) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    QTemporaryDir dir;
    Driver driver(QDir(dir.path()).filePath(QStringLiteral("host")), kKey,
                  {QStringLiteral("--engine"), QString::fromStdString(engine.server)});
    ASSERT_FALSE(driver.waitFor(loadedEvent).is_null());
    const Json imported = driver.command({{"cmd", "import"}, {"id", "1"}, {"path", engine.model}});
    ASSERT_TRUE(imported.value("ok", false)) << imported.dump();
    const std::string model = imported.value("model", "");

    // The reply comes only once the start has ended, as the state asked for right after it must
    // already say "running".
    const Json switched = driver.command({{"cmd", "switch"}, {"id", "2"}, {"model", model}}, std::chrono::seconds(180));
    ASSERT_TRUE(switched.value("ok", false)) << switched.dump();
    EXPECT_EQ(switched.value("status", 0), 200) << switched.dump();
    const Json state = driver.command({{"cmd", "state"}, {"id", "3"}});
    EXPECT_EQ(state["state"].value("status", ""), "running") << state.dump();
    // Already serving: answered at once, nothing restarted.
    const Json again = driver.command({{"cmd", "switch"}, {"id", "4"}, {"model", model}});
    EXPECT_EQ(again.value("status", 0), 200) << again.dump();
    EXPECT_EQ(driver.quit(), 0);
}

// The host's own chat on the fake engine: answered through the LAN controller's handling, its
// conversation in FOLDER/host-chat and none in the device chat's folder.
TEST(HostDriver, TheHostsOwnChatAnswersAndKeepsItsConversationInItsOwnFolder) {
    QTemporaryDir dir;
    // One server-sent event with the whole answer, text and finish reason together, then the end
    // mark that chat streams close with. The blank line after each "data:" line is what ends an
    // event.
    const QByteArray event = "data: " +
                             QByteArray::fromStdString(Json{
                                 {"choices", Json::array({{{"index", 0},
                                                           {"delta", {{"role", "assistant"}, {"content", "Hello."}}},
                                                           {"finish_reason", "stop"}}})}}
                                                           .dump()) +
                             "\n\ndata: [DONE]\n\n";
    const Json round{
        {"status", 200}, {"contentType", "text/event-stream"}, {"chunks", {event.toBase64().toStdString()}}};
    // The fake takes a plain nlohmann::json, while Json here is the ordered kind, so the script is
    // passed on by way of its text. Its chunks are base64, which carries the line breaks of the
    // stream unchanged.
    test::FakeLlamaServer fake(
        nlohmann::json{{"chatScripts", nlohmann::json::array({nlohmann::json::parse(round.dump())})}});
    const QString modelPath = QDir(dir.path()).filePath(QStringLiteral("tiny.gguf"));
    writeModel(modelPath);
    const QString host = QDir(dir.path()).filePath(QStringLiteral("host"));
    Driver driver(host, kKey, {QStringLiteral("--engine"), fake.executable()});
    ASSERT_FALSE(driver.waitFor(loadedEvent).is_null());

    // Nothing serves yet: the request fails, and says so.
    const Json unserved = driver.command({{"cmd", "localChat"}, {"id", "1"}, {"text", "Anyone?"}});
    ASSERT_TRUE(unserved.value("ok", false)) << unserved.dump();
    EXPECT_TRUE(unserved["reply"].is_null());
    EXPECT_EQ(unserved.value("failed", ""), "notRunning") << unserved.dump();

    const Json imported = driver.command({{"cmd", "import"}, {"id", "2"}, {"path", modelPath.toStdString()}});
    ASSERT_TRUE(imported.value("ok", false)) << imported.dump();
    // No model is named: the one just imported is used.
    ASSERT_TRUE(driver.command({{"cmd", "serve"}, {"id", "3"}}, std::chrono::seconds(60)).value("ok", false));
    const Json answered = driver.command({{"cmd", "localChat"}, {"id", "4"}, {"text", "Hi"}}, std::chrono::seconds(60));
    ASSERT_TRUE(answered.value("ok", false)) << answered.dump();
    EXPECT_EQ(answered.value("reply", ""), "Hello.") << answered.dump();
    EXPECT_EQ(answered["steps"], Json::array());
    EXPECT_FALSE(answered.contains("failed"));
    // The conversation's id is also its file name, which ties the reply to the file checked next.
    const std::string id = answered.value("conversation", "");
    EXPECT_TRUE(QFile::exists(
        QDir(host).filePath(QStringLiteral("host-chat/conversations/%1.json").arg(QString::fromStdString(id)))));
    // Looks for a conversations folder under "device", where this chat must leave nothing.
    EXPECT_FALSE(QDir(QDir(host).filePath(QStringLiteral("device"))).exists(QStringLiteral("conversations")));
    // On slot 0, as the host's own caller.
    int chats = 0;
    // The fake also records requests for other paths, which are skipped. The count of 1 shows that
    // the first "localChat", sent before anything served, never reached the engine.
    for (const auto& request : fake.events("request")) {
        if (request["path"] != "/v1/chat/completions") continue;
        ++chats;
        EXPECT_EQ(request["body"].value("id_slot", -1), 0);
    }
    EXPECT_EQ(chats, 1);
    EXPECT_EQ(driver.quit(), 0);
}

// One streamed chat answer of the fake engine that ends with the reason given.
Json streamedRound(const Json& delta, const char* finish) {
    // The delta holds either text or tool calls. The finish reason has to fit it: "stop" ends the
    // answer, "tool_calls" asks for the tools to be run.
    const Json event{{"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
    const QByteArray chunk = "data: " + QByteArray::fromStdString(event.dump()) + "\n\ndata: [DONE]\n\n";
    return {{"status", 200}, {"contentType", "text/event-stream"}, {"chunks", {chunk.toBase64().toStdString()}}};
}

// The host chat's MCP servers through the driver: the model's call runs on the real server once
// approved, "always" holds for the next request, the edits are printed as "mcp" events, and the
// environment's secret reaches no line the driver prints.
TEST(HostDriver, TheHostChatsMcpServersAnswerTheModelsCallsOnceApproved) {
    QTemporaryDir dir;
    // What the model says first: a call of the tool "echo" on the server "Peer", addressed as
    // peer__echo. The arguments are JSON text in a string, as chat completions send them.
    const Json call = streamedRound(
        {{"role", "assistant"},
         {"tool_calls",
          Json::array({{{"index", 0},
                        {"id", "call_1"},
                        {"type", "function"},
                        {"function", {{"name", "peer__echo"}, {"arguments", "{\"text\":\"from the model\"}"}}}}})}},
        "tool_calls");
    const Json answer = streamedRound({{"role", "assistant"}, {"content", "It said so."}}, "stop");
    // Two scripted answers: the tool call, then the closing text once the tool's result is in the
    // chat. The same pair also serves the second request below.
    test::FakeLlamaServer fake(
        nlohmann::json{{"chatScripts", nlohmann::json::parse(Json::array({call, answer}).dump())}});
    const QString modelPath = QDir(dir.path()).filePath(QStringLiteral("tiny.gguf"));
    writeModel(modelPath);
    Driver driver(QDir(dir.path()).filePath(QStringLiteral("host")), kKey,
                  {QStringLiteral("--engine"), fake.executable()});
    ASSERT_FALSE(driver.waitFor(loadedEvent).is_null());
    ASSERT_TRUE(driver.command({{"cmd", "import"}, {"id", "1"}, {"path", modelPath.toStdString()}}).value("ok", false));
    ASSERT_TRUE(driver.command({{"cmd", "serve"}, {"id", "2"}}, std::chrono::seconds(60)).value("ok", false));

    const std::string secret = "peer-secret-5f1c";
    // The variable may name a Node.js to use. Unset or empty, plain "node" is looked up on the
    // path.
    const char* node = std::getenv("VORBLEN_NODE");
    const std::string id = "00112233aabbccdd";
    // Names the server's process and no other.
    const std::string journal = QDir(dir.path()).filePath(QStringLiteral("peer-journal.ndjson")).toStdString();
    // The journal's path is passed as an argument, so it can later be found in the server's
    // command line, and the secret goes in through the environment only.
    const Json server{
        {"id", id},
        {"name", "Peer"},
        {"kind", "stdio"},
        {"command", node && *node ? node : "node"},
        {"args", {(test::peers_dir() / "mcp_peer.mjs").string(), "--transport", "stdio", "--journal", journal}},
        {"env", {{"PEER_TOKEN", secret}}}};
    const Json saved = driver.command({{"cmd", "mcp.save"}, {"id", "3"}, {"server", server}}, std::chrono::seconds(60));
    ASSERT_TRUE(saved.value("ok", false)) << saved.dump();
    // A saved enabled server connects: its ready status comes as an event without the secret.
    const Json ready = driver.waitFor(
        [&](const Json& line) {
            return line.value("event", "") == "mcp" && line["state"]["status"].contains(id) &&
                   line["state"]["status"][id].value("phase", "") == "ready";
        },
        std::chrono::seconds(60));
    ASSERT_FALSE(ready.is_null());
    ASSERT_EQ(ready["state"]["servers"].size(), 1u);
    EXPECT_EQ(ready["state"]["servers"][0].value("name", ""), "Peer");
    // The listed server has no "env" at all, not even the variable's name.
    EXPECT_FALSE(ready["state"]["servers"][0].contains("env"));
    const Json refreshed =
        driver.command({{"cmd", "mcp.refresh"}, {"id", "4"}, {"server", id}}, std::chrono::seconds(60));
    ASSERT_TRUE(refreshed.value("ok", false)) << refreshed.dump();
    // The number of tools the peer offers. It has to change here when the peer gains or loses one.
    EXPECT_EQ(refreshed["tools"].size(), 12u);

    // "mcp" lists the servers this chat may use, and "choice" is the answer given to approvals, as
    // no person is there to give it.
    const Json asked = driver.command(
        {{"cmd", "localChat"}, {"id", "5"}, {"text", "Ask the peer"}, {"mcp", {id}}, {"choice", "always"}},
        std::chrono::seconds(60));
    ASSERT_TRUE(asked.value("ok", false)) << asked.dump();
    EXPECT_EQ(asked.value("reply", ""), "It said so.") << asked.dump();
    ASSERT_EQ(asked["approvals"].size(), 1u) << asked.dump();
    const Json& shown = asked["approvals"][0];
    EXPECT_EQ(shown["conversationId"], asked["conversation"]);
    EXPECT_EQ(shown["source"], "Peer");
    EXPECT_EQ(shown["title"], "echo");
    // The approval shows the arguments laid out with an indent of two, while the step further down
    // shows just the text.
    EXPECT_EQ(shown["detail"], "{\n  \"text\": \"from the model\"\n}");
    EXPECT_EQ(shown["readOnly"], true);
    EXPECT_EQ(shown["isCommand"], false);
    EXPECT_TRUE(shown["risk"].is_null());
    ASSERT_EQ(asked["steps"].size(), 1u) << asked.dump();
    EXPECT_EQ(asked["steps"][0].value("ok", true), true);
    EXPECT_EQ(asked["steps"][0].value("label", ""), "Peer · echo");
    EXPECT_EQ(asked["steps"][0].value("detail", ""), "from the model");
    std::vector<Json> chats;
    for (const auto& request : fake.events("request")) {
        if (request["path"] == "/v1/chat/completions") chats.push_back(Json::parse(request["body"].dump()));
    }
    // One request of the user takes two of the engine: the first brings the call back, the second
    // carries the tool's result.
    ASSERT_EQ(chats.size(), 2u);
    // The result must be the last message, and its tool_call_id must be the id of the scripted
    // call, or the model could not match the two.
    const Json& result = chats[1]["messages"].back();
    EXPECT_EQ(result.value("role", ""), "tool");
    EXPECT_EQ(result.value("content", ""), "from the model");
    EXPECT_EQ(result.value("tool_call_id", ""), "call_1");

    // Allowed now: the next request asks nothing, even with every answer a denial.
    const Json again =
        driver.command({{"cmd", "localChat"}, {"id", "6"}, {"text", "Once more"}, {"mcp", {id}}, {"choice", "deny"}},
                       std::chrono::seconds(60));
    ASSERT_TRUE(again.value("ok", false)) << again.dump();
    EXPECT_EQ(again["approvals"], Json::array());
    EXPECT_EQ(again.value("reply", ""), "It said so.");

    // A disabled server is never started; a removed one leaves the list.
    ASSERT_TRUE(
        driver.command({{"cmd", "mcp.enable"}, {"id", "7"}, {"server", id}, {"enabled", false}}).value("ok", false));
    // A refresh does not start a disabled server behind the user's back; it fails with the reason.
    const Json refused = driver.command({{"cmd", "mcp.refresh"}, {"id", "8"}, {"server", id}});
    EXPECT_EQ(refused.value("error", ""), "Server is disabled") << refused.dump();
    const Json bad =
        driver.command({{"cmd", "mcp.mode"}, {"id", "9"}, {"server", id}, {"tool", "echo"}, {"mode", "maybe"}});
    EXPECT_FALSE(bad.value("ok", true));
    ASSERT_TRUE(driver.command({{"cmd", "mcp.remove"}, {"id", "10"}, {"server", id}}).value("ok", false));
    // The text has the layout of an "mcpServers" configuration. The entry is disabled, so its
    // command, which does not exist, is not run.
    const Json imported = driver.command(
        {{"cmd", "mcp.import"},
         {"id", "11"},
         {"text", "{\"mcpServers\": {\"Later\": {\"command\": \"no-such-server\", \"disabled\": true}}}"}});
    ASSERT_TRUE(imported.value("ok", false)) << imported.dump();
    // The import's event came before its reply.
    Json last;
    // Keeps overwriting, so the latest "mcp" event remains. It starts as null, which the assertion
    // below tells apart from an event.
    for (const Json& line : driver.lines) {
        if (line.value("event", "") == "mcp") last = line;
    }
    ASSERT_FALSE(last.is_null());
    ASSERT_EQ(last["state"]["servers"].size(), 1u) << last.dump();
    EXPECT_EQ(last["state"]["servers"][0].value("name", ""), "Later");
    EXPECT_EQ(last["state"]["servers"][0].value("enabled", true), false);
    // Empty for two reasons at once: the removed server's status went with it, and the imported
    // one is disabled and has none.
    EXPECT_EQ(last["state"]["status"], Json::object()) << last.dump();
    EXPECT_EQ(driver.quit(), 0);
    // Searches the whole text of each line read up to the reply to quit, so the secret would be
    // found in any field, error texts included.
    for (const Json& line : driver.lines) EXPECT_EQ(line.dump().find(secret), std::string::npos) << line.dump();
    // Both calls reached the server, and no process of it is left.
    int calls = 0;
    QFile journalFile(QString::fromStdString(journal));
    ASSERT_TRUE(journalFile.open(QIODevice::ReadOnly));
    // The journal has one JSON message per line. The empty piece after the last line break does
    // not parse, is no object and is skipped.
    for (const QByteArray& line : journalFile.readAll().split('\n')) {
        const Json message = Json::parse(line.toStdString(), nullptr, false);
        if (message.is_object() && message.value("method", "") == "tools/call") ++calls;
    }
    // One call for each of the two chats. The second shows that "always" really let the tool run,
    // since that chat's own choice was to deny.
    EXPECT_EQ(calls, 2);
    // Searches the command lines in /proc for the journal's path, which lies in this test's own
    // temporary folder. Entries that are not processes read as empty and do not match.
    const auto serverRuns = [&journal] {
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            if (contents(QStringLiteral("/proc/%1/cmdline").arg(entry)).contains(QByteArray::fromStdString(journal)))
                return true;
        }
        return false;
    };
    // The server may need a moment to end after the driver has, so its absence is polled for every
    // 50 ms and judged only after that.
    const auto deadline = Clock::now() + std::chrono::seconds(10);  // a bound against a wedged test
    while (serverRuns() && Clock::now() < deadline) QThread::msleep(50);
    EXPECT_FALSE(serverRuns());
}

// Two calls in one answer: the approvals get the listed choices in order, each by its number.
TEST(HostDriver, TheHostChatsApprovalsTakeTheListedChoicesInOrder) {
    QTemporaryDir dir;
    // The index also makes the id, 0 giving "call_0", which is how each result is told apart
    // below.
    const auto toolCall = [](int index, const char* text) {
        return Json{{"index", index},
                    {"id", "call_" + std::to_string(index)},
                    {"type", "function"},
                    {"function", {{"name", "peer__echo"}, {"arguments", Json{{"text", text}}.dump()}}}};
    };
    const Json calls = streamedRound(
        {{"role", "assistant"}, {"tool_calls", Json::array({toolCall(0, "one"), toolCall(1, "two")})}}, "tool_calls");
    const Json answer = streamedRound({{"role", "assistant"}, {"content", "Done."}}, "stop");
    // A chat carrying both tool messages gets the last script.
    test::FakeLlamaServer fake(
        nlohmann::json{{"chatScripts", nlohmann::json::parse(Json::array({calls, answer}).dump())}});
    const QString modelPath = QDir(dir.path()).filePath(QStringLiteral("tiny.gguf"));
    writeModel(modelPath);
    Driver driver(QDir(dir.path()).filePath(QStringLiteral("host")), kKey,
                  {QStringLiteral("--engine"), fake.executable()});
    ASSERT_FALSE(driver.waitFor(loadedEvent).is_null());
    ASSERT_TRUE(driver.command({{"cmd", "import"}, {"id", "1"}, {"path", modelPath.toStdString()}}).value("ok", false));
    ASSERT_TRUE(driver.command({{"cmd", "serve"}, {"id", "2"}}, std::chrono::seconds(60)).value("ok", false));
    const char* node = std::getenv("VORBLEN_NODE");
    const std::string id = "0123456789abcdef";
    // Without "kind" and "env" this time: a command with arguments is enough to be saved and used.
    const Json server{{"id", id},
                      {"name", "Peer"},
                      {"command", node && *node ? node : "node"},
                      {"args", {(test::peers_dir() / "mcp_peer.mjs").string(), "--transport", "stdio"}}};
    ASSERT_TRUE(driver.command({{"cmd", "mcp.save"}, {"id", "3"}, {"server", server}}, std::chrono::seconds(60))
                    .value("ok", false));

    // A list instead of a single word: "deny" answers the first approval and "once" the second.
    const Json asked = driver.command(
        {{"cmd", "localChat"}, {"id", "4"}, {"text", "Both"}, {"mcp", {id}}, {"choice", {"deny", "once"}}},
        std::chrono::seconds(60));
    ASSERT_TRUE(asked.value("ok", false)) << asked.dump();
    EXPECT_EQ(asked.value("reply", ""), "Done.") << asked.dump();
    ASSERT_EQ(asked["approvals"].size(), 2u) << asked.dump();
    // Approvals come in the order of the calls, so the refusal falls on "one" and the permission
    // on "two".
    EXPECT_EQ(asked["approvals"][0]["detail"], "{\n  \"text\": \"one\"\n}");
    EXPECT_EQ(asked["approvals"][1]["detail"], "{\n  \"text\": \"two\"\n}");
    std::vector<Json> chats;
    for (const auto& request : fake.events("request")) {
        if (request["path"] == "/v1/chat/completions") chats.push_back(Json::parse(request["body"].dump()));
    }
    ASSERT_EQ(chats.size(), 2u);
    // Keyed by call id, so the check does not depend on the order in which the two results stand
    // in the chat.
    std::map<std::string, std::string> results;
    for (const Json& message : chats[1]["messages"]) {
        if (message.value("role", "") == "tool")
            results[message.value("tool_call_id", "")] = message.value("content", "");
    }
    // A denied call still gets a result, a text that tells the model what happened, so both calls
    // are answered and the chat goes on to its reply. Had a result been missing, the map would
    // give an empty string and fail here.
    EXPECT_EQ(results["call_0"], "Error: The user declined this tool call. Do not try it again unless asked.");
    EXPECT_EQ(results["call_1"], "two");
    EXPECT_EQ(driver.quit(), 0);
}

}  // namespace
}  // namespace vorblen
