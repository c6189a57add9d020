// host_driver and device_driver as child processes speaking JSON lines, for the tests that run a
// device against a real host: each joins the keyring session of the test through the environment
// it inherits. Main thread only.
#pragma once

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QUdpSocket>
#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/gguf_writer.h"
#include "tests/support/real_engine.h"

namespace vorblen::drivers {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

inline constexpr char kConfigKey[] = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
// Generous: both drivers are sanitized and share the machine with other suites.
inline constexpr std::chrono::seconds kLimit{60};

class Child {
public:
    Child(const QString& program, const QStringList& arguments) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Its commands may still be on their way when it quits; what they hold is not a leak.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(program, arguments);
    }
    ~Child() {
        if (m_process.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(m_process.processId()), SIGCONT);  // a stopped child cannot die
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The next line that matches, reading for at most the limit; null when none came.
    Json waitFor(const std::function<bool(const Json&)>& match, std::chrono::seconds limit = kLimit) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            while (m_process.canReadLine()) {
                const Json line = Json::parse(m_process.readLine().toStdString(), nullptr, false);
                lines.push_back(line);
                if (match(line)) return line;
            }
            if (m_process.state() == QProcess::NotRunning) return nullptr;
            m_process.waitForReadyRead(200);
        }
        return nullptr;
    }
    // The last line seen that matches, else the next one.
    Json latest(const std::function<bool(const Json&)>& match, std::chrono::seconds limit = kLimit) {
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (match(*it)) return *it;
        }
        return waitFor(match, limit);
    }
    // Reads what has come so far without waiting.
    void drain() {
        while (m_process.canReadLine() || m_process.waitForReadyRead(0)) {
            if (!m_process.canReadLine()) continue;
            lines.push_back(Json::parse(m_process.readLine().toStdString(), nullptr, false));
        }
    }
    // Sends the command under a fresh id and gives its reply (null when none came).
    Json request(Json command, std::chrono::seconds limit = kLimit) { return replyTo(send(std::move(command)), limit); }
    // Sends the command under a fresh id, which it gives, without waiting for the reply.
    std::string send(Json command) {
        const std::string id = "c" + std::to_string(++m_ids);
        command["id"] = id;
        m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
        m_process.waitForBytesWritten(5000);
        return id;
    }
    // The reply to the command sent under that id (null when none came).
    Json replyTo(const std::string& id, std::chrono::seconds limit = kLimit) {
        // Events of a command (a forward's deltas) carry its id too.
        return latest(
            [&](const Json& line) {
                return line.is_object() && line.contains("reply") && line.value("id", Json()) == Json(id);
            },
            limit);
    }
    // SIGKILL, and waits for the end.
    void kill() {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    void signal(int number) { ::kill(pid(), number); }
    pid_t pid() const { return static_cast<pid_t>(m_process.processId()); }
    int quit() {
        const Json answer = request({{"cmd", "quit"}});
        if (!answer.is_object() || !m_process.waitForFinished(10000)) return -1;
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    std::vector<Json> lines;

private:
    QProcess m_process;
    int m_ids = 0;
};

inline bool isEvent(const Json& line, const char* event) {
    return line.is_object() && line.value("event", "") == event;
}

// A UDP port nobody listens on now (the kernel hands out ephemeral ports in turn).
inline int unusedUdpPort() {
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::LocalHost, 0)) return 0;
    return probe.localPort();
}

// Where the host driver runs its engine: none (the fake local API, no engine), the real
// llama-server, or another build such as the fake engine's (with the real local API); and the
// image server program with the image model the host serves from its start, when given.
struct HostEngine {
    HostEngine(std::optional<std::string> text = std::nullopt) : server(std::move(text)) {}

    std::optional<std::string> server;
    std::optional<std::string> imageServer;
    std::optional<std::string> imageModel;
};

inline QStringList hostArguments(const QString& dir, int discoveryPort, const HostEngine& engine) {
    QStringList arguments{QStringLiteral("--dir"),
                          dir,
                          QStringLiteral("--config-key"),
                          QString::fromLatin1(kConfigKey),
                          QStringLiteral("--keyring"),
                          QStringLiteral("--ffi"),
                          QString::fromUtf8(qgetenv("VORBLEN_FFI_LIBRARY")),
                          QStringLiteral("--discovery-port"),
                          QString::number(discoveryPort)};
    if (engine.server) {
        arguments << QStringLiteral("--engine") << QString::fromStdString(*engine.server);
    } else {
        arguments << QStringLiteral("--fake-local-api");
    }
    if (engine.imageServer)
        arguments << QStringLiteral("--image-engine") << QString::fromStdString(*engine.imageServer);
    if (engine.imageModel) arguments << QStringLiteral("--image-model") << QString::fromStdString(*engine.imageModel);
    return arguments;
}

