// The LAN controller over the real native library: its server on 127.0.0.1, devices connecting
// over real QUIC from this process, the fake engine where counts and timing matter, the fake
// image server behind the real image controller, a real key vault with the phone method.
#include "app/host/lan/lan_controller.h"

#include <QRegularExpression>
#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "app/bridge/native_exception.h"
#include "app/core/async/detach.h"
#include "app/core/shared_skills.h"
#include "app/host/generation_gate.h"
#include "app/host/host_controller.h"
#include "app/host/lan/local_host_channel.h"
#include "app/host/lan/shared_prompt_library.h"
#include "tests/support/lan_test_fixture.h"
#include "tests/support/task_failure.h"
#include "tests/support/unhandled_error_capture.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::ChatLog;
using test::LanTest;
using test::runTask;
using test::spinFor;
using test::spinUntil;
using test::TestDevice;
using Json = nlohmann::ordered_json;

// With exceptions turned off, text that is not JSON comes back as a discarded value instead of
// throwing. Such a value is not an object, so a caller can test is_object() before it indexes into
// the result.
Json parsed(const std::string& text) {
    return Json::parse(text, nullptr, false);
}

// A task that ends without throwing gives the text "no error", which callers compare against to
// tell success from failure.
std::string failureOf(QCoro::Task<> task) {
    return test::failureText(std::move(task));
}

// The rid marks a request as a repeat. Two chats with the same rid are expected to reach the
// engine once, while bodies built without one carry no vorblen_rid key at all, so equal texts
// still run as separate chats.
std::string chatBody(const char* rid = nullptr) {
    Json body = {{"messages", {{{"role", "user"}, {"content", "hello"}}}}, {"max_tokens", 64}};
    if (rid) body["vorblen_rid"] = rid;
    return body.dump();
}

// --- Life cycle ---

TEST_F(LanTest, WithLanOnTheServerStartsAfterTheListWasReadAndAdmitsExactlyThoseDevices) {
    // The third device is left out of the stored list on purpose. The first two prove that the
    // list was read, the third that it is enforced.
    const TestDevice first, second, stranger;
    storeDevices({paired(first, 1, "Pixel"), paired(second, 2, "Tab")});
    startLan();
    ASSERT_TRUE(lan().state().running);
    EXPECT_TRUE(lan().state().loaded);
    EXPECT_EQ(lan().state().devices.size(), 2u);
    EXPECT_EQ(lan().state().error, std::nullopt);
    EXPECT_EQ(lan().state().publicKey->size(), 32u);

    for (const TestDevice* device : {&first, &second}) {
        auto connection = connect(*device);
        EXPECT_EQ(call(*connection, "host.info").status, 200);
        runTask(connection->close());
    }
    // The flag is set as soon as connect returns. A throw from the close that follows would still
    // leave it true, so the catch cannot hide an admission.
    bool admitted = false;
    try {
        auto refused = connect(stranger);
        admitted = true;
        runTask(refused->close());
    } catch (const std::exception&) {
    }
    EXPECT_FALSE(admitted) << "a device missing from the list is not admitted";
}

TEST_F(LanTest, LanTurnedOnBeforeTheListIsReadStartsTheServerWithTheList) {
    const TestDevice device;
    storeDevices({paired(device, 1, "Pixel")});
    HostSettings settings;
    settings.lanPort = test::freeUdpPort();
    harness.storeSettings(settings);
    harness.loaded();
    // Reads are held only after the harness has loaded, so the settings are already in memory and
    // the read that gets stuck is the device list's.
    harness.cipher->setHoldingReads(true);
    LanController& controller = lan();  // starts reading the device list, which is held
    // The task is kept rather than run to its end here, because running it now would wait on a
    // read that nothing has released yet.
    auto enabling = controller.setEnabled(true);
    // Waiting for a held read proves that the start really overlaps an unread list. Without this
    // the list might be read before the hold matters, and the test would pass without testing the
    // order.
    ASSERT_TRUE(test::spinUntil([&] { return harness.cipher->heldReads() > 0; }));
    test::spinFor(100ms);  // a start that did not wait for the list would be done by now
    // Holding is switched off before the stuck reads are released, so a read that follows from the
    // released one is not caught in turn.
    harness.cipher->setHoldingReads(false);
    harness.cipher->releaseReads();
    runTask(std::move(enabling));
    runTask(controller.initializedForTesting());
    ASSERT_TRUE(controller.state().running);
    // A running server alone would not show that it got the list. A stored device being admitted
    // does.
    auto connection = connect(device);
    EXPECT_EQ(call(*connection, "host.info").status, 200);
    runTask(connection->close());
}

TEST(LanState, FiveDevicesMakeTheListFull) {
    const struct Case {
        const char* name;
        size_t devices;
        bool full;
    } cases[] = {{"four", 4, false}, {"five", 5, true}};
    // The devices are default-made, so nothing but their count can decide: four leave room, five
    // fill the list.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LanState state;
        state.devices.resize(c.devices);
        EXPECT_EQ(state.full(), c.full);
    }
}

