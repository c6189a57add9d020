/*
 * These tests drive the controller over a temporary folder and an in-memory secret store, with a
 * name lookup of their own in place of the system's. One part saves, checks, chooses and clears
 * through the controller, then compares its state with what reached the file and the store. The
 * other part puts an ApiChannel over the same controller and looks at the answers to host calls
 * and chats, with forwarders that count or record what gets through to them. Controllers built by
 * the fixture have finished loading before a test touches them, and tasks run to their end on the
 * Qt loop unless a test needs two of them to overlap.
 */
#include "app/phone/api_source_controller.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/http_client.h"
#include "app/host/device_chat_forward.h"
#include "app/phone/api_channel.h"
#include "tests/support/http_peer.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using test::runTask;
using test::spinUntil;

// Names of the tests' own: "lan.test" is a machine on the local network (this one), anything
// else is on the internet. The system never resolves these names.
QCoro::Task<QList<QHostAddress>> testLookup(QString host) {
    if (host == QLatin1String("lan.test")) co_return QList<QHostAddress>{QHostAddress::LocalHost};
    co_return QList<QHostAddress>{QHostAddress(QStringLiteral("93.184.216.34"))};
}

// The folder and the secret store belong to the fixture and not to a controller, so a second
// make() within one test acts as a restart of the app over the same data.
class ApiSourceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_folder.isValid()); }

    // The fixture does not create the "support" subfolder. A first save therefore has to work
    // without it, and a test that writes the file by hand must make the folder first.
    QString file() const { return m_folder.filePath(QStringLiteral("support/api-source.json")); }

    std::shared_ptr<ApiSourceController> make() {
        auto controller = std::make_shared<ApiSourceController>(
            ApiSourceDeps{.filePath = file(), .secrets = m_secrets, .lookup = &testLookup});
        // Waiting for the load here lets tests read the state straight away, without telling "not
        // read yet" from "nothing stored".
        runTask(controller->loadedForTesting());
        return controller;
    }

    Json fileJson() const {
        QFile f(file());
        // A missing file gives a JSON null, so a comparison with an expected address fails as an
        // ordinary expectation. The last argument of parse turns exceptions off: broken text gives
        // a discarded value.
        if (!f.open(QIODevice::ReadOnly)) return nullptr;
        return Json::parse(f.readAll().toStdString(), nullptr, false);
    }

    QTemporaryDir m_folder;
    std::shared_ptr<test::MemorySecretStore> m_secrets = std::make_shared<test::MemorySecretStore>();
};

ChatAnswer callOf(ApiChannel& channel, const char* method) {
    return runTask(channel.call(HostCall{method, "{}"}));
}

// The cases run in order on one controller, and each starts from what the one before it left. The
// second gives no key and still expects one, because "k-1" from the first stays stored. Reordering
// or removing a case changes what the later ones must expect.
TEST_F(ApiSourceTest, SavingFollowsTheSourceRules) {
    test::HttpPeer server;
    server.route({{"path", "/v1/models"}, {"status", 200}, {"body", R"({"data":[{"id":"alpha"},{"id":"beta"}]})"}});
    const QString lan = QStringLiteral("http://lan.test:%1/v1").arg(server.port());
    auto controller = make();

    struct Case {
        const char* name;
        QString typed;
        // No value leaves the stored key as it is, while a text that is blank after trimming
        // removes it.
        std::optional<QString> key;
        bool saved;
        QString baseUrl;
        bool hasKey;
        QStringList models;  // after the step (and a check where `check` is set)
        bool check;
        std::optional<ApiProblem> problem;
    };
    const Case cases[] = {
        {"an address without scheme or path",
         QStringLiteral(" 192.168.1.20:1234 "),
         QStringLiteral(" k-1 "),
         true,
         QStringLiteral("http://192.168.1.20:1234/v1"),
         true,
         {},
         false,
         std::nullopt},
        {"a trailing slash",
         QStringLiteral("https://host/v1/"),
         std::nullopt,
         true,
         QStringLiteral("https://host/v1"),
         true,
         {},
         false,
         std::nullopt},
        {"an invalid address keeps the source",
         QStringLiteral("ftp://host/v1"),
         QStringLiteral("other"),
         false,
         QStringLiteral("https://host/v1"),
         true,
         {},
         false,
         ApiProblem::badAddress},
        {"a server on the local network, checked",
         lan,
         std::nullopt,
         true,
         lan,
         true,
         {QStringLiteral("alpha"), QStringLiteral("beta")},
         true,
         std::nullopt},
        {"the same address with a new key keeps the list",
         lan + QStringLiteral("/"),
         QStringLiteral("k-2"),
         true,
         lan,
         true,
         {QStringLiteral("alpha"), QStringLiteral("beta")},
         false,
         std::nullopt},
        {"an empty key removes it",
         lan,
         QStringLiteral("  "),
         true,
         lan,
         false,
         {QStringLiteral("alpha"), QStringLiteral("beta")},
         false,
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runTask(controller->save(c.typed, c.key)), c.saved);
        if (c.check) runTask(controller->check(), 30s);
        const ApiSourceState& state = controller->state();
        // A fatal assertion, because the next line dereferences the optional.
        ASSERT_TRUE(state.settings.has_value());
        EXPECT_EQ(state.settings->baseUrl, c.baseUrl);
        EXPECT_EQ(state.hasKey, c.hasKey);
        EXPECT_EQ(state.models, c.models);
        EXPECT_EQ(state.problem, c.problem);
        EXPECT_EQ(fileJson()["base_url"], c.baseUrl.toStdString());
    }
    // The last case gave a blank key, which must leave the store itself and not just turn hasKey
    // off.
    EXPECT_FALSE(m_secrets->contains(QLatin1String(kApiSourceKeyName)));

    // A model is chosen first so that there is a choice to lose. "K-3" is accepted as a host name
    // and gives a different address; had the save been refused, "beta" would still be there.
    runTask(controller->chooseModel(QStringLiteral("beta")));
    runTask(controller->save(QStringLiteral("K-3"), std::nullopt));  // another address: choice and list go
    EXPECT_EQ(controller->state().settings->model, QString());
    EXPECT_TRUE(controller->state().models.isEmpty());
    EXPECT_FALSE(controller->state().checked);
}

