// A host controller in a scope of its own for tests: a temporary host folder, the shared fake
// cipher, a fake power source, the fake loopback API on a free port, the memory secret store and
// no shipped engine. Settings can be stored before the controller loads them.
#pragma once

#include <QTemporaryDir>
#include <memory>

#include <gtest/gtest.h>

#include "app/core/app_scope.h"
#include "app/core/secret_store.h"
#include "app/core/sleep_guard.h"
#include "app/engine/llama_server_process.h"
#include "app/host/host_controller.h"
#include "app/host/host_settings.h"
#include "tests/support/fake_config_cipher.h"
#include "tests/support/fake_local_api.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"

namespace vorblen::test {

class FakePower : public PowerApi {
public:
    void setSystemRequired(bool required) override { this->required = required; }
    PowerSource readSource() override { return source; }

    PowerSource source = PowerSource::ac;
    bool required = false;
};

struct HostHarness {
    QTemporaryDir dir;
    std::shared_ptr<AppScope> scope = std::make_shared<AppScope>();
    std::shared_ptr<FakeConfigCipher> cipher = std::make_shared<FakeConfigCipher>();
    std::shared_ptr<FakePower> power = std::make_shared<FakePower>();
    std::shared_ptr<FakeLocalApiRecord> apis = std::make_shared<FakeLocalApiRecord>();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    int apiPort = pickFreeLoopbackPort();

    HostHarness() {
        scope->overrideWithValue(hostDirectoryProvider, std::make_shared<QString>(dir.path()));
        scope->overrideWithValue<ConfigCipher>(configCipherProvider, cipher);
        scope->overrideWithValue(sleepPowerApiProvider, std::make_shared<SleepPowerApi>(power));
        scope->overrideWithValue(localApiServerFactoryProvider,
                                 std::make_shared<LocalApiServerFactory>(fakeLocalApiFactory(apis)));
        scope->overrideWithValue<SecretStore>(secretStoreProvider, secrets);
        scope->overrideWithValue(engineExecutableProvider, std::make_shared<std::optional<QString>>());
    }
    ~HostHarness() {
        scope->dispose();
        spinFor(std::chrono::milliseconds(20));  // the detached stops finish
    }

    // Stores settings (with the harness's API port) for the controller to load. A local API key
    // outside "vb-" and 16 or more of [A-Za-z0-9_-] would be replaced by a new one at load, and
    // the test's requests would get 401: say so here instead.
    void storeSettings(HostSettings settings) {
        EXPECT_TRUE(isAcceptedLocalApiKey(settings.localApiKey))
            << "loading replaces the local API key " << settings.localApiKey.toStdString();
        settings.localApiPort = apiPort;
        HostStore store(dir.path(), cipher);
        runTask(store.saveSettings(std::move(settings)));
    }

    HostController& controller() { return scope->read(hostControllerProvider); }
    HostController& loaded() {
        HostController& host = controller();
        runTask(host.ready());
        return host;
    }
};

}  // namespace vorblen::test
