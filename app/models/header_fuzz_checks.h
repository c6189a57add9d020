// One fuzz input for each header reader, shared by the libFuzzer harnesses and the unit test that
// replays their seeds and past crashers in every build. Arbitrary bytes must give a result or the
// reader's own format error, within the result's bounds; anything else aborts.
#pragma once

#include <QByteArrayView>
#include <cstdint>
#include <cstdlib>

#include "app/models/gguf_header.h"
#include "app/models/image_architecture.h"

namespace vorblen::fuzz {

inline void ggufHeaderOnce(const uint8_t* data, size_t size) {
    // The reader never sees more than the first MiB of a file.
    const auto length = static_cast<qsizetype>(std::min<size_t>(size, kGgufHeaderReadLimit));
    try {
        const GgufInfo info = parseGgufHeader(QByteArrayView(data, length));
        const bool bounded =
            info.tensorCount >= 0 && info.tensorCount <= 1'000'000 && info.tensorNames.size() <= 8192 &&
            info.tensorNames.size() <= info.tensorCount &&
            (!info.architecture || (info.architecture->size() <= 64 && !info.architecture->isEmpty())) &&
            (!info.type || info.type->size() <= 32) && (!info.sizeLabel || info.sizeLabel->size() <= 32) &&
            (!info.contextLength || (*info.contextLength >= 0 && *info.contextLength <= 16'777'216)) &&
            (!info.blockCount || (*info.blockCount >= 0 && *info.blockCount <= 4096));
        if (!bounded) std::abort();
        (void)info.kind();
        (void)imageArchitectureFromTensors(info.tensorNames);
    } catch (const GgufFormatException&) {
    }
}

inline void safetensorsHeaderOnce(const uint8_t* data, size_t size) {
    const QByteArrayView bytes(data, static_cast<qsizetype>(size));
    (void)safetensorsImageArchitectureOfBytes(bytes);
    // The JSON part alone, so that inputs need no valid length prefix to reach the parser.
    (void)safetensorsHeaderArchitecture(bytes);
}

}  // namespace vorblen::fuzz
