// A fresh network namespace holding only loopback (up), for tests that must not reach any real
// network: a body runs on a thread of its own inside it, and threads it starts inherit it.
// Header-only; needs the right to make network namespaces.
#pragma once

#include <cstring>
#include <functional>
#include <thread>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorblen::test {

inline bool bring_loopback_up() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

// Runs body inside the namespace and waits for it; false, without running it, when this process
// may not make one. The namespace goes when the thread ends.
inline bool run_in_loopback_network(const std::function<void()>& body) {
    bool made = false;
    // unshare() changes only the calling thread, hence the thread of its own.
    std::thread thread([&] {
        made = unshare(CLONE_NEWNET) == 0 && bring_loopback_up();
        if (made) body();
    });
    thread.join();
    return made;
}

}  // namespace vorblen::test
