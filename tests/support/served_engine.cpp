/*
 * Runs a host controller over a real engine process for a whole test suite: the constructor points
 * the harness's scope at the engine, serve() imports the models and starts the first one, and the
 * destructor undoes it. Scope overrides and stored settings have to be in place before the
 * controller loads. Errors while serving end up as text in the failure field.
 */
#include "tests/support/served_engine.h"

#include <QFile>
#include <exception>
#include <stdexcept>
#include <utility>
#include <variant>

#include "app/core/errors.h"
#include "app/gateway/local_api_host.h"
#include "app/gateway/local_api_server_impl.h"

namespace vorblen::test {

ServedEngine::ServedEngine(RealEngine found) : engine(std::move(found)) {
    AppScope& scope = *harness.scope;
    scope.overrideWithValue(engineExecutableProvider,
                            std::make_shared<std::optional<QString>>(QString::fromStdString(engine.server)));
    scope.overrideWithValue<OwnedModelServer>(ownedModelServerProvider, server);
}

ServedEngine::~ServedEngine() {
    // Asking for the controller here would build one just to tear it down, so a scope that never
    // built it is left alone.
    if (!harness.scope->isBuilt(hostControllerProvider)) return;
    try {
        if (m_localApi) runTask(host().setLocalApiEnabled(false));
        runTask(host().stopServing());
    } catch (const std::exception& error) {
        // An exception leaving a destructor would end the whole test program, so it becomes a test
        // failure instead.
        ADD_FAILURE() << "stopping the served engine: " << errorText(error).toStdString();
    }
}

void ServedEngine::serve(ServingOptions options) {
    try {
        serveOrThrow(std::move(options));
    } catch (const std::exception& error) {
        failure = errorText(error);
    }
}

LocalModel ServedEngine::model(const QString& name) const {
    for (const LocalModel& entry : imported) {
        if (entry.name == name) return entry;
    }
    return {};
}

LocalModel ServedEngine::import(const QString& path) {
    const ImportResult result = runTask(host().importModel(path));
    const auto* done = std::get_if<Imported>(&result);
    if (!done) throw std::runtime_error("the tiny model did not import from " + path.toStdString());
    imported.push_back(done->model);
    return done->model;
}

void ServedEngine::serveOrThrow(ServingOptions options) {
    AppScope& scope = *harness.scope;
    // Set before any step that can throw, so the destructor switches the API off even after a
    // start that failed halfway.
    m_localApi = !options.localApiKey.isEmpty();
    if (m_localApi) {
        scope.overrideWithValue(localApiServerFactoryProvider,
                                std::make_shared<LocalApiServerFactory>(localApiServerImplFactory()));
        const LocalApiBackend backend = options.backend;
        scope.overrideWith(localApiBackendProvider, [backend](AppScope& scope) {
            return std::make_shared<LocalApiBackend>(backend ? backend : makeHostApiBackend(scope));
        });
        if (!options.settings) options.settings.emplace();
        // Replaces a key already present in the given settings.
        options.settings->localApiKey = options.localApiKey;
    }
    if (options.settings) harness.storeSettings(*options.settings);
    HostController& served = harness.loaded();

    const auto copy = [this](const std::string& source, const QString& name) {
        const QString path = models.filePath(name + QStringLiteral(".gguf"));
        // QFile::copy refuses an existing target, so a name used for both a chat and an embedding
        // model throws here.
        if (!QFile::copy(QString::fromStdString(source), path)) {
            throw std::runtime_error("the tiny model could not be copied to " + path.toStdString());
        }
        return import(path);
    };
    if (options.chatModels.isEmpty()) import(QString::fromStdString(engine.model));
    for (const QString& name : options.chatModels) copy(engine.model, name);
    // A copy, since the imports below grow the vector and could leave a reference dangling. With
    // chat models a, b and embedding model e, imported holds a, b, e and a is served.
    const LocalModel first = imported.front();
    for (const QString& name : options.embeddingModels) copy(engine.embeddingModel, name);

    if (options.load) {
        LoadOptions load = first.load;
        options.load(load);
        runTask(served.updateLoadOptions(first.id, load));
    }
    runTask(served.selectModel(first.id));
    runTask(served.startServing(), options.startDeadline);
    // startServing can finish without throwing and still leave the engine not running, so the
    // status decides.
    if (served.state().status != EngineStatus::running) throw std::runtime_error("the engine did not start");
    if (m_localApi) runTask(served.setLocalApiEnabled(true));
}

}  // namespace vorblen::test
