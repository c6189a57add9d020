/*
 * Forwards the link's free functions and static factories to nativeApi(), adding no state and
 * catching nothing, so results and exceptions reach the caller as they come.
 */
#include "app/bridge/net.h"

#include "app/bridge/native_lib_api.h"

namespace vorblen {

// An ordinary function, not a coroutine: it hands on the task it is given, so no coroutine frame
// here keeps the `args` reference after the return.
QCoro::Task<std::shared_ptr<DeviceConnection>> DeviceConnection::connect(const ConnectArgs& args) {
    return nativeApi().apiNetDeviceConnectionConnect(args);
}

QCoro::Task<std::shared_ptr<DeviceConnection>> DeviceConnection::connectFirst(const ConnectFirstArgs& args) {
    return nativeApi().apiNetDeviceConnectionConnectFirst(args);
}

QCoro::Task<std::shared_ptr<HostServer>> HostServer::start(const HostServerStartArgs& args) {
    return nativeApi().apiNetHostServerStart(args);
}

QCoro::Task<std::optional<std::string>> findHost(const FindHostArgs& args) {
    return nativeApi().apiNetFindHost(args);
}

IdentityKeys generateIdentity() {
    return nativeApi().apiNetGenerateIdentity();
}

std::string identityPublicKey(std::string_view identity) {
    return nativeApi().apiNetIdentityPublicKey(identity);
}

std::string normalizePairingCode(std::string_view code) {
    return nativeApi().apiNetNormalizePairingCode(code);
}

QCoro::Task<std::string> pairWithHost(const PairWithHostArgs& args) {
    return nativeApi().apiNetPairWithHost(args);
}

}  // namespace vorblen