class Host {
public:
    // With an engine, the real local API; without, the fake listener. Discovery port 0: an
    // ephemeral one nobody asks.
    explicit Host(const QString& dir, int discoveryPort = 0, HostEngine engine = {})
        : m_child(QString::fromUtf8(qgetenv("VORBLEN_HOST_DRIVER")), hostArguments(dir, discoveryPort, engine)) {}

    // Loaded, its LAN server running on `port`; the running LAN state, null when it did not start.
    Json startLan(int port) {
        const Json loaded = m_child.waitFor(
            [](const Json& line) { return isEvent(line, "host") && line["state"].value("loaded", false); });
        if (loaded.is_null()) return nullptr;
        const Json set = command({{"cmd", "set"}, {"settings", {{"lan_port", port}}}});
        const Json on = command({{"cmd", "lan"}, {"on", true}});
        if (!set.value("ok", false) || !on.value("ok", false)) {
            ADD_FAILURE() << set.dump() << "\n" << on.dump();
            return nullptr;
        }
        const Json running = m_child.latest([](const Json& line) {
            return isEvent(line, "lan") && line["state"].value("running", false) &&
                   line["state"]["publicKey"].is_string();
        });
        return running.is_null() ? running : running["state"];
    }
    // The reply; a command that fails fails the test.
    Json command(Json command, std::chrono::seconds limit = kLimit) {
        const std::string name = command.value("cmd", "");
        Json answer = m_child.request(std::move(command), limit);
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << name << ": " << answer.dump();
        return answer.is_object() ? answer : Json::object();
    }
    // The shown code of a pairing window opened now.
    std::string openPairing() { return command({{"cmd", "pair"}}).value("code", ""); }
    // The LAN state once it lists `count` devices; null when it never did.
    Json devices(size_t count) {
        const Json line = m_child.latest(
            [count](const Json& line) { return isEvent(line, "lan") && line["state"]["devices"].size() == count; });
        return line.is_null() ? line : line["state"]["devices"];
    }
    // The model imported; its id, empty when that failed.
    std::string import(const std::string& model) {
        return command({{"cmd", "import"}, {"path", model}}).value("model", "");
    }
    // Selected and served; false (the test failed) when the start did not end running.
    bool serve(const std::string& id) {
        command({{"cmd", "select"}, {"model", id}});
        const Json served = m_child.request({{"cmd", "serve"}}, std::chrono::seconds(180));
        if (!served.is_object() || served["state"].value("status", "") != "running") {
            ADD_FAILURE() << "not serving: " << served.dump();
            return false;
        }
        return true;
    }
    // The model imported, selected and served; its id, empty when that failed.
    std::string serveModel(const std::string& model) {
        const std::string id = import(model);
        return serve(id) ? id : std::string();
    }
    // The body of the host's own call, decoded.
    Json hostCall(const std::string& method, const std::string& body = "{}") {
        const Json answer = command({{"cmd", "hostCall"}, {"method", method}, {"body", body}});
        return Json::parse(answer.value("body", "null"), nullptr, false);
    }
    // The local API's base address and key, once it is on.
    std::pair<std::string, std::string> localApi() {
        const Json state = command({{"cmd", "state"}})["state"];
        const Json& settings = state["settings"];
        return {"http://127.0.0.1:" + std::to_string(settings.value("local_api_port", 0)) + "/v1",
                settings.value("local_api_key", "")};
    }
    std::string send(Json command) { return m_child.send(std::move(command)); }
    Json replyTo(const std::string& id, std::chrono::seconds limit = kLimit) { return m_child.replyTo(id, limit); }
    int quit() { return m_child.quit(); }
    void kill() { m_child.kill(); }
    void signal(int number) { m_child.signal(number); }
    pid_t pid() const { return m_child.pid(); }
    Child& child() { return m_child; }

private:
    Child m_child;
};

class Device {
public:
    explicit Device(const QString& dir, int discoveryPort, const QStringList& more = {})
        : m_child(
              QString::fromUtf8(qgetenv("VORBLEN_DEVICE_DRIVER")),
              QStringList{QStringLiteral("--dir"), dir, QStringLiteral("--ffi"),
                          QString::fromUtf8(qgetenv("VORBLEN_FFI_LIBRARY")), QStringLiteral("--password-iterations"),
                          QStringLiteral("2"), QStringLiteral("--discovery-port"), QString::number(discoveryPort)} +
                  more) {}

