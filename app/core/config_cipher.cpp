/*
 * Refuses to build a cipher: makeConfigCipher throws StateError on every call.
 */
#include "app/core/config_cipher.h"

#include "app/core/errors.h"

namespace vorblen {

std::shared_ptr<ConfigCipher> makeConfigCipher(AppScope&) {
    throw StateError(QStringLiteral("configuration cipher not available"));
}

}  // namespace vorblen
