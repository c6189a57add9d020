/*
 * Turns host state, error values and raw quantities into the text a user reads. The functions keep
 * no state and do not depend on each other's results; they work from their arguments, with the
 * times and the localizations handed in by the caller. Sizes and countdowns have one fixed form
 * for all languages, the rest comes mostly from the localizations. Where a value has no text of
 * its own, the error, rejection and pairing functions end in a fallback message.
 */
#include "app/features/host/host_texts.h"

#include <cmath>

#include "app/l10n/app_localizations.h"
#include "app/l10n/toolkit_texts.h"

namespace vorblen {

namespace {

constexpr qint64 kBytesPerMiB = 1048576;
constexpr qint64 kBytesPerGiB = 1073741824;

// One decimal, so 12.34 gives 12.3; zero or less counts as no measurement and gives a dash.
QString speedText(double speed) {
    return speed > 0 ? QString::number(speed, 'f', 1) : QStringLiteral("—");
}

}  // namespace

// Whole MB below 1073741824 bytes, then GB with one decimal: 1610612736 gives 1.5 GB. Rounding
// comes after the choice of unit, so one byte below the limit reads 1024 MB.
QString formatBytes(qint64 bytes) {
    if (bytes < kBytesPerGiB)
        return QStringLiteral("%1 MB").arg(std::llround(static_cast<double>(bytes) / kBytesPerMiB));
    return QStringLiteral("%1 GB").arg(QString::number(static_cast<double>(bytes) / kBytesPerGiB, 'f', 1));
}

QString formatUptime(const AppLocalizations& l10n, const QDateTime& start, const QDateTime& now) {
    // At least 1, so 20 seconds, or a clock set back, reads as one minute. 3725 seconds are 62
    // minutes and read as 1 hour 2 minutes.
    const qint64 minutes = std::max<qint64>(1, start.secsTo(now) / 60);
    if (minutes < 60) return l10n.durationMinutes(static_cast<int>(minutes));
    return l10n.durationHours(static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
}

QString formatCountdown(const QDateTime& until, const QDateTime& now) {
    // Truncated: a window opened a moment ago reads 4:59, never 5:00.
    const qint64 left = std::max<qint64>(0, now.msecsTo(until) / 1000);
    // Seconds are padded to two digits: 65 gives 1:05. Minutes do not roll over into hours, so
    // 3600 gives 60:00.
    return QStringLiteral("%1:%2").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
}

// No value means that there is nothing to show: no note is set, or a measured note came without
// its speeds.
std::optional<QString> deviceNoteText(const AppLocalizations& l10n, const HostState& state) {
    // Used by the last two cases only; a general device word stands in when the failed device has
    // no name.
    const QString device = state.failedDevice.value_or(l10n.loadDevice());
    switch (state.deviceNote) {
        case LlmDeviceNote::none:
            return std::nullopt;
        case LlmDeviceNote::measuredGpu:
            if (!state.deviceSpeed) return std::nullopt;
            return l10n.llmDeviceMeasuredGpu(speedText(state.deviceSpeed->gpu), speedText(state.deviceSpeed->cpu));
        case LlmDeviceNote::measuredCpu:
            if (!state.deviceSpeed) return std::nullopt;
            return l10n.llmDeviceMeasuredCpu(speedText(state.deviceSpeed->gpu), speedText(state.deviceSpeed->cpu));
        case LlmDeviceNote::garbled:
            return l10n.llmDeviceGarbled(device);
        case LlmDeviceNote::gpuFailed:
            return l10n.llmDeviceFellBack(device);
    }
    return std::nullopt;
}

QString placementText(const AppLocalizations& l10n, const HostState& state) {
    return state.deviceLabel ? l10n.serviceOnGpu(*state.deviceLabel) : l10n.imageDeviceCpu();
}

QString hostErrorText(const AppLocalizations& l10n, HostError error, const HostState& state) {
    switch (error) {
        case HostError::noRuntime:
            return l10n.errorNoRuntime();
        case HostError::modelMissing:
            return l10n.errorModelMissingP();
        case HostError::startFailed:
            return l10n.errorStartFailed();
        case HostError::engineExited:
            return l10n.errorEngineExited();
        case HostError::portInUse:
            // The port comes from the settings; without them the message shows 0.
            return l10n.errorPortInUse(state.settings ? state.settings->localApiPort : 0);
        case HostError::imageModel:
            return l10n.errorImageModel();
        case HostError::embeddingModel:
            return l10n.errorEmbeddingModel();
        case HostError::externalUnavailable:
            return l10n.errorExternalUnavailable();
    }
    // Reached only by a value outside the listed ones. The switch has no default, so a compiler
    // can warn when a new error gets no case.
    return l10n.errorStartFailed();
}

QString rejectText(const AppLocalizations& l10n, ModelProblem problem) {
    switch (problem) {
        case ModelProblem::unreadable:
            return l10n.rejectUnreadable();
        case ModelProblem::notGguf:
            return l10n.rejectNotGguf();
        case ModelProblem::projector:
            return l10n.rejectProjector();
        case ModelProblem::split:
            return l10n.rejectSplit();
        case ModelProblem::notRunnable:
            return l10n.rejectNotRunnable();
    }
    return l10n.rejectUnreadable();
}

// The codes are compared exactly, including case; an unknown one gets the general failure text.
QString pairingFailureText(const AppLocalizations& l10n, const QString& code) {
    if (code == QLatin1String("wrong_code")) return l10n.pairingFailedWrongCode();
    if (code == QLatin1String("full")) return l10n.pairingFailedFull();
    if (code == QLatin1String("pairing_closed")) return l10n.pairingFailedClosed();
    if (code == QLatin1String("expired")) return l10n.pairingExpired();
    return l10n.pairingFailedOther();
}

// English has a word of its own here; the other languages use the toolkit's label for closing.
QString actionDismissText(const AppLocalizations& l10n) {
    if (l10n.localeName() == QLatin1String("en")) return QStringLiteral("Dismiss");
    return l10n.toolkitText(ToolkitLabel::close);
}

// Four languages use the toolkit's label for deleting, the others the app's own text for clearing
// a component.
QString actionRemoveText(const AppLocalizations& l10n) {
    const QString locale = l10n.localeName();
    if (locale == QLatin1String("id") || locale == QLatin1String("ja") || locale == QLatin1String("ru") ||
        locale == QLatin1String("vi")) {
        return l10n.toolkitText(ToolkitLabel::deleteAction);
    }
    return l10n.componentClear();
}

}  // namespace vorblen
