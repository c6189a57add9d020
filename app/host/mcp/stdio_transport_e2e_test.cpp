/*
 * Runs the stdio MCP transport and client against real child processes, over real pipes. In the
 * usual case connectStdio starts a Node server under a guard process, runTask drives the client
 * one step at a time, and close() is followed by a check that the processes are gone. Tests of
 * starting, closing and raw messages use StdioTransport without a client, and one test kills a
 * whole host driver to see what survives it. Failures are compared as full text, so a change of
 * wording in the transport or client shows up here. Where the traffic itself matters, the peer
 * writes a journal that the test reads back.
 */
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <QtGlobal>
#include <fstream>

#include <gtest/gtest.h>

#include "app/host/mcp/mcp_e2e_support.h"
#include "app/host/mcp/stdio_transport.h"
#include "tests/support/task_failure.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unhandled_error_capture.h"
#include "tests/support/wait_until.h"

namespace vorblen {
namespace {

using test::connectStdio;
using test::failureOf;
using test::failureText;
using test::journalOf;
using test::nodeProgram;
using test::peerScript;
using test::processGone;
using test::runTask;
using test::spinUntil;
using test::TempDir;
using namespace std::chrono_literals;

// Keeps the text alone and drops isError, so a test that expects a tool to report an error has to
// use callTool itself, as the ask-roots check does.
std::string call(McpClient& client, const char* tool, Json arguments = Json::object()) {
    return runTask(client.callTool(QString::fromUtf8(tool), std::move(arguments))).text.toStdString();
}

// Lets a call stay open while the test makes another. The tool name and arguments are taken by
// value because they must live in the coroutine; the client and the target of the result are plain
// pointers, so both must outlive the task.
QCoro::Task<> callInto(McpClient* client, QString tool, Json arguments, std::optional<McpToolResult>* into) {
    auto calling = client->callTool(std::move(tool), std::move(arguments));
    *into = co_await std::move(calling);
}

std::vector<std::string> names(const std::vector<McpTool>& tools) {
    std::vector<std::string> found;
    for (const McpTool& tool : tools) found.push_back(tool.name.toStdString());
    return found;
}

// These are arguments to Node, so the script has to come first; extra options land after the
// transport choice and are read by the script.
QStringList peer(const QStringList& options = {}) {
    return QStringList{peerScript("mcp_peer.mjs"), QStringLiteral("--transport"), QStringLiteral("stdio")} + options;
}

QStringList badPeer(const char* mode, const QStringList& options = {}) {
    return QStringList{peerScript("mcp_bad_peer.mjs"), QString::fromUtf8(mode)} + options;
}

TEST(StdioTransportE2e, TheEverythingServerAnswersItsTools) {
    const QString secret = QStringLiteral("env-value-7f3a");
    auto server = connectStdio({test::everythingServer(), QStringLiteral("stdio")},
                               {{QStringLiteral("VORBLEN_MCP_TEST_SECRET"), secret}});
    EXPECT_EQ(server.client->serverName(), QStringLiteral("mcp-servers/everything"));
    const auto tools = runTask(server.client->listTools());
    for (const char* tool :
         {"echo", "get-sum", "get-tiny-image", "get-structured-content", "get-resource-links", "get-env"}) {
        EXPECT_NE(std::find(names(tools).begin(), names(tools).end(), tool), names(tools).end()) << tool;
    }
    // The text mixes two-byte, three-byte and four-byte UTF-8 characters, so a wrong conversion in
    // either direction changes the echo.
    EXPECT_EQ(call(*server.client, "echo", {{"message", "héllo, wörld ✓ 😀"}}), "Echo: héllo, wörld ✓ 😀");
    EXPECT_EQ(call(*server.client, "get-sum", {{"a", 2}, {"b", 40}}), "The sum of 2 and 40 is 42.");
    EXPECT_EQ(call(*server.client, "get-tiny-image"),
              "Here's the image you requested:\n[image: image/png]\nThe image above is the MCP logo.");
    const Json weather = Json::parse(call(*server.client, "get-structured-content", {{"location", "Chicago"}}));
    EXPECT_TRUE(weather.contains("temperature"));
    const std::string links = call(*server.client, "get-resource-links", {{"count", 2}});
    // Comparing from the first line break leaves the server's introductory sentence out of the
    // check. Without any line break, substr throws and the test fails.
    EXPECT_EQ(links.substr(links.find('\n')),
              "\n[link: Blob Resource 1 demo://resource/dynamic/blob/1]\n[link: Text Resource 2 "
              "demo://resource/dynamic/text/2]");
    const Json environment = Json::parse(call(*server.client, "get-env"));
    // The empty default turns a variable that never arrived into a failed comparison instead of an
    // exception.
    EXPECT_EQ(environment.value("VORBLEN_MCP_TEST_SECRET", ""), secret.toStdString());
    EXPECT_FALSE(environment.value("PATH", "").empty());  // ours goes on beneath the extra one
    runTask(server.client->close());
    EXPECT_TRUE(processGone(server.guardPid));
}

TEST(StdioTransportE2e, TheFilesystemServerListsAFolder) {
    TempDir folder;
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the server starts.
    std::ofstream(folder.file("notes.txt")) << "x";
    std::filesystem::create_directory(folder.file("inner"));
    auto server = connectStdio({peerScript("node_modules/@modelcontextprotocol/server-filesystem/dist/index.js"),
                                QString::fromStdString(folder.path())});
    // The folder given on the server's command line is the one it may read, so the path listed
    // here has to lie inside it.
    const std::string listing = call(*server.client, "list_directory", {{"path", folder.path().string()}});
    EXPECT_NE(listing.find("[FILE] notes.txt"), std::string::npos) << listing;
    EXPECT_NE(listing.find("[DIR] inner"), std::string::npos) << listing;
    runTask(server.client->close());
}

TEST(StdioTransportE2e, ToolsPagesPingsRootsAndChangesOverTheSdkServer) {
    TempDir dir;
    const std::string journal = dir.file("journal").string();
    auto server = connectStdio(peer({QStringLiteral("--page-size"), QStringLiteral("5"), QStringLiteral("--journal"),
                                     QString::fromStdString(journal)}));
    const auto tools = runTask(server.client->listTools());
    EXPECT_EQ(tools.size(), 12u);  // three pages of five
    // Stops the test here if the list came back short, since the next lines index the first two
    // tools.
    ASSERT_GE(tools.size(), 2u);
    EXPECT_TRUE(tools[0].readOnly);
    EXPECT_EQ(tools[0].openWorld, false);
    // An absent hint stays distinct from false: nullopt means the server said nothing about it.
    EXPECT_EQ(tools[0].destructive, std::nullopt);
    EXPECT_EQ(tools[1].destructive, false);  // its own member beats the annotation
    EXPECT_EQ(tools[1].title, QStringLiteral("Delete all"));

    int changes = 0;
    // The handler holds a reference to the local counter, so the counter has to stay in scope for
    // as long as the client may still call it.
    server.client->onToolsChanged = [&changes] { ++changes; };
    EXPECT_EQ(call(*server.client, "ping-client"), "pong");
    // While this call is open the server sends its own roots/list request to the client. The
    // client's refusal travels back inside the tool's result, which is why the call returns with
    // isError set and does not throw.
    const auto roots = runTask(server.client->callTool(QStringLiteral("ask-roots"), Json::object()));
    EXPECT_TRUE(roots.isError);
    EXPECT_NE(roots.text.indexOf(QStringLiteral("Method not supported: roots/list")), -1) << roots.text.toStdString();
    EXPECT_EQ(call(*server.client, "change-tools"), "changed");
    // The change notice and the tool's answer are separate messages, so the notice may not have
    // been handled when the call returns; the loop runs until the count is exactly one.
    EXPECT_TRUE(spinUntil([&] { return changes == 1; }));

    // Two calls answered the other way round.
    std::optional<McpToolResult> held;
    // QCoro tasks start running when they are created, so the hold request is under way before
    // release is called. The server answers release first, and each result still has to reach its
    // own caller, which matching by arrival order would get wrong.
    auto holding = callInto(server.client.get(), QStringLiteral("hold"), Json{{"key", "k"}}, &held);
    EXPECT_EQ(call(*server.client, "release", {{"key", "k"}}), "released k");
    // The result is only written when this task ends, so held must not be read before this line.
    runTask(std::move(holding));
    EXPECT_EQ(held->text, QStringLiteral("held k"));

    // The cursors the pages named went back as they were.
    std::vector<std::string> cursors;
    // A dash stands for a request that carried no cursor, which tells the first page from the
    // later ones.
    for (const auto& message : journalOf(journal)) {
        if (message.value("method", "") == "tools/list")
            cursors.push_back(message.value("params", nlohmann::json::object()).value("cursor", "-"));
    }
    // Twelve tools in pages of five need three requests: none, then 5, then 10, after which two
    // tools remain and no cursor follows. Exactly three entries also mean that the change notice
    // did not set off another listing.
    EXPECT_EQ(cursors, (std::vector<std::string>{"-", "5", "10"}));
    runTask(server.client->close());
}

TEST(StdioTransportE2e, AHungCallTimesOutAndIsCancelledAtTheServer) {
    TempDir dir;
    const std::string journal = dir.file("journal").string();
    // Only the limit for tool calls is shortened; the other limits keep their defaults, so a slow
    // start of Node does not fail the test. The echo below has to finish within the same 300 ms.
    auto server =
        connectStdio(peer({QStringLiteral("--journal"), QString::fromStdString(journal)}), {}, {.toolCall = 300ms});
    EXPECT_EQ(failureText(failureOf(server.client->callTool(QStringLiteral("slow"), Json::object()))),
              "Timed out waiting for tools/call");
    // Shows that a timeout ends the one call and not the connection. It is a barrier as well: the
    // pipe keeps its order, so a cancellation written before this request has been read by the
    // time the echo is answered.
    EXPECT_EQ(call(*server.client, "echo", {{"text", "still here"}}), "still here");
    const auto entries = journalOf(journal);
    const auto cancelled = std::find_if(entries.begin(), entries.end(), [](const nlohmann::json& message) {
        return message.value("method", "") == "notifications/cancelled";
    });
    ASSERT_NE(cancelled, entries.end());
    // The id comes from the client's own numbering, so the expected number depends on how many
    // requests connectStdio sends before the slow call.
    EXPECT_EQ((*cancelled)["params"], (nlohmann::json{{"requestId", 2}, {"reason", "Timed out"}}));
    runTask(server.client->close());
}

TEST(StdioTransportE2e, AServerThatDiesMidCallFailsItAtOnceWithItsLastLines) {
    struct Case {
        const char* name;
        QStringList arguments;
        Json call;
        std::string failure;
    };
    QStringList twenty;
    std::string lastTwelve;
    for (int i = 9; i <= 20; ++i)
        lastTwelve += "\n" + (i < 10 ? "0" + std::to_string(i) : std::to_string(i)) + " " + std::string(297, 'e') + "…";
    const Case cases[] = {
        {"the SDK server",
         peer(),
         {{"lines", 2}},
         "The server closed the connection:\nstarting, line 1\ncrash line 1\ncrash line 2"},
        {"raw lines", badPeer("crash"), Json::object(),
         "The server closed the connection:\nfatal: the tool broke\nat step two\nat step three"},
        {"twenty long lines", badPeer("stderr20"), Json::object(), "The server closed the connection:" + lastTwelve},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QStringList arguments = c.arguments;
        if (std::string(c.name) == "the SDK server")
            arguments << QStringLiteral("--stderr-lines") << QStringLiteral("1");
        auto server = connectStdio(arguments);
        int closedCalls = 0;
        server.client->onClosed = [&closedCalls] { ++closedCalls; };
        const char* tool = std::string(c.name) == "the SDK server" ? "crash" : "call";
        EXPECT_EQ(failureText(failureOf(server.client->callTool(QString::fromUtf8(tool), c.call))), c.failure);
        // By the time the failed call has returned, the close has been reported, and just once.
        EXPECT_EQ(closedCalls, 1);
        // A request made after the end gets the same full reason as the one that was cut off, so
        // the stderr lines must be kept past the first failure.
        EXPECT_EQ(failureText(failureOf(server.client->request(QStringLiteral("ping"), nullptr))), c.failure);
        runTask(server.client->close());
        EXPECT_TRUE(processGone(server.guardPid));
    }
}

TEST(StdioTransportE2e, OutputThatIsNoMessageIsPassedOver) {
    auto server = connectStdio(badPeer("noise"));
    EXPECT_EQ(call(*server.client, "call"), "after the noise");
    // The second round shows that the reader is still in step with the line boundaries after
    // skipping the noise.
    EXPECT_EQ(call(*server.client, "call"), "after the noise");
    const QString kept = server.client->diagnostics();
    EXPECT_TRUE(kept.startsWith(QStringLiteral("this is not JSON\n"))) << kept.left(100).toStdString();
    // The line of brackets is no JSON either: kept, cut to 300 characters.
    EXPECT_NE(kept.indexOf(QString(300, u'[') + QStringLiteral("…")), -1);
    // This line is valid JSON but no message object; it is dropped without being kept among the
    // diagnostics, unlike text that does not parse.
    EXPECT_EQ(kept.indexOf(QStringLiteral("[1, 2, 3]")), -1);
    runTask(server.client->close());
}

// Peak resident memory of this process since the mark, in KiB.
long peakSinceMarkKiB(long* mark) {
    // Lines of the status file look like "VmRSS:   81234 kB"; stol skips the leading blanks and
    // stops at the unit, so the result is in KiB. A field that is not there counts as 0.
    const auto field = [](const char* name) {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::strlen(name)));
        }
        return 0L;
    };
    // A mark of zero asks for a new start: the kernel's peak is reset first and the current size
    // stored as the baseline. A later call with the filled mark measures against it.
    if (mark && *mark == 0) {
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from now
        *mark = field("VmRSS:");
        return 0;
    }
    // With 80000 KiB stored at the mark and a peak of 95000 KiB since, the result is 15000.
    return field("VmHWM:") - (mark ? *mark : 0);
}

