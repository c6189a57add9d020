/*
 * Manages a folder of model files, starts an engine process and records whether a runtime was
 * found. Listing and deleting work straight on the disk without a cache, so each call sees the
 * folder as it is then. Stopping goes through the shared server object, from stop() or from the
 * destructor, and both do nothing without a process or while a stop is under way. The probe's
 * answer is kept in the notifier's state.
 */
#include "app/phone/phone_engine.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <algorithm>

#include "app/core/async/detach.h"
#include "app/core/errors.h"
#include "app/engine/model_process_ownership.h"

namespace vorblen {

namespace {

class NoPhoneRuntimeProbe final : public PhoneRuntimeProbe {
public:
    std::optional<QString> read() override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<PhoneRuntimeProbe> makeNoPhoneRuntimeProbe() {
    return std::make_shared<NoPhoneRuntimeProbe>();
}

std::unique_ptr<QProcess> launchPhoneEngine(const QString& executable, const QStringList& arguments,
                                            const QString& workingFolder) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // insert() replaces an inherited value, and does so in a copy of the environment: this process
    // keeps its own.
    environment.insert(QStringLiteral("LD_LIBRARY_PATH"), QFileInfo(executable).absolutePath());
    process->setProcessEnvironment(environment);
    process->setProgram(executable);
    process->setArguments(arguments);
    process->setWorkingDirectory(workingFolder);
    // No pipes: nothing here reads the engine's output, and the engine finds end of file at once
    // on its input.
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    // Blocks until the child has started or failed, for at most Qt's default of 30 seconds. On
    // failure the unique_ptr frees the process as the exception leaves.
    if (!process->waitForStarted()) {
        throw ProcessStartError(process->errorString());
    }
    return process;
}

PhoneEngine::PhoneEngine(QString modelFolder, std::shared_ptr<OwnedModelServer> server,
                         std::shared_ptr<PhoneRuntimeProbe> probe, QObject* parent)
    : Notifier<PhoneEngineState>(PhoneEngineState{}, parent),
      m_modelFolder(std::move(modelFolder)),
      m_server(std::move(server)),
      m_probe(std::move(probe)) {}

PhoneEngine::~PhoneEngine() {
    if (m_server && m_server->hasProcess() && !m_server->isStopping()) {
        // A destructor cannot co_await, so the stop is detached and may end after this object is
        // gone.
        detach(stopServer(m_server), QStringLiteral("phone engine stop"));
    }
}

QList<QFileInfo> PhoneEngine::listModels() const {
    QList<QFileInfo> models;
    const QDir folder(m_modelFolder);
    if (!folder.exists()) return models;
    for (const QFileInfo& entry : folder.entryInfoList(QDir::Files | QDir::Hidden)) {
        if (entry.fileName().toLower().endsWith(QLatin1String(".gguf"))) models.append(entry);
    }
    // Ordered by character code, so capitals come first: "B.gguf" before "a.gguf".
    std::sort(models.begin(), models.end(),
              [](const QFileInfo& a, const QFileInfo& b) { return a.fileName() < b.fileName(); });
    return models;
}

void PhoneEngine::deleteModel(const QString& path) {
    const QString folder = QFileInfo(m_modelFolder).canonicalFilePath();
    const QFileInfo target(path);
    const QString real = target.canonicalFilePath();
    // Canonical on both sides: "..", links to elsewhere and "local_models2" all fall outside.
    const bool inside =
        !folder.isEmpty() && !real.isEmpty() && target.isFile() && real.startsWith(folder + QLatin1Char('/'));
    if (!inside) throw ArgumentError(QStringLiteral("path: not an imported model"));
    // Removes the resolved path, the one that was checked, and not the path as passed in.
    if (!QFile::remove(real)) throw FileSystemError(QStringLiteral("Cannot delete the model"), real);
}

QCoro::Task<> PhoneEngine::stop() {
    // A stop already under way is not awaited: this returns at once, perhaps before the process
    // has ended.
    if (!m_server || !m_server->hasProcess() || m_server->isStopping()) co_return;
    auto stopping = stopServer(m_server);
    co_await std::move(stopping);
}

std::optional<QString> PhoneEngine::checkRuntime() {
    // Only a found runtime is remembered; after an empty answer the next call asks the probe
    // again.
    if (state().runtime) return state().runtime;
    PhoneEngineState next = state();
    next.runtime = m_probe->read();
    if (!next.runtime) next.status = PhoneEngineStatus::unsupported;
    setState(next);
    return next.runtime;
}

std::shared_ptr<PhoneEngine> makePhoneEngine(AppScope& scope) {
    return std::make_shared<PhoneEngine>(scope.read(phoneModelFolderProvider), scope.shared(phoneModelServerProvider),
                                         scope.shared(phoneRuntimeProbeProvider));
}

}  // namespace vorblen
