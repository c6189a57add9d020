// The host calls as HostCalls decides them for a paired device and for the host's own chat, over
// the LAN controller's real pieces: its request ledger and prompt library, the host controller,
// the image controller over the fake image server, a real key vault and remote tickets from a
// real master.
#include "app/host/lan/host_calls.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "app/core/shared_skills.h"
#include "app/host/host_controller.h"
#include "app/host/host_store.h"
#include "app/host/lan/lan_controller.h"
#include "app/host/lan/local_host_channel.h"
#include "tests/support/lan_test_fixture.h"

namespace vorblen {
namespace {

using test::runTask;
using test::TestDevice;
using Json = nlohmann::ordered_json;
using Kind = HostCalls::Caller::Kind;

// One text model and one image model, both known to the host.
void plantTextAndImageModel(test::HostHarness& harness) {
    // Only the records go to the store; no model file is written. The entry "m-text" becomes the
    // name "m-text.gguf" with the path "/models/m-text.gguf", and meta.kind is what tells the text
    // model from the image model.
    std::vector<LocalModel> models;
    for (const auto& [id, kind] : {std::pair{"m-text", ModelKind::text}, std::pair{"m-image", ModelKind::image}}) {
        LocalModel model;
        model.id = QString::fromUtf8(id);
        model.name = model.id + QStringLiteral(".gguf");
        model.path = QStringLiteral("/models/") + model.name;
        ModelMeta meta;
        meta.kind = kind;
        model.meta = meta;
        models.push_back(model);
    }
    // The store is opened on the harness's own directory and cipher, so that the host controller
    // reads these models when it loads.
    HostStore store(harness.dir.path(), harness.cipher);
    runTask(store.saveModels(std::move(models)));
}

// Answers like a successful switch without starting an engine. The body carries the name, not the
// id: "m-text" gives {"model":"m-text.gguf"}.
QCoro::Task<HostAnswer> switched(LocalModel model) {
    co_return HostAnswer{200, QStringLiteral(R"({"model":"%1"})").arg(model.name)};
}

// Runs HostCalls inside a started LAN controller. startWithDevice() has to come before the first
// ask(), and a test that replaces a service does so before that.
class HostCallsTest : public test::LanTest {
protected:
    // A paired device on slot 1, the host's models, and a switch that only counts.
    void startWithDevice(HostSettings settings = {}) {
        // Devices and models are stored before startLan(), because the controllers read them while
        // they load.
        storeDevices({paired(device, 1, "Phone")});
        plantTextAndImageModel(harness);
        // The default switcher would serve the model on a real engine, so it is replaced before
        // the scope first needs it.
        harness.scope->overrideWithValue(modelSwitcherProvider,
                                         std::make_shared<ModelSwitcher>([this](LocalModel model) {
                                             // Recorded when the switch is asked for, so an answer
                                             // taken from the request ledger adds nothing here.
                                             switches.push_back(model.id);
                                             return switched(std::move(model));
                                         }));
        startLan(settings);
    }

    // The device caller is built from the same key, slot and name that were stored, so it has the
    // same ledger key in every ask() of a test.
    HostCalls::Caller caller(Kind kind) const {
        return kind == Kind::device ? HostCalls::Caller::device(paired(device, 1, "Phone"))
                                    : HostCalls::Caller::host(QStringLiteral("desk"));
    }

    // Asks HostCalls directly, past LanController::call. A failing service therefore throws into
    // the test instead of arriving as the 500 of hostError().
    HostAnswer ask(Kind kind, const char* method, const char* body = "{}") {
        return runTask(lan().hostCalls().answer(QString::fromUtf8(method), QString::fromUtf8(body), caller(kind)));
    }

