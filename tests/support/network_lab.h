// A network namespace of the test's own, for tests that load libvorblen_ffi.so after making it
// (so the library's threads, and every socket they open, live in it): loopback, and one end of a
// veth pair (a dummy interface where the kernel has one; the test kernel has not) holding
// 192.168.1.20/24 and a global-scope IPv6 address, with an IPv4 default route over it so that
// broadcasts can be sent. The other end has no address: what goes out there reaches nothing.
// Header-only; needs root.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <sched.h>
#include <unistd.h>

#include "tests/support/child_process.h"

namespace vorblen::test {

inline constexpr const char* kLabLanAddress = "192.168.1.20";
inline constexpr const char* kLabGlobalAddress = "2a02:898:1::20";
inline constexpr const char* kLabInterface = "lan0";

// Why a lab test cannot run; empty once the namespace is made.
inline std::string& lab_problem() {
    static std::string problem = "namespace not made";
    return problem;
}

// Moves the calling thread into a new network namespace and sets it up; the reason it could
// not, or "". Threads made afterwards from this one follow it; threads that exist already don't.
inline std::string enter_network_lab() {
    if (::geteuid() != 0) return "needs root to make a network namespace";
    if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET) failed: ") + std::strerror(errno);
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", kLabInterface, "type", "veth", "peer", "name", "lan1"},
        {"ip", "addr", "add", std::string(kLabLanAddress) + "/24", "dev", kLabInterface},
        {"ip", "-6", "addr", "add", std::string(kLabGlobalAddress) + "/64", "dev", kLabInterface, "nodad"},
        {"ip", "link", "set", kLabInterface, "up"},
        {"ip", "link", "set", "lan1", "up"},
        {"ip", "route", "add", "default", "dev", kLabInterface},
    };
    for (const auto& step : steps) {
        const ProcessResult result = run_process(step);
        if (result.exit_code != 0) {
            return "could not set up the namespace (" + step[1] + " " + step[2] + "): " + result.err;
        }
    }
    return "";
}

#define SKIP_WITHOUT_LAB()                                         \
    do {                                                           \
        if (!lab_problem().empty()) GTEST_SKIP() << lab_problem(); \
    } while (false)

}  // namespace vorblen::test
