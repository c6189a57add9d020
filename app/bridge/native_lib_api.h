// The application's side of the native function table: one method per function the application
// calls, named after its module and function (apiStorageSealFile is seal_file, number 46), and the
// implementation that encodes the arguments, calls the table and decodes the answer.
//
// A call: the arguments are counted, then written in the table's order into a buffer the library
// allocates at exactly their length (vec_u8_new(length), never resized), so a payload is copied
// once; a handle argument takes one reference of its own as it is written, which the library gives
// up when the call is done. The buffer goes to the library with the call. If encoding fails, nothing
// is called: an argument too long for the wire fails the count, before any library function; a
// buffer that was allocated goes back through vec_u8_free and the references taken are released.
//  - synchronous: the answer is read in place and released with free_sync_result on every path;
//  - asynchronous: the answer comes to a one-shot reply port and completes the returned task; a
//    handle in an answer that nobody awaits any more is released with the dropped value;
//  - stream: the item port is opened before encoding, the stream returned at once (net.h).
// Answers by action: 0 the value; 1 NativeException with the text, or, for a function that
// cannot fail, a FormatError saying no decoder exists, with the bytes; 3 NativePanic with the
// text; anything else UnsupportedError "Unsupported message (action=N)". An answer that does
// not decode throws the decoding error.
//
// The client keeps nothing between calls. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/dht.h"
#include "app/bridge/native_types.h"
#include "app/bridge/net.h"
#include "app/bridge/portmap.h"
#include "app/bridge/remote.h"
#include "app/bridge/storage.h"
#include "app/core/async/stream.h"

namespace vorblen {

class DeviceConnectionImpl;
class HostServerImpl;
class NativeBinding;
class NativeLibWire;
class ReplyPorts;

// Function ids: the positions of the native names in byte-wise order. 15 (HostServer_pairing_open),
// 28 (dht_running) and 47 (seal_file_legacy) are never called.
namespace native_function {
inline constexpr int32_t kDeviceConnectionAddress = 1, kDeviceConnectionCall = 2, kDeviceConnectionChatStream = 3,
                         kDeviceConnectionClose = 4, kDeviceConnectionConnect = 5, kDeviceConnectionConnectFirst = 6,
                         kDeviceConnectionIsClosed = 7, kDeviceConnectionLayers = 8, kDeviceConnectionRttMs = 9;
inline constexpr int32_t kHostServerClosePairing = 10, kHostServerIpv6Port = 11, kHostServerNotices = 12,
                         kHostServerOnlineDevices = 13, kHostServerOpenPairing = 14, kHostServerPartial = 16,
                         kHostServerPort = 17, kHostServerPublicKey = 18, kHostServerQueued = 19, kHostServerReply = 20,
                         kHostServerSetAllowed = 21, kHostServerShutdown = 22, kHostServerStart = 23;
inline constexpr int32_t kAddressScope = 24, kDeriveKey = 25, kDhtLookup = 26, kDhtPublish = 27, kDhtStop = 29,
                         kFindHost = 30, kGenerateIdentity = 31, kIdentityPublicKey = 32, kIsSealedFile = 33,
                         kNewStorageKey = 34, kNormalizePairingCode = 35, kOpenFile = 36, kPairWithHost = 37,
                         kPasswordKey = 38, kPortmapMap = 39, kPortmapUnmap = 40, kRemoteLookupKeys = 41,
                         kRemoteNewMaster = 42, kRemoteOpen = 43, kRemoteSeal = 44, kRemoteTicket = 45, kSealFile = 46,
                         kSealedFileVersion = 48;
}  // namespace native_function

class NativeLibApi {
public:
    virtual ~NativeLibApi() = default;

    // net: DeviceConnection (1 to 9)
    virtual std::string apiNetDeviceConnectionAddress(DeviceConnectionImpl& connection) = 0;
    virtual QCoro::Task<ChatAnswer> apiNetDeviceConnectionCall(DeviceConnectionImpl& connection,
                                                               const HostCall& call) = 0;
    virtual Stream<ChatChunk> apiNetDeviceConnectionChatStream(DeviceConnectionImpl& connection, std::string_view body,
                                                               bool stream) = 0;
    virtual QCoro::Task<> apiNetDeviceConnectionClose(DeviceConnectionImpl& connection) = 0;
    virtual QCoro::Task<std::shared_ptr<DeviceConnection>> apiNetDeviceConnectionConnect(const ConnectArgs& args) = 0;
    virtual QCoro::Task<std::shared_ptr<DeviceConnection>> apiNetDeviceConnectionConnectFirst(
        const ConnectFirstArgs& args) = 0;
    virtual bool apiNetDeviceConnectionIsClosed(DeviceConnectionImpl& connection) = 0;
    virtual uint8_t apiNetDeviceConnectionLayers(DeviceConnectionImpl& connection) = 0;
    virtual uint32_t apiNetDeviceConnectionRttMs(DeviceConnectionImpl& connection) = 0;

