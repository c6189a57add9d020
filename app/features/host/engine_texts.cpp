/*
 * Turns a build's version and number into a label, the same in every language, and a back end into
 * its name from the message table.
 */
#include "app/features/host/engine_texts.h"

#include "app/l10n/app_localizations.h"

namespace vorblen {

QString engineBuildLabel(const QString& version, int build) {
    if (version.isEmpty()) return QStringLiteral("llama.cpp b%1").arg(build);
    return QStringLiteral("llama.cpp %1 \u00b7 b%2").arg(version).arg(build);
}

QString engineBackendName(const AppLocalizations& l10n, EngineBackend backend) {
    switch (backend) {
        case EngineBackend::Vulkan:
            return l10n.engineNameVulkan();
        case EngineBackend::Metal:
            return l10n.engineNameMetal();
        case EngineBackend::Cuda13:
            return l10n.engineNameCuda();
        case EngineBackend::Rocm:
            return l10n.engineNameRocm();
        case EngineBackend::Sycl:
            return l10n.engineNameSycl();
        case EngineBackend::Openvino:
            return l10n.engineNameOpenvino();
        case EngineBackend::Custom:
            return l10n.engineNameCustom();
    }
    // Reached only by a value outside the cases. Without a default label, compilers can warn about
    // a back end that has no name yet.
    return enumName(backend);
}

}  // namespace vorblen
