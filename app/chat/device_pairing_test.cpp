// Pairing and host keys of the device chat controller: the real key vault, configuration cipher,
// native library and files; the native link calls scripted, the host a ScriptedHostChannel, time
// moved by hand.
#include <QByteArray>
#include <QDir>
#include <QFile>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/native_exception.h"
#include "app/bridge/net.h"
#include "app/chat/device_controller.h"
#include "app/chat/testing/chat_vault.h"
#include "app/chat/tools/tool_kit.h"
#include "app/core/async/completer.h"
#include "app/core/config_cipher.h"
#include "app/core/errors.h"
#include "app/core/hex.h"
#include "app/core/secret_store.h"
#include "app/store/key_vault.h"
#include "tests/support/in_flight.h"
#include "tests/support/manual_time.h"
#include "tests/support/qt_loop.h"
#include "tests/support/scripted_host_channel.h"
#include "tests/support/task_failure.h"
#include "tests/support/unhandled_error_capture.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::ManualTime;
using test::runTask;
using test::ScriptedHostChannel;
using test::spinUntil;
using Operation = test::MemorySecretStore::Operation;

// Host keys here are 32 bytes, and the two constants differ so that a check can tell which host's
// key a pairing ended up with.
const std::string kPairedKey(32, '\x5a');
const std::string kOtherPairedKey(32, '\x3c');
// The secret store entry under which the tests plant, count and read back the device identity.
const QString kIdentityEntry = QStringLiteral("pnmezmu_kmbafm_yblkvqdu_q6");
const std::string kHomeAddress = "192.168.1.20:18251";

using PairingConnection = test::ScriptedDeviceConnection;

// Holds owned copies of one pairing call's arguments, so the record stays readable after the call
// has returned.
struct PairCall {
    std::string identity;
    std::string address;
    std::string code;
    std::string name;
};

// The native side: pairing answers a host key or fails with a native error text; connecting
// reaches the host of the address, after its gate opens when one is set.
struct PairingNative {
    std::deque<std::string> pairErrors;  // consumed first; empty text: pairs
    // Read at each pairing call, so a test changes it between two pairings to play a different
    // host.
    std::string hostKey = kPairedKey;
    std::vector<PairCall> pairs;
    // An address without an entry here behaves as a host that does not answer: connecting fails
    // with "connect:timed out".
    std::map<std::string, std::shared_ptr<ScriptedHostChannel>> hosts;
    // The map holds a copy of the test's completer. Completing the test's own one still releases
    // the waiting connect, because copies share one completion.
    std::map<std::string, Completer<void>> gates;
    std::vector<std::string> connects;

    // The parameters are taken by value so that they live in the coroutine's own frame, and the
    // error reaches the caller when it awaits the task, as a real native failure would.
    static QCoro::Task<std::string> pairOutcome(std::string error, std::string key) {
        if (!error.empty()) throw NativeException(QString::fromStdString(error));
        co_return key;
    }
    static QCoro::Task<std::shared_ptr<DeviceConnection>> reach(std::shared_ptr<ScriptedHostChannel> host,
                                                                std::string address,
                                                                std::optional<Completer<void>> gate) {
        // The gate comes before the host check, so even an address without a host fails only once
        // its gate has opened. The host itself was looked up earlier, when connect was called.
        if (gate) {
            auto waiting = gate->future();
            co_await std::move(waiting);
        }
        if (!host) throw NativeException(QStringLiteral("connect:timed out"));
        co_return std::make_shared<PairingConnection>(host, address);
    }
    static QCoro::Task<std::optional<std::string>> nowhere() { co_return std::nullopt; }

    // The lambdas keep a pointer to this object, so it must outlive each controller built on them.
    // Assigning a fresh PairingNative to it, as the table tests do, keeps the pointer valid and
    // only swaps the script and the records.
    DeviceConnector connector() {
        DeviceConnector connector;
        connector.pairWithHost = [this](const PairWithHostArgs& args) {
            pairs.push_back(PairCall{std::string(args.identity), std::string(args.address), std::string(args.code),
                                     std::string(args.deviceName)});
            std::string error;
            // Each call uses up one queued error, and an exhausted queue means success. With
            // {"refused:wrong_code", "connect:timed out"} the first two pairings fail and the
            // third returns hostKey.
            if (!pairErrors.empty()) {
                error = pairErrors.front();
                pairErrors.pop_front();
            }
            return pairOutcome(error, hostKey);
        };
        connector.connect = [this](const ConnectArgs& args) {
            const std::string address(args.address);
            // Recorded before the outcome is known, so the list counts attempts, including those
            // still held at a gate and those that fail.
            connects.push_back(address);
            const auto host = hosts.find(address);
            const auto gate = gates.find(address);
            return reach(host == hosts.end() ? nullptr : host->second, address,
                         gate == gates.end() ? std::nullopt : std::optional<Completer<void>>(gate->second));
        };
        // Passing no host makes this path fail with "connect:timed out", so a connection in these
        // tests can come only from connect with a known address.
        connector.connectFirst = [](const ConnectFirstArgs&) { return reach(nullptr, {}, std::nullopt); };
        connector.findHost = [](const FindHostArgs&) { return nowhere(); };
        return connector;
    }
};

