// The phone build's own engine: the folder of imported models ("local_models" in the application
// data folder) and the engine process that would serve one of them. On the desktop the runtime
// probe finds nothing, the engine reports `unsupported`, and nothing here starts a model.
//
// Guarantees: deleteModel removes only a file whose real path (links and ".." resolved) lies in
// the real model folder; everything else fails and nothing is deleted. Main thread only.
#pragma once

#include <QCoroTask>
#include <QFileInfo>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>
#include <optional>

#include "app/core/app_scope.h"
#include "app/core/content_folders.h"
#include "app/core/notifier.h"
#include "app/engine/llama_server_process.h"

namespace vorblen {

enum class PhoneEngineStatus { stopped, unsupported, running };
enum class PhoneEngineProblem { noEngine, notGguf, tooLarge, startFailed, exited };

struct PhoneEngineState {
    PhoneEngineStatus status = PhoneEngineStatus::stopped;
    std::optional<QString> runtime;  // the phone's engine runtime, as the probe described it
    std::optional<PhoneEngineProblem> problem;

    bool operator==(const PhoneEngineState&) const = default;
};

class PhoneRuntimeProbe {
public:
    virtual ~PhoneRuntimeProbe() = default;
    virtual std::optional<QString> read() = 0;
};

// The only probe there is: no phone runtime here.
std::shared_ptr<PhoneRuntimeProbe> makeNoPhoneRuntimeProbe();

// Starts the engine with LD_LIBRARY_PATH set to the executable's own folder, where the phone's
// engine keeps its libraries. Throws ProcessStartError when it does not start.
std::unique_ptr<QProcess> launchPhoneEngine(const QString& executable, const QStringList& arguments,
                                            const QString& workingFolder);

class PhoneEngine : public Notifier<PhoneEngineState> {
    Q_OBJECT
public:
    PhoneEngine(QString modelFolder, std::shared_ptr<OwnedModelServer> server, std::shared_ptr<PhoneRuntimeProbe> probe,
                QObject* parent = nullptr);
    // Stops a running engine process.
    ~PhoneEngine() override;

    const QString& modelFolder() const { return m_modelFolder; }
    // The ".gguf" files (any letter case) directly in the folder, sorted by name; none without it.
    QList<QFileInfo> listModels() const;
    // ArgumentError "not an imported model" for anything outside the folder.
    void deleteModel(const QString& path);
    QCoro::Task<> stop();
    // The runtime in the state, else the probe's answer; without one the status is unsupported.
    std::optional<QString> checkRuntime();

private:
    QString m_modelFolder;
    std::shared_ptr<OwnedModelServer> m_server;
    std::shared_ptr<PhoneRuntimeProbe> m_probe;
};

inline const Provider<bool> phoneLocalAvailableProvider{"phoneLocalAvailable",
                                                        [](AppScope&) { return std::make_shared<bool>(false); }};
inline const Provider<QString> phoneModelFolderProvider{
    "phoneModelFolder",
    [](AppScope&) { return std::make_shared<QString>(appDataFolder(QStringLiteral("local_models"))); }};
inline const Provider<PhoneRuntimeProbe> phoneRuntimeProbeProvider{"phoneRuntimeProbe",
                                                                   [](AppScope&) { return makeNoPhoneRuntimeProbe(); }};
inline const Provider<OwnedModelServer> phoneModelServerProvider{
    "phoneModelServer", [](AppScope&) {
        return std::shared_ptr<OwnedModelServer>(
            std::make_shared<LlamaServerProcess>(LlamaServerLimits{}, &launchPhoneEngine));
    }};

std::shared_ptr<PhoneEngine> makePhoneEngine(AppScope& scope);

inline const Provider<PhoneEngine> phoneEngineProvider{"phoneEngine", makePhoneEngine};

}  // namespace vorblen