// The inner block ends the first controller's life, so the second can know the source only from
// the file and the key only from the store.
TEST_F(ApiSourceTest, TheFileAndTheKeyAreReadBack) {
    {
        auto controller = make();
        runTask(controller->save(QStringLiteral("lan.test:8080"), QStringLiteral("secret-1")));
        runTask(controller->chooseModel(QStringLiteral("m")));
        runTask(controller->setVision(true));
    }
    // The whole document is compared, so any further member, such as the key, would make this
    // fail.
    EXPECT_EQ(fileJson(), Json::parse(R"({"base_url":"http://lan.test:8080/v1","model":"m","vision":true})"));
    EXPECT_EQ(m_secrets->value(QLatin1String(kApiSourceKeyName)), std::optional<std::string>("secret-1"));
    auto controller = make();
    // The extra parentheses keep the macro from splitting the braced initialiser at its commas.
    EXPECT_EQ(controller->state().settings,
              (ApiSourceSettings{
                  .baseUrl = QStringLiteral("http://lan.test:8080/v1"), .model = QStringLiteral("m"), .vision = true}));
    const auto session = controller->session();
    ASSERT_TRUE(session.has_value());
    // The port stays 0 although the address names 8080: the session carries the full address in
    // its url, and the access key as its token.
    EXPECT_EQ(*session, (EngineSession{.url = QStringLiteral("http://lan.test:8080/v1"),
                                       .systemPrompt = std::nullopt,
                                       .port = 0,
                                       .token = QStringLiteral("secret-1"),
                                       .model = QStringLiteral("m"),
                                       .vision = true}));
}

TEST(ApiSourceSettings, ReadRules) {
    struct Case {
        const char* name;
        const char* json;
        std::optional<ApiSourceSettings> settings;
    };
    const Case cases[] = {
        {"whole", R"({"base_url":"http://a:1/v1","model":"m","vision":true})",
         ApiSourceSettings{QStringLiteral("http://a:1/v1"), QStringLiteral("m"), true}},
        {"normalised again", R"({"base_url":"a:1"})", ApiSourceSettings{QStringLiteral("http://a:1/v1"), {}, false}},
        {"model not a text, vision not exactly true", R"({"base_url":"http://a/v1","model":3,"vision":1})",
         ApiSourceSettings{QStringLiteral("http://a/v1"), {}, false}},
        {"no longer a valid address", R"({"base_url":"http://a/v1?x=1"})", std::nullopt},
        {"base_url not a text", R"({"base_url":1})", std::nullopt},
        {"root not an object", R"(["http://a/v1"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(apiSourceSettingsFromJson(QByteArray(c.json)), c.settings);
    }
}

// The address is replaced while the first check's request is still open. The late answer, which
// lists "old", must then change neither the models nor the checked flag of the new address.
TEST_F(ApiSourceTest, ACheckWhoseAddressChangedLeavesTheNewerState) {
    test::HttpPeer server;
    server.route({{"path", "/v1/models"}, {"status", 200}, {"parts", {R"({"data":[{"id":"old"})", "]}"}}});
    auto controller = make();
    runTask(controller->save(QStringLiteral("http://lan.test:%1/v1").arg(server.port()), std::nullopt));
    auto checking = controller->check();
    // The save below must fall inside the running check, so the test goes on only once the request
    // has arrived at the server.
    ASSERT_TRUE(spinUntil([&] { return server.hits("/v1/models") == 1; }, 10s));
    EXPECT_TRUE(controller->state().checking);
    runTask(controller->check());  // one check at a time: this one does nothing
    runTask(controller->save(QStringLiteral("http://192.168.7.7:9/v1"), std::nullopt));
    server.release("/v1/models");
    runTask(std::move(checking), 30s);
    const ApiSourceState& state = controller->state();
    // The outdated check drops its result but still has to end the checking state, or no further
    // check could start.
    EXPECT_FALSE(state.checking);
    EXPECT_FALSE(state.checked);
    EXPECT_TRUE(state.models.isEmpty());
    EXPECT_EQ(state.settings->baseUrl, QStringLiteral("http://192.168.7.7:9/v1"));
    // Still one request: the second check() returned without sending its own.
    EXPECT_EQ(server.hits("/v1/models"), 1);
}

TEST_F(ApiSourceTest, ClearRemovesFileAndKey) {
    auto controller = make();
    runTask(controller->save(QStringLiteral("lan.test:1"), QStringLiteral("secret-1")));
    // Shows that there was a file to remove, without which the checks after clear() would prove
    // nothing.
    ASSERT_TRUE(QFile::exists(file()));
    runTask(controller->clear());
    EXPECT_FALSE(QFile::exists(file()));
    EXPECT_FALSE(m_secrets->contains(QLatin1String(kApiSourceKeyName)));
    // Comparing the whole state covers the models, the flags and the problem as well. What remains
    // equals a controller that has loaded and found nothing.
    ApiSourceState cleared;
    cleared.loaded = true;
    EXPECT_EQ(controller->state(), cleared);
    EXPECT_FALSE(controller->session().has_value());
}

TEST_F(ApiSourceTest, AnUnreadableStoreLeavesTheSourceWithoutAKey) {
    // QFile does not create missing folders, so the path has to exist before the file is opened
    // for writing.
    QDir().mkpath(QFileInfo(file()).absolutePath());
    QFile f(file());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"base_url":"http://lan.test:1/v1","model":"m"})");
    f.close();
    // The key is stored before reads are made to fail, so the missing key below comes from the
    // failed read and not from an empty store.
    m_secrets->setText(QLatin1String(kApiSourceKeyName), encodeSecretText("secret-1"));
    m_secrets->failOn(test::MemorySecretStore::Operation::Read);
    auto controller = make();
    // Loading has to finish even when the key cannot be read, since save and clear wait for it.
    EXPECT_TRUE(controller->state().loaded);
    EXPECT_TRUE(controller->state().settings.has_value());
    EXPECT_FALSE(controller->state().hasKey);
    // The address and the model are enough for a session; without a readable key its token is
    // empty.
    EXPECT_EQ(controller->session()->token, QString());
}

TEST_F(ApiSourceTest, TheChannelAnswersHostCallsFromTheState) {
    auto controller = make();
    // One channel serves the whole test while the controller changes under it, so its answers must
    // follow the current state and not a copy from its construction. The empty forwarder is enough
    // because no chat is started here.
    ApiChannel channel(controller, &testLookup, {});
    EXPECT_EQ(callOf(channel, "host.info"), (ChatAnswer{200, R"({"running":false,"vision":false})"}));
    runTask(controller->save(QStringLiteral("lan.test:1"), std::nullopt));
    // A source, but neither a chosen nor a listed model.
    EXPECT_EQ(callOf(channel, "host.info"), (ChatAnswer{200, R"({"running":false,"vision":false})"}));
    runTask(controller->chooseModel(QStringLiteral("m")));
    runTask(controller->setVision(true));
    EXPECT_EQ(callOf(channel, "host.info"),
              (ChatAnswer{200, R"({"running":true,"model":"m","model_id":"m","vision":true})"}));
    EXPECT_EQ(callOf(channel, "prompts.list"), (ChatAnswer{200, R"({"prompts":[]})"}));
    EXPECT_EQ(callOf(channel, "skills.list"), (ChatAnswer{200, R"({"skills":[]})"}));
    // The lists above are answered as empty, but a call with no counterpart for this source gets a
    // 404 with an error body.
    EXPECT_EQ(callOf(channel, "remote.ticket"),
              (ChatAnswer{404, R"({"error":{"type":"not_available","message":"Not available for this source"}})"}));
    EXPECT_FALSE(channel.isClosed());
    runTask(channel.close());
    EXPECT_TRUE(channel.isClosed());
}

// Runs one chat to its end and returns the collected answer. Pieces are recorded only when the
// caller passes a vector; the task finishes before this returns, so the callback never outlives
// that vector or progress.
ChatAnswer chatOf(HostChannel& channel, bool live, std::vector<std::string>* pieces = nullptr) {
    auto stream = channel.chatStream(R"({"messages":[{"role":"user","content":"hi"}]})", live);
    ChatProgress progress;
    progress.onPieces = [pieces](const std::string& content, const std::string&) {
        if (pieces) pieces->push_back(content);
    };
    return runTask(collectChatAnswer(std::move(stream), progress), 30s);
}

// The lookup gives this name an internet address. The refusal must come for whole and live chats
// alike and again on the second chat, and the forwarder, which would receive the session with its
// key, must not be called.
TEST_F(ApiSourceTest, APublicAddressGetsTheRefusalOnEveryChat) {
    auto controller = make();
    runTask(controller->save(QStringLiteral("http://moved.example:8080/v1"), QStringLiteral("secret-1")));
    runTask(controller->chooseModel(QStringLiteral("m")));
    int forwards = 0;
    DeviceChatForwarder forwarder = [&forwards](std::optional<EngineSession>, QString, ChatDeltaSink, int,
                                                StreamingForwardOptions) -> QCoro::Task<HostAnswer> {
        ++forwards;
        co_return HostAnswer{200, QStringLiteral("{}")};
    };
    ApiChannel channel(controller, &testLookup, forwarder);
    const ChatAnswer refusal{
        403, R"({"error":{"type":"not_local","message":"The API address is not on the local network"}})"};
    EXPECT_EQ(chatOf(channel, false), refusal);
    EXPECT_EQ(chatOf(channel, true), refusal);
    EXPECT_EQ(forwards, 0);
}

// The locality check and the connection must see the same addresses: the forward's client is
// pinned to what passed, so it reaches a name that the system itself could not even resolve.
TEST_F(ApiSourceTest, TheChatConnectsOnlyToTheCheckedAddresses) {
    test::HttpPeer server;
    server.route({{"path", "/v1/models"}, {"status", 200}, {"body", R"({"data":[]})"}});
    auto controller = make();
    runTask(controller->save(QStringLiteral("http://lan.test:%1/v1").arg(server.port()), QStringLiteral("secret-1")));
    runTask(controller->chooseModel(QStringLiteral("m")));
    // Stands in for the real forwarder: it fetches the model list through the client from the
    // options, so a 200 with the server's body shows that this client reached the address the
    // lookup gave.
    DeviceChatForwarder forwarder = [](std::optional<EngineSession> session, QString, ChatDeltaSink onDelta, int slot,
                                       StreamingForwardOptions options) -> QCoro::Task<HostAnswer> {
        EXPECT_EQ(slot, 0);
        // The sink is empty for a chat that is not live, so it has to be tested before the call.
        if (onDelta) onDelta(QStringLiteral("piece"), QString());
        HttpRequest request;
        request.url = QUrl(session->baseUrl() + QStringLiteral("/models"));
        auto fetching = options.client->fetch(std::move(request), 1 << 20);
        const HttpReply reply = co_await std::move(fetching);
        co_return HostAnswer{reply.head.status, QString::fromUtf8(reply.body)};
    };
    ApiChannel channel(controller, &testLookup, forwarder);
    std::vector<std::string> pieces;
    EXPECT_EQ(chatOf(channel, true, &pieces), (ChatAnswer{200, R"({"data":[]})"}));
    EXPECT_EQ(pieces, std::vector<std::string>{"piece"});
    // Without this the "piece" of the live chat would remain and hide whether the second chat
    // delivered any.
    pieces.clear();
    EXPECT_EQ(chatOf(channel, false, &pieces), (ChatAnswer{200, R"({"data":[]})"}));
    EXPECT_TRUE(pieces.empty());
}

// The address passes the locality check, so the answer comes from the forwarder. With no model
// there is no session to hand it, and it replies 503 instead of trying to connect.
TEST_F(ApiSourceTest, WithoutAModelTheForwarderAnswersNoModel) {
    auto controller = make();
    runTask(controller->save(QStringLiteral("lan.test:1"), std::nullopt));
    ApiChannel channel(controller, &testLookup, hostDeviceChatForwarder());
    const ChatAnswer answer = chatOf(channel, false);
    EXPECT_EQ(answer.status, 503);
    EXPECT_NE(answer.text.find("No model is running"), std::string::npos);
}

// The scope has no overrides, so this reads the provider's own default.
TEST(ApiSourceDesktop, IsSwitchedOff) {
    AppScope scope;
    EXPECT_FALSE(scope.read(apiSourceAvailableProvider));
}

}  // namespace
}  // namespace vorblen