TEST(StdioTransportE2e, AnEndlessLineEndsTheConnectionWithinItsMemory) {
    auto server = connectStdio(badPeer("endless"));
    long mark = 0;
    // Taken after the server is connected, so that the memory used to start it does not count.
    peakSinceMarkKiB(&mark);
    EXPECT_EQ(failureText(failureOf(server.client->callTool(QStringLiteral("call"), Json::object()))),
              "The response is too large");
    const long peak = peakSinceMarkKiB(&mark);
    std::printf("peak memory reading the endless line: %ld KiB above the start\n", peak);
    // Both sides are in KiB, so the limit is 64 MiB above the mark, however much the server goes
    // on writing.
    EXPECT_LT(peak, 64 * 1024);
    EXPECT_TRUE(server.client->closed());
    // The client ended the connection by itself and the test has awaited no close, so the guard's
    // end is polled for. The close() that follows must still complete on a connection that is
    // already closed.
    EXPECT_TRUE(test::wait_until([&] { return processGone(server.guardPid); }, 10s));
    runTask(server.client->close());
}

TEST(StdioTransportE2e, CloseEndsTheServerAndWhatItStarted) {
    auto server = connectStdio(peer());
    const qint64 serverPid = std::stoll(call(*server.client, "pid"));
    const qint64 grandchild = std::stoll(call(*server.client, "spawn-grandchild"));
    // Without this check the last line would also pass for a process that never ran.
    EXPECT_FALSE(processGone(grandchild));
    runTask(server.client->close());
    EXPECT_TRUE(processGone(server.guardPid));
    EXPECT_TRUE(processGone(serverPid));
    // The guard and the server must be gone once close() returns, while the grandchild is allowed
    // some time to disappear.
    EXPECT_TRUE(test::wait_until([&] { return processGone(grandchild); }, 10s));
}

