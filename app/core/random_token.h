// Secret random tokens for bearer keys: n bytes from the system's secure source (libsodium),
// written as base64url without "=" padding (32 bytes give 43 characters). Any thread.
#pragma once

#include <QString>

namespace vorblen {

QString randomToken(int bytes = 32);

}  // namespace vorblen
