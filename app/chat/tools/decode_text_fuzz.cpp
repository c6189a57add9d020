// libFuzzer harness (scripts/fuzz) for the text decoders of file text: marks, UTF-8, GBK, sniffing.
#include <QByteArrayView>

#include "app/chat/tools/file_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    (void)vorblen::decodeText(bytes);
    (void)vorblen::sniffText(bytes);
    return 0;
}
