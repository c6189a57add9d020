/*
 * Opens sessions to a host, at one address or by racing several, and closes them. connect_device
 * builds the endpoint, runs the kem handshake under a time limit, and either moves endpoint,
 * connection and keys into a DeviceSession or closes the connection and throws. For a race, one
 * coroutine per address calls connect_device; each completion queues its outcome in the shared
 * RaceState and wakes the loop in race, which returns the first session or throws the error it
 * kept. RaceState has no lock, so race must run on the strand that device_connect_first makes for
 * it.
 */
#include "vorblen_net/device/device_connection.h"

#include <deque>
#include <limits>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "vorblen_net/messages/link_protocol.h"
#include "vorblen_net/messages/refuse_reason.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/runtime/net_error_of.h"
#include "vorblen_net/runtime/runtime.h"
#include "vorblen_net/runtime/within_limit.h"

namespace vorblen::net {
namespace {

// Swallows whatever the wait throws, so that connect_device can still report its own error and
// device_close does not fail because of the drain.
asio::awaitable<void> wait_idle_quietly(const quic::Endpoint& endpoint) {
    try {
        co_await endpoint.wait_idle();
    } catch (...) {
        // Cut short: the endpoint finishes the drain on its own.
    }
}

// ---------------------------------------------------------------------------------------------
// The race of connect_first. Everything of one race runs on one strand: the racer, the attempts'
// own coroutines and their completions, so the shared state needs no lock and a cancellation is
// never emitted while its attempt completes.

struct AttemptOutcome {
    // Index into the target list; race uses it to report which address won.
    size_t position = 0;
    std::shared_ptr<const DeviceSession> session;
    // Null exactly when the attempt succeeded; race tests this and not the session.
    std::exception_ptr error;
};

// Shared between race and the completion handlers. Cancelled attempts complete after race has
// returned, and their handlers still write here.
struct RaceState {
    explicit RaceState(const asio::any_io_executor& strand) : wake(strand) {}
    asio::steady_timer wake;  // never expires: a finished attempt cancels it
    // In order of completion. More than one attempt may finish before the loop gets to run, hence
    // a queue and not a single slot.
    std::deque<AttemptOutcome> finished;
    // Behind pointers because a cancellation_signal can't be moved, and the slots bound to the
    // attempts refer to it where it stands.
    std::vector<std::unique_ptr<asio::cancellation_signal>> cancel;
    std::vector<bool> running;
};

asio::awaitable<std::shared_ptr<const DeviceSession>> connect_attempt(size_t position, quic::Address target,
                                                                      IdentityKey identity,
                                                                      crypto::Ed25519PublicKey host_key,
                                                                      RemoteKey ticket) {
    // Attempt 0 dials at once, attempt 3 after 750 ms. A cancellation during the pause throws out
    // of the wait, so that address is not dialled at all.
    if (position > 0) {
        asio::steady_timer stagger(co_await asio::this_coro::executor, kRaceStagger * position);
        co_await stagger.async_wait(asio::use_awaitable);
    }
    TicketUse use{ticket, true, true};
    co_return co_await connect_device(target, std::move(identity), host_key, std::move(use));
}

asio::awaitable<DeviceConnection> race(std::vector<quic::Address> targets, IdentityKey identity,
                                       crypto::Ed25519PublicKey host_key, RemoteKey ticket) {
    if (targets.size() > kMaxRaceAttempts) targets.resize(kMaxRaceAttempts);
    // Also the error that remains when every attempt ended with something other than a NetError.
    NetError pending("connect", "no address to try");
    if (targets.empty()) throw pending;

    const auto strand = co_await asio::this_coro::executor;
    auto state = std::make_shared<RaceState>(strand);
    for (size_t i = 0; i < targets.size(); ++i) {
        // Both vectors are complete before the first attempt is spawned, so index i is valid in
        // each of them whenever a handler runs.
        state->cancel.push_back(std::make_unique<asio::cancellation_signal>());
        state->running.push_back(true);
    }
    for (size_t i = 0; i < targets.size(); ++i) {
        auto done = [state, i](std::exception_ptr error, std::shared_ptr<const DeviceSession> session) {
            state->running[i] = false;
            state->finished.push_back({i, std::move(session), error});
            // Wakes only a wait that is already pending. If the loop is busy, nothing is lost: it
            // looks at finished before it waits, and on the strand no handler can run between that
            // look and the wait.
            state->wake.cancel();
        };
        asio::co_spawn(strand, connect_attempt(i, targets[i], identity, host_key, ticket),
                       asio::bind_cancellation_slot(state->cancel[i]->slot(), asio::bind_executor(strand, done)));
    }

    // Each attempt queues exactly one outcome, so counting down from the number of targets ends
    // the loop once all have reported.
    for (size_t left = targets.size(); left > 0; --left) {
        while (state->finished.empty()) {
            asio::error_code woken;
            state->wake.expires_at(asio::steady_timer::time_point::max());
            // The cancel that wakes this wait completes it with an error; redirect_error stores it
            // in woken, where use_awaitable alone would throw.
            co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, woken));
        }
        AttemptOutcome outcome = std::move(state->finished.front());
        state->finished.pop_front();
        if (!outcome.error) {
            for (size_t j = 0; j < targets.size(); ++j) {
                // Finished attempts are skipped. If one of them also succeeded, its outcome stays
                // unread in the queue and its session is released with the state.
                if (state->running[j]) state->cancel[j]->emit(asio::cancellation_type::terminal);
            }
            co_return DeviceConnection(targets[outcome.position], std::move(outcome.session));
        }
        try {
            std::rethrow_exception(outcome.error);
        } catch (const NetError& error) {
            // The earliest refusal stays; otherwise the latest failure replaces what was there.
            if (pending.area() != "refused") pending = error;
        } catch (...) {
            // An attempt that ended abnormally tells nothing about the host.
        }
    }
    throw pending;
}

}  // namespace

