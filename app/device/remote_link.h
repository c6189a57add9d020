// The device's memory of how to reach one paired host from outside the home network: the remote
// ticket the host issued to this device, refreshed over an open channel ("remote.ticket"), turned
// into connectable addresses by looking the host's sealed address records up on the address board
// and opening them; and, per host, the highest record sequence accepted, which the library gets as
// the floor when it opens a record. A host is named by its key as 64 lower-case hex digits.
//
// Everything lives in the secret store; secret-store failures propagate, except a sequence entry
// that does not parse, which reads as none. Board and record failures never fail a resolve: they
// give fewer addresses. Sequence updates are serialised per host and only ever raise the stored
// value, so overlapping resolves cannot lower the floor. No time limit of its own: the native
// lookups bound a resolve. Main thread only.
#pragma once

#include <QCoroTask>
#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/app_scope.h"
#include "app/net/remote_clock.h"

namespace vorblen {

class AddressBoard;
class HostChannel;
class SecretStore;

inline constexpr char kRemoteTicketEntryPrefix[] = "vorblen_remote_ticket_v1_";
inline constexpr char kRemoteSequenceEntryPrefix[] = "vorblen_remote_seq_v1_";

class RemoteLink {
public:
    RemoteLink(std::shared_ptr<SecretStore> secrets, std::shared_ptr<AddressBoard> board, RemoteClock clock);
    ~RemoteLink();

    // The stored ticket, exactly 32 bytes, or nothing (also for a damaged entry).
    QCoro::Task<std::optional<std::string>> ticket(QString hostKeyHex);
    // Asks the host for its current ticket; answers whether one is stored afterwards. A failure of
    // the call itself propagates.
    QCoro::Task<bool> sync(std::shared_ptr<HostChannel> channel, QString hostKeyHex);
    // The addresses of the first record, in lookup-key order, that opens with candidates, in the
    // library's order; empty without a ticket or without such a record.
    QCoro::Task<std::vector<std::string>> resolve(QString hostKeyHex);
    // Deletes the ticket, then the sequence.
    QCoro::Task<> forget(QString hostKeyHex);

    struct State;

private:
    std::shared_ptr<State> m_state;
};

QString remoteTicketEntry(const QString& hostKeyHex);
QString remoteSequenceEntry(const QString& hostKeyHex);

extern const Provider<RemoteLink> remoteLinkProvider;

}  // namespace vorblen