    const TestDevice device;
    // The ids of the models switched to, in order.
    std::vector<QString> switches;
};

const char* kindName(Kind kind) {
    return kind == Kind::device ? "device" : "host";
}

// Pins the status for both kinds of caller in one table, so that a method that opens or closes to
// one of them shows up as a changed row.
TEST_F(HostCallsTest, EachMethodIsAnsweredToEachKindOfCaller) {
    HostSettings settings;
    settings.remoteEnabled = true;  // the server starts with a master, so a device gets its ticket
    startWithDevice(settings);
    // device and host are the statuses expected for that kind of caller.
    struct Case {
        const char* name;
        const char* method;
        const char* body;
        int device;
        int host;
    };
    // Two rows show the order of the checks. For "image.select" with a text model the device gets
    // 403, because the setting is checked before the model is looked up, while the host passes
    // that check and gets 404. "unlock.grant" gives the device 409, as nothing waits for it, and
    // the host 404, as the method is unknown to it.
    const Case cases[] = {
        {"the host's facts", "host.info", "{}", 200, 200},
        {"a remote ticket is keyed by the device", "remote.ticket", "{}", 200, 404},
        {"another remote method", "remote.other", "{}", 404, 404},
        {"the library's info", "library.info", "{}", 200, 200},
        {"a library tool without a folder", "library.tool", "{}", 404, 404},
        {"an image request that is not JSON", "image.generate", "a boat", 400, 400},
        {"a text model: the device lacks the setting", "model.select", R"({"id":"m-text"})", 403, 200},
        {"a text model is no image model", "image.select", R"({"id":"m-text"})", 403, 404},
        {"the skills", "skills.list", "", 200, 200},
        {"the prompts", "prompts.list", "{}", 200, 200},
        {"an unknown prompt method", "prompts.nothing", "{}", 404, 404},
        {"the unlock status is keyed by the device", "unlock.status", "{}", 200, 404},
        {"a grant nobody waits for", "unlock.grant", R"({"secret":"AAAA"})", 409, 404},
        {"an unknown unlock method", "unlock.nothing", "{}", 404, 404},
        {"an unknown method", "no.such", "{}", 404, 404},
    };
    // The rows share one running host, and none of the bodies carries a request id, so each of the
    // 30 calls is decided anew.
    for (const Case& c : cases) {
        for (const Kind kind : {Kind::device, Kind::host}) {
            SCOPED_TRACE(std::string(c.name) + ", " + kindName(kind));
            const HostAnswer answer = ask(kind, c.method, c.body);
            EXPECT_EQ(answer.status, kind == Kind::device ? c.device : c.host) << answer.body.toStdString();
        }
    }
    EXPECT_EQ(switches, std::vector<QString>{QStringLiteral("m-text")}) << "only the host's own select switched";

    // What the host's own chat gets for the device's methods: the answers of a host without them.
    EXPECT_EQ(ask(Kind::host, "remote.ticket").body.toStdString(),
              R"({"error":{"message":"Remote access is off","type":"remote_off"}})");
    EXPECT_EQ(ask(Kind::host, "unlock.status").body.toStdString(), R"({"error":{"message":"Unknown method"}})");
    const Json ticket = Json::parse(ask(Kind::device, "remote.ticket").body.toStdString());
    EXPECT_EQ(ticket["ticket"].get<std::string>().size(), 64u);
}

// Four combinations, of which only the device without the setting is refused. The setting is
// changed while the server runs, so it must count from the next call on, without a restart.
TEST_F(HostCallsTest, TheSwitchSettingDecidesForDevicesOnly) {
    startWithDevice();
    HostController& host = harness.scope->read(hostControllerProvider);
    for (const bool allowed : {false, true}) {
        runTask(host.updateSettings([allowed](const HostSettings& settings) {
            return settings.copyWith({.allowDeviceModelSwitch = allowed});
        }));
        for (const Kind kind : {Kind::device, Kind::host}) {
            SCOPED_TRACE(std::string(kindName(kind)) + (allowed ? ", allowed" : ", not allowed"));
            const bool may = allowed || kind == Kind::host;
            // "can_switch" and the model list have to agree with what a select then does;
            // otherwise a device would offer a switch that is refused.
            const Json info = Json::parse(ask(kind, "host.info").body.toStdString());
            EXPECT_EQ(info["can_switch"], may);
            EXPECT_EQ(info.contains("text_models"), may);
            EXPECT_EQ(ask(kind, "image.select", R"({"id":"m-image"})").status, may ? 200 : 403);
        }
    }
}

// The switch count goes 1, 1, 2: the host's first request switches, its repeat does not, and the
// device's request with the same id does, since the ledger keeps requests under the caller's key.
TEST_F(HostCallsTest, ARepeatedRequestIsAnsweredOncePerCaller) {
    startWithDevice();
    const char* request = R"({"id":"m-text","vorblen_rid":"00112233445566778899"})";
    EXPECT_EQ(ask(Kind::host, "model.select", request).status, 200);
    EXPECT_EQ(ask(Kind::host, "model.select", request).status, 200);
    EXPECT_EQ(switches.size(), 1u) << "the repeat was answered from the ledger";
    // Without the setting the device would get 403 and the count would stay 1, which would prove
    // nothing about the ledger.
    runTask(harness.scope->read(hostControllerProvider).updateSettings([](const HostSettings& settings) {
        return settings.copyWith({.allowDeviceModelSwitch = true});
    }));
    EXPECT_EQ(ask(Kind::device, "model.select", request).status, 200);
    EXPECT_EQ(switches.size(), 2u) << "the same id from another caller is another request";
}

// The author comes from Caller::name, "desk" for the host and "Phone" for the device. The count in
// the controller's state is updated through the sharedPromptsCounted callback, and "host.info"
// reads it back from there.
TEST_F(HostCallsTest, SharedPromptsCarryTheCallersNameAndUpdateTheCount) {
    startWithDevice();
    EXPECT_EQ(ask(Kind::host, "prompts.put", R"({"name":"Pirate","system":"Talk like a pirate."})").status, 200);
    EXPECT_EQ(ask(Kind::device, "prompts.put", R"({"name":"Poet","system":"Rhyme."})").status, 200);
    EXPECT_EQ(lan().state().sharedPromptCount, 2);
    const Json listed = Json::parse(ask(Kind::device, "prompts.list").body.toStdString());
    ASSERT_EQ(listed["prompts"].size(), 2u);
    EXPECT_EQ(listed["prompts"][0]["updated_by"], "desk");
    EXPECT_EQ(listed["prompts"][1]["updated_by"], "Phone");
    EXPECT_EQ(Json::parse(ask(Kind::host, "host.info").body.toStdString())["shared_prompts"], 2);
}

TEST_F(HostCallsTest, AFailingServiceReachesTheHostsOwnCallerAsAnError) {
    // Replaced before the start, so that the failing source is the one the calls find.
    harness.scope->overrideWithValue(sharedSkillSourceProvider,
                                     std::make_shared<SharedSkillSource>([]() -> QCoro::Task<std::vector<Json>> {
                                         // The co_return after the throw is not reached, but it
                                         // makes the lambda a coroutine: the error is then kept in
                                         // the task and thrown where it is awaited, as with a real
                                         // source.
                                         throw StateError(QStringLiteral("skills folder unreadable"));
                                         co_return std::vector<Json>{};
                                     }));
    startWithDevice();
    for (const Kind kind : {Kind::device, Kind::host}) {
        SCOPED_TRACE(kindName(kind));
        EXPECT_THROW(ask(kind, "skills.list"), StateError) << "never an answer that looks like one";
    }
    // The same failure through the channel the host's own chat uses: it must pass the error on.
    // The call after it shows that one failure does not spoil the channel for the next method.
    LocalHostChannel channel(&lan(), QStringLiteral("desk"));
    EXPECT_THROW(runTask(channel.call({.method = "skills.list", .body = "{}"})), StateError);
    EXPECT_EQ(runTask(channel.call({.method = "prompts.list", .body = "{}"})).status, 200);
}

}  // namespace
}  // namespace vorblen