TEST(StdioTransportE2e, ASecondCloseDoesNothingAndASendAfterCloseFails) {
    const QString command = nodeProgram();
    auto transport = runTask(StdioTransport::start(command, peer(), {}, QString(), test::mcpGuard()));
    runTask(transport->close());
    runTask(transport->close());
    EXPECT_EQ(failureText(failureOf(transport->send(Json{{"jsonrpc", "2.0"}, {"method", "x"}}))),
              "The connection is closed");
}

TEST(StdioTransportE2e, AStartThatCannotHappenSaysWhy) {
    TempDir dir;
    const QString script = QString::fromStdString(dir.file("server").string());
    {
        // The inner block closes the file before it is run; Linux refuses to execute a file that
        // is still open for writing, which would give a different error.
        std::ofstream file(script.toStdString());
        file << "#!/nonexistent/interpreter\n";
    }
    // The execute bit is needed to get as far as the interpreter line, since a file without it is
    // refused for its permissions.
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    struct Case {
        const char* name;
        QString command;
        QString folder;
        std::string failure;
    };
    // A missing interpreter and a missing working folder both end in the same system error, so
    // those two texts differ only in the command they name, even where the folder is at fault.
    const Case cases[] = {
        {"nowhere on PATH", QStringLiteral("no-such-mcp-server"), QString(), "Command not found: no-such-mcp-server"},
        {"a missing interpreter", script, QString(),
         "Cannot start " + script.toStdString() + ": No such file or directory"},
        {"a missing working folder", nodeProgram(), QStringLiteral("/nonexistent/folder"),
         "Cannot start " + nodeProgram().toStdString() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(failureText(failureOf(StdioTransport::start(c.command, {}, {}, c.folder, test::mcpGuard()))),
                  c.failure);
    }
    // Here the guard is what cannot be executed. The message still names the command the user
    // configured, and "execve" sets it apart from the cases above.
    EXPECT_EQ(failureText(failureOf(
                  StdioTransport::start(nodeProgram(), {}, {}, QString(), QStringLiteral("/nonexistent/guard")))),
              "Cannot start " + nodeProgram().toStdString() + ": execve: No such file or directory");
}

TEST(StdioTransportE2e, TheWorkingFolderAndEnvironmentReachTheServer) {
    TempDir dir;
    // The inline script prints one line and ends, so the stream is expected to give one message
    // and then finish.
    auto transport = runTask(StdioTransport::start(
        nodeProgram(),
        {QStringLiteral("-e"),
         QStringLiteral("console.log(JSON.stringify({cwd: process.cwd(), v: process.env.EXTRA}))")},
        {{QStringLiteral("EXTRA"), QStringLiteral("given")}}, QString::fromStdString(dir.path()), test::mcpGuard()));
    auto messages = transport->messages();
    const auto first = runTask(messages.next());
    ASSERT_TRUE(first);
    // Node reports the working folder with symbolic links resolved, so the temporary path has to
    // be resolved too before comparing.
    EXPECT_EQ((*first)["cwd"], std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ((*first)["v"], "given");
    EXPECT_EQ(runTask(messages.next()), std::nullopt);  // the server ended: so did its messages
    runTask(transport->close());
}

TEST(StdioTransportE2e, SecretsOfTheEnvironmentReachNoLogOrErrorText) {
    // Qt takes a plain function pointer as message handler, so the lambda cannot capture and the
    // list has to be static. It is cleared because a repeated run in the same process would find
    // the old lines.
    static QStringList logged;
    logged.clear();
    const auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& message) { logged.push_back(message); });
    test::UnhandledErrorCapture unhandled;
    const QString secret = QStringLiteral("secret-5d1c0a");
    std::vector<std::string> texts;
    {
        auto server = connectStdio(badPeer("crash"), {{QStringLiteral("API_TOKEN"), secret}});
        texts.push_back(failureText(failureOf(server.client->callTool(QStringLiteral("call"), Json::object()))));
        texts.push_back(server.client->diagnostics().toStdString());
        runTask(server.client->close());
    }
    texts.push_back(failureText(failureOf(StdioTransport::start(
        QStringLiteral("missing-command"), {}, {{QStringLiteral("API_TOKEN"), secret}}, QString(), test::mcpGuard()))));
    // Headers too, whatever the server answers.
    test::HttpMcpPeer peer;
    const std::map<QString, QString> headers{{QStringLiteral("Authorization"), QStringLiteral("Bearer ") + secret}};
    // The first two addresses reach the peer at different paths; the third points at a local port
    // where no server is expected, to cover the text of a failed connection.
    for (const std::string& url : {peer.url("/mcp"), peer.url("/sse"), std::string("http://127.0.0.1:1/mcp")}) {
        peer.force("/mcp", 401, "no");
        McpClient client(std::make_unique<HttpTransport>(QString::fromStdString(url), headers));
        texts.push_back(failureText(failureOf(client.initialize(QStringLiteral("t")))));
        // A failed initialize may already have closed the client; where it has not, a tool call is
        // tried as well, since its error text is built separately.
        if (client.closed()) continue;
        texts.push_back(failureText(failureOf(client.callTool(QStringLiteral("crash-nothing"), Json::object()))));
        runTask(client.close());
    }
    // The earlier handler is put back before the checks, so nothing is added to the list while it
    // is being read.
    qInstallMessageHandler(previous);
    for (const std::string& text : texts) EXPECT_EQ(text.find(secret.toStdString()), std::string::npos) << text;
    for (const QString& line : logged) EXPECT_EQ(line.indexOf(secret), -1) << line.toStdString();
    for (const auto& error : unhandled.errors()) EXPECT_EQ(error.text.indexOf(secret), -1) << error.text.toStdString();
}

