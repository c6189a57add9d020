// The names the engine screens give engine builds: the back end's display name and a build's
// label. Main thread (the message table of a widget).
#pragma once

#include <QString>

#include "app/engine/engine_catalog.h"

namespace vorblen {

class AppLocalizations;

// "llama.cpp 1.1.1 · b12977", or "llama.cpp b12977" without a version text.
QString engineBuildLabel(const QString& version, int build);
QString engineBackendName(const AppLocalizations& l10n, EngineBackend backend);

}  // namespace vorblen
