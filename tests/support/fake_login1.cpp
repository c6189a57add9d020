/*
 * Answers each Inhibit call with one end of a new pipe and later polls the other ends to count the
 * descriptors still held. The read ends stay open until the destructor.
 */
#include "tests/support/fake_login1.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vorblen::test {

FakeLogin1Manager::FakeLogin1Manager(QDBusConnection bus) : m_bus(std::move(bus)) {
    // The object goes up before the name, so whoever sees the name appear finds the object there.
    m_registered =
        m_bus.registerObject(QStringLiteral("/org/freedesktop/login1"), this, QDBusConnection::ExportAllSlots) &&
        m_bus.registerService(QStringLiteral("org.freedesktop.login1"));
}

FakeLogin1Manager::~FakeLogin1Manager() {
    m_bus.unregisterObject(QStringLiteral("/org/freedesktop/login1"));
    for (const int fd : m_readEnds) ::close(fd);
}

int FakeLogin1Manager::heldInhibitors() const {
    int held = 0;
    for (const int fd : m_readEnds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) == 0) ++held;  // no hang-up yet: a write end is still open somewhere
    }
    return held;
}

QDBusUnixFileDescriptor FakeLogin1Manager::Inhibit(const QString& what, const QString& who, const QString& why,
                                                   const QString& mode) {
    m_calls.push_back({what, who, why, mode});
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    m_readEnds.push_back(fds[0]);
    QDBusUnixFileDescriptor handed(fds[1]);  // a duplicate travels with the answer
    ::close(fds[1]);
    return handed;
}

}  // namespace vorblen::test
