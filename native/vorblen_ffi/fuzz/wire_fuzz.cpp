// Arbitrary requests to the function table: the first byte picks the function, the rest is its
// argument message. The strict decoder either refuses a message or reads all of it, and what it
// read encodes back to the same bytes (a bool or flag may come back as 1 where any non-zero byte
// was given). Functions that run on the caller without a handle go through dispatch_sync, which
// must panic exactly when the decoding failed: a valid request reaches its function. Ids outside
// the table are answered with a panic too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vorblen_ffi/table/dispatch.h"
#include "vorblen_ffi/table/function_table.h"

namespace {

#define FUZZ_CHECK(condition)                                                  \
    do {                                                                       \
        if (!(condition)) {                                                    \
            std::fprintf(stderr, "wire_fuzz: check failed: %s\n", #condition); \
            std::abort();                                                      \
        }                                                                      \
    } while (false)

vorblen::ffi::Message dispatch_copy(int32_t id, vorblen::net::ByteView message) {
    auto* buffer = static_cast<uint8_t*>(std::malloc(message.size() + 1));
    if (!message.empty()) std::memcpy(buffer, message.data(), message.size());
    const auto length = static_cast<int32_t>(message.size());
    return vorblen::ffi::dispatch_sync(id, buffer, length + 1, length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorblen::ffi;
    if (size == 0 || size > (1u << 24)) return 0;
    const int32_t id = data[0];
    const vorblen::net::ByteView message(data + 1, size - 1);

    const FunctionEntry* entry = function_entry(id);
    if (entry == nullptr) {
        const Message answer = dispatch_copy(id, message);
        FUZZ_CHECK(answer.size() > 0 && answer.data()[0] == 3);
        return 0;
    }

    const auto again = entry->round_trip_for_testing(message);
    if (again) {
        FUZZ_CHECK(again->size() == message.size());
        for (size_t i = 0; i < message.size(); ++i) {
            FUZZ_CHECK((*again)[i] == message[i] || (message[i] != 0 && (*again)[i] == 1));
        }
        FUZZ_CHECK(entry->round_trip_for_testing(*again) == again);
    }

    if (entry->mode == Mode::sync && !entry->takes_handle) {
        const Message answer = dispatch_copy(id, message);
        FUZZ_CHECK(answer.size() > 0);
        FUZZ_CHECK((answer.data()[0] == 3) == !again.has_value());
    }
    return 0;
}
