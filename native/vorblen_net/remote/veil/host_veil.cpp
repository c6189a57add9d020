/*
 * Opens what arrives at the host and seals what it sends, with both directions meeting in the peer
 * table. A datagram that opens under a cached device key records its source address, and a later
 * send to that address looks up the device there and then its keys in the cache. Whatever finds no
 * key falls to the scope rule, which lets only local addresses through unsealed. The cache is
 * rebuilt only on the receiving side.
 */
#include "vorblen_net/remote/veil/host_veil.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "vorblen_net/address/address_scope.h"

namespace vorblen::net {
namespace {

RemoteKey copy_key(RemoteKeyView key) {
    RemoteKey out;
    std::copy(key.begin(), key.end(), out.begin());
    return out;
}

// Plain QUIC is let through only from and to the networks a device at home would use.
bool is_local_scope(const asio::ip::address& address) {
    switch (classify_address(address)) {
        case AddressScope::loopback:
        case AddressScope::link_local:
        case AddressScope::private_:
        case AddressScope::carrier_nat:
        case AddressScope::unique_local:
            return true;
        case AddressScope::global:
        case AddressScope::other:
            return false;
    }
    return false;
}

}  // namespace

HostVeil::HostVeil(std::shared_ptr<const PairedKeys> paired, RemoteKeyView master, PublicKeyView host_key,
                   VeilClock clock, VeilRandom random)
    : paired_(std::move(paired)),
      master_(copy_key(master)),
      host_key_(copy_key(host_key)),
      clock_(std::move(clock)),
      random_(std::move(random)) {}

void HostVeil::sync_key_cache() {
    // The remembered generation starts out empty and so equals no number: the first call fills the
    // cache even while the paired set is still at generation 0.
    if (cache_generation_ == paired_->generation()) return;
    paired_->read([this](const std::set<Device>& keys, uint64_t generation) {
        std::erase_if(cache_, [&keys](const auto& entry) { return keys.count(entry.first) == 0; });
        for (const Device& device : keys) {
            if (cache_.count(device) != 0) continue;
            // Derivation runs only for devices not cached yet; the entries of devices that stay
            // paired are kept as they are.
            const RemoteKey ticket = derive_ticket_key(master_, host_key_, device);
            auto derived = std::make_shared<DeviceKeys>();
            derived->send = veil_direction_key(ticket, VeilDirection::HostToDevice);
            derived->receive = veil_direction_key(ticket, VeilDirection::DeviceToHost);
            cache_.emplace(device, std::move(derived));
        }
        // Taken from the same locked read as the keys. Loading it again afterwards could record a
        // change whose keys were not copied, and that change would then be missed.
        cache_generation_ = generation;
    });
}

std::optional<size_t> HostVeil::open(const Address& source, MutableByteView datagram) {
    std::lock_guard lock(mutex_);
    sync_key_cache();
    // Outside the accepted sizes no key can open it: skip straight to the scope rule.
    if (datagram.size() >= kVeilMinDatagramSize && datagram.size() <= kVeilMaxDatagramSize) {
        const uint16_t now = veil_minute(clock_.unix_seconds());
        VeilPlaintext plaintext;
        std::optional<VeilOpened> opened;
        const Device* device = nullptr;
        const Device* known = nullptr;
        if (const auto peer = peers_.device_at(source)) {
            // The peer table may still name a device that has left the paired set; then nothing is
            // tried first and the loop below covers every cached key.
            if (const auto it = cache_.find(*peer); it != cache_.end()) {
                known = &it->first;
                opened = veil_open_datagram(it->second->receive, datagram, now, plaintext);
                if (opened) device = known;
            }
        }
        for (auto it = cache_.begin(); !opened && it != cache_.end(); ++it) {
            // This key has just failed on the same datagram.
            if (&it->first == known) continue;
            opened = veil_open_datagram(it->second->receive, datagram, now, plaintext);
            if (opened) device = &it->first;
        }
        if (opened) {
            VeilNonce nonce;
            std::copy_n(datagram.begin(), nonce.size(), nonce.begin());
            // Checked only after a key has opened the datagram, so junk cannot use up a nonce. A
            // repeat returns here and does not reach the scope rule, even from a local address.
            if (!replay_.accept(nonce, opened->minute, now)) return std::nullopt;
            peers_.note(source, *device, clock_.monotonic());
            if (!opened->payload.empty()) {
                std::memcpy(datagram.data(), opened->payload.data(), opened->payload.size());
            }
            return opened->payload.size();
        }
    }
    // Reached by datagrams of a wrong size and by those no key opened; the buffer is handed on at
    // its full size.
    if (!is_local_scope(source.address())) return std::nullopt;
    // A plain datagram from this address means it no longer belongs to a veiled device.
    peers_.remove(source);
    return datagram.size();
}

bool HostVeil::seal_to(const Address& destination, ByteView payload, Bytes& out) {
    std::shared_ptr<const DeviceKeys> keys;
    {
        std::lock_guard lock(mutex_);
        if (const auto device = peers_.device_at(destination)) {
            // A known address whose device is no longer cached leaves keys empty and is treated
            // like an unknown one.
            if (const auto it = cache_.find(*device); it != cache_.end()) keys = it->second;
        }
    }
    if (keys) {
        veil_append_sealed_datagram(keys->send, payload, veil_minute(clock_.unix_seconds()), random_, out);
        return true;
    }
    if (!is_local_scope(destination.address())) return false;
    out.insert(out.end(), payload.begin(), payload.end());
    return true;
}

HostVeil::Sizes HostVeil::sizes_for_testing() const {
    std::lock_guard lock(mutex_);
    return {cache_.size(), peers_.size(), replay_.size()};
}

}  // namespace vorblen::net
