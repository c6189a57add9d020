// The remote route through the native library: the host's master secret and the tickets it gives
// its devices, the DHT lookup keys of a ticket, sealing and opening address records, and the
// scope of an address.
//
// All synchronous. Every function checks that NativeLib is initialised first (the StateError,
// nothing allocated) and fails with NativeException carrying the library's text ("remote:ticket",
// "remote:signature", "address:..."). Arguments are views, read before the function returns.
// Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/native_types.h"

namespace vorblen {

struct RemoteTicketArgs {
    std::string_view master;
    std::string_view hostKey;
    std::string_view deviceKey;
};

struct RemoteSealArgs {
    std::string_view ticket;
    std::span<const RemoteCandidate> candidates;
    int64_t expiry = 0;    // Unix seconds; the host passes now plus 10,800
    int64_t sequence = 0;  // the host passes now, in Unix seconds: a later record is newer
};

struct RemoteOpenArgs {
    std::string_view ticket;
    const RemoteSealed& record;
    int64_t now = 0;                           // Unix seconds
    std::optional<int64_t> lastSequence = {};  // the highest seen for this host, if any
};

AddressScope addressScope(std::string_view address);
std::string remoteNewMaster();
std::string remoteTicket(const RemoteTicketArgs& args);
std::vector<std::string> remoteLookupKeys(std::string_view ticket, int64_t now);
RemoteSealed remoteSeal(const RemoteSealArgs& args);
// The record's candidates that can be dialled from outside.
std::vector<RemoteCandidate> remoteOpen(const RemoteOpenArgs& args);

}  // namespace vorblen
