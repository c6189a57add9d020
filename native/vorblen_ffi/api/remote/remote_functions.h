// Bodies of the table's synchronous remote-route functions: tickets, lookup keys, sealing and
// opening address records, and the scope of an address. Each converts the decoded arguments,
// calls one remote-route service of vorblen_net on the calling thread and passes its NetError on
// unchanged ("remote:ticket", "remote:signature", ..., "internal:random"). Stateless; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vorblen_ffi/wire/wire_types.h"
#include "vorblen_net/address/address_scope.h"
#include "vorblen_net/bytes.h"

namespace vorblen::ffi::functions {

net::AddressScope address_scope(std::string address);
std::vector<net::Bytes> remote_lookup_keys(net::Bytes ticket, int64_t now);
net::Bytes remote_new_master();
// Only the record's global candidates with a port come back, in record order.
std::vector<RemoteCandidate> remote_open(net::Bytes ticket, RemoteSealed record, int64_t now,
                                         std::optional<int64_t> last_seen_sequence);
RemoteSealed remote_seal(net::Bytes ticket, std::vector<RemoteCandidate> candidates, int64_t expiry, int64_t sequence);
net::Bytes remote_ticket(net::Bytes master, net::Bytes host_public_key, net::Bytes device_public_key);

}  // namespace vorblen::ffi::functions
