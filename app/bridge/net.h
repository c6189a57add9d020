// The secure link through the native library: identities, pairing codes, pairing with a host,
// finding a host that moved on the local network, and the two handles that outlive a call: a
// device's connection to its host (DeviceConnection) and the host's server (HostServer).
//
// A handle object stands for one counted reference to its native object and gives it back once,
// in its destructor, after the last std::shared_ptr to it is gone; every call made through it
// takes a reference of its own for as long as the library works on it. close() and shutdown()
// end the native work but leave the handle usable: later calls reach the closed object and answer
// as it does (isClosed() true, port() "connect:host stopped").
//
// chatStream() and notices() return their stream at once; items the library posts before anyone
// reads wait in order. Cancelling (or dropping) a stream closes its port at once, so the library's
// next post fails: the host then refuses a waiting device "unavailable" instead of leaving it
// without an answer. A failure of the call that starts a stream (a second notices subscription:
// "internal:already subscribed") goes to the unhandled-error sink; its stream ends without items.
//
// Every entry point checks that NativeLib is initialised first (the StateError, nothing
// allocated). Failures are NativeException with the library's text, unchanged. Arguments are
// views, read before the entry point returns. Main thread only; the destructors may run anywhere.
#pragma once

#include <QCoroTask>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/native_types.h"
#include "app/core/async/stream.h"

namespace vorblen {

struct ConnectArgs {
    std::string_view identity;  // the identity secret of generateIdentity
    std::string_view address;   // an IP literal with its port
    std::string_view hostKey;
    std::optional<std::string_view> ticket = {};  // the remote ticket, when the device holds one
};

struct ConnectFirstArgs {
    std::string_view identity;
    std::span<const std::string> addresses;  // candidates in order; texts that do not parse are skipped
    std::string_view hostKey;
    std::string_view ticket;  // required on the remote route
};

struct HostCall {
    std::string_view method;  // "host.info", "remote.ticket", ...
    std::string_view body;    // JSON, "{}" when there is nothing to send
};

class DeviceConnection {
public:
    virtual ~DeviceConnection() = default;

    static QCoro::Task<std::shared_ptr<DeviceConnection>> connect(const ConnectArgs& args);
    static QCoro::Task<std::shared_ptr<DeviceConnection>> connectFirst(const ConnectFirstArgs& args);

    virtual std::string address() = 0;
    virtual QCoro::Task<ChatAnswer> call(const HostCall& call) = 0;
    // One chat: delta and queue items, then one final item, then the end.
    virtual Stream<ChatChunk> chatStream(std::string_view body, bool stream) = 0;
    virtual QCoro::Task<> close() = 0;
    virtual bool isClosed() = 0;
    virtual uint8_t layers() = 0;  // 3 with the remote ticket's layer, else 2
    virtual uint32_t rttMs() = 0;
};

struct HostServerStartArgs {
    std::string_view identity;
    std::string_view bind;  // "0.0.0.0:" and the LAN port
    std::span<const std::string> allowed = {};
    uint16_t discoveryPort = 0;
    std::optional<std::string_view> remoteMaster = {};  // only while remote access is on
};

struct HostReply {
    int64_t id = 0;
    uint16_t status = 0;
    std::string_view body;
};

struct HostPartial {
    int64_t id = 0;
    std::string_view content;
    std::string_view reasoning;
};

struct HostQueued {
    int64_t id = 0;
    uint32_t position = 0;
};

class HostServer {
public:
    virtual ~HostServer() = default;

    static QCoro::Task<std::shared_ptr<HostServer>> start(const HostServerStartArgs& args);

    virtual void closePairing() = 0;
    virtual std::optional<uint16_t> ipv6Port() = 0;
    // Once per server: a later subscription fails (see above).
    virtual Stream<HostNotice> notices() = 0;
    virtual std::vector<OnlineDevice> onlineDevices() = 0;
    // The code as normalizePairingCode gives it.
    virtual void openPairing(std::string_view code, uint32_t lifetimeSecs) = 0;
    virtual void partial(const HostPartial& partial) = 0;
    virtual uint16_t port() = 0;
    virtual std::string publicKey() = 0;
    virtual void queued(const HostQueued& queued) = 0;
    virtual void reply(const HostReply& reply) = 0;
    virtual void setAllowed(std::span<const std::string> keys) = 0;
    virtual QCoro::Task<> shutdown() = 0;
};

struct FindHostArgs {
    std::string_view hostKey;
    std::string_view lastAddress;
    uint16_t discoveryPort = 0;
};

struct PairWithHostArgs {
    std::string_view identity;
    std::string_view address;
    std::string_view code;  // as typed
    std::string_view deviceName;
};

// The host's new address, or nothing when no valid answer came.
QCoro::Task<std::optional<std::string>> findHost(const FindHostArgs& args);
IdentityKeys generateIdentity();
std::string identityPublicKey(std::string_view identity);
std::string normalizePairingCode(std::string_view code);
// The host's public key.
QCoro::Task<std::string> pairWithHost(const PairWithHostArgs& args);

}  // namespace vorblen