    // net: HostServer (10 to 23)
    virtual void apiNetHostServerClosePairing(HostServerImpl& server) = 0;
    virtual std::optional<uint16_t> apiNetHostServerIpv6Port(HostServerImpl& server) = 0;
    virtual Stream<HostNotice> apiNetHostServerNotices(HostServerImpl& server) = 0;
    virtual std::vector<OnlineDevice> apiNetHostServerOnlineDevices(HostServerImpl& server) = 0;
    virtual void apiNetHostServerOpenPairing(HostServerImpl& server, std::string_view code, uint32_t lifetimeSecs) = 0;
    virtual void apiNetHostServerPartial(HostServerImpl& server, const HostPartial& partial) = 0;
    virtual uint16_t apiNetHostServerPort(HostServerImpl& server) = 0;
    virtual std::string apiNetHostServerPublicKey(HostServerImpl& server) = 0;
    virtual void apiNetHostServerQueued(HostServerImpl& server, const HostQueued& queued) = 0;
    virtual void apiNetHostServerReply(HostServerImpl& server, const HostReply& reply) = 0;
    virtual void apiNetHostServerSetAllowed(HostServerImpl& server, std::span<const std::string> keys) = 0;
    virtual QCoro::Task<> apiNetHostServerShutdown(HostServerImpl& server) = 0;
    virtual QCoro::Task<std::shared_ptr<HostServer>> apiNetHostServerStart(const HostServerStartArgs& args) = 0;

    // net
    virtual QCoro::Task<std::optional<std::string>> apiNetFindHost(const FindHostArgs& args) = 0;
    virtual IdentityKeys apiNetGenerateIdentity() = 0;
    virtual std::string apiNetIdentityPublicKey(std::string_view identity) = 0;
    virtual std::string apiNetNormalizePairingCode(std::string_view code) = 0;
    virtual QCoro::Task<std::string> apiNetPairWithHost(const PairWithHostArgs& args) = 0;

    // remote
    virtual AddressScope apiRemoteAddressScope(std::string_view address) = 0;
    virtual std::vector<std::string> apiRemoteRemoteLookupKeys(std::string_view ticket, int64_t now) = 0;
    virtual std::string apiRemoteRemoteNewMaster() = 0;
    virtual std::vector<RemoteCandidate> apiRemoteRemoteOpen(const RemoteOpenArgs& args) = 0;
    virtual RemoteSealed apiRemoteRemoteSeal(const RemoteSealArgs& args) = 0;
    virtual std::string apiRemoteRemoteTicket(const RemoteTicketArgs& args) = 0;

    // dht
    virtual QCoro::Task<std::optional<RemoteSealed>> apiDhtDhtLookup(std::string_view lookupKey) = 0;
    virtual QCoro::Task<uint32_t> apiDhtDhtPublish(const RemoteSealed& record) = 0;
    virtual void apiDhtDhtStop() = 0;

    // portmap
    virtual QCoro::Task<RouterMapping> apiPortmapPortmapMap(const PortMapArgs& args) = 0;
    virtual QCoro::Task<> apiPortmapPortmapUnmap(uint16_t port) = 0;

    // storage
    virtual std::string apiStorageDeriveKey(const DeriveKeyArgs& args) = 0;
    virtual bool apiStorageIsSealedFile(std::string_view file) = 0;
    virtual std::string apiStorageNewStorageKey() = 0;
    virtual std::string apiStorageOpenFile(const OpenFileArgs& args) = 0;
    virtual QCoro::Task<std::string> apiStoragePasswordKey(const PasswordKeyArgs& args) = 0;
    virtual std::string apiStorageSealFile(const SealFileArgs& args) = 0;
    virtual uint32_t apiStorageSealedFileVersion(std::string_view file) = 0;
};

// The API object over the real library (or anything exporting its C functions). The binding,
// the handle exports and the ports must outlive it; NativeLib keeps all of them to the end.
class NativeLibApiImpl final : public NativeLibApi {
public:
    NativeLibApiImpl(NativeBinding& binding, NativeLibWire& wire, ReplyPorts& ports);

