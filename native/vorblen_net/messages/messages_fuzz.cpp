// Arbitrary payloads for both readers: no crash, and whatever reads is written in a form that
// reads back to the same message and is written again to the same text.
#include <cstdint>
#include <cstdlib>

#include "vorblen_net/messages/hex.h"
#include "vorblen_net/messages/messages.h"

namespace {

using namespace vorblen::net;

template <class Message>
void check_round_trip(ByteView payload, std::optional<Message> (*read)(ByteView), Bytes (*write)(const Message&)) {
    const auto message = read(payload);
    if (!message) return;
    const Bytes written = write(*message);
    const auto again = read(written);
    if (!again || *again != *message || write(*again) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const ByteView payload(data, size);
    check_round_trip<DeviceMessage>(payload, device_message_read, device_message_write);
    check_round_trip<HostMessage>(payload, host_message_read, host_message_write);

    const auto decoded = hex_decode(as_text(payload));
    if (decoded) {
        if (decoded->size() * 2 != size) std::abort();
        const auto again = hex_decode(hex_encode(*decoded));
        if (!again || *again != *decoded) std::abort();
    }
    return 0;
}
