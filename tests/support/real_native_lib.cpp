/*
 * Binds the built library, running the asynchronous init to its end on the event loop.
 */
#include "tests/support/real_native_lib.h"

#include <QString>

#include "app/bridge/native_lib.h"
#include "tests/support/qt_loop.h"

namespace vorblen::test {

void initRealNativeLib() {
    NativeLib& lib = NativeLib::instance();
    const QString path = QString::fromUtf8(VORBLEN_FFI_LIBRARY);
    // Comparing the path keeps another bound library from passing for this one.
    if (lib.isInitialized() && lib.description() == QStringLiteral("by open(%1)").arg(path)) return;
    runTask(lib.init(NativeLibOptions{path, nullptr}));
}

}  // namespace vorblen::test
