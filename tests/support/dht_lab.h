// The DHT lab: a mount and a network namespace of the test process's own, a private hosts file
// that sends the library's four built-in bootstrap router names to 127.0.0.1, and bittorrent-dht
// nodes listening there on the routers' ports (tests/peers/dht_router_peer.mjs). The library takes
// no bootstrap setting, so this is how its DHT node meets a swarm without reaching the internet.
//
// enter_dht_lab() must run while the process has one thread (unshare refuses a mount namespace to
// a threaded process), before the library loads: its threads then live in the namespaces.
// Header-only; needs root, and tests skip with lab_problem() otherwise (SKIP_WITHOUT_LAB).
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include "tests/support/line_peer.h"
#include "tests/support/network_lab.h"
#include "tests/support/temp_dir.h"

namespace vorblen::test {

// The library's built-in bootstrap routers; all of them are sent to the swarm.
inline constexpr const char* kDhtRouterNames[] = {"router.bittorrent.com", "router.utorrent.com",
                                                  "dht.transmissionbt.com", "dht.libtorrent.org"};
inline constexpr uint16_t kDhtRouterPorts[] = {6881, 25401};
inline constexpr int kDhtMoreNodes = 6;  // where puts are stored: routers hold nothing in the real network
inline constexpr const char* kDhtSwarmAddress = "127.0.0.1";

// Makes the namespaces and answers why it could not, or "". The hosts file's folder lives as long
// as the process.
inline std::string enter_dht_lab() {
    if (::geteuid() != 0) return "needs root to make mount and network namespaces";
    if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
    // Otherwise the bind mount below could propagate back to the system's hosts file.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making the mounts private failed: ") + std::strerror(errno);
    }
    std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
    for (const char* name : kDhtRouterNames) hosts += std::string(kDhtSwarmAddress) + " " + name + "\n";
    static const auto* folder = new TempDir;
    const auto path = folder->file("hosts");
    std::ofstream(path) << hosts;
    if (::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
        return std::string("bind-mounting the hosts file failed: ") + std::strerror(errno);
    }
    return enter_network_lab();
}

// tests/peers/dht_router_peer.mjs: the routers' nodes, the ones that store puts, and a client of
// the same library that reads items back and checks them apart from the code under test.
class DhtRouterSwarm {
public:
    DhtRouterSwarm() : child_("dht_router_peer.mjs", arguments(), "swarm") {}  // every node listens

    nlohmann::json ask(const nlohmann::json& request) { return child_.ask(request); }

private:
    static std::vector<std::string> arguments() {
        std::vector<std::string> args = {kDhtSwarmAddress, std::to_string(kDhtMoreNodes)};
        for (const uint16_t port : kDhtRouterPorts) args.push_back(std::to_string(port));
        return args;
    }

    LinePeer child_;
};

}  // namespace vorblen::test
