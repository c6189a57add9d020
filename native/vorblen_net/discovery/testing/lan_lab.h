// Test helper: a small LAN of network namespaces that the test makes itself. A switch namespace
// holds a bridge; each member namespace is wired to it by a veth pair and gets a default route
// over it, so that broadcasts from one member reach the others. Nothing can leave the lab, and
// everything in it goes when the object does. Needs root; made() says whether it worked.
//
// Code reaches a member's network by running on a thread inside its namespace: sockets opened
// there stay in it, and a Runtime built there has all its threads in it.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/loopback_network.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::test {

class LanLab {
public:
    LanLab();
    ~LanLab();
    LanLab(const LanLab&) = delete;
    LanLab& operator=(const LanLab&) = delete;

    bool made() const { return made_; }

    struct Member {
        std::string netns;
        std::string interface;
    };
    // A new namespace on the bridge with these addresses ("192.168.50.2/24"), ready to carry
    // traffic when this returns. Fails the test and gives nothing when it cannot be built.
    std::optional<Member> add_member(const std::vector<std::string>& addresses);

    // `ip -n <netns> args...`; fails the test when ip does.
    bool ip(const Member& member, const std::vector<std::string>& args);

    // Runs body on a thread inside the member's namespace and waits for it.
    void run_in(const Member& member, const std::function<void()>& body);
    // A runtime whose threads live in the member's namespace.
    std::unique_ptr<net::Runtime> runtime_in(const Member& member);

private:
    bool wait_until_forwarding(const std::string& port);

    bool made_ = false;
    std::string id_;
    std::string switch_;
    std::vector<std::string> namespaces_;
};

// Runs body on a thread inside a fresh namespace holding only loopback (up); false, without
// running it, when this process may not make one.
using vorblen::test::run_in_loopback_network;

}  // namespace vorblen::test