    bool loaded() {
        return !m_child
                    .waitFor([](const Json& line) {
                        return isEvent(line, "device") && line["state"].value("loaded", false);
                    })
                    .is_null();
    }
    // The command's result; a failed command fails the test.
    Json call(const std::string& cmd, Json arguments = Json::object(), std::chrono::seconds limit = kLimit) {
        const Json answer = m_child.request({{"cmd", cmd}, {"args", std::move(arguments)}}, limit);
        EXPECT_TRUE(answer.is_object() && answer.value("ok", false)) << cmd << ": " << answer.dump();
        return answer.is_object() ? answer.value("result", Json()) : Json();
    }
    // Starts the command; its reply comes with replyTo.
    std::string start(const std::string& cmd, Json arguments = Json::object()) {
        return m_child.send({{"cmd", cmd}, {"args", std::move(arguments)}});
    }
    Json replyTo(const std::string& id, std::chrono::seconds limit = kLimit) { return m_child.replyTo(id, limit); }
    // The first published state from `from` on that matches; null when none came within the limit.
    Json stateWhere(const std::function<bool(const Json&)>& match, size_t from, std::chrono::seconds limit = kLimit) {
        for (size_t i = from; i < m_child.lines.size(); ++i) {
            if (isEvent(m_child.lines[i], "device") && match(m_child.lines[i]["state"]))
                return m_child.lines[i]["state"];
        }
        const Json line =
            m_child.waitFor([&](const Json& line) { return isEvent(line, "device") && match(line["state"]); }, limit);
        return line.is_null() ? line : line["state"];
    }
    Json connected(size_t from = 0) {
        return stateWhere([](const Json& state) { return state.value("status", "") == "connected"; }, from);
    }
    size_t seen() const { return m_child.lines.size(); }
    // Every published state from `from` on.
    std::vector<Json> statesSince(size_t from) const {
        std::vector<Json> states;
        for (size_t i = from; i < m_child.lines.size(); ++i) {
            if (isEvent(m_child.lines[i], "device")) states.push_back(m_child.lines[i]["state"]);
        }
        return states;
    }
    // Every line of that event from `from` on, what has come so far included.
    std::vector<Json> eventsSince(const char* event, size_t from) {
        m_child.drain();
        std::vector<Json> found;
        for (size_t i = from; i < m_child.lines.size(); ++i) {
            if (isEvent(m_child.lines[i], event)) found.push_back(m_child.lines[i]);
        }
        return found;
    }
    // The stored conversation, as its toJson.
    Json conversation(const std::string& id) { return call("conversation", {{"id", id}}); }
    int quit() { return m_child.quit(); }
    void kill() { m_child.kill(); }
    Child& child() { return m_child; }

private:
    Child m_child;
};

// A suite whose cases share one host and one paired device that SetUpTestSuite makes in `s_shared`
// (a Shared with `host`, `device` and `ready`); both quit at its end.
template <typename Shared>
class SharedHostAndDevice : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        if (!s_shared) return;
        if (s_shared->device) {
            EXPECT_EQ(s_shared->device->quit(), 0);
        }
        if (s_shared->host) {
            EXPECT_EQ(s_shared->host->quit(), 0);
        }
        s_shared.reset();
    }
    void SetUp() override {
        VORBLEN_NEED_REAL_ENGINE(engine);
        (void)engine;
        ASSERT_TRUE(s_shared && s_shared->ready) << "the suite's host and device did not come about";
    }

    Host& host() { return *s_shared->host; }
    Device& device() { return *s_shared->device; }

    static inline std::unique_ptr<Shared> s_shared;
};

// A model file in `dir` that the host takes for a llama model: what the fake engine serves.
inline QString writeFakeModel(const QString& dir) {
    const QString model = QDir(dir).filePath(QStringLiteral("tiny.gguf"));
    test::GgufWriter()
        .text("general.architecture", "llama")
        .u32("llama.block_count", 2)
        .tensor("token_embd.weight")
        .writeTo(model.toStdString());
    return model;
}

// The pairing arguments of an address on loopback.
inline Json pairArguments(int port, const std::string& code) {
    return {{"address", "127.0.0.1:" + std::to_string(port)}, {"code", code}, {"name", "Phone"}};
}

}  // namespace vorblen::drivers
