/*
 * Forwards the operations on a device connection or host server to the native API object, passing
 * the handle object itself as the receiver. The constructors only store the id and the release
 * function; they take no further reference. Operations ask for nativeApi() on each call, whereas
 * the destructors use the stored function pointer and so do not depend on the bridge's state.
 */
#include "app/bridge/native_handles.h"

#include "app/bridge/native_lib_api.h"

namespace vorblen {

DeviceConnectionImpl::DeviceConnectionImpl(WireHandle handle, ReleaseHandle release)
    : m_handle(handle), m_release(release) {}

DeviceConnectionImpl::~DeviceConnectionImpl() {
    // The stored id is 64 bits wide and the export takes a pointer-sized integer, so on a 64-bit
    // platform the cast loses nothing.
    m_release(static_cast<uintptr_t>(m_handle.id));
}

std::string DeviceConnectionImpl::address() {
    return nativeApi().apiNetDeviceConnectionAddress(*this);
}

// Not a coroutine itself: it returns the API's task as it is, so an exception thrown before that
// task exists reaches the caller at the call, not at the co_await.
QCoro::Task<ChatAnswer> DeviceConnectionImpl::call(const HostCall& call) {
    return nativeApi().apiNetDeviceConnectionCall(*this, call);
}

Stream<ChatChunk> DeviceConnectionImpl::chatStream(std::string_view body, bool stream) {
    return nativeApi().apiNetDeviceConnectionChatStream(*this, body, stream);
}

// Closing does not give the reference back; the destructor still does that.
QCoro::Task<> DeviceConnectionImpl::close() {
    return nativeApi().apiNetDeviceConnectionClose(*this);
}

bool DeviceConnectionImpl::isClosed() {
    return nativeApi().apiNetDeviceConnectionIsClosed(*this);
}

uint8_t DeviceConnectionImpl::layers() {
    return nativeApi().apiNetDeviceConnectionLayers(*this);
}

uint32_t DeviceConnectionImpl::rttMs() {
    return nativeApi().apiNetDeviceConnectionRttMs(*this);
}

HostServerImpl::HostServerImpl(WireHandle handle, ReleaseHandle release) : m_handle(handle), m_release(release) {}

// The release function must be the one for host servers, because the id alone does not tell the
// two kinds apart.
HostServerImpl::~HostServerImpl() {
    m_release(static_cast<uintptr_t>(m_handle.id));
}

void HostServerImpl::closePairing() {
    nativeApi().apiNetHostServerClosePairing(*this);
}

std::optional<uint16_t> HostServerImpl::ipv6Port() {
    return nativeApi().apiNetHostServerIpv6Port(*this);
}

Stream<HostNotice> HostServerImpl::notices() {
    return nativeApi().apiNetHostServerNotices(*this);
}

std::vector<OnlineDevice> HostServerImpl::onlineDevices() {
    return nativeApi().apiNetHostServerOnlineDevices(*this);
}

void HostServerImpl::openPairing(std::string_view code, uint32_t lifetimeSecs) {
    nativeApi().apiNetHostServerOpenPairing(*this, code, lifetimeSecs);
}

void HostServerImpl::partial(const HostPartial& partial) {
    nativeApi().apiNetHostServerPartial(*this, partial);
}

uint16_t HostServerImpl::port() {
    return nativeApi().apiNetHostServerPort(*this);
}

std::string HostServerImpl::publicKey() {
    return nativeApi().apiNetHostServerPublicKey(*this);
}

void HostServerImpl::queued(const HostQueued& queued) {
    nativeApi().apiNetHostServerQueued(*this, queued);
}

void HostServerImpl::reply(const HostReply& reply) {
    nativeApi().apiNetHostServerReply(*this, reply);
}

void HostServerImpl::setAllowed(std::span<const std::string> keys) {
    nativeApi().apiNetHostServerSetAllowed(*this, keys);
}

// As with a connection's close(), the reference stays held until the object is destroyed.
QCoro::Task<> HostServerImpl::shutdown() {
    return nativeApi().apiNetHostServerShutdown(*this);
}

}  // namespace vorblen
