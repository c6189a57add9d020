// The plaintext of an address record: where the host can be reached and until when. A fixed
// 220 bytes whatever it holds, so that the sealed size tells nothing about the candidates.
// The codec checks layout only; which addresses are worth publishing or trying is decided by
// the callers. Pure; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <asio/ip/udp.hpp>

#include "vorblen_net/bytes.h"

namespace vorblen::net {

// Fixed by the wire.
inline constexpr size_t kRecordSize = 220;
inline constexpr uint8_t kRecordVersion = 1;
inline constexpr size_t kMaxRecordEntries = 8;

// Why a record operation refused; the application sees "remote:" + the name.
enum class RecordRefusal { ticket, signature, sealed, format, expired, stale };

std::string_view record_refusal_name(RecordRefusal reason);
// Throws NetError("remote", name of the reason).
[[noreturn]] void refuse(RecordRefusal reason);

struct RecordEntry {
    uint8_t kind = 0;                 // 1 to 3 once parsed; see RemoteCandidateKind
    asio::ip::udp::endpoint address;  // IPv6 zone and flow label are not stored
    bool operator==(const RecordEntry&) const = default;
};

struct RemoteRecord {
    uint64_t expiry = 0;  // Unix seconds; valid while the reader's time is before it
    std::vector<RecordEntry> entries;
};

// Writes all 220 bytes. refuse(format) for more than 8 entries. Kind bytes are written as given.
void remote_record_write(const RemoteRecord& record, std::span<uint8_t, kRecordSize> out);

// refuse(format) unless the bytes are exactly one version-1 record with zeros after its entries.
RemoteRecord remote_record_parse(ByteView plaintext);

}  // namespace vorblen::net
