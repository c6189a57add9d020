// A real llama-server that the tests of a suite share, made once in SetUpTestSuite (CI time).
// RealEngineSuite<Served> makes the suite's `Served` from the real engine and checks it before each
// test: skipped without an engine (failed where one is required), failed when the suite's engine
// did not come about. ServedEngine is the usual `Served`: a host controller of its own serving the
// tiny models, with the real local API when asked.
#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "app/engine/llama_server_process.h"
#include "app/host/host_controller.h"
#include "app/host/host_settings.h"
#include "app/host/local_api_server.h"
#include "app/models/load_options.h"
#include "app/models/local_model.h"
#include "tests/support/host_harness.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_engine.h"

namespace vorblen::test {

// What the host's library holds and how it serves.
struct ServingOptions {
    // Copies of the tiny chat model imported under these names, the first one served; none: the
    // tiny model itself, imported where it lies.
    QStringList chatModels = {};
    // Copies of the tiny embedding model, imported after the chat models.
    QStringList embeddingModels = {};
    // Applied to the served model's load options before the start; none: the host's defaults.
    std::function<void(LoadOptions&)> load = {};
    // Stored before the controller loads; none: the controller makes its own.
    std::optional<HostSettings> settings = {};
    // Non-empty: the real local API over the host's gate (stored in the settings), on once the
    // model is served.
    QString localApiKey = {};
    // The local API's backend; none: the host's own.
    LocalApiBackend backend = {};
    std::chrono::milliseconds startDeadline = kTaskDeadline;
};

class ServedEngine {
public:
    // The harness's host runs `engine`'s llama-server as its own engine process; nothing is loaded
    // yet, so a test can put more into the scope first.
    explicit ServedEngine(RealEngine engine);
    // Turns the local API off and stops serving, where they were started.
    virtual ~ServedEngine();
    ServedEngine(const ServedEngine&) = delete;
    ServedEngine& operator=(const ServedEngine&) = delete;

    // Loads the host controller, imports the models and serves. What went wrong goes to `failure`,
    // which every test of the suite then reports, rather than out of the suite's setup.
    void serve(ServingOptions options);

    HostController& host() { return harness.controller(); }
    AppScope& scope() { return *harness.scope; }
    // The imported model of that name (a copy's name, or the tiny model's file name without
    // ".gguf"), or an empty entry.
    LocalModel model(const QString& name) const;
    qint64 enginePid() const { return server->processIdForTesting(); }

    RealEngine engine;
    HostHarness harness;
    QTemporaryDir models;  // the copies
    std::shared_ptr<LlamaServerProcess> server = std::make_shared<LlamaServerProcess>();
    std::vector<LocalModel> imported;  // chat models, then embedding models
    QString failure;                   // empty while the serving is whole

private:
    void serveOrThrow(ServingOptions options);
    LocalModel import(const QString& path);

    bool m_localApi = false;
};

// The fixture of a suite whose tests share one Served, made from the real engine in
// SetUpTestSuite; Served has a QString `failure`, empty when it came about whole.
template <typename Served, typename Base = ::testing::Test>
class RealEngineSuite : public Base {
public:
    static void SetUpTestSuite() {
        if (const auto found = realEngine()) s_served = new Served(*found);
    }
    static void TearDownTestSuite() {
        delete s_served;
        s_served = nullptr;
    }

protected:
    void SetUp() override {
        Base::SetUp();
        VORBLEN_NEED_REAL_ENGINE(engine);
        (void)engine;  // the suite serves it; each test only needs it built
        ASSERT_NE(s_served, nullptr);
        ASSERT_TRUE(s_served->failure.isEmpty()) << s_served->failure.toStdString();
        SetUpServed();
    }
    // A test's own setup, once the suite's engine is there.
    virtual void SetUpServed() {}

    static inline Served* s_served = nullptr;
};

}  // namespace vorblen::test
