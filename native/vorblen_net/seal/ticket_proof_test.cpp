/*
 * Checks that a ticket proof verifies only in its exact form and only against the inputs it was
 * made from. One test keeps the inputs fixed and alters the proof's bytes or length; the other
 * keeps the proof and alters one input at a time or swaps the identity keys. Both start from
 * ProofInputs, whose defaults are the same for each new object.
 */
#include "vorblen_net/seal/ticket_proof.h"

#include <array>
#include <cstdint>
#include <functional>

#include <gtest/gtest.h>

namespace vorblen::net {
namespace {

using Key = std::array<uint8_t, 32>;

Key filled_proof_key(uint8_t value) {
    Key out;
    out.fill(value);
    return out;
}

// Four different fill values, so swapping host and device really changes the input; equal ones
// would leave the proof valid.
struct ProofInputs {
    Key psk = filled_proof_key(1), exporter = filled_proof_key(2), host = filled_proof_key(3),
        device = filled_proof_key(4);
};

TEST(TicketProof, OnlyTheExact32BytesMatch) {
    const ProofInputs in;
    const TicketProof proof = ticket_proof(in.psk, in.exporter, in.host, in.device);
    struct Case {
        const char* name;
        Bytes proof;
        bool matches;
    };
    // The copies are taken in this declaration, before any byte is flipped, so each variant
    // differs from the proof in one way.
    Bytes flipped_first(proof.begin(), proof.end()), flipped_last = flipped_first, longer = flipped_first;
    flipped_first[0] ^= 1;
    flipped_last[31] ^= 0x80;
    longer.push_back(0);
    const Case cases[] = {
        {"the proof", Bytes(proof.begin(), proof.end()), true},
        {"empty", {}, false},
        {"31-byte prefix", Bytes(proof.begin(), proof.end() - 1), false},
        {"one byte more", longer, false},
        {"first bit flipped", flipped_first, false},
        {"last bit flipped", flipped_last, false},
        {"all zero", Bytes(32, 0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ticket_proof_verify(in.psk, in.exporter, in.host, in.device, c.proof), c.matches);
    }
}

// A proof from another ticket, another TLS session or for other identities is worth nothing.
TEST(TicketProof, IsBoundToEveryInput) {
    const ProofInputs base;
    const TicketProof proof = ticket_proof(base.psk, base.exporter, base.host, base.device);
    struct Case {
        const char* name;
        std::function<void(ProofInputs&)> change;
    };
    const Case cases[] = {
        {"psk", [](ProofInputs& i) { i.psk[0] ^= 1; }},
        {"exporter", [](ProofInputs& i) { i.exporter[31] ^= 1; }},
        {"host key", [](ProofInputs& i) { i.host[5] ^= 1; }},
        {"device key", [](ProofInputs& i) { i.device[5] ^= 1; }},
        {"host and device swapped", [](ProofInputs& i) { std::swap(i.host, i.device); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh inputs per case, so one change cannot hide behind an earlier one.
        ProofInputs in;
        c.change(in);
        EXPECT_FALSE(ticket_proof_verify(in.psk, in.exporter, in.host, in.device, proof));
    }
}

}  // namespace
}  // namespace vorblen::net