// host_driver as a child: its MCP commands, and what a kill of it leaves behind.
class HostDriver {
public:
    HostDriver() {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Replaces any inherited value, turning off only the leak report in a child built with
        // AddressSanitizer; its other checks stay on.
        environment.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        m_process.setProcessEnvironment(environment);
        // Standard output carries the answers that ask() parses, so errors go straight to the
        // test's own stderr and do not mix with them.
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start(
            QStringLiteral(VORBLEN_HOST_DRIVER),
            {QStringLiteral("--dir"), m_dir.path(), QStringLiteral("--config-key"), QString(64, u'a'),
             QStringLiteral("--fake-local-api"), QStringLiteral("--ffi"), QStringLiteral(VORBLEN_FFI_LIBRARY)});
    }
    ~HostDriver() {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(5000);
        }
    }
    // Sends one command as a line of JSON and waits for the line that carries the same id. Other
    // lines read on the way are thrown away, so commands must be asked one after another. If the
    // child ends or 120 seconds pass, the result is a JSON null.
    nlohmann::json ask(nlohmann::json command) {
        const std::string id = std::to_string(++m_asked);
        command["id"] = id;
        m_process.write(QByteArray::fromStdString(command.dump() + "\n"));
        m_process.waitForBytesWritten(5000);
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline && m_process.state() != QProcess::NotRunning) {
            while (m_process.canReadLine()) {
                // Parsing without exceptions turns a line that is no JSON into a discarded value,
                // which fails the object test below and is skipped.
                const auto line = nlohmann::json::parse(m_process.readLine().toStdString(), nullptr, false);
                if (line.is_object() && line.value("id", nlohmann::json()) == id) return line;
            }
            // Waiting in slices of 200 ms lets the outer loop look at the deadline and the child's
            // state again even when nothing arrives.
            m_process.waitForReadyRead(200);
        }
        return nullptr;
    }
    // SIGKILL cannot be caught, so the driver gets no chance to shut its servers down itself.
    // Waiting for the end also leaves the destructor nothing to do.
    void kill() {
        ::kill(static_cast<pid_t>(m_process.processId()), SIGKILL);
        m_process.waitForFinished(10000);
    }

