// A host controller in a HostHarness that really serves: the fake engine (tests/fakes) or the
// real llama-server as its shipped build. With the fake, the device list is the fake's alone (this
// machine's adapters stay out of it) and no vendor is preferred; its model files hold only the
// magic, which is all the fake reads. A real engine's models run on one thread, as on a two-core
// machine, so that the tests' own work does not contend with more.
#pragma once

#include <QFile>
#include <QFileInfo>
#include <QString>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/engine/gpu_device.h"
#include "app/host/engine_controller.h"
#include "app/host/host_controller.h"
#include "app/models/load_options.h"
#include "tests/support/fake_llama_server.h"
#include "tests/support/host_harness.h"
#include "tests/support/real_engine.h"

namespace vorblen::test {

inline void serveFakeEngine(HostHarness& harness, const FakeLlamaServer& fake) {
    AppScope& scope = *harness.scope;
    scope.overrideWithValue(engineExecutableProvider, std::make_shared<std::optional<QString>>(fake.executable()));
    scope.overrideWithValue(gpuListerProvider, std::make_shared<GpuLister>([](QString executable) {
                                return listLlamaDevices(std::move(executable), std::chrono::seconds(20),
                                                        [] { return QList<DxgiAdapter>(); });
                            }));
    scope.overrideWithValue(gpuVendorsProvider, std::make_shared<GpuVendors>());
}

// A library entry the fake engine serves, its file written at the path.
inline LocalModel fakeEngineModel(const QString& path, std::int64_t size = 1 << 20,
                                  std::optional<ModelMeta> meta = ModelMeta{}) {
    QFile file(path);
    if (file.open(QIODevice::WriteOnly)) file.write("GGUF");
    LocalModel model;
    model.path = path;
    model.id = modelIdForPath(path);
    model.name = QFileInfo(path).completeBaseName();
    model.size = size;
    model.meta = std::move(meta);
    return model;
}

inline void serveRealEngine(HostHarness& harness, const RealEngine& engine) {
    harness.scope->overrideWithValue(engineExecutableProvider,
                                     std::make_shared<std::optional<QString>>(QString::fromStdString(engine.server)));
}

// A model's load options on one thread, generation and batch alike: engine threads that share
// cores with other work wait on each other at every step, so more of them crawl on a busy machine.
inline void loadOnOneThread(LoadOptions& load) {
    load.threads = 1;
    load.batchThreads = 1;
}

// Imports a copy of the file at the path and gives the model one thread; none when the import fails.
inline std::optional<LocalModel> importOnOneThread(HostController& host, const std::string& source,
                                                   const QString& path) {
    if (!QFile::copy(QString::fromStdString(source), path)) return std::nullopt;
    const ImportResult result = runTask(host.importModel(path));
    const auto* imported = std::get_if<Imported>(&result);
    if (!imported) return std::nullopt;
    LoadOptions load = imported->model.load;
    loadOnOneThread(load);
    runTask(host.updateLoadOptions(imported->model.id, load));
    return host.state().model(imported->model.id);
}

}  // namespace vorblen::test
