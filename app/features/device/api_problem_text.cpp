/*
 * Picks the localized message for an ApiProblem with a single switch. The general failure text
 * stands after the switch, so it serves failed and would also answer for a value that has no case
 * of its own.
 */
#include "app/features/device/api_problem_text.h"

#include "app/l10n/app_localizations.h"

namespace vorblen {

QString apiProblemText(const AppLocalizations& l10n, ApiProblem problem) {
    switch (problem) {
        case ApiProblem::badAddress:
            return l10n.apiProblemBadAddress();
        case ApiProblem::notLocal:
            return l10n.apiProblemNotLocal();
        case ApiProblem::unreachable:
            return l10n.apiProblemUnreachable();
        case ApiProblem::unauthorized:
            return l10n.apiProblemUnauthorized();
        case ApiProblem::noModels:
            return l10n.apiProblemNoModels();
        case ApiProblem::failed:
            break;
    }
    return l10n.apiProblemFailed();
}

}  // namespace vorblen
