// tests/peers/http_peer.mjs as a long-lived child: a real Node HTTP/1.1 server on 127.0.0.1
// (HTTPS with the given certificate) whose routes the test sets and whose traffic it reads back.
// Each call blocks the test's thread briefly; call it while no request needs the event loop to
// make progress (or inside spinUntil, which turns the loop between calls).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/line_peer.h"
#include "tests/support/test_certificates.h"

namespace vorblen::test {

class HttpPeer {
    using json = nlohmann::json;

public:
    // Plain HTTP without a certificate. With hosts, the server answers on each of those
    // addresses, on one port. Also a CONNECT proxy; `tunnelTo` is where its tunnels go (else the
    // name each asks for).
    explicit HttpPeer(std::optional<CertificatePair> certificate = std::nullopt, std::vector<std::string> hosts = {},
                      const std::string& tunnelTo = {})
        : tls_(certificate.has_value()), peer_("http_peer.mjs", arguments(certificate, hosts, tunnelTo), "HTTP peer") {
        port_ = peer_.ready().at("port").get<int>();
    }

    int port() const { return port_; }
    // An address of this server; the host must be one its certificate names.
    std::string url(const std::string& path, const std::string& host = "localhost") const {
        return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
    }

    // route({"path": "/x", "body": "..."}), see the script for the forms.
    void route(json spec) {
        spec["op"] = "route";
        peer_.ask(spec);
    }
    void release(const std::string& path) { peer_.ask({{"op", "release"}, {"path", path}}); }
    int hits(const std::string& path) { return peer_.ask({{"op", "hits"}, {"path", path}}).at("hits").get<int>(); }
    json requests() { return peer_.ask({{"op", "requests"}}).at("requests"); }
    // Connections the server accepted and saw closed.
    std::pair<int, int> connections() {
        const json answer = peer_.ask({{"op", "connections"}});
        return {answer.at("opened").get<int>(), answer.at("closed").get<int>()};
    }

private:
    static std::vector<std::string> arguments(const std::optional<CertificatePair>& certificate,
                                              const std::vector<std::string>& hosts, const std::string& tunnelTo) {
        std::vector<std::string> words;
        if (certificate) words = {"--cert", certificate->cert.string(), "--key", certificate->key.string()};
        if (!hosts.empty()) {
            std::string list;
            for (const auto& host : hosts) list += (list.empty() ? "" : ",") + host;
            words.insert(words.end(), {"--hosts", list});
        }
        if (!tunnelTo.empty()) words.insert(words.end(), {"--tunnel-to", tunnelTo});
        return words;
    }

    bool tls_;
    LinePeer peer_;
    int port_ = 0;
};

}  // namespace vorblen::test
