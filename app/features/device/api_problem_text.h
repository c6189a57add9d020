// The text of a failed probe of an OpenAI-compatible endpoint, for the host's external engine
// dialog and the device's API source page.
#pragma once

#include <QString>

#include "app/core/api_endpoint.h"

namespace vorblen {

class AppLocalizations;

QString apiProblemText(const AppLocalizations& l10n, ApiProblem problem);

}  // namespace vorblen
