// The host server's admitted device keys: one set shared by the TLS verifier, the stream handlers,
// the online-device list and the host veil. Changed when the application replaces the set or a
// pairing admits a key; read everywhere else. Any thread; readers share a reader/writer lock.
//
// The generation changes with every change of the set, so that a reader which keeps something
// derived from it (the veil's key cache) can tell without locking whether it is still current.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <shared_mutex>
#include <span>

#include "vorblen_net/crypto/ed25519.h"

namespace vorblen::net {

class PairedKeys {
public:
    using Key = crypto::Ed25519PublicKey;

    PairedKeys() = default;
    explicit PairedKeys(std::span<const Key> keys);

    // Duplicates collapse.
    void replace(std::span<const Key> keys);
    // False when the key was in the set already (the set is then unchanged).
    bool insert(const Key& key);
    bool contains(const Key& key) const;
    size_t size() const;

    uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
    // Calls visit(keys, generation) under the read lock; visit must not block or change the set.
    template <typename Visit>
    void read(Visit&& visit) const {
        std::shared_lock lock(mutex_);
        visit(static_cast<const std::set<Key>&>(keys_), generation_.load(std::memory_order_relaxed));
    }

private:
    mutable std::shared_mutex mutex_;
    std::set<Key> keys_;
    std::atomic<uint64_t> generation_{0};
};

}  // namespace vorblen::net
