// The host's memory of veiled datagrams it has accepted, so that each is delivered once. A nonce
// is remembered while its minute stamp is within the acceptance window of the clock (once they
// are 6 minutes apart, the stamp check refuses the datagram anyway). When more nonces arrive than it
// keeps, the oldest are forgotten and a floor minute takes their place: stamps at or before it
// are refused until the clock has moved 6 minutes past it.
//
// Not guaranteed: a forgotten nonce whose stamp was at or after the clock's minute is not covered
// by the floor (raising the floor that far would refuse all current traffic), so after an
// overflow such a datagram could be delivered again; the QUIC layer discards duplicates itself.
//
// Pure, not thread-safe: the host veil holds it under its state mutex.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "vorblen_net/remote/veil/veil_datagram.h"

namespace vorblen::net {

// Values we chose.
inline constexpr size_t kReplayWindowCapacity = 524288;

using VeilNonce = std::array<uint8_t, kVeilNonceSize>;

class ReplayWindow {
public:
    explicit ReplayWindow(size_t capacity = kReplayWindowCapacity);

    // True the first time a nonce comes with a stamp that the floor allows; now is the clock's minute.
    bool accept(const VeilNonce& nonce, uint16_t stamp, uint16_t now);

    size_t size() const { return queue_.size(); }
    std::optional<uint16_t> floor() const { return floor_; }
    // Slots of the nonce table: it grows and shrinks with size(), to at most twice the capacity
    // rounded up to a power of two.
    size_t slots_for_testing() const { return slots_.size(); }

private:
    struct Entry {
        VeilNonce nonce;
        uint16_t minute;
        uint32_t hash;
    };
    // The nonce set is one open-addressed table (linear probing) rather than a node per nonce: a
    // host receives a datagram for every one sent to it. The probe start is a keyed hash, so that
    // nonces chosen to collide cannot turn the table into a list.
    struct Slot {
        VeilNonce nonce;
        uint32_t hash;  // kOccupied plus the low bits of the keyed hash
    };
    static constexpr uint32_t kOccupied = 0x80000000u;

    uint32_t hash_of(const VeilNonce& nonce) const;
    // The slot holding the nonce, or the empty slot where it would go.
    size_t find(const VeilNonce& nonce, uint32_t hash) const;
    void insert(const VeilNonce& nonce, uint32_t hash);
    void erase(const Entry& entry);
    void resize(size_t slots);

    size_t capacity_;
    std::array<uint8_t, 16> hash_key_;
    std::deque<Entry> queue_;  // in order of acceptance
    std::vector<Slot> slots_;  // a power of two, at most half full
    std::optional<uint16_t> floor_;
};

}  // namespace vorblen::net