// A ticket source that has nothing to offer, which leaves the stored address as the way to the
// host. It counts the forget calls so that unpairing can be checked.
class NoTickets final : public RemoteTickets {
public:
    int forgets = 0;
    QCoro::Task<std::optional<std::string>> ticket(QString) override { co_return std::nullopt; }
    QCoro::Task<bool> sync(std::shared_ptr<HostChannel>, QString) override { co_return false; }
    QCoro::Task<std::vector<std::string>> resolve(QString) override { co_return std::vector<std::string>{}; }
    QCoro::Task<> forget(QString) override {
        ++forgets;
        co_return;
    }
};

// Opens the controller's inner calls to the tests.
class PairingController : public DeviceController {
public:
    using DeviceController::DeviceController;
    using DeviceController::withReconnect;
};

// The co_return after the throw is never reached, but it makes the function a coroutine: the
// exception then travels in the task instead of leaving the call itself. The counter behind runs
// must outlive the task.
QCoro::Task<int> failLikeALostLink(std::shared_ptr<HostChannel>, int* runs) {
    ++*runs;
    throw NativeException(QStringLiteral("connection:closed"));
    co_return 0;
}

// Every call makes a separate host, so call counts and the closed state start anew. The answer to
// host.info is what lets state().info fill in after connecting.
std::shared_ptr<ScriptedHostChannel> answeringHost() {
    auto host = std::make_shared<ScriptedHostChannel>();
    host->calls["host.info"] = ChatAnswer{200, R"({"running":true,"model":"tiny"})"};
    return host;
}

// A static list, because a Qt message handler is a plain function and cannot capture one. It lasts
// for the whole process, so the test that uses it clears it first.
QStringList& pairingLog() {
    static QStringList lines;
    return lines;
}

// While installed, this replaces the previous handler and passes nothing on, so messages land in
// the list alone.
void keepPairingMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    pairingLog().push_back(message);
}

// Counts since the host object was made. Where connecting has already asked the same method, a
// test must take a count beforehand and compare the difference.
int askedCount(const ScriptedHostChannel& host, const std::string& method) {
    return static_cast<int>(std::count(host.askedMethods.begin(), host.askedMethods.end(), method));
}

class DevicePairingTest : public ::testing::Test {
protected:
    // The controller's reference goes first, then the scope that holds the other one, and time is
    // settled last. This body runs before the members are destroyed, so work that finishes late
    // still finds the vault, the native script and the clock.
    ~DevicePairingTest() override {
        m_controller.reset();
        m_scope.reset();
        time.settle();
    }