TEST_F(LanTest, EnablingTwiceStartsOneServerAndRestartWhileStoppedDoesNothing) {
    // The second argument leaves LAN off, so the restart below meets a stopped controller and must
    // neither start a server nor report an error.
    startLan({}, false);
    runTask(lan().restart());
    EXPECT_FALSE(lan().state().running);
    EXPECT_EQ(lan().state().port, std::nullopt);
    EXPECT_EQ(lan().state().error, std::nullopt);

    // Two signs of a second server are watched: another port in the set, or another change from
    // stopped to running. A port that is reported again does not grow the set.
    std::set<int> ports;
    int starts = 0;
    bool wasRunning = false;
    // The fixture stops the controller after this body: the watch must end with these locals.
    QObject watch;
    QObject::connect(&lan(), &NotifierBase::changed, &watch, [&] {
        const LanState& state = lan().state();
        if (state.port) ports.insert(*state.port);
        // Only the step from not running to running counts. Notifications with running as false,
        // true, true add one start, so extra state changes during a single start do no harm.
        if (state.running && !wasRunning) ++starts;
        wasRunning = state.running;
    });
    // Both tasks are created before either is waited for. A QCoro task begins when it is called,
    // so the second request arrives while the first may still be starting the server.
    auto firstStart = lan().setEnabled(true);
    auto secondStart = lan().setEnabled(true);
    runTask(std::move(firstStart));
    runTask(std::move(secondStart));
    EXPECT_TRUE(lan().state().running);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(ports.size(), 1u);
    EXPECT_TRUE(harness.controller().state().settings->lanEnabled);
}

TEST_F(LanTest, RestartOpensTheServerAgainWithTheSameIdentity) {
    const TestDevice device;
    storeDevices({paired(device, 1)});
    startLan();
    // The key is copied out because the state it came from changes during the restart, and a
    // reference would compare the new key with itself.
    const std::string key = *lan().state().publicKey;
    runTask(lan().restart());
    ASSERT_TRUE(lan().state().running);
    EXPECT_EQ(*lan().state().publicKey, key);
    auto connection = connect(device);
    EXPECT_EQ(call(*connection, "host.info").status, 200);
    runTask(connection->close());
}

TEST_F(LanTest, ATakenPortFailsTheStartUntilALaterStartSucceeds) {
    const int port = test::freeUdpPort();
    QUdpSocket holder;
    // The socket takes the very port the settings name, so the server's own bind must fail. It has
    // to stay open until the failed start has been checked.
    ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, static_cast<quint16>(port)));
    HostSettings settings;
    settings.lanPort = port;
    startLan(settings, false);
    // The failure shows in two places: the awaited task throws, and the state keeps startFailed
    // with no port. The later start must clear that error again.
    EXPECT_NE(failureOf(lan().setEnabled(true)), "no error") << "the caller sees the failure";
    EXPECT_FALSE(lan().state().running);
    EXPECT_EQ(lan().state().port, std::nullopt);
    EXPECT_EQ(lan().state().error, LanError::startFailed);

    holder.close();
    // The same call serves as the retry once the port is free. It must come up on the configured
    // port and not on one picked by the system.
    runTask(lan().setEnabled(true));
    EXPECT_TRUE(lan().state().running);
    EXPECT_EQ(lan().state().port, port);
    EXPECT_EQ(lan().state().error, std::nullopt);
}

TEST_F(LanTest, TheStoredIdentityIsKeptReplacedOrLeftAloneAsTheStoreAnswers) {
    const IdentityKeys stored = generateIdentity();
    enum class Plant { valid, rejected, absent, unreadable };
    struct Case {
        const char* name;
        Plant plant;
    };
    const Case cases[] = {{"a valid identity is used", Plant::valid},
                          {"one the library rejects is replaced", Plant::rejected},
                          {"an absent one is made", Plant::absent},
                          {"a store read error makes none", Plant::unreadable}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a harness of its own, since a planted secret, a read failure or a
        // controller already created would carry over into the next case.
        test::HostHarness host;
        auto& secrets = *host.secrets;
        if (c.plant == Plant::valid || c.plant == Plant::unreadable) {
            runTask(secrets.write(kHostIdentitySecret, stored.secret));
        } else if (c.plant == Plant::rejected) {
            // The store can read these 48 bytes without trouble, but they are no valid identity.
            // This separates a bad value, which may be replaced, from a failed read, after which
            // nothing may be written.
            runTask(secrets.write(kHostIdentitySecret, std::string(48, 'x')));
        }
        // The failure is armed after the planting write, so the secret is in place and just the
        // controller's read of it fails.
        if (c.plant == Plant::unreadable) secrets.failOn(test::MemorySecretStore::Operation::Read);
        // Port 0 lets the system choose a free one, so servers started one after another in this
        // loop cannot collide with each other or with other programs.
        host.scope->overrideWithValue(lanBindProvider,
                                      std::make_shared<LanBind>([](int) { return QStringLiteral("127.0.0.1:0"); }));
        host.scope->overrideWithValue(discoveryPortProvider, std::make_shared<uint16_t>(0));
        HostSettings settings;
        // With LAN stored as enabled, the controller starts the server by itself when it is first
        // read from the scope. No setEnabled call is made here, and waiting for the initialization
        // covers the start.
        settings.lanEnabled = true;
        host.storeSettings(settings);
        host.loaded();
        LanController& controller = host.scope->read(lanControllerProvider);
        runTask(controller.initializedForTesting());
        // This looks at the stored bytes directly. The unreadable case relies on getting them even
        // though reads through the store are set to fail.
        const auto kept = secrets.value(kHostIdentitySecret);
        switch (c.plant) {
            case Plant::valid:
                EXPECT_TRUE(controller.state().running);
                EXPECT_EQ(*controller.state().publicKey, stored.publicKey);
                EXPECT_EQ(kept, stored.secret);
                break;
            case Plant::rejected:
            case Plant::absent:
                ASSERT_TRUE(controller.state().running);
                ASSERT_TRUE(kept.has_value());
                EXPECT_NE(*kept, stored.secret);
                // The public key derived from the stored secret must match the one in use. If they
                // differed, the next start would come up with another identity and paired devices
                // would not recognise the host.
                EXPECT_EQ(identityPublicKey(*kept), *controller.state().publicKey)
                    << "the new identity is written back";
                break;
            case Plant::unreadable:
                EXPECT_FALSE(controller.state().running);
                EXPECT_EQ(controller.state().error, LanError::startFailed);
                EXPECT_EQ(kept, stored.secret) << "the stored identity stays";
                // The one write is the planting above. A second would mean that a passing read
                // error had made the controller overwrite a good identity, and with it the
                // pairings that depend on it.
                EXPECT_EQ(secrets.writeCount(kHostIdentitySecret), 1);
                break;
        }
        // The server is stopped while its harness still exists, because the harness is destroyed
        // at the end of this pass through the loop.
        if (controller.state().running) runTask(controller.setEnabled(false));
    }
}

