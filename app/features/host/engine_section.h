// The engine block of the settings page: which engine build the host uses, the installed builds,
// the downloadable packages with their progress and problems, the release check and the custom
// engine folder. A view over the engine and host controllers' states; it keeps nothing of its own
// and is built anew from them at every change. Main thread.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include "app/core/app_scope.h"
#include "app/host/host_state.h"

class QVBoxLayout;

namespace vorblen {

class AppLocalizations;
class EngineController;
struct EngineState;
class HostController;

// The message table's text of an engine problem.
QString engineProblemMessage(const AppLocalizations& l10n, EngineProblem problem);
// Whether the folder holds the engine's program as an executable regular file.
bool holdsEngineProgram(const QString& folder);

class EngineSection : public QWidget {
    Q_OBJECT
public:
    EngineSection(AppScope& scope, QWidget* parent);
    // Redraws from the given states (the controllers' own unless a test passes others).
    void render(const HostState& host, const EngineState& engines);

private:
    void rebuild();
    QCoro::Task<> chooseFolder();

    AppScope& m_scope;
    QPointer<HostController> m_host;
    QPointer<EngineController> m_engines;
    bool m_downloads = true;
    QVBoxLayout* m_layout;
    QWidget* m_body = nullptr;
};

}  // namespace vorblen
