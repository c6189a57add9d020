#include "vorblen_net/remote/veil/replay_window.h"

#include <algorithm>
#include <cstring>

#include <sodium.h>

#include "vorblen_net/crypto/random.h"
#include "vorblen_net/crypto/secret.h"

namespace vorblen::net {
namespace {

// Stamps this far from the clock are refused by the minute check, so their nonces can go.
constexpr int kForgetDistance = kVeilMinuteWindow + 1;
constexpr size_t kMinSlots = 1024;

int16_t signed_difference(uint16_t a, uint16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

}  // namespace

ReplayWindow::ReplayWindow(size_t capacity) : capacity_(capacity), slots_(kMinSlots) {
    crypto::ensure_initialised();
    crypto::fill_random(hash_key_);
}

uint32_t ReplayWindow::hash_of(const VeilNonce& nonce) const {
    static_assert(crypto_shorthash_BYTES == sizeof(uint64_t) && crypto_shorthash_KEYBYTES == 16);
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, nonce.data(), nonce.size(), hash_key_.data());
    uint32_t value;
    std::memcpy(&value, out, sizeof value);
    return value | kOccupied;
}

size_t ReplayWindow::find(const VeilNonce& nonce, uint32_t hash) const {
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.hash == 0 || (slot.hash == hash && slot.nonce == nonce)) return i;
    }
}

void ReplayWindow::insert(const VeilNonce& nonce, uint32_t hash) {
    slots_[find(nonce, hash)] = {nonce, hash};
}

void ReplayWindow::erase(const Entry& entry) {
    const size_t mask = slots_.size() - 1;
    size_t hole = find(entry.nonce, entry.hash);
    if (slots_[hole].hash == 0) return;
    slots_[hole].hash = 0;
    // Pull later members of the run into the hole unless that would put them before their start,
    // so that every lookup still reaches its nonce without passing an empty slot.
    for (size_t i = (hole + 1) & mask; slots_[i].hash != 0; i = (i + 1) & mask) {
        const size_t home = slots_[i].hash & mask;
        if (((i - home) & mask) >= ((i - hole) & mask)) {
            slots_[hole] = slots_[i];
            slots_[i].hash = 0;
            hole = i;
        }
    }
}

void ReplayWindow::resize(size_t slots) {
    std::vector<Slot> old(slots);
    old.swap(slots_);
    for (const Slot& slot : old) {
        if (slot.hash != 0) insert(slot.nonce, slot.hash);
    }
}

bool ReplayWindow::accept(const VeilNonce& nonce, uint16_t stamp, uint16_t now) {
    while (!queue_.empty() && minute_distance(now, queue_.front().minute) >= kForgetDistance) {
        erase(queue_.front());
        queue_.pop_front();
    }
    if (slots_.size() > kMinSlots && queue_.size() * 8 < slots_.size()) resize(slots_.size() / 2);
    if (floor_) {
        if (minute_distance(now, *floor_) >= kForgetDistance) {
            floor_.reset();
        } else if (signed_difference(*floor_, stamp) >= 0) {
            return false;
        }
    }
    const uint32_t hash = hash_of(nonce);
    if (slots_[find(nonce, hash)].hash != 0) return false;
    // Room first: past this point nothing can fail, so a nonce in the table always has its place
    // in the queue.
    const size_t kept = std::min(queue_.size() + 1, capacity_);
    if (kept * 2 > slots_.size()) resize(slots_.size() * 2);
    queue_.push_back({nonce, stamp, hash});
    insert(nonce, hash);
    while (queue_.size() > capacity_) {
        uint16_t forgotten = queue_.front().minute;
        erase(queue_.front());
        queue_.pop_front();
        if (signed_difference(forgotten, now) >= 0) forgotten = static_cast<uint16_t>(now - 1);
        if (!floor_ || signed_difference(*floor_, forgotten) <= 0) floor_ = forgotten;
    }
    return true;
}

}  // namespace vorblen::net
