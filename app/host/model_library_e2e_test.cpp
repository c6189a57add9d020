// The library's external endpoints against the real engine, serving with its key.
#include <gtest/gtest.h>

#include "app/engine/llama_server_process.h"
#include "app/host/host_controller.h"
#include "tests/support/engine_test_helpers.h"
#include "tests/support/host_harness.h"
#include "tests/support/qt_loop.h"
#include "tests/support/qt_print.h"
#include "tests/support/real_engine.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// Runs a real server with a key and checks the probe's outcomes against it: accepted, refused and
// not an address. The accepted endpoint is then added and its key read back.
TEST(HostModelLibrary, ProbesTheRealEngineAsAnEndpointWithItsKey) {
    VORBLEN_NEED_REAL_ENGINE(engine);
    LlamaServerProcess process;
    // The name the server gives its model, so the probe must list exactly this one.
    const QString alias = QStringLiteral("m-0123456789abcdef");
    const EngineSession session = runTask(process.start(2048, QString::fromStdString(engine.server), alias,
                                                        QString::fromStdString(engine.model), test::oneThread()),
                                          120s);
    test::HostHarness harness;
    HostController& host = harness.loaded();

    // The extra slash makes the address differ from the session's own form, so the probe has to
    // normalise it before use.
    const ExternalProbe probe =
        runTask(host.probeExternal(session.baseUrl() + QStringLiteral("/"), session.token), 60s);
    ASSERT_TRUE(probe.baseUrl);
    EXPECT_EQ(probe.models, QStringList{alias});
    EXPECT_FALSE(probe.problem);
    const ExternalProbe refused = runTask(host.probeExternal(session.baseUrl(), QStringLiteral("not-the-key")), 60s);
    EXPECT_TRUE(refused.problem);
    // Fails in parsing, so no base address comes back and no server is involved.
    const ExternalProbe garbage = runTask(host.probeExternal(QStringLiteral("::not an address::"), QString()));
    EXPECT_EQ(garbage.problem, ApiProblem::badAddress);
    EXPECT_FALSE(garbage.baseUrl);

    // The library starts empty, so this first entry also becomes the selected text model.
    const LocalModel added = runTask(host.addExternalModel(*probe.baseUrl, session.token, alias, false));
    EXPECT_EQ(runTask(host.externalKey(added.id)), session.token);
    EXPECT_EQ(host.state().settings->selectedModelId, added.id);
    runTask(process.stop());
}

}  // namespace
}  // namespace vorblen
