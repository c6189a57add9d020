// The services the program wires at start, over the real host controller, key vault, content store,
// LAN server and native library in a scope of the test's own; the update's install over the real
// inference engine and the fake image server, both real children.
#include "app/app_services.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bridge/native_lib.h"
#include "app/bridge/storage.h"
#include "app/chat/chat_tool_kit.h"
#include "app/core/content_folders.h"
#include "app/core/device_chat_forwarder.h"
#include "app/core/discovery_port.h"
#include "app/core/host_lifecycle.h"
#include "app/host/host_controller.h"
#include "app/host/host_store.h"
#include "app/host/images/image_controller.h"
#include "app/host/lan/lan_controller.h"
#include "app/store/content_store.h"
#include "app/store/key_vault.h"
#include "app/update/update_controller.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/fake_sd_server.h"
#include "tests/support/host_harness.h"
#include "tests/support/lan_test_fixture.h"
#include "tests/support/placeholder_model.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"
#include "tests/support/update_site.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;
using test::spinUntil;

// These must match the names that ServiceBench gives its three content directories; the wipe test
// fills and checks each of them.
const char* const kContentFolders[] = {"device", "host-chat", "phone-chat"};

// Lists one level only, hidden entries included, so a leftover ".s" folder shows up. A set makes
// the comparison independent of the listing order, and a folder that does not exist gives an empty
// set.
std::set<std::string> entriesOf(const QString& folder) {
    std::set<std::string> names;
    for (const QString& name : QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)) {
        names.insert(name.toStdString());
    }
    return names;
}

