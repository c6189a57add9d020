// Test helper: eight bittorrent-dht nodes on 127.0.0.1 that know only each other
// (tests/peers/dht_peer.mjs), run as a long-lived child, and a client node of that library that
// puts and gets items on request.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/hex.h"
#include "tests/support/line_peer.h"
#include "vorblen_net/bytes.h"
#include "vorblen_net/crypto/ed25519.h"

namespace vorblen::test {

// The nodes' addresses come in the script's first line.
class PeerSwarm {
    using json = nlohmann::json;

public:
    PeerSwarm() : child_("dht_peer.mjs", {}, "peer") {
        for (const auto& port : child_.ready().at("ports")) {
            nodes_.push_back("127.0.0.1:" + std::to_string(port.get<int>()));
        }
    }

    const std::vector<std::string>& nodes() const { return nodes_; }

    json ask(const json& request) { return child_.ask(request); }

    json put(uint8_t seed, int64_t sequence, const std::string& value) {
        return ask({{"op", "put"},
                    {"seed", hex(net::Bytes(32, seed))},
                    {"seq", sequence},
                    {"value", hex(net::as_bytes(value))}});
    }

    json get(const net::crypto::Ed25519PublicKey& key) { return ask({{"op", "get"}, {"key", hex(key)}}); }

private:
    LinePeer child_;
    std::vector<std::string> nodes_;
};

}  // namespace vorblen::test
