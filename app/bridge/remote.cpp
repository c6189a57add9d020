/*
 * Forwards the remote route's calls to nativeApi() and keeps nothing between them: master, ticket
 * and record travel through the caller.
 */
#include "app/bridge/remote.h"

#include "app/bridge/native_lib_api.h"

namespace vorblen {

AddressScope addressScope(std::string_view address) {
    return nativeApi().apiRemoteAddressScope(address);
}

std::string remoteNewMaster() {
    return nativeApi().apiRemoteRemoteNewMaster();
}

std::string remoteTicket(const RemoteTicketArgs& args) {
    return nativeApi().apiRemoteRemoteTicket(args);
}

std::vector<std::string> remoteLookupKeys(std::string_view ticket, int64_t now) {
    return nativeApi().apiRemoteRemoteLookupKeys(ticket, now);
}

RemoteSealed remoteSeal(const RemoteSealArgs& args) {
    return nativeApi().apiRemoteRemoteSeal(args);
}

// No sequence is remembered here, so the caller keeps the highest one and passes it in
// `args.lastSequence`.
std::vector<RemoteCandidate> remoteOpen(const RemoteOpenArgs& args) {
    return nativeApi().apiRemoteRemoteOpen(args);
}

}  // namespace vorblen
