// Pairing, removing and resetting devices on the LAN controller over the real native library:
// devices pair through the native password exchange, in this process and as a device_peer child.
#include <algorithm>

#include <gtest/gtest.h>

#include "app/bridge/native_exception.h"
#include "app/engine/llama_server_process.h"
#include "app/host/host_store.h"
#include "app/host/lan/lan_controller.h"
#include "app/host/lan/shared_prompt_library.h"
#include "tests/support/device_peer/device_peer_client.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/lan_test_fixture.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::LanTest;
using test::runTask;
using test::spinUntil;
using test::TestDevice;
using Json = nlohmann::ordered_json;

// Runs the task to its end and gives its failure as text. A task that succeeds gives "no error",
// which the tests below compare with.
std::string pairingFailureOf(QCoro::Task<> task) {
    return test::failureText(std::move(task));
}

// The strings are taken by value so that they live in the coroutine frame. A caller may pass
// temporaries and the pairing can still read them after it suspends.
QCoro::Task<> pairTask(std::string identity, std::string address, std::string code, std::string name) {
    const PairWithHostArgs args{.identity = identity, .address = address, .code = code, .deviceName = name};
    auto pairing = pairWithHost(args);
    (void)co_await std::move(pairing);
}

class LanPairingTest : public LanTest {
protected:
    // Pairs the device in this process with the code the host shows.
    void pair(const TestDevice& device, const std::string& name) {
        // A full host or one without a server opens no window, so the next line stops here before
        // the empty pairing is read.
        lan().startPairing(false);
        ASSERT_TRUE(lan().state().pairing);
        // Copied out first, because a successful pairing clears the window and its code from the
        // state.
        const std::string code = lan().state().pairing->code.toStdString();
        // This returns when the device's side of the exchange is done. The host may publish its
        // result a little later, hence the wait below.
        runTask(pairTask(device.keys.secret, address(), code, name));
        // The window cleared lastPaired; the success sets it.
        ASSERT_TRUE(spinUntil([&] { return lan().state().lastPaired.has_value(); }));
    }

    // Reads through a second store on the same folder and cipher, so the result is what was really
    // written and not what the controller holds in memory.
    std::vector<PairedDevice> stored() {
        HostStore store(harness.dir.path(), harness.cipher);
        return runTask(store.loadDevices());
    }

