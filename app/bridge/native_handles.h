// The handle objects behind DeviceConnection and HostServer: each holds the id the library gave
// for its native object and owns the one reference that came with it, which its destructor gives
// back through the library's release export, exactly once. Nothing else releases it: the
// application never disposes a handle early, it drops its last std::shared_ptr.
//
// Operations forward to NativeLib's API object with the handle as their receiver. The destructor
// may run on any thread and after NativeLib has shut down: the library's reference counting is
// safe from anywhere and the export was resolved when the handle was made.
#pragma once

#include <cstdint>

#include "app/bridge/native_types.h"
#include "app/bridge/net.h"

namespace vorblen {

using ReleaseHandle = void (*)(uintptr_t id);

class DeviceConnectionImpl final : public DeviceConnection {
public:
    DeviceConnectionImpl(WireHandle handle, ReleaseHandle release);
    ~DeviceConnectionImpl() override;
    DeviceConnectionImpl(const DeviceConnectionImpl&) = delete;
    DeviceConnectionImpl& operator=(const DeviceConnectionImpl&) = delete;

    uint64_t handleId() const { return m_handle.id; }
    // The native object's size: a hint only.
    int32_t externalSize() const { return m_handle.externalSize; }

    std::string address() override;
    QCoro::Task<ChatAnswer> call(const HostCall& call) override;
    Stream<ChatChunk> chatStream(std::string_view body, bool stream) override;
    QCoro::Task<> close() override;
    bool isClosed() override;
    uint8_t layers() override;
    uint32_t rttMs() override;

private:
    WireHandle m_handle;
    ReleaseHandle m_release;
};

class HostServerImpl final : public HostServer {
public:
    HostServerImpl(WireHandle handle, ReleaseHandle release);
    ~HostServerImpl() override;
    HostServerImpl(const HostServerImpl&) = delete;
    HostServerImpl& operator=(const HostServerImpl&) = delete;

    uint64_t handleId() const { return m_handle.id; }
    int32_t externalSize() const { return m_handle.externalSize; }

    void closePairing() override;
    std::optional<uint16_t> ipv6Port() override;
    Stream<HostNotice> notices() override;
    std::vector<OnlineDevice> onlineDevices() override;
    void openPairing(std::string_view code, uint32_t lifetimeSecs) override;
    void partial(const HostPartial& partial) override;
    uint16_t port() override;
    std::string publicKey() override;
    void queued(const HostQueued& queued) override;
    void reply(const HostReply& reply) override;
    void setAllowed(std::span<const std::string> keys) override;
    QCoro::Task<> shutdown() override;

private:
    WireHandle m_handle;
    ReleaseHandle m_release;
};

}  // namespace vorblen
