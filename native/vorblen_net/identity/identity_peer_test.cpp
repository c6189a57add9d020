// Our identity documents against node:crypto (tests/peers/identity_peer.mjs): OpenSSL's
// Ed25519 and PKCS#8 reader, behind a DER walker of the script's own for the version 2 part
// that OpenSSL 3.0 does not read.
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/error_text.h"
#include "tests/support/hex.h"
#include "tests/support/peers.h"
#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/identity/identity_key.h"
#include "vorblen_net/identity/raw_key_certificate.h"
#include "vorblen_net/net_error.h"

namespace vorblen::net {
namespace {

using nlohmann::json;
using test::hex;
using test::unhex;

// Sends all requests in one batch; the tests match answers to requests by position.
json ask_node(const json& requests) {
    return test::ask_peer("identity_peer.mjs", requests);
}

using test::error_text;

// Node must find the same key in our document and produce the same signature. Ed25519 signatures
// are deterministic, so two implementations can be compared for equality, not just verified.
TEST(IdentityPeer, NodeReadsOurDocumentsAndSignsAlike) {
    // Lengths 0, 5 and 300: an empty message, a short one, and one longer than a SHA-512 block of
    // 128 bytes.
    const std::string messages[] = {"", "hello", std::string(300, 'x')};
    for (const auto& message : messages) {
        SCOPED_TRACE(message.size());
        const IdentityKeys keys = generate_identity();
        const IdentityKey identity = identity_from_pkcs8(keys.secret_key);
        const auto our_pair = crypto::ed25519_from_seed(identity.seed());
        const json answers = ask_node(
            json::array({{{"op", "read"}, {"document", hex(keys.secret_key)}, {"message", hex(as_bytes(message))}}}));
        // Stops here with the script's answer printed. Below, a missing field reads as an empty
        // string and so fails its comparison instead of throwing.
        ASSERT_FALSE(answers[0].contains("error")) << answers[0].dump();
        EXPECT_EQ(answers[0].value("type", ""), "ed25519");
        EXPECT_EQ(answers[0].value("carried", ""), hex(keys.public_key));
        // OpenSSL's own derivation from the seed: the carried key is the right one.
        EXPECT_EQ(answers[0].value("spki", ""), hex(raw_key_certificate(keys.public_key)));
        EXPECT_EQ(answers[0].value("signature", ""), hex(crypto::ed25519_sign(our_pair, as_bytes(message))));
    }
}

// The other direction: documents built by the script must pass our strict reader, and the seed
// found in them must give the script's public key and signature.
TEST(IdentityPeer, WeReadDocumentsNodeEncodes) {
    const std::string message = "hello";
    json requests = json::array();
    // Three separate write requests, each answered with its own document and signature.
    for (int i = 0; i < 3; ++i) requests.push_back({{"op", "write"}, {"message", hex(as_bytes(message))}});
    const json answers = ask_node(requests);
    for (const auto& answer : answers) {
        ASSERT_FALSE(answer.contains("error")) << answer.dump();
        const IdentityKey identity = identity_from_pkcs8(unhex(answer.value("document", "")));
        EXPECT_EQ(hex(identity.public_key()), answer.value("public_key", ""));
        EXPECT_EQ(hex(crypto::ed25519_sign(crypto::ed25519_from_seed(identity.seed()), as_bytes(message))),
                  answer.value("signature", ""));
    }
}

// Guards the strictness of the reader: a valid PKCS#8 document is still refused when it is not the
// one accepted layout. The ed25519 case has the right algorithm but is 48 bytes long, not 83, so
// the size check alone turns it away.
TEST(IdentityPeer, DocumentsNodeWritesAreRefused) {
    // Node writes version 1 documents, without the public key, and other key types.
    const char* const types[] = {"ed25519", "x25519", "ed448", "ec"};
    json requests = json::array();
    for (const char* type : types) requests.push_back({{"op", "generate"}, {"type", type}});
    const json answers = ask_node(requests);
    for (size_t i = 0; i < std::size(types); ++i) {
        SCOPED_TRACE(types[i]);
        // Makes sure that a document really arrived. Without this, a failed request would give
        // empty bytes, which are refused as well, and the test would pass for the wrong reason.
        ASSERT_TRUE(answers[i].contains("pkcs8")) << answers[i].dump();
        const Bytes document = unhex(answers[i].value("pkcs8", ""));
        EXPECT_EQ(error_text([&] { identity_from_pkcs8(document); }), "key:");
    }
}

}  // namespace
}  // namespace vorblen::net
