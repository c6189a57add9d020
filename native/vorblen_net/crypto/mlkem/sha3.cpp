/*
 * Hashes the given parts, joined in order, with one of four SHA-3 functions through OpenSSL's EVP
 * interface. The public functions only pick the algorithm; digest does the work with a context of
 * its own per call, so calls share nothing but the fetched algorithm handles. Shake128Reader
 * buffers shake128 output to hand it out in pieces.
 */
#include "vorblen_net/crypto/mlkem/sha3.h"

#include <algorithm>
#include <memory>

#include <openssl/evp.h>

#include "vorblen_net/net_error.h"

namespace vorblen::net::crypto {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }  // cleanses the sponge state
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

enum class Algorithm { Sha3_256, Sha3_512, Shake128, Shake256 };

// Fetched once: an implicit fetch on every init costs more than hashing a short input.
const EVP_MD* fetch(Algorithm algorithm) {
    // Static locals are initialised once even when threads race here. A fetch that fails leaves
    // null for the life of the process, so each later digest with that algorithm throws.
    static EVP_MD* sha3_256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
    static EVP_MD* sha3_512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
    static EVP_MD* shake128 = EVP_MD_fetch(nullptr, "SHAKE128", nullptr);
    static EVP_MD* shake256 = EVP_MD_fetch(nullptr, "SHAKE256", nullptr);
    switch (algorithm) {
        case Algorithm::Sha3_256:
            return sha3_256;
        case Algorithm::Sha3_512:
            return sha3_512;
        case Algorithm::Shake128:
            return shake128;
        case Algorithm::Shake256:
            return shake256;
    }
    return nullptr;
}

void digest(Algorithm algorithm, std::initializer_list<ByteView> parts, MutableByteView out) {
    const EVP_MD* md = fetch(algorithm);
    if (md == nullptr) throw NetError("hash");
    MdCtx ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex2(ctx.get(), md, nullptr) != 1) throw NetError("hash");
    for (auto part : parts) {
        if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1) throw NetError("hash");
    }
    const bool xof = algorithm == Algorithm::Shake128 || algorithm == Algorithm::Shake256;
    // An XOF fills exactly out.size() bytes. EVP_DigestFinal_ex is told no size and writes the
    // whole digest, so out must have room for it, which the fixed spans of sha3_256 and sha3_512
    // ensure.
    const int done = xof ? EVP_DigestFinalXOF(ctx.get(), out.data(), out.size())
                         : EVP_DigestFinal_ex(ctx.get(), out.data(), nullptr);
    if (done != 1) throw NetError("hash");
}

}  // namespace

void sha3_256(std::initializer_list<ByteView> parts, std::span<uint8_t, 32> out) {
    digest(Algorithm::Sha3_256, parts, out);
}

void sha3_512(std::initializer_list<ByteView> parts, std::span<uint8_t, 64> out) {
    digest(Algorithm::Sha3_512, parts, out);
}

void shake128(std::initializer_list<ByteView> parts, MutableByteView out) {
    digest(Algorithm::Shake128, parts, out);
}

void shake256(std::initializer_list<ByteView> parts, MutableByteView out) {
    digest(Algorithm::Shake256, parts, out);
}

Shake128Reader::Shake128Reader(ByteView input, size_t first_squeeze)
    : input_(input.begin(), input.end()), output_(std::max<size_t>(first_squeeze, 1)) {
    shake128({input_}, output_);
}

ByteView Shake128Reader::read(size_t n) {
    if (output_.size() - offset_ < n) {
        // Doubling keeps repeated squeezes rare when reads are small; offset_ + n covers one large
        // read. With 504 bytes squeezed, 3 read and 1500 wanted, the new size is max(1008, 1503) =
        // 1503.
        output_.resize(std::max(2 * output_.size(), offset_ + n));
        shake128({input_}, output_);
    }
    const ByteView out = ByteView(output_).subspan(offset_, n);
    offset_ += n;
    return out;
}

}  // namespace vorblen::net::crypto
