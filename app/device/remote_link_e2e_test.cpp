// The remote link against real parts: a host in the same process answering "remote.ticket" over
// real QUIC on loopback, and the DHT lab (tests/support/dht_lab.h), entered before the Qt
// application and the library exist, where the host's records are published to a swarm of
// bittorrent-dht nodes and resolved through the default board. The lab needs root; its tests skip
// with the reason otherwise.
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "app/bridge/net.h"
#include "app/bridge/remote.h"
#include "app/core/hex.h"
#include "app/device/host_channel.h"
#include "app/device/remote_link.h"
#include "app/net/address_board.h"
#include "app/net/remote_net_failure.h"
#include "tests/support/memory_secret_store.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_native_lib.h"
#include "tests/support/remote_net_lab.h"

namespace vorblen {
namespace {

using namespace std::chrono_literals;
using test::lab_problem;  // SKIP_WITHOUT_LAB names it unqualified
using test::MemorySecretStore;

constexpr auto kDhtDeadline = 60s;  // a guard against a wedged lookup, never a measure

RemoteClock systemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

TEST(RemoteLinkOverQuic, SyncStoresTheTicketTheHostAnswers) {
    test::initRealNativeLib();
    const IdentityKeys host = generateIdentity();
    const IdentityKeys device = generateIdentity();
    const std::string master = remoteNewMaster();
    const std::vector<std::string> admitted = {device.publicKey};
    const auto server = test::runTask(HostServer::start(
        {.identity = host.secret, .bind = "127.0.0.1:0", .allowed = admitted, .remoteMaster = master}));
    Stream<HostNotice> notices = server->notices();
    const std::string address = "127.0.0.1:" + std::to_string(server->port());
    const std::shared_ptr<DeviceConnection> connection = test::runTask(
        DeviceConnection::connect({.identity = device.secret, .address = address, .hostKey = server->publicKey()}));
    auto channel = std::make_shared<NativeHostChannel>(connection);

    auto secrets = std::make_shared<MemorySecretStore>();
    RemoteLink link(secrets, std::make_shared<DhtAddressBoard>(), systemClock());
    const QString hostHex = hexOf(server->publicKey());
    auto syncing = link.sync(channel, hostHex);
    const std::optional<HostNotice> asked = test::runTask(notices.next());
    ASSERT_TRUE(asked.has_value());
    EXPECT_EQ(asked->method, "remote.ticket");
    EXPECT_EQ(asked->body, "{}");
    const std::string ticket =
        remoteTicket({.master = master, .hostKey = server->publicKey(), .deviceKey = device.publicKey});
    const std::string body = "{\"ticket\":\"" + hexOf(ticket).toStdString() + "\"}";
    server->reply({.id = asked->id, .status = 200, .body = body});
    EXPECT_TRUE(test::runTask(std::move(syncing)));
    EXPECT_EQ(test::runTask(link.ticket(hostHex)), ticket);

    // The stored ticket is the one the host accepts on the remote layer.
    const auto withTicket = test::runTask(DeviceConnection::connect(
        {.identity = device.secret, .address = address, .hostKey = server->publicKey(), .ticket = ticket}));
    EXPECT_EQ(withTicket->layers(), 3);
    test::runTask(withTicket->close());
    test::runTask(channel->close());
    notices.cancel();
    test::runTask(server->shutdown());
}

// Counts the lookups and fails the first ones it is told to; the rest go to the default board.
class FlakyBoard final : public AddressBoard {
public:
    explicit FlakyBoard(int failFirst) : m_failFirst(failFirst) {}

    QCoro::Task<> publish(RemoteSealed record) override { return m_board.publish(std::move(record)); }
    QCoro::Task<std::optional<RemoteSealed>> lookup(std::string key) override {
        if (++lookups <= m_failFirst) throw RemoteNetFailure(RemoteProblem::timeout, QStringLiteral("dht:timeout"));
        return m_board.lookup(std::move(key));
    }
    void stop() override { m_board.stop(); }

    int lookups = 0;

private:
    DhtAddressBoard m_board;
    int m_failFirst;
};

// One host's remote access: its ticket for a device, and records sealed and published for it.
struct PublishingHost {
    IdentityKeys host = generateIdentity();
    IdentityKeys device = generateIdentity();
    std::string ticket =
        remoteTicket({.master = remoteNewMaster(), .hostKey = host.publicKey, .deviceKey = device.publicKey});
    QString hostHex = hexOf(host.publicKey);

    void publish(const std::vector<RemoteCandidate>& candidates, int64_t sequence, int64_t now) const {
        const RemoteSealed record =
            remoteSeal({.ticket = ticket, .candidates = candidates, .expiry = now + 10'800, .sequence = sequence});
        DhtAddressBoard board;
        test::runTask(board.publish(record), kDhtDeadline);
    }
};

TEST(RemoteLinkInTheDhtLab, ResolvesPublishedRecordsThroughTheDefaultBoard) {
    SKIP_WITHOUT_LAB();
    const test::UnguardedRemoteNet unguarded;
    test::initRealNativeLib();
    test::DhtRouterSwarm swarm;
    const int64_t now = std::time(nullptr);
    const std::vector<RemoteCandidate> candidates = {{RemoteCandidateKind::mappedIpv4, "198.20.0.2:4433"},
                                                     {RemoteCandidateKind::ipv6Direct, "[2a02:898:1::20]:4433"}};
    const std::vector<std::string> addresses = {"198.20.0.2:4433", "[2a02:898:1::20]:4433"};

    struct Case {
        const char* name;
        int64_t sequence;  // of the published record
        int failFirst;     // lookups the board fails before the real ones
        std::optional<int64_t> storedBefore;
        bool damagedTicket;
        std::vector<std::string> addresses;
        std::optional<int64_t> storedAfter;
        int lookups;
    };
    const Case cases[] = {
        {"today's record", now, 0, std::nullopt, false, addresses, now, 2},
        {"a failed first lookup, the day before's record under the second key", now - 86'400, 1, std::nullopt, false,
         addresses, now - 86'400, 2},
        {"a sequence equal to the stored one opens and is not rewritten", now, 0, now, false, addresses, now, 2},
        {"a sequence below the stored one is refused by the library", now - 10, 0, now, false, {}, now, 2},
        {"a 31-byte ticket looks nothing up", now, 0, std::nullopt, true, {}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PublishingHost host;
        host.publish(candidates, c.sequence, now);
        auto secrets = std::make_shared<MemorySecretStore>();
        const std::string stored = c.damagedTicket ? host.ticket.substr(0, 31) : host.ticket;
        secrets->setText(remoteTicketEntry(host.hostHex), encodeSecretText(stored));
        if (c.storedBefore) {
            secrets->setText(remoteSequenceEntry(host.hostHex), encodeSecretText(std::to_string(*c.storedBefore)));
        }
        auto board = std::make_shared<FlakyBoard>(c.failFirst);
        RemoteLink link(secrets, board, systemClock());
        EXPECT_EQ(test::runTask(link.resolve(host.hostHex), kDhtDeadline), c.addresses);
        EXPECT_EQ(board->lookups, c.lookups);
        const auto sequence = secrets->value(remoteSequenceEntry(host.hostHex));
        EXPECT_EQ(sequence, c.storedAfter ? std::optional(std::to_string(*c.storedAfter)) : std::nullopt);
        EXPECT_EQ(secrets->writeCount(), c.storedAfter != c.storedBefore ? 1 : 0);
    }
    DhtAddressBoard().stop();
}

}  // namespace
}  // namespace vorblen
