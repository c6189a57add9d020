/*
 * Keeps the latest device per address and bounds the table at the moment an entry is added.
 * Lookups neither refresh an entry nor check its age.
 */
#include "vorblen_net/remote/veil/peer_table.h"

#include <algorithm>
#include <vector>

namespace vorblen::net {

void PeerTable::note(const Address& source, const crypto::Ed25519PublicKey& device, TimePoint now) {
    entries_.insert_or_assign(source, Entry{device, now});
    if (entries_.size() <= kPeerTableTarget) return;
    std::erase_if(entries_, [now](const auto& item) { return now - item.second.last_seen >= kPeerQuietLimit; });
    if (entries_.size() <= kPeerTableTarget) return;
    std::vector<std::map<Address, Entry>::iterator> oldest;
    oldest.reserve(entries_.size());
    // The address just noted stays even when others were seen at the same instant.
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first != source) oldest.push_back(it);
    }
    const auto seen_earlier = [](const auto& a, const auto& b) { return a->second.last_seen < b->second.last_seen; };
    // Moves the 128 oldest to the front, unordered, without a full sort. At least 257 entries
    // remain here and one is left out, so there are 256 or more candidates and the range holds.
    std::nth_element(oldest.begin(), oldest.begin() + kPeerTableEvictions, oldest.end(), seen_earlier);
    // Erasing from a map leaves iterators to its other elements valid, so the collected ones can
    // be used one after another.
    for (size_t i = 0; i < kPeerTableEvictions; ++i) entries_.erase(oldest[i]);
}

std::optional<crypto::Ed25519PublicKey> PeerTable::device_at(const Address& address) const {
    const auto it = entries_.find(address);
    if (it == entries_.end()) return std::nullopt;
    return it->second.device;
}

void PeerTable::remove(const Address& address) {
    entries_.erase(address);
}

}  // namespace vorblen::net
