#include "tests/support/host_harness.h"

#include <QCoreApplication>
#include <QEvent>
#include <QString>
#include <algorithm>
#include <utility>
#include <vector>

#include "app/core/content_folders.h"
#include "app/host/embedding_controller.h"
#include "app/host/host_store.h"

namespace vorblen::test {

HostHarness::HostHarness() {
    scope->overrideWithValue(hostDirectoryProvider, std::make_shared<QString>(dir.path()));
    scope->overrideWithValue<ConfigCipher>(configCipherProvider, cipher);
    scope->overrideWithValue(sleepPowerApiProvider, std::make_shared<SleepPowerApi>(power));
    scope->overrideWithValue(localApiServerFactoryProvider,
                             std::make_shared<LocalApiServerFactory>(fakeLocalApiFactory(apis)));
    scope->overrideWithValue<SecretStore>(secretStoreProvider, secrets);
    scope->overrideWithValue(engineExecutableProvider, std::make_shared<std::optional<QString>>());
    // The chat folders too: else the host chat and the others would keep their files in the real
    // data folder, from one run to the next.
    for (const auto& [provider, name] :
         {std::pair{&deviceDirectoryProvider, "device"}, std::pair{&localChatDirectoryProvider, "host-chat"},
          std::pair{&apiChatDirectoryProvider, "api-chat"}, std::pair{&phoneChatDirectoryProvider, "phone-chat"}}) {
        scope->overrideWithValue(*provider, std::make_shared<QString>(dir.filePath(QString::fromLatin1(name))));
    }
}

HostHarness::~HostHarness() {
    // The controllers' destructors start their engines' stops detached: keep the engines to see
    // those stops end.
    std::vector<std::shared_ptr<OwnedModelServer>> engines;
    for (const Provider<OwnedModelServer>* provider : {&ownedModelServerProvider, &embeddingServerProvider}) {
        if (scope->isBuilt(*provider)) engines.push_back(scope->shared(*provider));
    }
    scope->dispose();
    const bool stopped = spinUntil([&engines] {
        return std::none_of(engines.begin(), engines.end(), [](const auto& engine) { return engine->isStopping(); });
    });
    EXPECT_TRUE(stopped) << "an engine of the harness was still stopping at the deadline";
    // What the stops handed to the event loop to delete (the engines' process objects).
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void HostHarness::storeSettings(HostSettings settings) {
    EXPECT_TRUE(isAcceptedLocalApiKey(settings.localApiKey))
        << "loading replaces the local API key " << settings.localApiKey.toStdString();
    settings.localApiPort = apiPort;
    HostStore store(dir.path(), cipher);
    runTask(store.saveSettings(std::move(settings)));
}

HostController& HostHarness::loaded() {
    HostController& host = controller();
    runTask(host.ready());
    return host;
}

}  // namespace vorblen::test
