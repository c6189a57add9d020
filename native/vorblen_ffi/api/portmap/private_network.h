// Test helper: runs a body on a thread of its own inside a fresh network namespace that has
// nothing but loopback (up). Threads the body starts inherit the namespace, so a Runtime built
// there does all its networking inside it; nothing it sends can leave the machine, and addresses
// outside 127.0.0.0/8 are unreachable. The namespace goes when the thread ends.
#pragma once

#include <functional>

#include "tests/support/loopback_network.h"

namespace vorblen::net::test {

// false (and the body is not run) when this process may not make network namespaces.
inline bool run_in_private_network(const std::function<void()>& body) {
    return vorblen::test::run_in_loopback_network(body);
}

}  // namespace vorblen::net::test