TEST(LanAddresses, NoLoopbackAndNoLinkLocalAddress) {
    const QStringList addresses = runTask(lanAddresses());
    // A machine without a network gives an empty list, and then the loop checks nothing and the
    // test passes.
    for (const QString& address : addresses) {
        EXPECT_FALSE(address.startsWith(QLatin1String("127."))) << address.toStdString();
        EXPECT_FALSE(address.startsWith(QLatin1String("169.254."))) << address.toStdString();
        EXPECT_FALSE(address.contains(u':')) << "IPv4 only: " << address.toStdString();
    }
}

// --- Host calls ---

TEST_F(LanTest, HostCallsAnswerTheirEdgeCasesOverTheLink) {
    const TestDevice device;
    storeDevices({paired(device, 1, "Pixel")});
    harness.scope->overrideWithValue(sharedSkillSourceProvider,
                                     std::make_shared<SharedSkillSource>([]() -> QCoro::Task<std::vector<Json>> {
                                         // The keys are deliberately out of alphabetical order, so
                                         // a reply that sorted them would fail the exact
                                         // comparison below.
                                         co_return std::vector<Json>{Json{{"key", "host:b"}}, Json{{"key", "host:a"}}};
                                     }));
    startLan();
    auto connection = connect(device);
    struct Case {
        const char* name;
        const char* method;
        const char* body;
        int status;
        const char* reply;  // exact, or nullptr
    };
    // The replies are compared byte for byte, so the order of the JSON keys and the presence of
    // "type" are part of what is fixed here. An unknown plain method has no type, while an unknown
    // one under "remote." does.
    const Case cases[] = {
        {"an unknown method, untyped", "no.such", "{}", 404, R"({"error":{"message":"Unknown method"}})"},
        {"another remote method, typed", "remote.other", "{}", 404,
         R"({"error":{"message":"Unknown method","type":"unknown_method"}})"},
        {"a ticket while remote access is off", "remote.ticket", "{}", 404,
         R"({"error":{"message":"Remote access is off","type":"remote_off"}})"},
        {"the library's info without a folder", "library.info", "{}", 200, R"({"shared":false})"},
        {"a library tool without a folder", "library.tool", "{}", 404,
         R"({"error":{"message":"No shared folder on this host","type":"library_off"}})"},
        {"a device may not switch models", "model.select", R"({"id":"m-1"})", 403,
         R"({"error":{"message":"Model switching is not allowed","type":"switch_not_allowed"}})"},
        {"an image request that is not JSON", "image.generate", "a boat", 400,
         R"({"error":{"message":"Invalid request","type":"bad_request"}})"},
        {"an image request without a prompt", "image.generate", R"({"prompt":"  "})", 400,
         R"({"error":{"message":"Invalid request","type":"bad_request"}})"},
        {"an image while no image engine runs", "image.generate", R"({"prompt":"a boat"})", 503,
         R"({"error":{"message":"No image model is running","type":"image_unavailable"}})"},
        {"the skills in the source's order", "skills.list", "", 200,
         R"({"skills":[{"key":"host:b"},{"key":"host:a"}]})"},
        {"the unlock status without a wait", "unlock.status", "{}", 200,
         R"({"waiting":null,"enrolled":false,"locked":false})"},
        {"an unknown unlock method", "unlock.nothing", "{}", 404, R"({"error":{"message":"Unknown method"}})"},
        {"a grant nobody waits for", "unlock.grant", R"({"secret":"AAAA"})", 409,
         R"({"error":{"message":"Not waiting for this device"}})"},
        {"the empty prompt list", "prompts.list", "{}", 200, R"({"prompts":[]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChatAnswer answer = call(*connection, c.method, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.text;
        if (c.reply) {
            EXPECT_EQ(answer.text, c.reply);
        }
    }

    const Json info = parsed(call(*connection, "host.info").text);
    // Json is the ordered variant, which keeps keys as they were sent. The plain nlohmann type
    // would sort them, and this comparison could then say nothing about the order on the wire.
    std::vector<std::string> keys;
    for (const auto& item : info.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"running", "host_name", "model", "model_id", "can_switch", "model_count",
                                              "vision", "shared_prompts", "image", "max_reply", "remote", "library"}))
        << "no model lists without switching, and no context without a running model";
    EXPECT_EQ(info["running"], false);
    EXPECT_EQ(info["vision"], false);
    EXPECT_EQ(info["host_name"], harness.scope->read(hostNameProvider).toStdString());
    EXPECT_EQ(info["max_reply"], kDefaultMaxReplyTokens);
    runTask(connection->close());
}

