// The state that every task of one running host server shares: the admitted keys and the pairing
// flag (also read by the TLS verifier and the veil), the event queue's sending end, the pairing
// window, the live connections, and the remote master. Internal to the host module.
//
// Thread-safe. Locks, each held briefly and never across a wait: the admitted set (reader/writer,
// inside PairedKeys), the pairing window, the generation, the sessions. Only one is held at a time,
// except that the online list reads the admitted set under the sessions lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>

#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/host/host_event.h"
#include "vorblen_net/messages/refuse_reason.h"
#include "vorblen_net/quic/connection.h"
#include "vorblen_net/remote/ticket/ticket_keys.h"
#include "vorblen_net/remote/veil/paired_keys.h"
#include "vorblen_net/runtime/clock.h"
#include "vorblen_net/seal/channel_keys.h"

namespace vorblen::net {

using DeviceKey = crypto::Ed25519PublicKey;

struct PairingWindow {
    std::string code;
    Clock::TimePoint deadline;
};

struct SessionEntry {
    DeviceKey device{};
    quic::Connection connection;
};

struct HostShared {
    asio::any_io_executor executor;
    std::shared_ptr<PairedKeys> allowed;
    std::atomic<bool> pairing_open{false};
    HostEventSender events;
    DeviceKey host_key{};
    std::optional<RemoteKey> remote_master;
    std::shared_ptr<Clock> clock;

    std::mutex pairing_mutex;
    std::optional<PairingWindow> pairing;
    std::mutex generation_mutex;
    uint64_t pairing_generation = 0;
    std::mutex sessions_mutex;
    std::vector<SessionEntry> sessions;  // in order of registration
};

bool is_device_admitted(const HostShared& shared, const DeviceKey& key);
// Takes the window out and closes pairing; the code only when the deadline has not passed.
std::optional<std::string> take_pairing_window(HostShared& shared);
// Unless pairing is open: closes ("pairing closed") every connection whose key is neither
// admitted nor `exempt`.
void drop_unadmitted_connections(HostShared& shared, const std::optional<DeviceKey>& exempt);
// Never waits; dropped when the queue is full or gone.
void notify_pairing_failed(HostShared& shared, RefuseReason reason);

// The session keys of one connection, set once by the first stream whose ML-KEM step succeeds.
class SessionKeyCell {
public:
    std::shared_ptr<const ChannelKeys> get() const;
    // False, leaving the first keys, when already set.
    bool set_once(std::shared_ptr<const ChannelKeys> keys);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const ChannelKeys> keys_;
};

// Tells the stream tasks of one connection that it has closed, so that a task waiting for the
// application's answer ends (and its request is forgotten) instead of waiting for ever.
class ConnectionWatch {
public:
    using Token = uint64_t;
    // Runs `poke` (which must not block) when the connection closes; at once if it has.
    Token add(std::function<void()> poke);
    void remove(Token token);
    void mark_closed();
    bool closed() const { return closed_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::map<Token, std::function<void()>> pokes_;
    Token next_ = 0;
    std::atomic<bool> closed_{false};
};

}  // namespace vorblen::net
