// libFuzzer harness (scripts/fuzz) for officeText: any archive, never a throw, bounded memory.
#include <QByteArrayView>

#include "app/chat/tools/office_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)vorblen::officeText(QByteArrayView(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    return 0;
}