TEST_F(LanTest, AThrowingHandlerAnswersHostErrorAndTheNextCallWorks) {
    const TestDevice device;
    storeDevices({paired(device, 1)});
    harness.scope->overrideWithValue(sharedSkillSourceProvider,
                                     std::make_shared<SharedSkillSource>([]() -> QCoro::Task<std::vector<Json>> {
                                         throw StateError(QStringLiteral("skills folder unreadable"));
                                         // The co_return is never reached but makes the lambda a
                                         // coroutine. The exception is then stored in the task and
                                         // appears when the handler awaits it, as with a source
                                         // that fails while reading, instead of flying out of the
                                         // call itself.
                                         co_return std::vector<Json>{};
                                     }));
    startLan();
    auto connection = connect(device);
    // The device gets a fixed text and not the exception's own message, so details such as the
    // folder problem stay on the host. The next call shows that the connection outlives the error.
    EXPECT_EQ(call(*connection, "skills.list"),
              (ChatAnswer{500, R"({"error":{"message":"Host error","type":"vorblen_error"}})"}));
    EXPECT_EQ(call(*connection, "prompts.list").status, 200);
    runTask(connection->close());
}

// The host's list: two text models, an embedding model and an image model.
std::vector<LocalModel> hostModels() {
    // The order matters to the tests: the model lists are expected in it, and the image test takes
    // the last entry as its image model.
    std::vector<LocalModel> models;
    const auto add = [&](const char* id, const char* name, std::optional<ModelKind> kind) {
        LocalModel model;
        model.id = QString::fromUtf8(id);
        model.name = QString::fromUtf8(name);
        model.path = QStringLiteral("/models/") + model.name;
        // Without a kind the model has no metadata at all, which is how m-text2 shows that an
        // unexamined model counts as a text model.
        if (kind) {
            ModelMeta meta;
            meta.kind = *kind;
            model.meta = meta;
        }
        models.push_back(model);
    };
    add("m-text1", "first.gguf", ModelKind::text);
    add("m-text2", "second.gguf", std::nullopt);
    add("m-embed", "embed.gguf", ModelKind::embedding);
    add("m-image", "image.gguf", ModelKind::image);
    return models;
}

// The name is taken by value, so it lives in the coroutine's own frame and stays valid after the
// switcher's lambda has returned. For first.gguf the body is {"model":"first.gguf"}.
QCoro::Task<HostAnswer> switchedTo(QString name) {
    co_return HostAnswer{200, QStringLiteral(R"({"model":"%1"})").arg(name)};
}

// The list is written through a separate store on the harness's folder and cipher, so it must be
// called before startLan, while nothing has loaded the models yet.
void plantModels(test::HostHarness& harness) {
    HostStore store(harness.dir.path(), harness.cipher);
    runTask(store.saveModels(hostModels()));
}