// Creates the parent folders as needed. A failed ASSERT leaves only this helper: the test is
// marked as failed, but its caller goes on.
void writeSmallFile(const QString& path, const QByteArray& bytes = "{}") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// A host in a scope of its own (HostHarness: its fake cipher, power source and loopback API stay,
// as a caller's overrides do), the content folders and the security folder in its folder, and the
// LAN server on loopback.
struct ServiceBench {
    // The native library is bound once per process and a second init throws, so only the first
    // bench initialises it. The scope's overrides are all set here, before install() causes the
    // first reads.
    ServiceBench() {
        if (!NativeLib::instance().isInitialized()) {
            runTask(
                NativeLib::instance().init({.libraryPath = QString::fromUtf8(VORBLEN_FFI_LIBRARY), .api = nullptr}));
        }
        QDir().mkpath(folder("runtime"));
        // Owner-only access is what the XDG convention asks of a runtime folder. The variable
        // holds for the whole process, so each bench points it at its own folder.
        QFile::setPermissions(folder("runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(folder("runtime")));
        scope.overrideWithValue(deviceDirectoryProvider, std::make_shared<QString>(folder("device")));
        scope.overrideWithValue(localChatDirectoryProvider, std::make_shared<QString>(folder("host-chat")));
        scope.overrideWithValue(phoneChatDirectoryProvider, std::make_shared<QString>(folder("phone-chat")));
        scope.overrideWithValue(securityDirectoryProvider, std::make_shared<QString>(folder("security")));
        // Two iterations keep the password steps of these tests short.
        scope.overrideWithValue(passwordIterationsProvider, std::make_shared<int>(2));
        scope.overrideWithValue(lanBindProvider, std::make_shared<LanBind>([](int port) {
                                    return QStringLiteral("127.0.0.1:%1").arg(port);
                                }));
        scope.overrideWithValue(discoveryPortProvider, std::make_shared<uint16_t>(0));
    }

    // Asks isBuilt() first because a read would build a controller just to stop it. The body runs
    // before the members are destroyed, so the harness and its scope are still alive while the
    // tasks finish.
    ~ServiceBench() {
        if (scope.isBuilt(lanControllerProvider)) runTask(scope.read(lanControllerProvider).setEnabled(false));
        if (scope.isBuilt(imageControllerProvider)) runTask(scope.read(imageControllerProvider).stop());
        if (scope.isBuilt(hostControllerProvider)) runTask(scope.read(hostControllerProvider).stopServing());
    }

    QString folder(const char* name) const { return harness.dir.filePath(QString::fromLatin1(name)); }

    // The isBuilt() check has to come before the read, which would itself build the controller and
    // hide a missing start.
    HostController& install() {
        installAppServices(scope);
        EXPECT_TRUE(scope.isBuilt(hostControllerProvider));  // started, not only provided
        return scope.read(hostControllerProvider);
    }

    // Must stay declared before the scope reference, which is initialised from it.
    test::HostHarness harness;
    AppScope& scope = *harness.scope;
};

// Runs three combinations of the two switches, each in a new bench so that no server or setting
// carries over. The settings are stored before install() because the host loads them as it starts.
TEST(AppServices, TheHostStartsWithTheLocalApiAndTheLanServerItsStoredSettingsTurnOn) {
    struct Case {
        const char* name;
        bool localApi;
        bool lan;
    };
    const Case cases[] = {{"both on", true, true}, {"local API only", true, false}, {"both off", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceBench bench;
        HostSettings settings;
        settings.localApiEnabled = c.localApi;
        settings.lanEnabled = c.lan;
        // A port chosen per case gives the later check a definite value to compare the running
        // server's port with.
        settings.lanPort = test::freeUdpPort();
        bench.harness.storeSettings(settings);

        HostController& host = bench.install();
        runTask(host.ready());
        // The harness's loopback API, its own override, was kept.
        if (c.localApi) {
            // Being ready means the settings are loaded, not that the server is up, so its start
            // is waited for. One entry in the harness's list shows that a single server was made,
            // and by the harness's factory.
            EXPECT_TRUE(spinUntil([&] { return host.state().localApiRunning; }));
            EXPECT_EQ(bench.harness.apis->made.size(), 1u);
        }
        // Decided once the settings are in: built now or not at all.
        ASSERT_EQ(bench.scope.isBuilt(lanControllerProvider), c.lan);
        if (c.lan) {
            LanController& lan = bench.scope.read(lanControllerProvider);
            EXPECT_TRUE(spinUntil([&] { return lan.state().running; }));
            EXPECT_EQ(lan.state().port, settings.lanPort);
        }
        // An absence can only be checked after pending work is done: a server started late by a
        // refresh would otherwise be missed.
        runTask(host.refreshesDoneForTesting());
        if (!c.localApi) {
            EXPECT_TRUE(bench.harness.apis->made.empty());
        }
    }
}

// Tells the installed services from the defaults by what they do: an answer instead of an
// exception, a particular refusal text, a stored setting and files that open under the given key.
TEST(AppServices, InstallsTheHostsChatForwardTheHostAsLifecycleAndTheSealingContentStore) {
    ServiceBench bench;
    HostController& host = bench.install();
    runTask(host.ready());

    // The host's forward answers for a host that serves nothing; the default one throws.
    const DeviceChatForwarder forward = bench.scope.read(deviceChatForwarderProvider);
    // No model is being served here, so the expected result is an ordinary answer with status 503,
    // not a failed task.
    const HostAnswer answer = runTask(forward(std::nullopt, QStringLiteral("{}"), {}, 0, {}));
    EXPECT_EQ(answer.status, 503);

    // The chat's tool kit is the real one: a page fetch refuses on its own rules, where the
    // default kit says the tools are not built.
    const ChatToolKit& tools = bench.scope.read(chatToolKitProvider);
    try {
        // The ftp scheme is what gets refused. The .invalid domain is reserved and never resolves,
        // so the test depends on no outside server.
        runTask(tools.fetchPage(QStringLiteral("ftp://example.invalid/"), {}));
        // Reached only if the fetch returns. An exception of another type passes the handler below
        // and fails the test as well.
        ADD_FAILURE() << "fetched";
    } catch (const WebFailure& failure) {
        EXPECT_EQ(failure.text(), QStringLiteral("Only http and https addresses can be opened"));
    }

    // "Remember my choice" of the close dialog reaches the stored host settings.
    HostLifecycle& lifecycle = bench.scope.read(hostLifecycleProvider);
    // The cast turns the controller's address into that of its HostLifecycle base, so equal
    // pointers mean one and the same object, not a second one beside it.
    EXPECT_EQ(&lifecycle, static_cast<HostLifecycle*>(&host));
    runTask(lifecycle.setCloseBehavior(CloseBehavior::exit));
    // A second store over the same folder and cipher reads what was written to disk, not what the
    // controller holds in memory.
    HostStore store(bench.harness.dir.path(), bench.harness.cipher);
    EXPECT_EQ(runTask(store.loadSettings()).closeBehavior, CloseBehavior::exit);

    // The decoy conversations are sealed by the native library under the decoy key.
    const std::string decoyKey(32, '\x2a');
    runTask(bench.scope.read(contentStoreProvider).seed(decoyKey, QStringLiteral("en")));
    // The seeded conversations lie under ".s" in the chat folder, apart from the ordinary
    // conversations folder.
    const QDir seeded(bench.folder("host-chat") + QStringLiteral("/.s/") + kConversationsFolder);
    const QStringList files = seeded.entryList(QDir::Files);
    ASSERT_EQ(files.size(), 3);
    for (const QString& name : files) {
        SCOPED_TRACE(name.toStdString());
        QFile file(seeded.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        // The label is built from the file's name: "c-12ab.json" gives "conversation/c-12ab".
        // Opening needs the key and this label, so both must agree with those used for sealing.
        const std::string label = "conversation/" + QFileInfo(name).completeBaseName().toStdString();
        EXPECT_NO_THROW(openFile({.key = decoyKey, .label = label, .sealed = file.readAll().toStdString()}));
    }
}

// Fills the three content folders, locks the vault and unlocks it with the special password. The
// unlock must succeed while the chat content disappears.
TEST(AppServices, TheDestroyPasswordWipesTheChatContentOfEveryContentFolder) {
    ServiceBench bench;
    bench.install();
    KeyVault& vault = bench.scope.read(keyVaultProvider);
    // The vault loads asynchronously after it is built, so the passwords are set only once its
    // state is in.
    ASSERT_TRUE(spinUntil([&] { return vault.state().loaded; }));
    runTask(vault.setPassword(QStringLiteral("correct horse")));
    runTask(vault.setLockEnabled(true));
    runTask(vault.setSpecialPassword(QStringLiteral("burn it all"), false, QStringLiteral("en")));
    for (const char* name : kContentFolders) {
        const QString folder = bench.folder(name);
        // Two of these files must survive, settings.json and pairing.json. The other three must
        // go, among them a conversation under ".s".
        for (const char* file : {"settings.json", "pairing.json", "memory.json",
                                 "conversations/c-0123456789abcdef.json", ".s/conversations/c-fedcba9876543210.json"}) {
            writeSmallFile(QDir(folder).filePath(QString::fromLatin1(file)));
        }
    }
    // The files are written before the lock, so the unlock that follows is the step that finds and
    // removes them.
    vault.lock();

    runTask(vault.unlockWithPassword(QStringLiteral("burn it all")));
    // The session opens as it would with the ordinary password; only the folders below show the
    // difference.
    EXPECT_TRUE(vault.state().sessionUnlocked);
    for (const char* name : kContentFolders) {
        SCOPED_TRACE(name);
        // The exact set also rules out emptied "conversations" and ".s" folders being left behind.
        EXPECT_EQ(entriesOf(bench.folder(name)), (std::set<std::string>{"pairing.json", "settings.json"}));
    }
}

// The fake image server's process, from its journal's last server start.
qint64 imageServerPid(const test::FakeSdServer& images) {
    qint64 pid = 0;
    for (const nlohmann::json& start : images.events("start")) {
        // A start with fewer than two recorded arguments is not taken for a server start. Later
        // matches overwrite earlier ones, and the result stays 0 when there is none.
        if (start["argv"].size() > 1) pid = start.value("pid", qint64{0});
    }
    return pid;
}

// A newer release on the update site whose package is `content`.
void offerRelease(test::UpdateSite& site, const QString& folder, const QByteArray& content) {
    const QString served = QDir(folder).filePath(QStringLiteral("served.zip"));
    writeSmallFile(served, content);
    site.peer.route({{"path", "/pkg.zip"}, {"file", served.toStdString()}});
    // Hash and size come from the very bytes that are served, so the download matches its
    // manifest. For "the package" the size is 11.
    const QString sha256 = QString::fromLatin1(QCryptographicHash::hash(content, QCryptographicHash::Sha256).toHex());
    // The doubled braces around the package make "packages" an array holding one object; with one
    // pair less, the JSON library would build a plain object.
    const nlohmann::ordered_json manifest = {{"schema", 1},
                                             {"product", "vorblen"},
                                             {"version", "0.3.0"},
                                             {"packages",
                                              {{{"kind", "full"},
                                                {"url", site.peer.url("/pkg.zip")},
                                                {"size", content.size()},
                                                {"sha256", sha256.toStdString()}}}}};
    site.peer.route({{"path", "/updates/vorblen/linux.json"}, {"body", manifest.dump()}});
}

// Runs a text engine and an image server as real processes, takes an update through check,
// download and install, and records what is still alive at the moment the install script would
// start.
TEST(AppServices, AnUpdatesInstallStopsServingAndTheImageServerBeforeTheScriptStarts) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    ServiceBench bench;
    test::FakeSdServer images;
    test::UpdateSite site;
    // The test keeps its own pointer to the server so that it can ask for the process id. The
    // scope gets the same object under its base type, hence the explicit template argument below.
    auto textServer = std::make_shared<LlamaServerProcess>();
    bench.scope.overrideWithValue(engineExecutableProvider,
                                  std::make_shared<std::optional<QString>>(QString::fromStdString(engine.server)));
    bench.scope.overrideWithValue<OwnedModelServer>(ownedModelServerProvider, textServer);
    // An empty optional means there is no bundled image engine, which leaves the fake server named
    // in the settings as the one to start.
    bench.scope.overrideWithValue(bundledImageEngineProvider, std::make_shared<std::optional<QString>>());
    UpdatePaths paths;
    paths.updateFolder = bench.folder("update");
    paths.installDir = bench.folder("program");
    paths.executable = paths.installDir + QStringLiteral("/vorblen");
    ASSERT_TRUE(QDir().mkpath(paths.installDir));
    // The running version is 0.2.38 and the site offers 0.3.0. The middle number decides, 3
    // against 2, so the 38 does not matter.
    auto service = std::make_shared<UpdateService>(site.settings(), AppVersion({0, 2, 38}, 40), paths);
    bench.scope.overrideWithValue(updateServiceProvider, service);
    bool quit = false;
    // Only records the request: really quitting would end the application before the checks below.
    bench.scope.overrideWithValue(updateQuitProvider, std::make_shared<UpdateQuit>([&quit] { quit = true; }));

    const LocalModel picture =
        test::placeholderModel(bench.harness.dir.path(), QStringLiteral("picture"), ModelKind::image);
    HostSettings settings;
    settings.selectedImageModelId = picture.id;
    settings.imageEnginePath = images.executable();
    bench.harness.storeSettings(settings);
    // The image model goes into the store before install(), so the host finds it on loading. The
    // text model is imported later through the running controller.
    runTask(HostStore(bench.harness.dir.path(), bench.harness.cipher).saveModels({picture}));

    HostController& host = bench.install();
    runTask(host.ready());
    const ImportResult imported = runTask(host.importModel(QString::fromStdString(engine.model)));
    // The result is a variant, and std::get below would throw if the import had ended in another
    // way.
    ASSERT_TRUE(std::holds_alternative<Imported>(imported));
    runTask(host.selectModel(std::get<Imported>(imported).model.id));
    runTask(host.startServing());
    ASSERT_EQ(host.state().status, EngineStatus::running);
    ImageController& pictures = bench.scope.read(imageControllerProvider);
    runTask(pictures.start());
    ASSERT_EQ(pictures.state().status, ImageServiceStatus::running);
    // Both ids are taken while the processes run, since they are still needed after the
    // controllers have stopped them.
    const qint64 textPid = textServer->processIdForTesting();
    const qint64 imagePid = imageServerPid(images);
    // Without these checks the later ones would prove little: a process that never ran also counts
    // as gone, and a power request never made also reads as false.
    ASSERT_FALSE(test::processGone(textPid));
    ASSERT_FALSE(test::processGone(imagePid));
    ASSERT_TRUE(bench.harness.power->required);

    struct AtScriptStart {
        bool textEngineRuns;
        bool imageServerRuns;
        bool keptAwake;
    };
    std::optional<AtScriptStart> seen;
    // Takes the place of the script launch and records the state at that instant. Checks made
    // after install() returns could not tell whether the stops came before the launch or after it.
    service->setScriptLaunchForTesting([&](const InstallRequest&) {
        seen = AtScriptStart{!test::processGone(textPid), !test::processGone(imagePid), bench.harness.power->required};
    });
    UpdateController& update = bench.scope.read(updateControllerProvider);
    offerRelease(site, bench.folder("site"), "the package");
    runTask(update.check());
    runTask(update.download());
    // The offered package has been downloaded by now, so the install below starts from the ready
    // stage.
    ASSERT_EQ(update.state().stage, UpdateStage::ready);

    EXPECT_TRUE(runTask(update.install()));
    // An empty value would mean that the launch was never reached, and reading the fields below
    // would then be invalid.
    ASSERT_TRUE(seen.has_value());
    EXPECT_FALSE(seen->textEngineRuns);
    EXPECT_FALSE(seen->imageServerRuns);
    EXPECT_FALSE(seen->keptAwake);
    EXPECT_TRUE(quit);
    // The controllers must report the stop too, so their state agrees with the processes that are
    // gone.
    EXPECT_EQ(host.state().status, EngineStatus::stopped);
    EXPECT_EQ(pictures.state().status, ImageServiceStatus::stopped);
}

}  // namespace
}  // namespace vorblen
