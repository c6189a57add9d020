/*
 * Maps and unmaps a port through two stored functions, by default the guarded native ones, and
 * keeps the last granted mapping in m_mapping. A successful map replaces that mapping; a failed
 * map and every unmap clear it, and failures are converted before they leave.
 */
#include "app/net/port_mapper.h"

#include <utility>

#include "app/core/errors.h"
#include "app/net/remote_net_failure.h"
#include "app/net/remote_test_guard.h"

namespace vorblen {

namespace {

QCoro::Task<RouterMapping> guardedMap(const PortMapArgs& args) {
    if (remoteNetBlockedInTests()) throw StateError(QString::fromLatin1(kPortmapBlockedText));
    return portmapMap(args);
}

QCoro::Task<> guardedUnmap(uint16_t port) {
    if (remoteNetBlockedInTests()) throw StateError(QString::fromLatin1(kPortmapBlockedText));
    return portmapUnmap(port);
}

}  // namespace

RouterPortMapper::RouterPortMapper() : RouterPortMapper(guardedMap, guardedUnmap) {}

RouterPortMapper::RouterPortMapper(MapFunction map, UnmapFunction unmap)
    : m_map(std::move(map)), m_unmap(std::move(unmap)) {}

QCoro::Task<std::optional<std::string>> RouterPortMapper::map(uint16_t port) {
    // The mapper lives in the scope for the whole application, so `this` outlasts the call.
    std::optional<RouterMapping> granted;
    std::exception_ptr failure;
    try {
        // The map function takes args by reference, so they live in a local of this coroutine,
        // which lasts until the await is over.
        const PortMapArgs args{.port = port, .lifetimeSecs = kLeaseSecs};
        auto pending = m_map(args);
        granted = co_await std::move(pending);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        m_mapping.reset();
        throw RemoteNetFailure::of(failure);
    }
    // With no failure the await has assigned granted, so the dereference below has a value to
    // read.
    m_mapping = granted;
    co_return granted->externalAddress;
}

QCoro::Task<> RouterPortMapper::unmap(uint16_t port) {
    // Cleared before the first await, so mapping() is already empty while the router is being
    // asked and stays so if it fails.
    m_mapping.reset();
    try {
        auto pending = m_unmap(port);
        co_await std::move(pending);
    } catch (...) {
        throw RemoteNetFailure::of(std::current_exception());
    }
}

}  // namespace vorblen
