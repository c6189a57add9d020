/*
 * Runs each DHT operation through a stored function, so the default constructor can plug in the
 * guarded native calls and another caller its own. publish and lookup await the task that function
 * returns and convert whatever it throws, while stop discards it. The class keeps no state between
 * calls.
 */
#include "app/net/address_board.h"

#include <utility>

#include "app/bridge/dht.h"
#include "app/core/errors.h"
#include "app/net/remote_net_failure.h"
#include "app/net/remote_test_guard.h"

namespace vorblen {

namespace {

QCoro::Task<uint32_t> guardedPublish(const RemoteSealed& record) {
    if (remoteNetBlockedInTests()) throw StateError(QString::fromLatin1(kDhtBlockedText));
    return dhtPublish(record);
}

QCoro::Task<std::optional<RemoteSealed>> guardedLookup(std::string_view lookupKey) {
    if (remoteNetBlockedInTests()) throw StateError(QString::fromLatin1(kDhtBlockedText));
    return dhtLookup(lookupKey);
}

}  // namespace

DhtAddressBoard::DhtAddressBoard() : DhtAddressBoard(guardedPublish, guardedLookup, dhtStop) {}

DhtAddressBoard::DhtAddressBoard(PublishFunction publish, LookupFunction lookup, StopFunction stop)
    : m_publish(std::move(publish)), m_lookup(std::move(lookup)), m_stop(std::move(stop)) {}

QCoro::Task<> DhtAddressBoard::publish(RemoteSealed record) {
    try {
        // The call itself sits inside the try because guardedPublish is no coroutine: its
        // StateError is thrown right here, before there is a task to await.
        auto pending = m_publish(record);
        co_await std::move(pending);
    } catch (...) {
        throw RemoteNetFailure::of(std::current_exception());
    }
}

QCoro::Task<std::optional<RemoteSealed>> DhtAddressBoard::lookup(std::string lookupKey) {
    try {
        // The view passed on points into lookupKey, which the coroutine frame holds until the
        // await ends.
        auto pending = m_lookup(lookupKey);
        co_return co_await std::move(pending);
    } catch (...) {
        throw RemoteNetFailure::of(std::current_exception());
    }
}

void DhtAddressBoard::stop() {
    try {
        m_stop();
    } catch (...) {
        // Stopping a node that is not there, or not reachable, leaves nothing to do.
    }
}

}  // namespace vorblen
