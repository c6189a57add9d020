// Arbitrary bytes for the frame reader: the first two bytes pick the limit and the chunk sizes,
// the rest is the stream. No crash, never more than asked for, and what completes respects the
// limit and the announced bucket.
#include <cstdint>
#include <cstdlib>

#include "vorblen_net/frame/frame_codec.h"
#include "vorblen_net/net_error.h"

using namespace vorblen::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const uint64_t max_payload = uint64_t{1} << (data[0] % 27);
    const size_t step = 1 + data[1] % 97;
    FrameReader reader(max_payload);
    size_t offset = 2;
    try {
        while (!reader.complete() && offset < size) {
            const size_t n = std::min({reader.next_read(), step, size - offset});
            if (reader.next_read() > kFrameReadChunk) std::abort();
            reader.consume(ByteView(data + offset, n));
            offset += n;
        }
    } catch (const NetError&) {
        return 0;
    }
    if (reader.complete()) {
        const Bytes payload = reader.take_payload();
        if (payload.size() > max_payload || payload.size() + kFrameHeaderSize > offset - 2) std::abort();
    }
    return 0;
}
