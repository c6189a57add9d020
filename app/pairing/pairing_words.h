// The two 256-word lists of pairing codes and fingerprint words. The index is the byte value that
// selects the word, so the order is part of the fingerprint's format and must never change.
#pragma once

#include <array>

namespace vorblen {

extern const std::array<const char*, 256> kEnglishPairingWords;
extern const std::array<const char*, 256> kChinesePairingWords;

}  // namespace vorblen