    // Any exception counts as a refusal, including one from closing, so false does not say why.
    // Tests that expect false therefore also check a device or a moment where it is true, or look
    // at the state.
    bool connects(const TestDevice& device) {
        try {
            auto connection = connect(device);
            runTask(connection->close());
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
};

// --- Pairing ---

TEST_F(LanPairingTest, ADevicePairsWithTheShownCodeIsStoredOnSlotOneAndConnects) {
    startLan();
    lan().startPairing(false);
    const auto pairing = lan().state().pairing;
    ASSERT_TRUE(pairing);
    // A lower bound is enough here, since some time passes between opening the window and this
    // check.
    EXPECT_GT(pairing->expiresAt, QDateTime::currentDateTime().addSecs(290));
    // Four dashes separate five parts, the same shape as the made-up code in the wrong-code test.
    EXPECT_EQ(pairing->code.count(QLatin1Char('-')), 4);

    TestDevice device;
    // The spaces around the name are there on purpose: the host must store and report "Pixel"
    // without them.
    runTask(pairTask(device.keys.secret, address(), pairing->code.toStdString(), "  Pixel  "));
    ASSERT_TRUE(spinUntil([&] { return !lan().state().devices.empty(); }));
    const LanState state = lan().state();
    EXPECT_FALSE(state.pairing);
    EXPECT_EQ(state.lastPaired, QStringLiteral("Pixel"));
    ASSERT_EQ(state.devices.size(), 1u);
    EXPECT_EQ(state.devices[0].slot, 1);
    EXPECT_EQ(state.devices[0].key, device.keys.publicKey);
    // The device can show up in the state before the write has reached the store, so the store
    // gets its own wait.
    ASSERT_TRUE(spinUntil([&] { return stored().size() == 1; }));
    EXPECT_EQ(stored()[0].name, QStringLiteral("Pixel"));
    EXPECT_TRUE(connects(device));

    const LanState cleared = lan().clearPairingMessages();
    EXPECT_FALSE(cleared.lastPaired);
    EXPECT_FALSE(cleared.pairingFailure);
}

TEST_F(LanPairingTest, ADevicePeerProcessPairsWithTheCodeAsTyped) {
    startLan();
    lan().startPairing(false);
    ASSERT_TRUE(lan().state().pairing);
    // Typed in upper case with spaces: the exchange runs on the normalised code.
    std::string typed = lan().state().pairing->code.toUpper().replace(QLatin1Char('-'), QLatin1Char(' ')).toStdString();
    test::DevicePeer peer;
    // The tag ties the later answer to this request.
    const std::string tag = peer.send({{"op", "pair"}, {"address", address()}, {"code", typed}, {"name", "Peer"}});
    std::optional<nlohmann::json> answer;
    ASSERT_TRUE(spinUntil([&] {
        if (!answer) answer = peer.try_answer(tag);  // taken out once; the last poll must keep it
        return answer.has_value();
    }));
    ASSERT_FALSE(answer->contains("error")) << answer->dump();
    // Both sides must name the same keys: the peer saw this host's key, and the host stored the
    // key the peer reports as its own.
    EXPECT_EQ((*answer)["host_key"], hexOf(*lan().state().publicKey).toStdString());
    ASSERT_TRUE(spinUntil([&] { return lan().state().devices.size() == 1; }));
    EXPECT_EQ(lan().state().devices[0].keyHex().toStdString(), peer.key());
}

// One starting list of devices and the place the pairing device must end up in. With taken {2, 3,
// 5} and again 1, the device on slot 3 pairs again and must keep slot 3.
struct SlotCase {
    const char* name;
    std::vector<int> taken;  // slots of devices stored before the start
    int again = -1;          // index into taken: that device pairs again; -1: a new device
    const char* deviceName;
    int slot;  // the slot the pairing device gets
    const char* storedName;
};

// ctest's test names carry the printed parameter: without this, its bytes, pointers included.
void PrintTo(const SlotCase& c, std::ostream* out) {
    *out << c.name;
}

class PairingSlots : public LanPairingTest, public ::testing::WithParamInterface<SlotCase> {};

// Stores the old devices, starts the host, pairs one device and then checks both its own entry and
// everyone else's. The same steps serve a new device and a returning one.
TEST_P(PairingSlots, TheDeviceGetsItsSlotAndGoesLast) {
    const SlotCase& c = GetParam();
    std::vector<TestDevice> devices(c.taken.size());
    std::vector<PairedDevice> before;
    // All old devices share the name "Old", so a returning device shows clearly whether its name
    // was replaced.
    for (size_t i = 0; i < c.taken.size(); ++i) before.push_back(paired(devices[i], c.taken[i], "Old"));
    storeDevices(before);
    startLan();
    TestDevice fresh;
    const TestDevice& pairing = c.again >= 0 ? devices[static_cast<size_t>(c.again)] : fresh;
    pair(pairing, c.deviceName);
    // Compares the whole lists, order included, and takes the copy below only once the store has
    // caught up with the state.
    ASSERT_TRUE(spinUntil([&] { return stored() == lan().state().devices; }));
    const std::vector<PairedDevice> now = lan().state().devices;
    // A returning device replaces its entry, so three devices stay three. A new one adds an entry,
    // so three become four.
    ASSERT_EQ(now.size(), c.again >= 0 ? before.size() : before.size() + 1);
    // The device goes last even when it was in the middle: slots 2, 3, 5 become 2, 5, 3 after the
    // device on slot 3 pairs again.
    EXPECT_EQ(now.back().key, pairing.keys.publicKey);
    EXPECT_EQ(now.back().slot, c.slot);
    EXPECT_EQ(now.back().name, QString::fromUtf8(c.storedName));
    EXPECT_EQ(lan().state().lastPaired, QString::fromUtf8(c.storedName));
    // The others keep their order.
    std::vector<PairedDevice> others;
    for (const PairedDevice& device : before) {
        if (device.key != pairing.keys.publicKey) others.push_back(device);
    }
    // This form of std::equal has no end for the second range and reads as many entries of now as
    // others holds. The size check above keeps that in bounds, and the pairing device at the back
    // is left out.
    EXPECT_TRUE(std::equal(others.begin(), others.end(), now.begin(),
                           [](const auto& a, const auto& b) { return a.key == b.key && a.slot == b.slot; }));
    // Once every slot is taken, asking for a window must leave none open.
    if (now.size() == LanState::kDeviceSlots) {
        EXPECT_TRUE(lan().state().full());
        lan().startPairing(false);
        EXPECT_FALSE(lan().state().pairing);
    }
}

// With 1, 3 and 4 taken the free slot 2 is filled before 5 is used. A name of blanks only is
// stored as "?". The last argument puts each case's name into its test name.
INSTANTIATE_TEST_SUITE_P(LanPairing, PairingSlots,
                         ::testing::Values(SlotCase{"gap", {1, 3, 4}, -1, "Tablet", 2, "Tablet"},
                                           SlotCase{"again", {2, 3, 5}, 1, "New name", 3, "New name"},
                                           SlotCase{"blank", {}, -1, "   ", 1, "?"},
                                           SlotCase{"fifth", {1, 2, 3, 4}, -1, "Last", 5, "Last"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LanPairingTest, AWrongCodeFailsWithWrongCodeAndAClosedWindowRefuses) {
    startLan();
    lan().startPairing(false);
    ASSERT_TRUE(lan().state().pairing);
    TestDevice device;
    // Only the fact of a failure is checked on the device's side. The exact reason is read from
    // the host's state below.
    EXPECT_NE(pairingFailureOf(pairTask(device.keys.secret, address(), "10-wrong-words-11-here", "X")), "no error");
    ASSERT_TRUE(spinUntil([&] { return lan().state().pairingFailure.has_value(); }));
    EXPECT_EQ(lan().state().pairingFailure, QStringLiteral("wrong_code"));
    // One wrong code ends the window, so another try needs a new window.
    EXPECT_FALSE(lan().state().pairing);

    // Opening a new window also clears the failure left by the previous one.
    lan().startPairing(false);
    // Kept before cancelling, so the attempt below uses a code that was right and can fail only
    // because its window is closed.
    const std::string code = lan().state().pairing->code.toStdString();
    EXPECT_FALSE(lan().state().pairingFailure);
    lan().cancelPairing();
    EXPECT_FALSE(lan().state().pairing);
    EXPECT_NE(pairingFailureOf(pairTask(device.keys.secret, address(), code, "X")), "no error");
    EXPECT_TRUE(lan().state().devices.empty());
}

TEST_F(LanPairingTest, TheWindowExpiresAfterItsLifetime) {
    // Two seconds instead of the usual lifetime, so that the window runs out while the test is
    // waiting.
    harness.scope->overrideWithValue(pairingLifetimeProvider, std::make_shared<std::chrono::seconds>(2));
    startLan();
    lan().startPairing(false);
    ASSERT_TRUE(lan().state().pairing);
    ASSERT_TRUE(spinUntil([&] { return lan().state().pairingFailure.has_value(); }));
    EXPECT_EQ(lan().state().pairingFailure, QStringLiteral("expired"));
    EXPECT_FALSE(lan().state().pairing);
}

TEST_F(LanPairingTest, WithoutAServerPairingDoesNothing) {
    // The false leaves the host without a running server. Starting and cancelling must then both
    // leave the state without a window.
    startLan({}, false);
    lan().startPairing(true);
    EXPECT_FALSE(lan().state().pairing);
    lan().cancelPairing();
    EXPECT_FALSE(lan().state().pairing);
}

// --- Removing ---

int erases(const test::ScriptedEngine& engine, int slot) {
    // Counts the requests recorded by the fake engine whose path matches exactly, query included:
    // slot 4 looks for "/slots/4?action=erase".
    int found = 0;
    for (auto& request : engine.fake.events("request")) {
        if (request["path"] == "/slots/" + std::to_string(slot) + "?action=erase") ++found;
    }
    return found;
}

TEST_F(LanPairingTest, RemovingADeviceUnpairsItClosesItsLinkAndErasesItsSlotOnce) {
    test::ScriptedEngine engine;
    session = engine.session;
    TestDevice kept;
    TestDevice removed;
    // Slot 4 is the second entry in the list, so mixing up slot numbers and list positions would
    // show in the erase counts.
    storeDevices({paired(kept, 1), paired(removed, 4)});
    startLan();
    auto link = connect(removed);
    // Shows that the link works before the removal, so its closing later is an effect of the
    // removal.
    ASSERT_EQ(call(*link, "host.info").status, 200);

    runTask(lan().removeDevice(removed.hex()));
    ASSERT_EQ(lan().state().devices.size(), 1u);
    EXPECT_EQ(lan().state().devices[0].key, kept.keys.publicKey);
    EXPECT_EQ(stored(), lan().state().devices);
    // The link may notice the closing only after removeDevice has returned.
    EXPECT_TRUE(spinUntil([&] { return link->isClosed(); }));
    EXPECT_FALSE(connects(removed));
    EXPECT_TRUE(connects(kept));
    EXPECT_EQ(erases(engine, 4), 1);
    // The slot of the device that stays must not be touched.
    EXPECT_EQ(erases(engine, 1), 0);

    runTask(lan().removeDevice(removed.hex()));  // unknown now: nothing
    EXPECT_EQ(erases(engine, 4), 1);
    runTask(link->close());
}

TEST_F(LanPairingTest, RemovingForgetsTheDevicesLedgerEntries) {
    test::ScriptedEngine engine;
    engine.script(1, 0);
    session = engine.session;
    TestDevice device;
    storeDevices({paired(device, 2)});
    startLan();
    auto link = connect(device);
    const Json body = {{"messages", {{{"role", "user"}, {"content", "hello"}}}},
                       {"vorblen_rid", "0123456789abcdef0123"}};
    ASSERT_TRUE(finished(chat(*link, body.dump(), false)));
    // Without an entry here the zero after the removal would prove nothing.
    ASSERT_EQ(lan().ledger().sizeForTesting(), 1);
    runTask(lan().removeDevice(device.hex()));
    EXPECT_EQ(lan().ledger().sizeForTesting(), 0);
    runTask(link->close());
}

TEST_F(LanPairingTest, NoEraseGoesOutWhileAnExternalEndpointServes) {
    test::ScriptedEngine engine;
    session = engine.session;
    // The address still leads to the fake engine, so an erase sent by mistake would be recorded
    // and counted. Setting url is what marks the endpoint as external.
    session->url = QStringLiteral("http://127.0.0.1:%1/v1").arg(engine.session.port);
    TestDevice device;
    storeDevices({paired(device, 3)});
    startLan();
    runTask(lan().removeDevice(device.hex()));
    EXPECT_TRUE(lan().state().devices.empty());
    EXPECT_EQ(erases(engine, 3), 0);
}

TEST_F(LanPairingTest, AFailingEraseIsIgnored) {
    // An engine started for embeddings keeps no slot folder and answers an erase with 501.
    test::FakeLlamaServer fake;
    LlamaServerProcess embeddingsProcess;
    RuntimeTuning embeddings = test::oneThread();
    embeddings.embeddings = true;
    const EngineSession without =
        runTask(embeddingsProcess.start(2048, fake.executable(), QStringLiteral("m-00000000000000ab"),
                                        QStringLiteral("/models/tiny.gguf"), embeddings));
    // Held in an optional so that this engine can be destroyed in the middle of the test while a
    // copy of its session lives on.
    std::optional<test::ScriptedEngine> stopped(std::in_place);
    const EngineSession gone = stopped->session;
    stopped.reset();
    // The same running engine as the first case, but with a token it does not accept.
    EngineSession wrongToken = without;
    wrongToken.token = QStringLiteral("not-the-token");

    struct Case {
        const char* name;
        EngineSession serving;
    };
    const Case cases[] = {
        {"501 without a slot folder", without}, {"engine stopped", gone}, {"refused key", wrongToken}};
    std::vector<TestDevice> devices(std::size(cases));
    std::vector<PairedDevice> list;
    // Device i gets slot i + 1, as slots start at 1.
    for (size_t i = 0; i < devices.size(); ++i) list.push_back(paired(devices[i], static_cast<int>(i) + 1));
    storeDevices(list);
    startLan();
    for (size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // The session is changed while the host runs, so each removal meets a different kind of
        // failing engine.
        session = cases[i].serving;
        EXPECT_EQ(pairingFailureOf(lan().removeDevice(devices[i].hex())), "no error");
        // Of three devices, 2, 1 and then 0 remain: the removal counts although its erase failed.
        EXPECT_EQ(lan().state().devices.size(), devices.size() - i - 1);
    }
    EXPECT_TRUE(stored().empty());
    runTask(embeddingsProcess.stop());
}

TEST_F(LanPairingTest, AFailedDevicesWriteStillShutsTheRemovedDeviceOut) {
    TestDevice device;
    storeDevices({paired(device, 1)});
    startLan();
    auto link = connect(device);
    // Makes the cipher fail so that the changed device list cannot be written. The removal must
    // report that failure and still drop the device from memory and close its link.
    harness.cipher->setKeyFailing(true);
    EXPECT_NE(pairingFailureOf(lan().removeDevice(device.hex())), "no error");
    // Restored before the checks, so that the refused connection below is not caused by the
    // failing cipher.
    harness.cipher->setKeyFailing(false);
    EXPECT_TRUE(lan().state().devices.empty());
    EXPECT_TRUE(spinUntil([&] { return link->isClosed(); }));
    EXPECT_FALSE(connects(device));
    runTask(link->close());
}

// --- Identity reset ---

TEST_F(LanPairingTest, ResettingTheIdentityRunsTheHostAgainWithANewKeyAndNoDevices) {
    test::ScriptedEngine engine;
    session = engine.session;
    TestDevice device;
    storeDevices({paired(device, 2)});
    startLan();
    // A shared prompt gives the reset something to clear besides the devices.
    const Json put = {{"name", "Greeting"}, {"system", "Say hello"}};
    const HostAnswer added =
        runTask(lan().handleCall(QStringLiteral("local"), QStringLiteral("prompts.put"),
                                 QString::fromStdString(put.dump()), QStringLiteral("desk"), true));
    ASSERT_EQ(added.status, 200);
    ASSERT_EQ(lan().state().sharedPromptCount, 1);
    // A copy from before the reset, to compare with the new key.
    const std::string oldKey = *lan().state().publicKey;
    // The device is accepted now, which gives the refusal after the reset its meaning.
    ASSERT_TRUE(connects(device));

    runTask(lan().resetIdentity());
    const LanState state = lan().state();
    EXPECT_TRUE(state.running);
    ASSERT_TRUE(state.publicKey);
    EXPECT_NE(*state.publicKey, oldKey);
    EXPECT_TRUE(state.devices.empty());
    EXPECT_EQ(state.sharedPromptCount, 0);
    EXPECT_TRUE(stored().empty());
    // Asks the prompt library itself, as the count in the state is a separate value.
    EXPECT_EQ(runTask(lan().prompts().count()), 0);
    // The reset erases the slot of a device it drops, just as a single removal does.
    EXPECT_EQ(erases(engine, 2), 1);
    EXPECT_FALSE(connects(device));
}

TEST_F(LanPairingTest, ResettingAStoppedHostLeavesItStopped) {
    startLan({}, false);
    // Resetting must not start a host that was not running, and no public key is shown while it is
    // stopped.
    runTask(lan().resetIdentity());
    EXPECT_FALSE(lan().state().running);
    EXPECT_FALSE(lan().state().publicKey);
}

}  // namespace
}  // namespace vorblen
