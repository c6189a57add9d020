// The sentence shown for each link problem of a chat controller; every screen shows link problems
// only through it.
#pragma once

#include <QString>

#include "app/chat/host_link.h"

namespace vorblen {

class AppLocalizations;

QString problemText(const AppLocalizations& l10n, LinkProblem problem);

}  // namespace vorblen
