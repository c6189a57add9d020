// The address record operations the application calls through the bridge: the host seals the
// addresses it can be reached at for one device, the device opens what it found in the DHT.
// Argument lengths are checked here, because the bridge passes byte strings of any length.
// Only global addresses with a port go in, and only those come out: a record sealed elsewhere
// with other addresses opens, but they are dropped. Synchronous, stateless, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vorblen_net/bytes.h"
#include "vorblen_net/remote/record/remote_record.h"
#include "vorblen_net/remote/record/sealed_record.h"

namespace vorblen::net {

// The order is the index the bridge passes; a record stores the index plus one.
enum class RemoteCandidateKind : uint8_t { ipv6_direct = 0, mapped_ipv4 = 1, manual = 2 };

struct RemoteCandidate {
    RemoteCandidateKind kind = RemoteCandidateKind::ipv6_direct;
    std::string address;  // "a.b.c.d:port" or "[ipv6]:port"
    bool operator==(const RemoteCandidate&) const = default;
};

// Errors: "remote:ticket" (ticket not 32 bytes), "remote:address" (a text that is not a socket
// address), "remote:unpublishable" (port 0 or an IP that is not global), "remote:format"
// (negative expiry, more than 8 candidates), "remote:sealed" (random source or cipher failure);
// the first failing check wins, candidates in list order.
RemoteSealed remote_seal(ByteView ticket, std::span<const RemoteCandidate> candidates, int64_t expiry, int64_t seq);

// Errors: "remote:ticket", then "remote:signature", "remote:stale", "remote:sealed",
// "remote:format", "remote:expired" in the order sealed_record.h checks them. An equal sequence
// is not stale.
std::vector<RemoteCandidate> remote_open(ByteView ticket, const RemoteSealed& sealed, int64_t now,
                                         std::optional<int64_t> last_accepted);

// The entries worth dialling: port not 0 and a global IP, in record order. Kind bytes are 1 to 3
// (as parsed). Never fails.
std::vector<RemoteCandidate> record_to_candidates(std::span<const RecordEntry> entries);

}  // namespace vorblen::net
