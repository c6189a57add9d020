// libFuzzer harness (scripts/fuzz) for image preparation: any bytes give a JPEG or none, never a
// crash, a read past the end or an allocation past Qt's limit.
#include <QByteArray>

#include "app/chat/tools/image_prep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)vorblen::prepareImage(QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size)));
    return 0;
}
