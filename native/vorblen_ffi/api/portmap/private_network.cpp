/*
 * Runs a test body on a temporary thread in a new network namespace, once loopback works there.
 */
#include "vorblen_ffi/api/portmap/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace vorblen::net::test {
namespace {

bool bring_loopback_up() {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    // SIOCSIFFLAGS replaces the whole set, so IFF_UP is added to the flags just read.
    request.ifr_flags |= IFF_UP;
    up = up && ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    close(fd);
    return up;
}

}  // namespace

bool run_in_private_network(const std::function<void()>& body) {
    bool made = false;
    // unshare() changes only the calling thread, hence the thread of its own.
    std::thread thread([&] {
        made = unshare(CLONE_NEWNET) == 0 && bring_loopback_up();
        if (made) body();
    });
    thread.join();
    return made;
}

}  // namespace vorblen::net::test