TEST_F(LanTest, ModelSelectSwitchesToTheModelOfTheRightKindOnceForARepeatedRequest) {
    const TestDevice device;
    storeDevices({paired(device, 1)});
    plantModels(harness);
    std::vector<QString> switched;
    harness.scope->overrideWithValue(modelSwitcherProvider,
                                     std::make_shared<ModelSwitcher>([&switched](LocalModel model) {
                                         switched.push_back(model.id);
                                         return switchedTo(model.name);
                                     }));
    HostSettings settings;
    settings.allowDeviceModelSwitch = true;
    startLan(settings);
    auto connection = connect(device);
    struct Case {
        const char* name;
        const char* method;
        const char* body;
        int status;
    };
    // The order of the first two rows counts: the second repeats the first one's rid and must get
    // the same success without switching again. The refused rows share one answer, whether the id
    // is missing, unreadable or of the wrong kind.
    const Case cases[] = {
        {"a text model without metadata", "model.select", R"({"id":"m-text2","vorblen_rid":"00112233445566778899"})",
         200},
        {"the same request again", "model.select", R"({"id":"m-text2","vorblen_rid":"00112233445566778899"})", 200},
        {"an embedding model is no text model", "model.select", R"({"id":"m-embed"})", 404},
        {"a text model is no image model", "image.select", R"({"id":"m-text1"})", 404},
        {"an image model", "image.select", R"({"id":"m-image"})", 200},
        {"no id", "model.select", "{}", 404},
        {"not JSON", "model.select", "second", 404},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChatAnswer answer = call(*connection, c.method, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.text;
        if (c.status == 404) {
            EXPECT_EQ(answer.text, R"({"error":{"message":"Unknown model","type":"unknown_model"}})");
        }
    }
    // Three rows answer 200, yet two ids were recorded, because the repeated request was answered
    // without calling the switcher.
    EXPECT_EQ(switched, (std::vector<QString>{QStringLiteral("m-text2"), QStringLiteral("m-image")}));
    EXPECT_EQ(call(*connection, "model.select", R"({"id":"m-text1"})").text, R"({"model":"first.gguf"})");

    const Json info = parsed(call(*connection, "host.info").text);
    EXPECT_EQ(info["can_switch"], true);
    // The count covers the whole list, including the embedding model that appears in neither list
    // below: two text models, one image model and that one make four.
    EXPECT_EQ(info["model_count"], 4);
    EXPECT_EQ(info["text_models"], Json::parse(R"([{"id":"m-text1","name":"first.gguf","vision":false},)"
                                               R"({"id":"m-text2","name":"second.gguf","vision":false}])"));
    EXPECT_EQ(info["image_models"], Json::parse(R"([{"id":"m-image","name":"image.gguf"}])"));
    runTask(connection->close());
}

TEST_F(LanTest, ImageGenerationGoesThroughTheRealImageControllerAndMapsItsRefusals) {
    const TestDevice device;
    storeDevices({paired(device, 1)});
    LocalModel model = hostModels().back();
    QFile file(harness.dir.filePath(QStringLiteral("image.gguf")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(4096, 'x'));
    file.close();
    // The path from the shared list names a file that this test does not create, so the model is
    // pointed at one that exists.
    model.path = file.fileName();
    imageHost->modelList = {model};
    imageHost->selectedImage = model.id;
    std::vector<std::pair<int, int>> timings;
    harness.scope->overrideWithValue(
        imageTimingRecorderProvider,
        std::make_shared<ImageTimingRecorder>(
            [&timings](int width, int height, std::chrono::milliseconds) { timings.emplace_back(width, height); }));
    startLan();
    ImageController& images = harness.scope->read(imageControllerProvider);
    runTask(images.start());
    // Without a running service the calls below would answer 503, and the failures would seem to
    // lie in the mapping under test.
    ASSERT_EQ(images.state().status, ImageServiceStatus::running);
    auto connection = connect(device);

    const Json generated =
        parsed(call(*connection, "image.generate", R"({"prompt":"a boat","width":256,"height":256})").text);
    ASSERT_TRUE(generated.is_object());
    EXPECT_EQ(generated["images"].size(), 1u);
    EXPECT_EQ(generated["width"], 256);
    EXPECT_EQ(generated["model"], "image.gguf");
    EXPECT_TRUE(generated["elapsed_ms"].is_number_integer());
    // One image must leave one timing with the requested size. A second entry would mean that a
    // generation was recorded twice.
    EXPECT_EQ(timings, (std::vector<std::pair<int, int>>{{256, 256}}));
    const Json info = parsed(call(*connection, "host.info").text);
    EXPECT_EQ(info["image"]["model"], "image.gguf");

    // Four waiting or running: the fifth is refused.
    const QString hold = QDir(sd.folder()).filePath(QStringLiteral("hold"));
    // Opening the temporary QFile creates the file, and its destructor closes it at once. While
    // the file exists, the fake image server keeps its requests unfinished.
    QFile(hold).open(QIODevice::WriteOnly);
    std::vector<QCoro::Task<ChatAnswer>> calls;
    // The calls are started and collected without waiting, since none of them can finish while the
    // hold file is there.
    for (int i = 0; i < 4; ++i)
        calls.push_back(connection->call({.method = "image.generate", .body = R"({"prompt":"one of four"})"}));
    // The fifth request may go out only when all four are counted. Sent earlier, it could overtake
    // one of them and be accepted.
    ASSERT_TRUE(spinUntil([&] { return images.state().pending == 4; }));
    EXPECT_EQ(call(*connection, "image.generate", R"({"prompt":"the fifth"})").text,
              R"({"error":{"message":"Image queue is full","type":"image_busy"}})");
    // The file has to go before the four are awaited, or the waits would never end. Their 200
    // answers show that refusing the fifth did not disturb them.
    QFile::remove(hold);
    for (auto& waiting : calls) EXPECT_EQ(runTask(std::move(waiting)).status, 200);
    runTask(connection->close());
}

TEST_F(LanTest, AFullPromptLibraryReachesTheDeviceWhole) {
    const TestDevice device;
    storeDevices({paired(device, 1)});
    startLan();
    const QString system = QString(SharedPrompt::kMaxSystem, QChar(0x00e9));  // two bytes each
    for (int i = 0; i < SharedPromptLibrary::kMaxPrompts; ++i) {
        Json put = {{"name", "prompt " + std::to_string(i)}, {"system", system.toStdString()}};
        // The prompts are put by calling the controller directly, so the device link carries just
        // the large reply that is being tested.
        const HostAnswer answer =
            runTask(lan().handleCall(QStringLiteral("local"), QStringLiteral("prompts.put"),
                                     QString::fromStdString(put.dump()), QStringLiteral("desk"), true));
        ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    }
    EXPECT_EQ(lan().state().sharedPromptCount, SharedPromptLibrary::kMaxPrompts);
    auto connection = connect(device);
    const ChatAnswer listed = call(*connection, "prompts.list");
    ASSERT_EQ(listed.status, 200);
    // Spread over 100 prompts, the lower bound is 16,000 bytes each, or 8,000 characters of two
    // bytes. A reply cut short on the way would fall below it.
    EXPECT_GT(listed.text.size(), 1'600'000u);
    EXPECT_LT(listed.text.size(), 16u * 1024 * 1024);
    // The array is copied out, since the parsed document is a temporary that ends with this
    // statement.
    const Json prompts = parsed(listed.text)["prompts"];
    ASSERT_EQ(prompts.size(), 100u);
    // The last prompt is the one that a truncated or badly joined reply would damage first.
    EXPECT_EQ(prompts[99]["system"], system.toStdString());
    EXPECT_EQ(call(*connection, "prompts.nothing").status, 404);
    EXPECT_EQ(lan().state().sharedPromptCount, SharedPromptLibrary::kMaxPrompts) << "refreshed after an error too";
    runTask(connection->close());
}

TEST_F(LanTest, AGrantOfThirtyTwoBytesUnlocksTheVaultWaitingForThatPhone) {
    const TestDevice phone, other;
    storeDevices({paired(phone, 1), paired(other, 2)});
    startLan();
    KeyVault& vault = harness.scope->read(keyVaultProvider);
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
    runTask(vault.setPassword(QStringLiteral("correct horse")));
    runTask(vault.setLockEnabled(true));
    auto phoneLink = connect(phone);
    auto otherLink = connect(other);
    // The same secret is used to enroll and later to unlock. A different one in the second grant
    // could not open the slot made with the first.
    const std::string secret(32, '\x5a');
    const std::string grant = Json{{"secret", QByteArray::fromStdString(secret).toBase64().toStdString()}}.dump();

    std::optional<KeySlot> slot;
    // The lambda captures nothing and takes pointers as parameters, because a coroutine copies its
    // parameters into its frame but not the captures of the lambda it came from. The vault and the
    // slot must outlive the task.
    auto enrolling = [](KeyVault* vault, QString device, std::optional<KeySlot>* slot) -> QCoro::Task<> {
        auto adding = vault->addSlot(slot_kind::kPhone, QStringLiteral("Phone"), UnlockPrompt{}, device);
        *slot = co_await std::move(adding);
    };
    auto enrollment = enrolling(&vault, phone.hex(), &slot);
    // A grant is accepted only while the broker waits for that phone, so the enroll call must not
    // be sent before the wait is registered. Otherwise it would be answered with 409.
    ASSERT_TRUE(
        spinUntil([&] { return harness.scope->read(phoneKeyBrokerProvider).waitingFor(phone.hex()).has_value(); }));
    EXPECT_EQ(call(*phoneLink, "unlock.status").text, R"({"waiting":"enroll","enrolled":false,"locked":false})");
    EXPECT_EQ(call(*phoneLink, "unlock.enroll", grant), (ChatAnswer{200, R"({"ok":true})"}));
    runTask(std::move(enrollment));
    ASSERT_TRUE(slot.has_value());

    vault.lock();
    // The unlock stays pending until a grant arrives, so it is kept as a task and finished after
    // the refused attempts.
    auto unlocking = vault.unlock(*slot, UnlockPrompt{});
    ASSERT_TRUE(
        spinUntil([&] { return harness.scope->read(phoneKeyBrokerProvider).waitingFor(phone.hex()).has_value(); }));
    EXPECT_EQ(call(*phoneLink, "unlock.status").text, R"({"waiting":"unlock","enrolled":true,"locked":true})");
    const std::string shortGrant = Json{{"secret", QByteArray(16, '\x5a').toBase64().toStdString()}}.dump();
    struct Case {
        const char* name;
        DeviceConnection* link;
        const std::string* body;
        const char* method;
    };
    // Each row gets one thing wrong: the length, the device or the purpose. They come before the
    // valid grant because that one ends the wait, after which a refusal would prove nothing about
    // these rules.
    const Case refused[] = {{"sixteen bytes", phoneLink.get(), &shortGrant, "unlock.grant"},
                            {"another device", otherLink.get(), &grant, "unlock.grant"},
                            {"another purpose", phoneLink.get(), &grant, "unlock.enroll"}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(*c.link, c.method, *c.body),
                  (ChatAnswer{409, R"({"error":{"message":"Not waiting for this device"}})"}));
    }
    EXPECT_FALSE(vault.state().sessionUnlocked) << "the wait goes on";
    EXPECT_EQ(call(*phoneLink, "unlock.grant", grant), (ChatAnswer{200, R"({"ok":true})"}));
    runTask(std::move(unlocking));
    EXPECT_TRUE(vault.state().sessionUnlocked);
    runTask(phoneLink->close());
    runTask(otherLink->close());
}

// --- Chats on the fake engine ---

TEST_F(LanTest, AStreamedChatSendsPartialsAtMostEveryQuarterSecondAndAQuickOneNone) {
    test::ScriptedEngine engine;
    // Chats are served from the fixture's session. Where a test leaves it unset, a chat is
    // answered with 503.
    session = engine.session;
    const TestDevice device;
    storeDevices({paired(device, 1)});
    startLan();
    auto connection = connect(device);

    // About three seconds: the host server writes a partial a second, so two come well before the reply.
    engine.script(300, 10);
    const auto started = std::chrono::steady_clock::now();
    auto slow = chat(*connection, chatBody(), true);
    ASSERT_TRUE(finished(slow));
    const double elapsedMs = std::chrono::duration<double, std::milli>(slow->arrivals.back() - started).count();
    const auto partials = slow->partials();
    ASSERT_TRUE(slow->last().has_value());
    EXPECT_EQ(slow->last()->status, 200);
    EXPECT_GE(partials.size(), 2u) << "the deltas are gathered, not dropped";
    // A reply of 3,000 ms allows at most 3000 / 250 + 1 = 13 partials. The extra one covers a tick
    // that falls right at the start.
    EXPECT_LE(static_cast<double>(partials.size()), elapsedMs / 250.0 + 1.0) << "one partial per tick at most";
    std::string streamed;
    for (const ChatChunk& partial : partials) streamed += partial.content;
    const std::string whole = parsed(slow->last()->text)["choices"][0]["message"]["content"].get<std::string>();
    EXPECT_EQ(whole.substr(0, streamed.size()), streamed);
    // The token has four characters and one more follows it, so its last occurrence must begin
    // five before the end. Anything missing or added after it would shift that.
    EXPECT_EQ(whole.rfind("w299"), whole.size() - 5) << "the final body holds every token";

    // Three tokens a millisecond apart are done before the first partial is due, so the reply
    // comes as the final chunk alone.
    engine.script(3, 1);
    auto quick = chat(*connection, chatBody(), true);
    ASSERT_TRUE(finished(quick));
    EXPECT_TRUE(quick->partials().empty());
    ASSERT_TRUE(quick->last().has_value());
    EXPECT_EQ(quick->last()->status, 200);
    runTask(connection->close());
}

TEST_F(LanTest, ASecondChatOfTheSameDeviceWaitsInTheGateWithItsPositions) {
    test::ScriptedEngine engine;
    session = engine.session;
    const TestDevice device;
    storeDevices({paired(device, 1)});
    startLan();
    auto connection = connect(device);
    // Twenty tokens at 50 ms keep the first chat running for about a second, long enough for the
    // second to arrive while the device's slot is taken.
    engine.script(20, 50);
    auto first = chat(*connection, chatBody("aaaaaaaaaaaaaaaa0001"), false);
    ASSERT_TRUE(spinUntil([&] { return engine.chats() == 1; }));
    auto second = chat(*connection, chatBody("aaaaaaaaaaaaaaaa0002"), false);
    ASSERT_TRUE(finished(first));
    ASSERT_TRUE(finished(second));
    EXPECT_TRUE(first->positions().empty());
    // Position 1 means one chat is ahead, and 0 that its turn has come. The first chat found the
    // slot free and so was never told a position.
    EXPECT_EQ(second->positions(), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(second->last()->status, 200);
    EXPECT_EQ(engine.chats(), 2);
    runTask(connection->close());
}

TEST_F(LanTest, ARepeatedRequestWhileTheFirstWaitsAsksTheEngineOnceAndLeavesNoListener) {
    test::ScriptedEngine engine;
    session = engine.session;
    const TestDevice device;
    storeDevices({paired(device, 1)});
    startLan();
    auto connection = connect(device);
    engine.script(20, 50);
    // This chat occupies the device's slot, so the repeated request below is still waiting in the
    // gate when its twin arrives.
    auto holder = chat(*connection, chatBody("bbbbbbbbbbbbbbbb0001"), false);
    ASSERT_TRUE(spinUntil([&] { return engine.chats() == 1; }));
    const std::string repeated = chatBody("bbbbbbbbbbbbbbbb0002");
    auto first = chat(*connection, repeated, true);
    // The first notice must have received a position before the repeat is sent, as the repeat is
    // expected to start from the remembered one.
    ASSERT_TRUE(spinUntil([&] { return !first->positions().empty(); }));
    auto again = chat(*connection, repeated, true);
    ASSERT_TRUE(spinUntil([&] { return !again->positions().empty(); }));
    EXPECT_EQ(again->positions().front(), 1u) << "the remembered position at once";
    ASSERT_TRUE(finished(holder));
    ASSERT_TRUE(finished(first));
    ASSERT_TRUE(finished(again));
    // The two are the holder and a single run shared by both copies of the repeated request. A
    // third would mean that the repeat had been generated again.
    EXPECT_EQ(engine.chats(), 2);
    ASSERT_TRUE(first->last() && again->last());
    EXPECT_EQ(first->last()->status, again->last()->status);
    EXPECT_EQ(first->last()->text, again->last()->text);
    EXPECT_TRUE(again->partials().empty()) << "partials flow to the first notice only";

    // A repeat of the finished request is answered from the ledger.
    auto late = chat(*connection, repeated, false);
    ASSERT_TRUE(finished(late));
    EXPECT_EQ(late->last()->text, first->last()->text);
    EXPECT_EQ(engine.chats(), 2);
    // Four chats have ended, among them one that joined a waiting request and one answered after
    // the fact. A listener left behind by any of them would show here.
    EXPECT_EQ(lan().listenerCountForTesting(), 0);
    runTask(connection->close());
}

// --- The host's own channel ---

TEST_F(LanTest, TheLocalChannelAnswersCallsAsTheHostsOwnChat) {
    plantModels(harness);
    startLan();
    LocalHostChannel channel(&lan(), QStringLiteral("desk"));
    // A paired device gets 200 for this method, but on the host's own channel the unlock methods
    // do not exist.
    EXPECT_EQ(runTask(channel.call({.method = "unlock.status", .body = "{}"})),
              (ChatAnswer{404, R"({"error":{"message":"Unknown method"}})"}));
    const Json info = parsed(runTask(channel.call({.method = "host.info", .body = "{}"})).text);
    // The settings leave device switching off in this test, so the permission comes from the
    // channel and not from the setting.
    EXPECT_EQ(info["can_switch"], true) << "the host's own chat may always switch";
    EXPECT_EQ(info["text_models"].size(), 2u);
    // A refused permission would be 403. The 404 shows that the request got past that check and
    // failed on the model's kind.
    EXPECT_EQ(runTask(channel.call({.method = "model.select", .body = R"({"id":"m-embed"})"})).status, 404)
        << "the lookup is reached";
}

TEST_F(LanTest, AThrowingChatEndsWithOneDoneChunkWithTheErrorText) {
    startLan();
    // The hook is set after the start so that it affects just the chat. Having no co_ keyword, the
    // lambda is an ordinary function and throws as soon as it is called, before there is a task to
    // await.
    settledHook = []() -> QCoro::Task<> { throw StateError(QStringLiteral("engine lost")); };
    LocalHostChannel channel(&lan(), QStringLiteral("desk"));
    auto log = chat(channel, chatBody(), true);
    ASSERT_TRUE(finished(log));
    ASSERT_EQ(log->chunks.size(), 1u);
    // Unlike a failed call, a failed chat carries the exception's text, here with the prefix that
    // StateError adds. Status 0 marks that no reply was produced.
    EXPECT_EQ(log->chunks[0], (ChatChunk{.done = true, .status = 0, .text = "", .error = "Bad state: engine lost"}));
}

TEST_F(LanTest, ClosingTheLocalChannelLeavesARunningChatRunning) {
    test::ScriptedEngine engine;
    session = engine.session;
    startLan();
    // Ten tokens at 30 ms take about 300 ms, so the close below comes while the chat is still
    // under way.
    engine.script(10, 30);
    LocalHostChannel channel(&lan(), QStringLiteral("desk"));
    auto log = chat(channel, chatBody(), false);
    runTask(channel.close());
    EXPECT_TRUE(channel.isClosed());
    ASSERT_TRUE(finished(log));
    ASSERT_TRUE(log->last().has_value());
    EXPECT_EQ(log->last()->status, 200);
    EXPECT_TRUE(log->partials().empty()) << "a whole chat has only queue chunks and the final one";
}

TEST_F(LanTest, TwoLocalChatsQueueOnSlotZeroWhileADeviceChatRunsOnItsSlot) {
    test::ScriptedEngine engine;
    session = engine.session;
    const TestDevice device;
    storeDevices({paired(device, 3)});
    HostSettings settings;
    // Three chats may run at once, so the limit cannot be what holds back the second local one. It
    // waits because both local chats share slot 0.
    settings.maxConcurrent = 3;
    startLan(settings);
    engine.script(20, 50);
    auto connection = connect(device);
    LocalHostChannel channel(&lan(), QStringLiteral("desk"));
    auto deviceChat = chat(*connection, chatBody(), true);
    auto localFirst = chat(channel, chatBody(), true);
    // Both chats must have reached the engine before the third is sent. Otherwise the third might
    // take slot 0 first, and the positions would belong to the other log.
    ASSERT_TRUE(spinUntil([&] { return engine.chats() == 2; }));
    auto localSecond = chat(channel, chatBody(), true);
    ASSERT_TRUE(spinUntil([&] { return !localSecond->positions().empty(); }));
    EXPECT_EQ(harness.scope->read(generationGateProvider).activeCount(), 2) << "the device's chat runs beside slot 0";
    for (const auto& log : {deviceChat, localFirst, localSecond}) ASSERT_TRUE(finished(log));
    EXPECT_TRUE(deviceChat->positions().empty());
    EXPECT_TRUE(localFirst->positions().empty());
    EXPECT_EQ(localSecond->positions(), (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(localSecond->last()->status, 200);
    runTask(connection->close());
}

// --- Secrets ---

QStringList& capturedLog() {
    static QStringList lines;
    return lines;
}

void captureMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    capturedLog().push_back(message);
}

TEST_F(LanTest, NoKeyBodyOrSecretReachesTheLogOrTheUnhandledErrors) {
    test::UnhandledErrorCapture unhandled;
    // The handler goes in before the controller exists, so messages from replacing the rejected
    // identity and from the start are captured as well.
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    const TestDevice device;
    storeDevices({paired(device, 1)});
    runTask(harness.secrets->write(kHostIdentitySecret, std::string(40, 'q')));  // rejected, replaced
    harness.scope->overrideWithValue(sharedSkillSourceProvider,
                                     std::make_shared<SharedSkillSource>([]() -> QCoro::Task<std::vector<Json>> {
                                         throw StateError(QStringLiteral("skills failed"));
                                         co_return std::vector<Json>{};
                                     }));
    startLan();
    auto connection = connect(device);
    const std::string unlockSecret = QByteArray(32, '\x33').toBase64().toStdString();
    const std::string marker = "marker-7f3a9c";
    // The marker travels through a refused grant, a handler that throws, an unavailable image
    // service and a chat without an engine, since error paths are where a request body could slip
    // into a message.
    call(*connection, "unlock.grant", Json{{"secret", unlockSecret}, {"note", marker}}.dump());
    call(*connection, "skills.list", Json{{"note", marker}}.dump());
    call(*connection, "image.generate", Json{{"prompt", marker}}.dump());
    auto log = chat(*connection, Json{{"messages", {{{"role", "user"}, {"content", marker}}}}}.dump(), true);
    ASSERT_TRUE(finished(log));
    EXPECT_EQ(log->last()->status, 503) << "no engine serves";
    runTask(connection->close());
    // LAN is turned off while the handler is still installed, so that messages from the shutdown
    // are searched too.
    runTask(lan().setEnabled(false));
    qInstallMessageHandler(previous);

    // The identity is read at the end because the planted one was replaced during the start. The
    // key that was really in use is the one to look for.
    const std::string identity = *harness.secrets->value(kHostIdentitySecret);
    // Binary keys would hardly appear raw in a log, so the identity is searched for in hex and
    // base64, the forms in which it could be printed.
    const std::vector<std::string> secrets = {marker, unlockSecret, hexOf(identity).toStdString(),
                                              QByteArray::fromStdString(identity).toBase64().toStdString(),
                                              device.hex().toStdString()};
    QStringList seen = capturedLog();
    for (const auto& error : unhandled.errors()) seen << error.context + u' ' + error.text;
    for (const QString& line : seen) {
        for (const std::string& secret : secrets) {
            EXPECT_FALSE(line.contains(QString::fromStdString(secret))) << line.toStdString();
        }
    }
}

}  // namespace
}  // namespace vorblen
