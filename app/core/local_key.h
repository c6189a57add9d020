// Bearer keys that local programs present to the host's loopback API and to a device's proxy:
// "vb-" and 24 secret random bytes in base64url without padding (35 characters). Any thread.
#pragma once

#include <QString>

namespace vorblen {

QString newLocalKey();

}  // namespace vorblen
