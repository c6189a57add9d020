// libFuzzer harness (scripts/fuzz) for notebookText: any JSON (or none), never a throw.
#include <QByteArrayView>

#include "app/chat/tools/file_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)vorblen::notebookText(QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    return 0;
}
