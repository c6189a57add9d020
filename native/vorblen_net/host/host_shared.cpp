/*
 * Carries out the steps on the shared host state that need care with locks: ending the pairing
 * window, cutting connections that lack admission, and passing on session keys and closure. Work
 * that could take long, such as closing connections, happens after the lock is released.
 * ConnectionWatch is the exception, as it runs its callbacks under its own mutex.
 */
#include "vorblen_net/host/host_shared.h"

#include <algorithm>
#include <set>

#include "vorblen_net/host/host_server.h"

namespace vorblen::net {

bool is_device_admitted(const HostShared& shared, const DeviceKey& key) {
    return shared.allowed->contains(key);
}

std::optional<std::string> take_pairing_window(HostShared& shared) {
    std::optional<PairingWindow> window;
    {
        // The window and the flag change under one lock, and the window is spent even when its
        // deadline has passed.
        std::lock_guard lock(shared.pairing_mutex);
        window = std::exchange(shared.pairing, std::nullopt);
        shared.pairing_open.store(false, std::memory_order_seq_cst);
    }
    if (!window || shared.clock->now() >= window->deadline) return std::nullopt;
    return std::move(window->code);
}

void drop_unadmitted_connections(HostShared& shared, const std::optional<DeviceKey>& exempt) {
    if (shared.pairing_open.load(std::memory_order_seq_cst)) return;
    std::set<DeviceKey> admitted;
    // Copying the keys first means the admitted set's lock is released before the sessions lock is
    // taken.
    shared.allowed->read([&](const std::set<DeviceKey>& keys, uint64_t) { admitted = keys; });
    std::vector<quic::Connection> dropped;
    {
        std::lock_guard lock(shared.sessions_mutex);
        std::erase_if(shared.sessions, [&](SessionEntry& entry) {
            if (admitted.contains(entry.device) || (exempt && *exempt == entry.device)) return false;
            dropped.push_back(std::move(entry.connection));
            return true;
        });
    }
    for (const auto& connection : dropped) connection.close(kClosePairingClosed, "pairing closed");
}

void notify_pairing_failed(HostShared& shared, RefuseReason reason) {
    shared.events.try_send(HostEvent{HostEvent::PairingFailed{reason}});
}

std::shared_ptr<const ChannelKeys> SessionKeyCell::get() const {
    std::lock_guard lock(mutex_);
    return keys_;
}

bool SessionKeyCell::set_once(std::shared_ptr<const ChannelKeys> keys) {
    std::lock_guard lock(mutex_);
    // The first keys win; a caller that gets false can read them with get().
    if (keys_) return false;
    keys_ = std::move(keys);
    return true;
}

ConnectionWatch::Token ConnectionWatch::add(std::function<void()> poke) {
    std::lock_guard lock(mutex_);
    const Token token = next_++;
    if (closed()) {
        // The closed check shares the mutex with mark_closed(), so no poke is missed or run twice.
        // A poke must not call add() or remove(), which would deadlock.
        poke();
    } else {
        pokes_.emplace(token, std::move(poke));
    }
    return token;
}

void ConnectionWatch::remove(Token token) {
    std::lock_guard lock(mutex_);
    pokes_.erase(token);
}

void ConnectionWatch::mark_closed() {
    std::lock_guard lock(mutex_);
    closed_.store(true, std::memory_order_release);
    for (auto& [token, poke] : pokes_) poke();
    pokes_.clear();
}

}  // namespace vorblen::net
