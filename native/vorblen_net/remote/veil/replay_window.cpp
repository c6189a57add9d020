#include "vorblen_net/remote/veil/replay_window.h"

#include <cstring>

#include <sodium.h>

#include "vorblen_net/crypto/random.h"
#include "vorblen_net/crypto/secret.h"

namespace vorblen::net {
namespace {

// Stamps this far from the clock are refused by the minute check, so their nonces can go.
constexpr int kForgetDistance = kVeilMinuteWindow + 1;

int16_t signed_difference(uint16_t a, uint16_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(a - b));
}

}  // namespace

size_t ReplayWindow::NonceHash::operator()(const VeilNonce& nonce) const {
    static_assert(crypto_shorthash_BYTES == sizeof(uint64_t) && crypto_shorthash_KEYBYTES == 16);
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, nonce.data(), nonce.size(), key.data());
    uint64_t value;
    std::memcpy(&value, out, sizeof value);
    return static_cast<size_t>(value);
}

ReplayWindow::NonceHash ReplayWindow::NonceHash::random() {
    crypto::ensure_initialised();
    NonceHash hash;
    crypto::fill_random(hash.key);
    return hash;
}

ReplayWindow::ReplayWindow(size_t capacity) : capacity_(capacity), nonces_(0, NonceHash::random()) {}

bool ReplayWindow::accept(const VeilNonce& nonce, uint16_t stamp, uint16_t now) {
    while (!queue_.empty() && minute_distance(now, queue_.front().minute) >= kForgetDistance) {
        nonces_.erase(queue_.front().nonce);
        queue_.pop_front();
    }
    if (floor_) {
        if (minute_distance(now, *floor_) >= kForgetDistance) {
            floor_.reset();
        } else if (signed_difference(*floor_, stamp) >= 0) {
            return false;
        }
    }
    const auto [inserted, fresh] = nonces_.insert(nonce);
    if (!fresh) return false;
    try {
        queue_.push_back({nonce, stamp});
    } catch (...) {
        nonces_.erase(inserted);  // a nonce in the set must have its place in the queue
        throw;
    }
    while (queue_.size() > capacity_) {
        uint16_t forgotten = queue_.front().minute;
        nonces_.erase(queue_.front().nonce);
        queue_.pop_front();
        if (signed_difference(forgotten, now) >= 0) forgotten = static_cast<uint16_t>(now - 1);
        if (!floor_ || signed_difference(*floor_, forgotten) <= 0) floor_ = forgotten;
    }
    return true;
}

}  // namespace vorblen::net
