/*
 * Keeps one ticket and one sequence per host in the secret store and turns them into addresses.
 * syncTicket asks the host over an open channel and stores, keeps or deletes the ticket;
 * resolveHost needs that ticket to derive the lookup keys, asks the board, opens the records and
 * passes a higher sequence to raiseSequence. The RemoteLink methods just forward to free
 * coroutines that hold the shared State in their own frames, so work under way can outlive the
 * link object. Writes that raise a sequence take turns per host.
 */
#include "app/device/remote_link.h"

#include <QRegularExpression>
#include <chrono>
#include <exception>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/bridge/native_types.h"
#include "app/bridge/remote.h"
#include "app/core/async/turn_queue.h"
#include "app/core/hex.h"
#include "app/core/secret_store.h"
#include "app/device/host_channel.h"
#include "app/net/address_board.h"
#include "app/net/remote_net_failure.h"

namespace vorblen {

namespace {

constexpr size_t kTicketBytes = 32;

// Compares every byte, whatever the first difference.
bool sameTicket(const std::string& stored, const std::string& fresh) {
    // A damaged entry of another length counts as different, so syncTicket overwrites it.
    if (stored.size() != fresh.size()) return false;
    unsigned char difference = 0;
    for (size_t i = 0; i < stored.size(); ++i) {
        // A bit once set stays set: 0x11 against 0xab leaves 0xba, and later equal bytes cannot
        // clear it.
        difference |= static_cast<unsigned char>(stored[i] ^ fresh[i]);
    }
    return difference == 0;
}

// "150" gives 150; a missing or empty entry and "12x" give nothing, which callers take as no
// floor.
std::optional<int64_t> parseSequence(const std::optional<std::string>& stored) {
    if (!stored || stored->empty()) return std::nullopt;
    bool ok = false;
    const qlonglong value = QString::fromStdString(*stored).toLongLong(&ok);
    if (!ok) return std::nullopt;
    return static_cast<int64_t>(value);
}

// The ticket digits a host sends: lower case only.
std::optional<std::string> ticketOfBody(const std::string& body) {
    const auto parsed = nlohmann::ordered_json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    const auto found = parsed.find("ticket");
    if (found == parsed.end() || !found->is_string()) return std::nullopt;
    static const QRegularExpression digits(QStringLiteral("^[0-9a-f]{64}$"));
    const QString text = QString::fromStdString(found->get<std::string>());
    if (!digits.match(text).hasMatch()) return std::nullopt;
    return bytesOfHex(text);
}

struct Lookup {
    std::optional<RemoteSealed> record;
    std::optional<RemoteNetFailure> failure;
};

// Turns a failed lookup into a Lookup without a record, so resolveHost can go on to the next key.
// board is held by value because the frame may outlive the resolve.
QCoro::Task<Lookup> lookUp(std::shared_ptr<AddressBoard> board, std::string key) {
    Lookup lookup;
    try {
        // Inside the try as well, since a board may throw from the call itself and not from the
        // task.
        auto pending = board->lookup(std::move(key));
        lookup.record = co_await std::move(pending);
    } catch (...) {
        lookup.failure = RemoteNetFailure::of(std::current_exception());
    }
    co_return lookup;
}

}  // namespace

struct RemoteLink::State {
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<AddressBoard> board;
    RemoteClock clock;
    std::map<QString, TurnQueue> sequenceQueues;  // per host, kept only while updates wait
};

namespace {

using State = RemoteLink::State;

QCoro::Task<std::optional<std::string>> readTicket(std::shared_ptr<State> state, QString hostKeyHex) {
    auto pending = state->secrets->read(remoteTicketEntry(hostKeyHex));
    std::optional<std::string> stored = co_await std::move(pending);
    // A damaged entry reads as none but is left in the store.
    if (!stored || stored->size() != kTicketBytes) co_return std::nullopt;
    co_return stored;
}

QCoro::Task<> forgetHost(std::shared_ptr<State> state, QString hostKeyHex) {
    // The ticket goes first: if the second removal fails, the sequence left behind does nothing
    // without a ticket.
    auto ticket = state->secrets->remove(remoteTicketEntry(hostKeyHex));
    co_await std::move(ticket);
    auto sequence = state->secrets->remove(remoteSequenceEntry(hostKeyHex));
    co_await std::move(sequence);
}

// The host's queue goes with its last turn, so the map holds only the hosts in use.
void leaveSequenceQueue(State& state, const QString& hostKeyHex, TurnQueue::Turn& turn) {
    // Released before the idle check, which would otherwise still see this turn in use.
    turn.release();
    const auto it = state.sequenceQueues.find(hostKeyHex);
    if (it != state.sequenceQueues.end() && it->second.idle()) state.sequenceQueues.erase(it);
}

// Raises the stored sequence to `seq`; leaves it when it is already as high.
QCoro::Task<> raiseSequence(std::shared_ptr<State> state, QString hostKeyHex, int64_t seq) {
    // Creates the queue on first use. take is called before any suspension, so a later call finds
    // this one already in the queue.
    auto entering = state->sequenceQueues[hostKeyHex].take();
    TurnQueue::Turn turn = co_await std::move(entering);
    std::exception_ptr failure;
    try {
        const QString name = remoteSequenceEntry(hostKeyHex);
        auto reading = state->secrets->read(name);
        // Read again inside the turn, as the floor resolveHost saw may be out of date. If it saw
        // 100 and another resolve has since stored 200, a seq of 150 writes nothing.
        const std::optional<int64_t> current = parseSequence(co_await std::move(reading));
        if (!current || seq > *current) {
            auto writing = state->secrets->write(name, std::to_string(seq));
            co_await std::move(writing);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    leaveSequenceQueue(*state, hostKeyHex, turn);
    if (failure) std::rethrow_exception(failure);
}

// 404 deletes both entries and answers false; 200 with a well-formed ticket stores it; any other
// answer keeps what is there and reports whether it is usable.
QCoro::Task<bool> syncTicket(std::shared_ptr<State> state, std::shared_ptr<HostChannel> channel, QString hostKeyHex) {
    // call takes the request by reference, so it stays in this frame until the answer has come.
    const HostCall request{.method = "remote.ticket", .body = "{}"};
    auto calling = channel->call(request);
    const ChatAnswer answer = co_await std::move(calling);
    if (answer.status == 404) {
        auto forgetting = forgetHost(state, hostKeyHex);
        co_await std::move(forgetting);
        co_return false;
    }
    std::optional<std::string> fresh;
    if (answer.status == 200) fresh = ticketOfBody(answer.text);
    if (!fresh) {
        auto stored = readTicket(state, hostKeyHex);
        co_return (co_await std::move(stored)).has_value();
    }
    auto reading = state->secrets->read(remoteTicketEntry(hostKeyHex));
    const std::optional<std::string> stored = co_await std::move(reading);
    // An unchanged ticket costs no write and keeps its sequence.
    if (stored && sameTicket(*stored, *fresh)) co_return true;
    auto writing = state->secrets->write(remoteTicketEntry(hostKeyHex), *fresh);
    co_await std::move(writing);
    // Records of the old ticket's host say nothing about the new one's.
    auto removing = state->secrets->remove(remoteSequenceEntry(hostKeyHex));
    co_await std::move(removing);
    co_return true;
}

QCoro::Task<std::vector<std::string>> resolveHost(std::shared_ptr<State> state, QString hostKeyHex) {
    auto ticketRead = readTicket(state, hostKeyHex);
    const std::optional<std::string> ticket = co_await std::move(ticketRead);
    if (!ticket) co_return std::vector<std::string>{};
    const auto sinceEpoch = state->clock().time_since_epoch();
    // Whole seconds: 1,728,043,200,999 ms gives 1,728,043,200.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() / 1000;
    auto sequenceRead = state->secrets->read(remoteSequenceEntry(hostKeyHex));
    const std::optional<int64_t> lastSequence = parseSequence(co_await std::move(sequenceRead));

    const std::vector<std::string> keys = remoteLookupKeys(*ticket, now);
    // All lookups are under way before the first is awaited.
    std::vector<QCoro::Task<Lookup>> lookups;
    lookups.reserve(keys.size());
    // QCoro tasks run on creation, so each push starts a lookup; the key is copied into its frame.
    for (const auto& key : keys) lookups.push_back(lookUp(state->board, key));

    for (auto& lookup : lookups) {
        // Awaited in key order, so a quicker answer to a later key still waits for the earlier
        // ones.
        const Lookup found = co_await std::move(lookup);
        if (!found.record) continue;
        std::vector<RemoteCandidate> candidates;
        try {
            candidates =
                remoteOpen({.ticket = *ticket, .record = *found.record, .now = now, .lastSequence = lastSequence});
        } catch (...) {
            continue;  // a record that does not verify, decrypt or pass the floor is skipped
        }
        // A record without candidates does not raise the floor.
        if (candidates.empty()) continue;
        if (!lastSequence || found.record->seq > *lastSequence) {
            // Awaited before the addresses go out, so a store failure here fails the resolve.
            auto raising = raiseSequence(state, hostKeyHex, found.record->seq);
            co_await std::move(raising);
        }
        // Lookups still under way finish on their own; their frames hold what they use.
        std::vector<std::string> addresses;
        addresses.reserve(candidates.size());
        for (auto& candidate : candidates) addresses.push_back(std::move(candidate.address));
        co_return addresses;
    }
    co_return std::vector<std::string>{};
}

}  // namespace

QString remoteTicketEntry(const QString& hostKeyHex) {
    // Part of the stored entry's name: a changed prefix would leave existing tickets unfound.
    return QString::fromLatin1(kRemoteTicketEntryPrefix) + hostKeyHex;
}

QString remoteSequenceEntry(const QString& hostKeyHex) {
    return QString::fromLatin1(kRemoteSequenceEntryPrefix) + hostKeyHex;
}

RemoteLink::RemoteLink(std::shared_ptr<SecretStore> secrets, std::shared_ptr<AddressBoard> board, RemoteClock clock)
    : m_state(std::make_shared<State>(State{std::move(secrets), std::move(board), std::move(clock), {}})) {}

RemoteLink::~RemoteLink() = default;

// Not a coroutine itself: m_state is copied into readTicket's frame, so no frame refers to this.
QCoro::Task<std::optional<std::string>> RemoteLink::ticket(QString hostKeyHex) {
    return readTicket(m_state, std::move(hostKeyHex));
}

QCoro::Task<bool> RemoteLink::sync(std::shared_ptr<HostChannel> channel, QString hostKeyHex) {
    return syncTicket(m_state, std::move(channel), std::move(hostKeyHex));
}

QCoro::Task<std::vector<std::string>> RemoteLink::resolve(QString hostKeyHex) {
    return resolveHost(m_state, std::move(hostKeyHex));
}

QCoro::Task<> RemoteLink::forget(QString hostKeyHex) {
    return forgetHost(m_state, std::move(hostKeyHex));
}

const Provider<RemoteLink> remoteLinkProvider{
    "remoteLink", [](AppScope& scope) {
        return std::make_shared<RemoteLink>(scope.shared(secretStoreProvider), scope.shared(addressBoardProvider),
                                            scope.read(remoteClockProvider));
    }};

}  // namespace vorblen