private:
    // Declared before the process and therefore destroyed after it, so the folder is removed only
    // once the child is gone.
    QTemporaryDir m_dir;
    QProcess m_process;
    int m_asked = 0;
};

TEST(StdioTransportE2e, AKilledProgramTakesItsServersWithIt) {
    HostDriver driver;
    nlohmann::json server{{"id", "s1"}, {"name", "peer"}, {"kind", "stdio"}, {"command", nodeProgram().toStdString()}};
    server["args"] = {peerScript("mcp_peer.mjs").toStdString(), "--transport", "stdio"};
    const auto connected = driver.ask({{"cmd", "mcp.connect"}, {"server", server}});
    ASSERT_EQ(connected.value("ok", false), true) << connected.dump();
    EXPECT_EQ(connected["serverName"], "mcp-peer");
    EXPECT_EQ(connected["tools"].size(), 12u);
    EXPECT_EQ(connected["tools"][0].value("readOnly", false), true);
    const auto echoed = driver.ask(
        {{"cmd", "mcp.call"}, {"server", "s1"}, {"tool", "echo"}, {"arguments", {{"text", "hi"}}}, {"repeat", 3}});
    EXPECT_EQ(echoed["text"], "hi");
    EXPECT_EQ(echoed["isError"], false);
    // One timing for each of the three repeats.
    EXPECT_EQ(echoed["micros"].size(), 3u);
    // A failed connect under another id must leave s1 usable, which the calls after it rely on.
    const auto failed =
        driver.ask({{"cmd", "mcp.connect"}, {"server", {{"id", "s2"}, {"name", "x"}, {"command", "no-such-server"}}}});
    EXPECT_EQ(failed["error"], "Command not found: no-such-server");
    const qint64 serverPid =
        std::stoll(driver.ask({{"cmd", "mcp.call"}, {"server", "s1"}, {"tool", "pid"}})["text"].get<std::string>());
    const qint64 grandchild = std::stoll(
        driver.ask({{"cmd", "mcp.call"}, {"server", "s1"}, {"tool", "spawn-grandchild"}})["text"].get<std::string>());
    // Both must be alive before the kill, or their absence afterwards would prove nothing.
    ASSERT_FALSE(processGone(serverPid));
    ASSERT_FALSE(processGone(grandchild));
    driver.kill();
    // A bound against a wedged test, not a measure: the guard ends both as soon as it hears.
    EXPECT_TRUE(test::wait_until([&] { return processGone(serverPid) && processGone(grandchild); }, 10s));
}

