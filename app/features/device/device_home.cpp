#include "app/features/device/device_home.h"

#include "app/l10n/app_localizations.h"

namespace vorblen {

QString problemText(const AppLocalizations& l10n, LinkProblem problem) {
    switch (problem) {
        case LinkProblem::unreachable:
            return l10n.problemUnreachable();
        case LinkProblem::rejected:
            return l10n.problemRejected();
        case LinkProblem::wrongCode:
            return l10n.problemWrongCode();
        case LinkProblem::pairingClosed:
            return l10n.problemPairingClosed();
        case LinkProblem::full:
            return l10n.problemFull();
        case LinkProblem::badAddress:
            return l10n.problemBadAddress();
        case LinkProblem::notRunning:
            return l10n.problemNotRunning();
        case LinkProblem::imageUnavailable:
            return l10n.problemImageUnavailable();
        case LinkProblem::imageBusy:
            return l10n.problemImageBusy();
        case LinkProblem::imageFailed:
            return l10n.problemImageFailed();
        case LinkProblem::modelSwitchNotAllowed:
            return l10n.problemModelSwitchNotAllowed();
        case LinkProblem::modelSwitchBusy:
            return l10n.problemModelSwitchBusy();
        case LinkProblem::modelSwitchFailed:
            return l10n.problemModelSwitchFailed();
        case LinkProblem::failed:
            break;
    }
    return l10n.problemFailed();
}

}  // namespace vorblen
