// tests/peers/wiki_peer.mjs as a long-lived child: a fake per-language encyclopedia on
// 127.0.0.1 (its REST search and its action API in their own shapes) whose articles and search
// answers the test sets and whose requests it reads back. Each call blocks the test's thread
// briefly; the server answers meanwhile on its own.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/line_peer.h"

namespace vorblen::test {

class WikiPeer {
    using json = nlohmann::json;

public:
    WikiPeer() : peer_("wiki_peer.mjs", {}, "encyclopedia peer") { port_ = peer_.ready().at("port").get<int>(); }

    int port() const { return port_; }
    // What a language's base address is made of: this + "/" + the language.
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    // article({"lang", "title", "extract" | "variants" | "bodyBytes" | "raw" | "hold", "english"?}).
    void article(json spec) {
        spec["op"] = "article";
        peer_.ask(spec);
    }
    // search({"lang", "q", "pages" | "status" | "raw" | "hold"}).
    void search(json spec) {
        spec["op"] = "search";
        peer_.ask(spec);
    }
    // Every request so far: {"lang", "endpoint": "search" or "api", "query", "acceptLanguage"}.
    json requests() { return peer_.ask({{"op", "requests"}}).at("requests"); }

private:
    LinePeer peer_;
    int port_ = 0;
};

}  // namespace vorblen::test