// The client's own cases over real pipes, on a server that answers exactly as scripted.
TEST(StdioTransportE2e, TheClientReadsWhatAScriptedServerAnswers) {
    struct Case {
        const char* name;
        Json answers;
        std::string outcome;  // what listing the tools gave
    };
    // The array is spelled out because nlohmann's brace lists are ambiguous when they hold a
    // single element, and the answers for a method must stay a list.
    const Json init = Json::array({{{"result", {{"protocolVersion", "2025-11-25"}, {"serverInfo", {{"name", "s"}}}}}}});
    const auto tools = [](Json pages) { return pages; };
    const Case cases[] = {
        {"newest version, empty cursor ends",
         {{"initialize", init},
          {"tools/list", tools(Json::array({{{"result", {{"tools", {{{"name", "a"}}}}, {"nextCursor", ""}}}}}))}},
         "a"},
        {"repeated cursor",
         {{"initialize", init},
          {"tools/list", Json::array({{{"result", {{"tools", {{{"name", "a"}}}}, {"nextCursor", "x"}}}}})}},
         "Invalid or repeated tools/list cursor"},
        {"error without a text message",
         {{"initialize", init}, {"tools/list", Json::array({{{"error", {{"code", -32000}, {"message", nullptr}}}}})}},
         "Error"},
        {"an old version refused",
         {{"initialize", Json::array({{{"result", {{"protocolVersion", "2024-01-01"}}}}})}},
         "Unsupported MCP protocol version: 2024-01-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::ofstream(dir.file("answers").string()) << c.answers.dump();
        const QString command = nodeProgram();
        auto transport = runTask(StdioTransport::start(
            command,
            badPeer("scripted", {QStringLiteral("--answers"), QString::fromStdString(dir.file("answers").string())}),
            {}, QString(), test::mcpGuard()));
        McpClient client(std::move(transport));
        std::string outcome;
        // Success and failure end in the same string: the tool names joined together, or the
        // error's text, whether initialize or the listing threw it. That way one table covers
        // both.
        try {
            runTask(client.initialize(QStringLiteral("t")));
            for (const McpTool& tool : runTask(client.listTools())) outcome += tool.name.toStdString();
        } catch (const std::exception& error) {
            outcome = errorText(error).toStdString();
        }
        EXPECT_EQ(outcome, c.outcome);
        runTask(client.close());
    }
}

}  // namespace
}  // namespace vorblen
