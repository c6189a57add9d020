// SHA3-256, SHA3-512, SHAKE128 and SHAKE256 over OpenSSL 3, for ML-KEM.
// Outputs go to buffers the caller owns, so that secret outputs land in storage the caller wipes.
// Thread-safe; failures of OpenSSL itself throw NetError("hash").
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "vorblen_net/bytes.h"

namespace vorblen::net::crypto {

void sha3_256(std::initializer_list<ByteView> parts, std::span<uint8_t, 32> out);
void sha3_512(std::initializer_list<ByteView> parts, std::span<uint8_t, 64> out);
void shake128(std::initializer_list<ByteView> parts, MutableByteView out);
void shake256(std::initializer_list<ByteView> parts, MutableByteView out);

// SHAKE128 output read front to back, as rejection sampling needs it. OpenSSL 3.0 can finish an
// XOF only once, so the reader squeezes `first_squeeze` bytes up front and, when a read runs past
// them, squeezes a longer output of the same input again and carries on where it stopped (a longer
// output begins with the shorter one). Meant for public input: input and output are not wiped.
class Shake128Reader {
public:
    Shake128Reader(ByteView input, size_t first_squeeze);

    // The next n bytes; valid until the next read.
    ByteView read(size_t n);

private:
    Bytes input_;
    Bytes output_;
    size_t offset_ = 0;
};

}  // namespace vorblen::net::crypto
