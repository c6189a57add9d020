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

    HostHarness();
    // Disposes the scope and waits, under the loop helper's deadline, for the engine stops that
    // disposal starts, so that none outlives the test.
    ~HostHarness();
    HostHarness(const HostHarness&) = delete;
    HostHarness& operator=(const HostHarness&) = delete;

    // Stores settings (with the harness's API port) for the controller to load. A local API key
    // outside "vb-" and 16 or more of [A-Za-z0-9_-] would be replaced by a new one at load, and
    // the test's requests would get 401: say so here instead.
    void storeSettings(HostSettings settings);

    HostController& controller() { return scope->read(hostControllerProvider); }
    HostController& loaded();
};

}  // namespace vorblen::test
