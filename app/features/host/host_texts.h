// Texts of the host pages that more than one screen needs: byte counts, running time, the
// pairing countdown, the device note of the running model, the host's errors and import
// refusals, how a pairing window ended, and the generic labels the table takes from the
// toolkit. Pure functions of their arguments; main thread (the table lookup).
#pragma once

#include <QDateTime>
#include <QString>
#include <functional>
#include <optional>

#include "app/core/app_scope.h"
#include "app/host/host_state.h"
#include "app/models/model_check.h"

namespace vorblen {

class AppLocalizations;

// Below 1 GiB whole MB ("500 MB", "1024 MB"), from 1 GiB on GB with one decimal ("1.5 GB").
QString formatBytes(qint64 bytes);
// Whole minutes since the start, at least 1: "59 min", "2 h 5 min".
QString formatUptime(const AppLocalizations& l10n, const QDateTime& start, const QDateTime& now);
// Whole seconds until the moment, 0 once past, as "4:59", "0:07", "0:00".
QString formatCountdown(const QDateTime& until, const QDateTime& now);
// The note under the running model about how its device was chosen; none without one.
std::optional<QString> deviceNoteText(const AppLocalizations& l10n, const HostState& state);
// "CPU", or "GPU: <device>".
QString placementText(const AppLocalizations& l10n, const HostState& state);
QString hostErrorText(const AppLocalizations& l10n, HostError error, const HostState& state);
QString rejectText(const AppLocalizations& l10n, ModelProblem problem);
QString pairingFailureText(const AppLocalizations& l10n, const QString& code);
// "Dismiss" in English, the toolkit's "Close" elsewhere.
QString actionDismissText(const AppLocalizations& l10n);
// "Remove"; the toolkit's "Delete" where the table says so.
QString actionRemoveText(const AppLocalizations& l10n);

// The wall clock of countdowns and running times; tests put a hand-set one in.
using WallClock = std::function<QDateTime()>;
inline const Provider<WallClock> wallClockProvider{
    "wallClock", [](AppScope&) { return std::make_shared<WallClock>([] { return QDateTime::currentDateTime(); }); }};

}  // namespace vorblen