    // Can be called repeatedly: each call drops the old controller and scope and builds new ones
    // over the same vault, so stored pairings and secrets carry over as they would across a
    // program restart. Set realTools before calling, as it is read here.
    PairingController& start() {
        m_controller.reset();
        m_scope = std::make_unique<AppScope>();
        // The overrides must all be in place before the controller is requested below, since
        // building it resolves these providers.
        m_scope->overrideWithValue(keyVaultProvider, m_vault.vault);
        m_scope->overrideWithValue<SecretStore>(secretStoreProvider, m_vault.secrets);
        m_scope->overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(m_vault.chatDirectory()));
        m_scope->overrideWithValue(linkTimerFactoryProvider, std::make_shared<TimerFactory>(time.timers()));
        m_scope->overrideWithValue(steadyClockProvider, std::make_shared<SteadyClock>(time.clock()));
        m_scope->overrideWithValue(deviceConnectorProvider, std::make_shared<DeviceConnector>(native.connector()));
        m_scope->overrideWithValue(remoteTicketsProvider, std::static_pointer_cast<RemoteTickets>(tickets));
        if (realTools) {
            m_scope->overrideWith(chatToolKitProvider, [](AppScope& scope) {
                return std::make_shared<ChatToolKit>(realChatToolKit(scope));
            });
        }
        // Creates the test subclass but hands it out under the base type the provider promises.
        // The downcast after this block is valid because this override is what made the object.
        m_scope->overrideWith(deviceControllerProvider, [](AppScope& scope) {
            auto controller = std::make_shared<PairingController>(scope);
            controller->build();
            return std::static_pointer_cast<DeviceController>(controller);
        });
        m_controller = std::static_pointer_cast<PairingController>(m_scope->shared(deviceControllerProvider));
        // Building starts a load that finishes later. Without this wait a test could act on a
        // state that does not yet reflect the stored pairing.
        EXPECT_TRUE(spinUntil([&] { return m_controller->state().loaded; }));
        return *m_controller;
    }

    // Paired with the host at kHomeAddress and connected to it.
    std::shared_ptr<ScriptedHostChannel> pairedHost() {
        // Makes a new host and pairs again on each call, which gives every row of a table test its
        // own call counts and script.
        auto host = answeringHost();
        native.hosts[kHomeAddress] = host;
        start();
        EXPECT_EQ(runTask(controller().pair(QString::fromStdString(kHomeAddress), QStringLiteral("123456"),
                                            QStringLiteral("Phone"))),
                  std::nullopt);
        // pair returns once the pairing is stored, while the connect it starts is still running,
        // hence the separate wait.
        EXPECT_TRUE(spinUntil([&] { return state().status == LinkStatus::connected; }));
        return host;
    }

    // Reads the file through the real cipher and parses it, so it proves what a later start would
    // load. A missing, undecryptable or malformed file gives nullopt instead of an exception.
    std::optional<HostLink> storedPairing() {
        const auto config = m_scope->shared(configCipherProvider);
        try {
            const std::string text = runTask(config->read(m_vault.realFile(kPairingFile)));
            return HostLink::fromJson(nlohmann::ordered_json::parse(text));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    // The entry name is derived from the host key, so each host has its own unlock secret. This
    // one fits pairings made with kPairedKey and not those with kOtherPairedKey.
    QString unlockName() const { return DeviceController::hostKeySecretName(hexOf(kPairedKey)); }

    PairingController& controller() { return *m_controller; }
    const DeviceState& state() { return m_controller->state(); }

    ManualTime time;
    test::ChatVault m_vault;
    PairingNative native;
    bool realTools = false;  // the program's chat tools, the library client among them
    // Shared by every controller that start builds, so the forget count runs through the whole
    // test.
    std::shared_ptr<NoTickets> tickets = std::make_shared<NoTickets>();
    std::unique_ptr<AppScope> m_scope;
    std::shared_ptr<PairingController> m_controller;
};

// Three inputs are treated differently: the address loses its blanks and gains the port, a name of
// blanks becomes "Device", and the code goes through exactly as typed, inner spaces included.
TEST_F(DevicePairingTest, PairingTrimsTheAddressNamesAnUnnamedDeviceAndConnectsThroughTheHostConnection) {
    auto host = answeringHost();
    native.hosts[kHomeAddress] = host;
    start();
    // With no connection yet there is no layer count to report, which must differ from a count of
    // zero.
    EXPECT_EQ(controller().encryptionLayers(), std::nullopt);

    EXPECT_EQ(runTask(controller().pair(QStringLiteral("  192.168.1.20 "), QStringLiteral("12 34 56"),
                                        QStringLiteral("   "))),
              std::nullopt);

    ASSERT_EQ(native.pairs.size(), 1u);
    EXPECT_EQ(native.pairs[0].address, kHomeAddress);
    EXPECT_EQ(native.pairs[0].code, "12 34 56");
    EXPECT_EQ(native.pairs[0].name, "Device");
    // The identity sent is the one kept in the secret store, and the library accepts it.
    EXPECT_EQ(m_vault.secrets->value(kIdentityEntry), native.pairs[0].identity);
    EXPECT_NO_THROW(identityPublicKey(native.pairs[0].identity));

    ASSERT_TRUE(state().link);
    EXPECT_EQ(state().link->address, QString::fromStdString(kHomeAddress));
    EXPECT_EQ(state().link->hostKey, hexOf(kPairedKey));
    EXPECT_EQ(state().link->deviceName, QStringLiteral("Device"));
    // Equality with the parsed file shows that each field compared survives the round trip through
    // JSON and the cipher.
    EXPECT_EQ(storedPairing(), state().link);

    // The connect that pairing starts runs through the controller's connection.
    ASSERT_TRUE(spinUntil([&] { return state().status == LinkStatus::connected && state().info; }));
    EXPECT_EQ(controller().connectedAddress(), QString::fromStdString(kHomeAddress));
    EXPECT_EQ(controller().encryptionLayers(), 2);
    EXPECT_EQ(controller().latencyMs(), 7u);
    runTask(controller().connect());
    EXPECT_EQ(native.connects, std::vector<std::string>{kHomeAddress});  // the live one was reused
}

// The table separates addresses rejected up front from refusals by the native side. For the bad
// addresses the queued error is empty, meaning the native call would have paired, so zero calls
// proves the address check came first. Port 70000, for instance, is above the limit of 65535.
TEST_F(DevicePairingTest, AFailedPairingNamesItsProblemAndChangesNothing) {
    struct Case {
        const char* name;
        const char* address;
        const char* nativeError;
        LinkProblem problem;
        size_t pairCalls;
    };
    const Case cases[] = {
        {"host name", "laptop.local", "", LinkProblem::badAddress, 0},
        {"IPv6 without brackets", "fe80::1", "", LinkProblem::badAddress, 0},
        {"port out of range", "192.168.1.20:70000", "", LinkProblem::badAddress, 0},
        {"wrong code", "192.168.1.20", "refused:wrong_code", LinkProblem::wrongCode, 1},
        {"window closed", "192.168.1.20", "refused:pairing_closed", LinkProblem::pairingClosed, 1},
        {"refused as unknown: shown as a closed window", "192.168.1.20", "refused:not_paired",
         LinkProblem::pairingClosed, 1},
        {"no free place", "192.168.1.20", "refused:full", LinkProblem::full, 1},
        {"no answer", "192.168.1.20", "connect:timed out", LinkProblem::unreachable, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the recorded calls and also any queued error that a rejected address left unused,
        // which would otherwise be taken by the next row.
        native = PairingNative();
        native.pairErrors.push_back(c.nativeError);
        start();
        EXPECT_EQ(runTask(controller().pair(QString::fromLatin1(c.address), QStringLiteral("123456"),
                                            QStringLiteral("Phone"))),
                  c.problem);
        EXPECT_EQ(native.pairs.size(), c.pairCalls);
        EXPECT_EQ(state().link, std::nullopt);
        EXPECT_EQ(state().status, LinkStatus::unpaired);
        // Checked besides the state, because a file left behind would bring the failed pairing
        // back at the next start.
        EXPECT_FALSE(QFile::exists(m_vault.realFile(kPairingFile)));
        EXPECT_TRUE(native.connects.empty());
    }
}

// Covers the step after the host has agreed: the new pairing must be stored before it replaces the
// one in memory.
TEST_F(DevicePairingTest, APairingFileThatCannotBeWrittenFailsAndKeepsTheOldPairing) {
    pairedHost();
    const std::optional<HostLink> before = state().link;
    // A folder where the file goes: the cipher cannot replace it.
    ASSERT_TRUE(QFile::remove(m_vault.realFile(kPairingFile)));
    ASSERT_TRUE(QDir().mkpath(m_vault.realFile(kPairingFile)));
    // A different key makes an adopted new pairing visible in the link comparison below. No native
    // error is queued, so the host accepts and the failure can come only from storing.
    native.hostKey = kOtherPairedKey;

    EXPECT_EQ(
        runTask(controller().pair(QStringLiteral("192.168.1.30"), QStringLiteral("123456"), QStringLiteral("Phone"))),
        LinkProblem::failed);
    EXPECT_EQ(state().link, before);
    EXPECT_EQ(state().status, LinkStatus::connected);
    // Still the single connect of the first pairing: the live link was neither dropped nor dialled
    // again.
    EXPECT_EQ(native.connects, std::vector<std::string>{kHomeAddress});
}

// The identity is what a host recognises this device by, so replacing a valid one would cost
// existing pairings. The rows cover nothing stored, stored text the library rejects, and a usable
// key.
TEST_F(DevicePairingTest, TheIdentityIsKeptWhenValidAndMadeAnewOnlyWhenMissingOrRefused) {
    const std::string valid = generateIdentity().secret;
    struct Case {
        const char* name;
        std::optional<QString> planted;  // stored text
        bool kept;
    };
    const Case cases[] = {
        {"missing", std::nullopt, false},
        {"refused by the library", encodeSecretText("not a key"), false},
        {"valid", encodeSecretText(valid), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The store outlives the rows, so the identity left by the previous one has to go first.
        runTask(m_vault.secrets->remove(kIdentityEntry));
        if (c.planted) m_vault.secrets->setText(kIdentityEntry, *c.planted);
        native = PairingNative();
        // The host refuses, yet the identity must already be stored by then: it is settled before
        // the native call that carries it.
        native.pairErrors.push_back("refused:wrong_code");
        start();
        // Taken after planting, so the difference below counts only what pairing itself wrote: one
        // write for a new identity, none for a kept one.
        const int writesBefore = m_vault.secrets->writeCount(kIdentityEntry);
        runTask(controller().pair(QStringLiteral("192.168.1.20"), QStringLiteral("1"), QStringLiteral("P")));
        ASSERT_EQ(native.pairs.size(), 1u);
        const std::string sent = native.pairs[0].identity;
        EXPECT_NO_THROW(identityPublicKey(sent));
        EXPECT_EQ(m_vault.secrets->value(kIdentityEntry), sent);
        EXPECT_EQ(sent == valid, c.kept);
        EXPECT_EQ(m_vault.secrets->writeCount(kIdentityEntry) - writesBefore, c.kept ? 0 : 1);
    }
}

// A store that refuses to be read is not the same as an empty one. Treating it as empty would
// overwrite a valid identity, so the error has to surface and no pairing call may go out.
TEST_F(DevicePairingTest, ASecretStoreThatCannotBeReadFailsThePairingWithoutReplacingTheIdentity) {
    const std::string valid = generateIdentity().secret;
    m_vault.secrets->setText(kIdentityEntry, encodeSecretText(valid));
    start();
    // Set after start, so that loading the controller is not affected by it.
    m_vault.secrets->failOn(Operation::Read, SecretStoreError::Kind::Denied);
    // The store's error leaves pair as an exception; it is not turned into a LinkProblem value.
    const auto failure = test::failureAs<SecretStoreError>(
        controller().pair(QStringLiteral("192.168.1.20"), QStringLiteral("123456"), QStringLiteral("Phone")));
    m_vault.secrets->clearFailure(Operation::Read);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind(), SecretStoreError::Kind::Denied);
    EXPECT_TRUE(native.pairs.empty());
    EXPECT_EQ(m_vault.secrets->value(kIdentityEntry), valid);
}

// Without sharing, both calls would find no identity, each make one, and the later write would
// replace an identity already sent to a host.
TEST_F(DevicePairingTest, TwoFirstPairingsAtOnceShareOneNewIdentity) {
    start();
    // Both pairings end in a refusal, so no connect starts and the identity is the one thing in
    // play.
    native.pairErrors = {"refused:wrong_code", "refused:wrong_code"};
    // Holding the write keeps the first call in the middle of storing while the second begins,
    // which forces the overlap.
    m_vault.secrets->holdWrites();
    auto first = controller().pair(QStringLiteral("192.168.1.20"), QStringLiteral("1"), QStringLiteral("P"));
    auto second = controller().pair(QStringLiteral("192.168.1.20"), QStringLiteral("2"), QStringLiteral("P"));
    ASSERT_TRUE(spinUntil([&] { return m_vault.secrets->heldWrites() > 0; }));
    m_vault.secrets->releaseWrites();
    runTask(std::move(first));
    runTask(std::move(second));

    EXPECT_EQ(m_vault.secrets->writeCount(kIdentityEntry), 1);
    ASSERT_EQ(native.pairs.size(), 2u);
    EXPECT_EQ(native.pairs[0].identity, native.pairs[1].identity);
    EXPECT_EQ(m_vault.secrets->value(kIdentityEntry), native.pairs[0].identity);
}

// The old connect is held at its gate while the address changes, then allowed to succeed late. Its
// connection must be closed on arrival and must not take the place of the new one.
TEST_F(DevicePairingTest, ANewAddressWinsOverAConnectStillRunningToTheOldOne) {
    auto oldHost = answeringHost();
    auto newHost = answeringHost();
    native.hosts[kHomeAddress] = oldHost;
    native.hosts["192.168.1.21:18251"] = newHost;
    Completer<void> oldGate;
    native.gates[kHomeAddress] = oldGate;
    start();
    ASSERT_EQ(
        runTask(controller().pair(QString::fromStdString(kHomeAddress), QStringLiteral("1"), QStringLiteral("P"))),
        std::nullopt);
    // Waits until the dial to the old address is under way, otherwise the change of address could
    // come before it and there would be no race.
    ASSERT_TRUE(spinUntil([&] { return native.connects.size() == 1; }));
    const std::optional<HostLink> before = state().link;

    // A host name is refused, and the checks below would show it had it been stored.
    EXPECT_FALSE(runTask(controller().updateAddress(QStringLiteral("printer.local"))));
    EXPECT_TRUE(runTask(controller().updateAddress(QStringLiteral("192.168.1.21"))));
    // Opened after the change on purpose: from here the old connect returns a working connection
    // that nobody wants any more.
    oldGate.complete();

    ASSERT_TRUE(spinUntil([&] { return state().status == LinkStatus::connected; }));
    EXPECT_TRUE(spinUntil([&] { return oldHost->isClosed(); }));
    EXPECT_EQ(controller().connectedAddress(), QStringLiteral("192.168.1.21:18251"));
    ASSERT_TRUE(state().link);
    EXPECT_EQ(state().link->address, QStringLiteral("192.168.1.21:18251"));
    // A changed address is still the same pairing, so the host key and the pairing time stay as
    // they were.
    EXPECT_EQ(state().link->hostKey, before->hostKey);
    EXPECT_EQ(state().link->pairedAt, before->pairedAt);
    EXPECT_EQ(storedPairing(), state().link);
}

// A file that is already missing counts as deleted, so unpairing still goes through to its end:
// link closed, state cleared, ticket forgotten. The identity and the unlock secret stay in the
// store for a later pairing.
TEST_F(DevicePairingTest, UnpairingWithThePairingFileAlreadyGoneEndsUnpairedAndKeepsTheSecrets) {
    auto host = pairedHost();
    m_vault.secrets->setText(unlockName(), encodeSecretText(std::string(32, '\x01')));
    ASSERT_TRUE(QFile::remove(m_vault.realFile(kPairingFile)));

    runTask(controller().unpair());
    EXPECT_EQ(state().status, LinkStatus::unpaired);
    EXPECT_EQ(state().link, std::nullopt);
    EXPECT_EQ(state().info, std::nullopt);
    EXPECT_TRUE(host->isClosed());
    EXPECT_EQ(tickets->forgets, 1);
    EXPECT_TRUE(m_vault.secrets->contains(kIdentityEntry));
    EXPECT_TRUE(m_vault.secrets->contains(unlockName()));
}

// Three outcomes are kept apart: a readable object gives a filled status, an answer that cannot be
// used gives the default HostKeyStatus, and a lost link gives nullopt. A value of the wrong type
// does not count, so "locked":"yes" reads as false.
TEST_F(DevicePairingTest, TheHostKeyStatusReadsTheHostsAnswer) {
    struct Case {
        const char* name;
        std::optional<ChatAnswer> answer;  // none: the host's link is lost
        std::optional<HostKeyStatus> status;
    };
    const Case cases[] = {
        {"waiting to enroll, locked", ChatAnswer{200, R"({"waiting":"enroll","enrolled":false,"locked":true})"},
         HostKeyStatus{true, QStringLiteral("enroll"), true}},
        {"nothing awaited", ChatAnswer{200, R"({"waiting":null,"enrolled":true,"locked":"yes"})"},
         HostKeyStatus{true, std::nullopt, false}},
        {"unknown method", std::nullopt, HostKeyStatus{}},
        {"not JSON", ChatAnswer{200, "waiting"}, HostKeyStatus{}},
        {"not an object", ChatAnswer{200, "[1]"}, HostKeyStatus{}},
        {"no answer", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        native = PairingNative();
        auto host = pairedHost();
        // A row without an answer splits in two by what it expects: with an expected status the
        // method is left unscripted, and without one the call is made to fail as a lost link.
        if (c.answer) {
            host->calls["unlock.status"] = *c.answer;
        } else if (!c.status) {
            host->failingMethods["unlock.status"] = "connection:closed";
        }
        EXPECT_EQ(runTask(controller().hostKeyStatus()), c.status);
    }
}

// A clear refusal restores what was stored before, be it an earlier secret or nothing. After a
// lost answer the new secret must stay, because the host may have accepted it, and putting the
// earlier one back could leave the two sides with different secrets.
TEST_F(DevicePairingTest, EnrollingKeepsOrPutsBackTheSecretByWhatTheHostAnswered) {
    const std::string earlier(32, '\x42');
    struct Case {
        const char* name;
        bool hadSecret;
        std::optional<ChatAnswer> answer;  // none: the answer is lost
        bool enrolled;
        // What is stored afterwards: "none", "earlier" or "new".
        const char* left;
    };
    const Case cases[] = {
        {"accepted", false, ChatAnswer{200, R"({"ok":true})"}, true, "new"},
        {"accepted over an earlier secret", true, ChatAnswer{200, R"({"ok":true})"}, true, "new"},
        {"not waiting, no earlier secret", false, ChatAnswer{409, R"({"error":{"message":"Not waiting"}})"}, false,
         "none"},
        {"not waiting, an earlier secret", true, ChatAnswer{409, R"({"error":{"message":"Not waiting"}})"}, false,
         "earlier"},
        {"answer lost: the host may hold the new one", true, std::nullopt, false, "new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        native = PairingNative();
        // Removes what the previous row stored; the entry name is the same in each row because the
        // host key is.
        runTask(m_vault.secrets->remove(unlockName()));
        if (c.hadSecret) m_vault.secrets->setText(unlockName(), encodeSecretText(earlier));
        auto host = pairedHost();
        if (c.answer) {
            host->calls["unlock.enroll"] = *c.answer;
        } else {
            host->failingMethods["unlock.enroll"] = "connection:closed";
        }

        EXPECT_EQ(runTask(controller().enrollAsHostKey()), c.enrolled);
        // Sent once, also when the answer was lost.
        EXPECT_EQ(askedCount(*host, "unlock.enroll"), 1);
        const std::optional<std::string> left = m_vault.secrets->value(unlockName());
        // "new" means any value other than the planted one, since the generated secret cannot be
        // known in advance. Its length is checked separately.
        const std::string what = !left ? "none" : *left == earlier ? "earlier" : "new";
        EXPECT_EQ(what, c.left);
        if (left) {
            EXPECT_EQ(left->size(), 32u);
        }
    }
}

// Without a stored secret the controller returns false before it asks the host, which is why that
// row expects zero calls although the host would accept. A refusal and a lost answer both count as
// not granted, and neither is sent again.
TEST_F(DevicePairingTest, GrantingSendsTheStoredSecretOnceAndOnlyWhenThereIsOne) {
    struct Case {
        const char* name;
        bool stored;
        std::optional<ChatAnswer> answer;  // none: the answer is lost
        bool granted;
        int calls;
    };
    const Case cases[] = {
        {"never enrolled", false, ChatAnswer{200, R"({"ok":true})"}, false, 0},
        {"accepted", true, ChatAnswer{200, R"({"ok":true})"}, true, 1},
        {"not waiting", true, ChatAnswer{409, R"({"error":{"message":"Not waiting"}})"}, false, 1},
        {"answer lost", true, std::nullopt, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        native = PairingNative();
        runTask(m_vault.secrets->remove(unlockName()));
        if (c.stored) m_vault.secrets->setText(unlockName(), encodeSecretText(std::string(32, '\x09')));
        auto host = pairedHost();
        if (c.answer) {
            host->calls["unlock.grant"] = *c.answer;
        } else {
            host->failingMethods["unlock.grant"] = "connection:closed";
        }
        EXPECT_EQ(runTask(controller().grantHostUnlock()), c.granted);
        EXPECT_EQ(askedCount(*host, "unlock.grant"), c.calls);
    }
}

// The first message fetches library.info and the second uses the kept result, so one call serves
// both. The chat body of each message must still mention the library, which shows the kept result
// remains usable and is not just skipped.
TEST_F(DevicePairingTest, TheSharedLibraryKeptForTheNextMessageStillHasItsClient) {
    auto host = answeringHost();
    host->calls["host.info"] = ChatAnswer{200, R"({"running":true,"model":"tiny","library":true})"};
    host->calls["library.info"] = ChatAnswer{200, R"({"shared":true,"name":"Docs","files":3})"};
    native.hosts[kHomeAddress] = host;
    // Must precede start, which decides there whether the real tool kit is put in.
    realTools = true;
    start();
    ASSERT_EQ(runTask(controller().pair(QString::fromStdString(kHomeAddress), QStringLiteral("123456"),
                                        QStringLiteral("Phone"))),
              std::nullopt);
    // Waits for info as well as the link, since the library flag checked next arrives with it.
    ASSERT_TRUE(spinUntil([&] { return state().status == LinkStatus::connected && state().info; }));
    ASSERT_TRUE(state().info->library);
    const QString id = runTask(controller().newConversation());
    // Two messages within the cache's life: the second reads the library through the same client.
    for (int turn = 1; turn <= 2; ++turn) {
        SCOPED_TRACE(turn);
        runTask(controller().send(id, QStringLiteral("What do the docs say?")));
        // Each message adds one chat body, so the expected size equals the turn number and back()
        // is the body of this turn.
        ASSERT_TRUE(spinUntil([&] { return host->chatBodies.size() == static_cast<size_t>(turn); }));
        EXPECT_NE(host->chatBodies.back().find("library"), std::string::npos) << host->chatBodies.back();
    }
    EXPECT_EQ(askedCount(*host, "library.info"), 1);
}

// In the decoy view the three calls must look like those to a host without such keys: default
// status, not enrolled, not granted. The host is scripted to agree to everything and a real secret
// is stored, so zero calls can only come from the controller holding back.
TEST_F(DevicePairingTest, TheDecoyViewNeverAsksTheHostAboutItsKeys) {
    auto host = pairedHost();
    host->calls["unlock.status"] = ChatAnswer{200, R"({"waiting":"unlock","enrolled":true,"locked":true})"};
    host->calls["unlock.enroll"] = ChatAnswer{200, R"({"ok":true})"};
    host->calls["unlock.grant"] = ChatAnswer{200, R"({"ok":true})"};
    const std::string real(32, '\x0b');
    m_vault.secrets->setText(unlockName(), encodeSecretText(real));
    m_vault.addDecoy();
    m_vault.reopen(test::kDecoyPassword);
    native.hosts[kHomeAddress] = host;
    start();  // the controller is rebuilt for the new view
    ASSERT_TRUE(controller().inDecoyView());
    // The decoy view has a link too, so the answers below are not simply those of an unpaired
    // controller.
    ASSERT_TRUE(state().link);

    EXPECT_EQ(runTask(controller().hostKeyStatus()), HostKeyStatus{});
    EXPECT_FALSE(runTask(controller().enrollAsHostKey()));
    EXPECT_FALSE(runTask(controller().grantHostUnlock()));
    EXPECT_EQ(
        askedCount(*host, "unlock.status") + askedCount(*host, "unlock.enroll") + askedCount(*host, "unlock.grant"), 0);
    EXPECT_EQ(m_vault.secrets->value(unlockName()), real);
}

// A request that failed on one host must not be repeated on another, which would hand it to a
// machine it was not meant for. It ends with an error instead.
TEST_F(DevicePairingTest, ARequestBegunWithOneHostEndsWhenThePairingChangesBeforeItsResend) {
    pairedHost();
    int runs = 0;
    bool done = false;
    std::exception_ptr failure;
    // This lambda is a coroutine that captures by reference, so the closure and the locals it uses
    // must live until the task ends. They do, as the test waits for done before leaving.
    auto running = [&]() -> QCoro::Task<> {
        try {
            auto work = controller().withReconnect<int>(
                [&runs](std::shared_ptr<HostChannel> channel) { return failLikeALostLink(std::move(channel), &runs); });
            co_await std::move(work);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    };
    auto task = running();
    // Makes sure the first run has failed on the first host before the pairing is changed.
    ASSERT_TRUE(spinUntil([&] { return runs == 1; }));

    auto other = answeringHost();
    native.hosts["192.168.1.30:18251"] = other;
    native.hostKey = kOtherPairedKey;
    ASSERT_EQ(runTask(controller().pair(QStringLiteral("192.168.1.30"), QStringLiteral("1"), QStringLiteral("P"))),
              std::nullopt);
    // Timers follow the hand-moved clock, so a resend that waits on one cannot happen before this
    // step. That runs is still 1 afterwards shows the resend was given up, not merely pending.
    time.advance(600ms);
    ASSERT_TRUE(spinUntil([&] { return done; }));

    EXPECT_EQ(runs, 1);
    EXPECT_EQ(test::failureText<StateError>(failure), "Bad state: pairing changed");
}

// A forward's host killed without a close: nothing more comes on the link, and only the request
// watch's probes can tell; a host that is only slow answers them.
TEST_F(DevicePairingTest, AForwardOnTheLinkOfAKilledHostIsProbedAndAnswersUnreachable) {
    test::UnhandledErrorCapture unhandled;  // the probes given up on fail later, as the link closes
    struct Case {
        const char* name;
        bool hostDied;
    };
    for (const Case c : {Case{"killed host", true}, Case{"slow host", false}}) {
        SCOPED_TRACE(c.name);
        auto host = pairedHost();
        // The chat now waits for chunks from the test, so the request stays open while time
        // passes.
        host->byHand = true;
        if (c.hostDied) {
            // host.info is held without an answer, which is how a probe to a dead host looks from
            // this side.
            host->heldMethods.insert("host.info");
            native.hosts.erase(kHomeAddress);  // and nothing answers a new dial
        }
        // Connecting has already asked host.info, so only calls beyond this count are probes.
        const int probesBefore = askedCount(*host, "host.info");
        auto forwarding = test::startInFlight(controller().forwardRaw(QStringLiteral(R"({"messages":[]})")));
        ASSERT_TRUE(spinUntil([&] { return host->handChats.size() == 1; }));
        // Small steps let each timer and its follow-up run in turn, and the loop stops at the
        // second in which the request ends. One jump of 60 seconds would not show the probes one
        // by one.
        for (int second = 0; second < 60 && !forwarding->done; ++second) time.advance(1s);
        // The slow host has answered at least two probes in the minute and its link is still open.
        // Its late final chunk must then complete the original request normally.
        if (!c.hostDied) {
            EXPECT_FALSE(forwarding->done);
            EXPECT_GE(askedCount(*host, "host.info") - probesBefore, 2);
            EXPECT_FALSE(host->isClosed());
            ChatChunk last;
            last.done = true;
            last.status = 200;
            last.text = R"({"choices":[{"message":{"role":"assistant","content":"late"}}]})";
            host->handChats[0].add(std::move(last));
            host->handChats[0].close();
            ASSERT_TRUE(spinUntil([&] { return forwarding->done; }));
            ASSERT_TRUE(forwarding->value);
            EXPECT_EQ(forwarding->value->status, 200);
            continue;
        }
        ASSERT_TRUE(forwarding->done);
        // An unreachable host is reported as a value with status 502 and a JSON error body, not as
        // an exception from forwardRaw.
        ASSERT_TRUE(forwarding->value);
        EXPECT_EQ(forwarding->value->status, 502);
        EXPECT_EQ(nlohmann::ordered_json::parse(forwarding->value->body.toStdString())["error"]["message"],
                  "Vorblen host: unreachable");
        EXPECT_EQ(askedCount(*host, "host.info") - probesBefore, 2);  // two missed probes drop the link
        EXPECT_TRUE(host->isClosed());
        // One chat body means the forward was not sent a second time after the link dropped.
        EXPECT_EQ(host->chatBodies.size(), 1u);
        EXPECT_EQ(state().problem, LinkProblem::unreachable);
    }
}

// Drives the paths most likely to put a secret into a message: refused and failed pairings, a
// replaced identity, a lost enrolment, a refused grant and a failing store. It then searches each
// collected text for the secrets.
TEST_F(DevicePairingTest, NoIdentityCodeOrUnlockSecretReachesTheLogOrAnErrorText) {
    test::UnhandledErrorCapture unhandled;
    pairingLog().clear();
    // The handler is global to the process, so the previous one is put back before the checks.
    const QtMessageHandler previous = qInstallMessageHandler(keepPairingMessage);
    const QString code = QStringLiteral("code-5b8e21");
    QStringList seen;
    auto host = answeringHost();
    host->failingMethods["unlock.enroll"] = "connection:closed";
    host->calls["unlock.grant"] = ChatAnswer{409, R"({"error":{"message":"Not waiting for this device"}})"};
    native.hosts[kHomeAddress] = host;
    native.pairErrors = {"refused:wrong_code", "connect:timed out"};
    m_vault.secrets->setText(kIdentityEntry, encodeSecretText("not a key"));  // replaced
    start();
    // The queue holds two errors, so the attempts end as wrong code, no answer and success, in
    // that order.
    for (int attempt = 0; attempt < 3; ++attempt) {
        runTask(controller().pair(QString::fromStdString(kHomeAddress), code, QStringLiteral("Phone")));
    }
    ASSERT_TRUE(spinUntil([&] { return state().status == LinkStatus::connected; }));
    EXPECT_FALSE(runTask(controller().enrollAsHostKey()));
    EXPECT_FALSE(runTask(controller().grantHostUnlock()));
    // With writes failing, enrolling throws instead of returning false, and the text of that
    // exception is searched as well.
    m_vault.secrets->failOn(Operation::Write, SecretStoreError::Kind::Failed);
    seen << QString::fromStdString(test::failureText(controller().enrollAsHostKey()));
    m_vault.secrets->clearFailure(Operation::Write);
    runTask(controller().unpair());
    qInstallMessageHandler(previous);

    // Read at the end because pairing replaced the planted identity. The unlock secret is still
    // stored, as the first enrolment lost its answer and so kept it, and unpairing leaves both
    // entries.
    const std::string identity = m_vault.secrets->value(kIdentityEntry).value_or("");
    const std::string unlock = m_vault.secrets->value(unlockName()).value_or("");
    // The checks for presence come first, because searching for a secret that is missing would
    // prove nothing.
    ASSERT_FALSE(identity.empty());
    ASSERT_EQ(unlock.size(), 32u);
    // The keys are raw bytes, so a leak would most likely show as hex or base64. Both forms are
    // searched, while the code is looked for as typed.
    const QStringList secrets = {code, hexOf(identity),
                                 QString::fromLatin1(QByteArray::fromStdString(identity).toBase64()), hexOf(unlock),
                                 QString::fromLatin1(QByteArray::fromStdString(unlock).toBase64())};
    seen << pairingLog();
    for (const auto& error : unhandled.errors()) seen << error.context + u' ' + error.text;
    for (const QString& line : seen) {
        for (const QString& secret : secrets) {
            EXPECT_FALSE(line.contains(secret)) << line.toStdString();
        }
    }
}

}  // namespace
}  // namespace vorblen