    std::string apiNetDeviceConnectionAddress(DeviceConnectionImpl& connection) override;
    QCoro::Task<ChatAnswer> apiNetDeviceConnectionCall(DeviceConnectionImpl& connection, const HostCall& call) override;
    Stream<ChatChunk> apiNetDeviceConnectionChatStream(DeviceConnectionImpl& connection, std::string_view body,
                                                       bool stream) override;
    QCoro::Task<> apiNetDeviceConnectionClose(DeviceConnectionImpl& connection) override;
    QCoro::Task<std::shared_ptr<DeviceConnection>> apiNetDeviceConnectionConnect(const ConnectArgs& args) override;
    QCoro::Task<std::shared_ptr<DeviceConnection>> apiNetDeviceConnectionConnectFirst(
        const ConnectFirstArgs& args) override;
    bool apiNetDeviceConnectionIsClosed(DeviceConnectionImpl& connection) override;
    uint8_t apiNetDeviceConnectionLayers(DeviceConnectionImpl& connection) override;
    uint32_t apiNetDeviceConnectionRttMs(DeviceConnectionImpl& connection) override;

    void apiNetHostServerClosePairing(HostServerImpl& server) override;
    std::optional<uint16_t> apiNetHostServerIpv6Port(HostServerImpl& server) override;
    Stream<HostNotice> apiNetHostServerNotices(HostServerImpl& server) override;
    std::vector<OnlineDevice> apiNetHostServerOnlineDevices(HostServerImpl& server) override;
    void apiNetHostServerOpenPairing(HostServerImpl& server, std::string_view code, uint32_t lifetimeSecs) override;
    void apiNetHostServerPartial(HostServerImpl& server, const HostPartial& partial) override;
    uint16_t apiNetHostServerPort(HostServerImpl& server) override;
    std::string apiNetHostServerPublicKey(HostServerImpl& server) override;
    void apiNetHostServerQueued(HostServerImpl& server, const HostQueued& queued) override;
    void apiNetHostServerReply(HostServerImpl& server, const HostReply& reply) override;
    void apiNetHostServerSetAllowed(HostServerImpl& server, std::span<const std::string> keys) override;
    QCoro::Task<> apiNetHostServerShutdown(HostServerImpl& server) override;
    QCoro::Task<std::shared_ptr<HostServer>> apiNetHostServerStart(const HostServerStartArgs& args) override;

    QCoro::Task<std::optional<std::string>> apiNetFindHost(const FindHostArgs& args) override;
    IdentityKeys apiNetGenerateIdentity() override;
    std::string apiNetIdentityPublicKey(std::string_view identity) override;
    std::string apiNetNormalizePairingCode(std::string_view code) override;
    QCoro::Task<std::string> apiNetPairWithHost(const PairWithHostArgs& args) override;

    AddressScope apiRemoteAddressScope(std::string_view address) override;
    std::vector<std::string> apiRemoteRemoteLookupKeys(std::string_view ticket, int64_t now) override;
    std::string apiRemoteRemoteNewMaster() override;
    std::vector<RemoteCandidate> apiRemoteRemoteOpen(const RemoteOpenArgs& args) override;
    RemoteSealed apiRemoteRemoteSeal(const RemoteSealArgs& args) override;
    std::string apiRemoteRemoteTicket(const RemoteTicketArgs& args) override;

    QCoro::Task<std::optional<RemoteSealed>> apiDhtDhtLookup(std::string_view lookupKey) override;
    QCoro::Task<uint32_t> apiDhtDhtPublish(const RemoteSealed& record) override;
    void apiDhtDhtStop() override;

    QCoro::Task<RouterMapping> apiPortmapPortmapMap(const PortMapArgs& args) override;
    QCoro::Task<> apiPortmapPortmapUnmap(uint16_t port) override;

    std::string apiStorageDeriveKey(const DeriveKeyArgs& args) override;
    bool apiStorageIsSealedFile(std::string_view file) override;
    std::string apiStorageNewStorageKey() override;
    std::string apiStorageOpenFile(const OpenFileArgs& args) override;
    QCoro::Task<std::string> apiStoragePasswordKey(const PasswordKeyArgs& args) override;
    std::string apiStorageSealFile(const SealFileArgs& args) override;
    uint32_t apiStorageSealedFileVersion(std::string_view file) override;

private:
    NativeBinding& m_binding;
    NativeLibWire& m_wire;
    ReplyPorts& m_ports;
};

// The API object of the initialised binding; the StateError before NativeLib::init.
NativeLibApi& nativeApi();

}  // namespace vorblen