asio::awaitable<std::shared_ptr<const DeviceSession>> connect_device(quic::Address target, IdentityKey identity,
                                                                     crypto::Ed25519PublicKey host_key,
                                                                     TicketUse ticket_use) {
    // Checked before the endpoint is built, so nothing has been sent when this is thrown.
    if (ticket_use.veil && !ticket_use.ticket) throw ticket_refusal();
    std::optional<RemoteKey> veil_ticket;
    // Without the veil the endpoint gets no ticket; an offered one then goes only into the kem
    // handshake.
    if (ticket_use.veil) veil_ticket = ticket_use.ticket;
    ClientLink link =
        co_await build_client_endpoint(target, identity, std::move(veil_ticket), HostExpectation::pinned(host_key));

    std::optional<ChannelKeys> keys;
    // Carries the failure out of the handler, because C++ does not allow co_await inside a catch
    // block and the cleanup below has to wait.
    std::exception_ptr failure;
    try {
        keys = co_await within_limit(kem_handshake(link.connection, identity, host_key, ticket_use),
                                     kSessionHandshakeLimit);
        // An empty result without an exception means that the limit ran out.
        if (!keys) failure = std::make_exception_ptr(NetError("connect", "timed out"));
    } catch (...) {
        failure = std::current_exception();
    }

    if (failure) {
        // Read before our own close on the next line, so that a reason found here can't be the
        // "bye" we are about to give.
        const auto closed_before = link.connection.close_reason();
        link.connection.close(kCloseBye, kByeReason);
        const std::optional<NetError> error = net_error_of(failure);
        if (!error) std::rethrow_exception(failure);  // cancelled or broken: nothing more may be awaited
        co_await wait_idle_quietly(link.endpoint);
        // The host's own reason for closing says more than the stream error it caused.
        if (error->area() == "connection" && closed_before) throw NetError("connection", closed_before->description);
        throw *error;
    }

    auto session = std::make_shared<DeviceSession>();
    session->endpoint = std::move(link.endpoint);
    session->connection = std::move(link.connection);
    session->keys = std::make_shared<const ChannelKeys>(std::move(*keys));
    co_return session;
}

// The scope id is cleared on a copy before to_string, which would otherwise append a scope of its
// own, possibly as an interface name. fe80::1 with scope 3 and port 18251 gives
// "[fe80::1%3]:18251".
std::string DeviceConnection::address_text() const {
    const auto ip = address_.address();
    if (ip.is_v4()) return ip.to_string() + ":" + std::to_string(address_.port());
    auto v6 = ip.to_v6();
    const unsigned long scope = v6.scope_id();
    v6.scope_id(0);
    std::string text = "[" + v6.to_string();
    if (scope != 0) text += "%" + std::to_string(scope);
    return text + "]:" + std::to_string(address_.port());
}

// Needs a session, as do rtt_ms and is_closed: on a default-constructed handle session_ is null
// and must not be dereferenced.
uint8_t DeviceConnection::layers() const {
    return session_->keys->outer ? 3 : 2;
}

uint32_t DeviceConnection::rtt_ms() const {
    return rtt_milliseconds(session_->connection.rtt());
}

bool DeviceConnection::is_closed() const {
    return session_->connection.is_closed();
}

uint32_t rtt_milliseconds(std::chrono::nanoseconds rtt) {
    // Must come before the cast: a negative count turned unsigned would be huge and come out as
    // the maximum instead of 0.
    if (rtt.count() <= 0) return 0;
    // Division drops the fraction: 1,999,999 ns give 1. Fifty days are 4,320,000,000 ms, above the
    // 32-bit maximum of 4,294,967,295, and saturate.
    const auto ms = static_cast<uint64_t>(rtt.count()) / 1'000'000u;
    return ms >= std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                      : static_cast<uint32_t>(ms);
}

asio::awaitable<DeviceConnection> device_connect(quic::Address target, IdentityKey identity,
                                                 crypto::Ed25519PublicKey host_key, std::optional<RemoteKey> ticket) {
    TicketUse use{std::move(ticket), false, false};
    auto session = co_await connect_device(target, std::move(identity), host_key, std::move(use));
    co_return DeviceConnection(target, std::move(session));
}

asio::awaitable<DeviceConnection> device_connect_first(std::vector<quic::Address> targets, IdentityKey identity,
                                                       crypto::Ed25519PublicKey host_key, RemoteKey ticket) {
    // A new strand for each race, so separate races do not hold each other up.
    auto strand = asio::make_strand(net_runtime().executor());
    co_return co_await asio::co_spawn(strand, race(std::move(targets), std::move(identity), host_key, ticket),
                                      asio::use_awaitable);
}

// Taken by value: the coroutine's own reference keeps the endpoint alive until the wait is over,
// even if the caller lets go meanwhile.
asio::awaitable<void> device_close(std::shared_ptr<const DeviceSession> session) {
    session->connection.close(kCloseBye, kByeReason);
    co_await wait_idle_quietly(session->endpoint);
}

}  // namespace vorblen::net
