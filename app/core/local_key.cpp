/*
 * Makes a key by joining the fixed prefix to a random token.
 */
#include "app/core/local_key.h"

#include "app/core/random_token.h"

namespace vorblen {

QString newLocalKey() {
    return QStringLiteral("vb-") + randomToken(24);
}

}  // namespace vorblen
