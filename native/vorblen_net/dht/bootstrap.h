// Where a new DHT node enters the network: the built-in public bootstrap routers, and their
// resolution to IPv4 socket addresses with the system resolver.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

namespace vorblen::net {

// The four built-in routers as "host:port" texts, in the order they are tried.
std::vector<std::string> bootstrap_nodes_owned();

// Resolves each "host:port" text (an IPv6 literal may be in brackets) in its own job on the
// remote runtime's blocking pool, all against one deadline `timeout` from now. A text that
// does not parse, fails or is not answered in time contributes nothing; IPv6 answers are
// dropped. The rest come back in list order without duplicates.
// Runs on a runtime with one thread (the jobs report back to it unguarded).
asio::awaitable<std::vector<asio::ip::udp::endpoint>> resolve_bootstrap_nodes(std::vector<std::string> nodes,
                                                                              std::chrono::milliseconds timeout);

}  // namespace vorblen::net
