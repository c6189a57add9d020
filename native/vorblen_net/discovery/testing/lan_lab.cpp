/*
 * Builds a LAN out of network namespaces by running the ip command, and runs code inside them. The
 * constructor makes a switch namespace with a bridge, add_member() wires further namespaces to it,
 * and run_in() enters one on a thread of its own. Each namespace is recorded in namespaces_ as
 * soon as it exists, so the destructor also removes what a failed setup left behind.
 */
#include "vorblen_net/discovery/testing/lan_lab.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include "tests/support/child_process.h"
#include "tests/support/wait_until.h"

namespace vorblen::test {

using namespace net;

namespace {

using namespace std::chrono_literals;

constexpr auto kCommandDeadline = 20s;
constexpr auto kLinkGuard = 20s;  // a guard against a lab that never comes up, never a measure

bool run_quietly(const std::vector<std::string>& argv) {
    return vorblen::test::run_process(argv, {}, kCommandDeadline).exit_code == 0;
}

}  // namespace

LanLab::LanLab() {
    static int count = 0;
    // The process id keeps labs of parallel test processes apart, the counter those within one
    // process. The remainder keeps names short, because Linux allows interface names of at most 15
    // characters: process 1234567 gives 34567x1 and the interface vm34567x1-1.
    id_ = std::to_string(getpid() % 100000) + "x" + std::to_string(++count);
    switch_ = "vbdisc-s" + id_;
    made_ = run_quietly({"ip", "netns", "add", switch_});
    if (!made_) return;
    namespaces_.push_back(switch_);
    made_ = run_quietly({"ip", "-n", switch_, "link", "add", "br0", "type", "bridge"}) &&
            run_quietly({"ip", "-n", switch_, "link", "set", "br0", "up"});
}

LanLab::~LanLab() {
    // Deleting a namespace also destroys the bridge and the veth ends in it.
    for (const auto& name : namespaces_) run_quietly({"ip", "netns", "del", name});
}

bool LanLab::ip(const Member& member, const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip", "-n", member.netns};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto result = vorblen::test::run_process(argv, {}, kCommandDeadline);
    if (result.exit_code != 0) ADD_FAILURE() << "ip -n " << member.netns << " " << args[0] << " ...: " << result.err;
    return result.exit_code == 0;
}

std::optional<LanLab::Member> LanLab::add_member(const std::vector<std::string>& addresses) {
    // The switch is the first entry in namespaces_, so members count from 1.
    const std::string index = std::to_string(namespaces_.size());
    Member member{"vbdisc-m" + id_ + "-" + index, "vm" + id_ + "-" + index};
    const std::string port = "vs" + id_ + "-" + index;
    if (!run_quietly({"ip", "netns", "add", member.netns})) {
        ADD_FAILURE() << "cannot add namespace " << member.netns;
        return std::nullopt;
    }
    namespaces_.push_back(member.netns);
    const Member bridge_side{switch_, port};
    // The peer end is created directly in the switch namespace and then attached to the bridge.
    // The chain stops at the first command that fails, so later ones do not add failures of their
    // own.
    bool wired =
        ip(member, {"link", "add", member.interface, "type", "veth", "peer", "name", port, "netns", switch_}) &&
        ip(bridge_side, {"link", "set", port, "master", "br0"}) && ip(bridge_side, {"link", "set", port, "up"}) &&
        ip(member, {"link", "set", "lo", "up"});
    for (const auto& address : addresses)
        wired = wired && ip(member, {"addr", "add", address, "dev", member.interface});
    // The order matters: the kernel refuses a route over an interface that is down, and the bridge
    // port has no carrier until both veth ends are up.
    wired = wired && ip(member, {"link", "set", member.interface, "up"}) &&
            ip(member, {"route", "add", "default", "dev", member.interface}) && wait_until_forwarding(port);
    if (!wired) return std::nullopt;
    return member;
}

bool LanLab::wait_until_forwarding(const std::string& port) {
    // A bridge drops frames on a port that is not forwarding yet, so a broadcast sent too early
    // would be lost.
    const bool forwarding = wait_until(
        [&] {
            const auto shown = run_process({"ip", "-n", switch_, "-d", "link", "show", port}, {}, kCommandDeadline);
            return shown.out.find("LOWER_UP") != std::string::npos &&
                   shown.out.find("state forwarding") != std::string::npos;
        },
        kLinkGuard);
    if (!forwarding) ADD_FAILURE() << "bridge port " << port << " never forwarded";
    return forwarding;
}

// body runs only if the namespace was entered; otherwise the test fails and the call returns.
// Since the thread is joined here, body may capture the caller's locals by reference. It must not
// let an exception out, which would end the process.
void LanLab::run_in(const Member& member, const std::function<void()>& body) {
    // setns() moves only the calling thread, hence the thread of its own.
    std::thread thread([&] {
        const std::string path = "/run/netns/" + member.netns;
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool entered = fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) close(fd);
        if (!entered) {
            ADD_FAILURE() << "cannot enter " << path << ": " << std::strerror(errno);
            return;
        }
        body();
    });
    thread.join();
}

std::unique_ptr<Runtime> LanLab::runtime_in(const Member& member) {
    std::unique_ptr<Runtime> runtime;
    // New threads inherit the network namespace of the thread that creates them, so the runtime
    // has to be constructed inside. The pointer stays null when the namespace cannot be entered.
    run_in(member,
           [&] { runtime = std::make_unique<Runtime>("lab-" + member.netns.substr(member.netns.size() - 1), 2); });
    return runtime;
}

}  // namespace vorblen::test
