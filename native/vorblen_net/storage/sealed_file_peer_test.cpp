// Sealed files and key derivations against an independent implementation on node:crypto.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/hex.h"
#include "tests/support/peers.h"
#include "vorblen_net/storage/key_derivation.h"
#include "vorblen_net/storage/sealed_file.h"

namespace vorblen::net {
namespace {

using nlohmann::ordered_json;
using test::hex;
using test::unhex;

// The peer gets the whole request as one JSON text. Empty output is read as "{}", because parse
// throws on an empty text.
ordered_json ask_peer(const ordered_json& request) {
    const auto result = test::run_peer("sealed_file_peer.mjs", {}, request.dump());
    return ordered_json::parse(result.out.empty() ? "{}" : result.out);
}

// The content is a std::string so that a NUL can sit inside it, given an explicit length. The
// label is a C string and ends at its first NUL.
struct Content {
    const char* label;
    std::string content;
};
// Labels and contents with the odd bytes that a careless codec mangles: empty, NUL, non-ASCII.
const Content kContents[] = {
    {"config", ""},
    {"content", std::string("a\0b", 3)},
    {"gr\xc3\xbc\xc3\x9f"
     "e",
     "multi\nline \xe2\x9c\x93"},
    {"", std::string(100000, 'z')},
};

// Each content is sealed in both formats, so the four contents make eight requests, answered by
// one run of the peer. The content is pushed to expected twice to keep both lists on the same
// index.
TEST(SealedFilePeer, PeerOpensWhatWeSeal) {
    const Bytes key = new_storage_key();
    ordered_json request = {{"open", ordered_json::array()}};
    std::vector<std::string> expected;
    for (const auto& c : kContents) {
        const Bytes content(c.content.begin(), c.content.end());
        request["open"].push_back(
            {{"key", hex(key)}, {"label", c.label}, {"file", hex(seal_file(key, c.label, content))}});
        // The legacy format takes no label when sealing, so the peer has to open this entry
        // whatever label it is sent.
        request["open"].push_back(
            {{"key", hex(key)}, {"label", "ignored"}, {"file", hex(seal_file_legacy(key, content))}});
        expected.push_back(hex(content));
        expected.push_back(hex(content));
    }
    const auto answer = ask_peer(request);
    ASSERT_EQ(answer["opened"].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(answer["opened"][i], expected[i]) << i;
}

TEST(SealedFilePeer, WeOpenWhatThePeerSeals) {
    const Bytes key = new_storage_key();
    ordered_json request = {{"seal", ordered_json::array()}};
    for (const auto& c : kContents) {
        for (int version : {1, 2}) {
            request["seal"].push_back(
                {{"key", hex(key)}, {"label", c.label}, {"content", hex(as_bytes(c.content))}, {"version", version}});
        }
    }
    const auto answer = ask_peer(request);
    ASSERT_EQ(answer["sealed"].size(), request["seal"].size());
    for (size_t i = 0; i < request["seal"].size(); ++i) {
        // Two requests were made per content, version 1 before version 2, so halving the index
        // finds the content: i = 5 is kContents[2] in version 2.
        const auto& c = kContents[i / 2];
        const Bytes file = unhex(answer["sealed"][i].get<std::string>());
        // Compared with the version asked for, since a peer that sealed both entries in one format
        // could still pass the content check below.
        EXPECT_EQ(sealed_file_version(file), request["seal"][i]["version"].get<uint32_t>()) << i;
        EXPECT_EQ(hex(open_file(key, c.label, file)), hex(as_bytes(c.content))) << i;
    }
}

TEST(SealedFilePeer, DerivationsMatchTheLibrary) {
    struct Derive {
        std::string secret, salt, label;
    };
    // Secrets of 16 bytes, the shortest that derive_key accepts, stand beside longer ones, and the
    // salts run from empty to 80 bytes.
    const Derive derives[] = {
        {std::string(32, '\x01'), "", "config"},
        {"sixteen bytes!!!", "some salt", "content"},
        {std::string(64, '\xff'), std::string(80, 's'), "\xce\xa3\xcf\x82"},
        {std::string(16, '\0'), std::string(1, '\0'), ""},
    };
    struct Password {
        std::string password, salt;
        uint32_t iterations;
    };
    // Zero iterations is included because both sides must read it alike; the library counts it as
    // 1.
    const Password passwords[] = {
        {"", std::string(16, 's'), 1},
        {"correct horse", std::string(16, 's'), 0},
        {"p\xc3\xa4ss", std::string(32, '\x80'), 1000},
        {std::string(200, 'p'), std::string(17, 'x'), 7},
    };
    ordered_json request = {{"derive", ordered_json::array()}, {"password", ordered_json::array()}};
    for (const auto& d : derives) {
        request["derive"].push_back(
            {{"secret", hex(as_bytes(d.secret))}, {"salt", hex(as_bytes(d.salt))}, {"label", d.label}});
    }
    for (const auto& p : passwords) {
        // Passwords and labels travel as plain JSON text, so they must be valid UTF-8, or dump()
        // throws. Salts and secrets may hold any bytes and go as hex.
        request["password"].push_back(
            {{"password", p.password}, {"salt", hex(as_bytes(p.salt))}, {"iterations", p.iterations}});
    }
    const auto answer = ask_peer(request);
    ASSERT_EQ(answer["derived"].size(), std::size(derives));
    ASSERT_EQ(answer["passwords"].size(), std::size(passwords));
    for (size_t i = 0; i < std::size(derives); ++i) {
        const auto& d = derives[i];
        EXPECT_EQ(hex(derive_key(as_bytes(d.secret), as_bytes(d.salt), d.label)), answer["derived"][i]) << i;
    }
    for (size_t i = 0; i < std::size(passwords); ++i) {
        const auto& p = passwords[i];
        EXPECT_EQ(hex(password_key(p.password, as_bytes(p.salt), p.iterations)), answer["passwords"][i]) << i;
    }
}

}  // namespace
}  // namespace vorblen::net
