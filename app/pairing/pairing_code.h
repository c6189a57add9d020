// Small text forms of keys and codes that host and device both show: the one-time pairing code a
// host shows while pairing is open (two-digit numbers and words, to be read out and typed), and
// the fingerprint of a public key (eight hexadecimal digits, and four words) that both screens
// show for comparison. The Chinese flag is the caller's, from the interface locale; nothing here
// reads locales. No I/O; any thread.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <string_view>

namespace vorblen {

// SHA-256 of the key; its first four bytes as eight upper-case hexadecimal digits.
QString fingerprintHex(std::string_view key);
// SHA-256 of the key; its first four bytes, in order, as words of the list the flag selects,
// joined with "-".
QString fingerprintWords(std::string_view key, bool simplifiedChinese);

// A uniform integer from 0 to bound - 1.
using UniformDraw = std::function<uint32_t(uint32_t bound)>;

// The system's cryptographically secure generator (libsodium's randombytes_uniform).
uint32_t secureUniform(uint32_t bound);

// Number, word, word, number, English word, joined with "-" ("42-amber-falcon-17-tide"). The
// numbers run from 10 to 99; the two first words come from the Chinese list when the flag is set.
QString newPairingCode(bool simplifiedChinese, const UniformDraw& draw = secureUniform);

}  // namespace vorblen
