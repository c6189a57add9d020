// libFuzzer harness (scripts/fuzz) for the markdown block model: any bytes as an answer, read
// into blocks whose nesting stays within the fixed depth and whose copy text can be built.
#include <QString>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/features/device/markdown_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    for (const vorblen::MdBlock& block : vorblen::parseMarkdown(text)) {
        if (block.quoteDepth > vorblen::kMdMaxDepth || block.listDepth > vorblen::kMdMaxDepth) std::abort();
        (void)vorblen::plainTextOf(block);
    }
    return 0;
}
