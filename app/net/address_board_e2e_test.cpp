// The address board on a DHT of its own: the process enters the DHT lab before the Qt application
// and the library exist, so the library's node meets only the lab's swarm. Needs root; skips with
// the reason otherwise.
#include <QByteArray>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/native_lib.h"
#include "app/bridge/net.h"
#include "app/bridge/remote.h"
#include "app/net/address_board.h"
#include "tests/support/qt_loop.h"
#include "tests/support/remote_net_lab.h"

namespace vorblen {
namespace {

using test::lab_problem;  // SKIP_WITHOUT_LAB names it unqualified

std::string hex(const std::string& bytes) {
    return QByteArray::fromStdString(bytes).toHex().toStdString();
}

TEST(DhtAddressBoardInTheLab, APublishedRecordIsFoundUnderTodaysKeyAndReadsBackValid) {
    SKIP_WITHOUT_LAB();
    const test::UnguardedRemoteNet unguarded;
    if (!NativeLib::instance().isInitialized()) {
        test::runTask(NativeLib::instance().init(NativeLibOptions{QString::fromUtf8(VORBLEN_FFI_LIBRARY), nullptr}));
    }
    test::DhtRouterSwarm swarm;
    const int64_t now = std::time(nullptr);
    const IdentityKeys host = generateIdentity();
    const IdentityKeys device = generateIdentity();
    const std::string ticket =
        remoteTicket({.master = remoteNewMaster(), .hostKey = host.publicKey, .deviceKey = device.publicKey});
    // Global addresses: publishable, and never dialled here.
    const std::vector<RemoteCandidate> candidates = {{RemoteCandidateKind::ipv6Direct, "[2a02:898:1::20]:4433"}};
    const RemoteSealed record =
        remoteSeal({.ticket = ticket, .candidates = candidates, .expiry = now + 10'800, .sequence = now});

    DhtAddressBoard board;
    test::runTask(board.publish(record), std::chrono::seconds(60));
    // The other implementation's own check of the signature must pass.
    const nlohmann::json theirs = swarm.ask({{"op", "get"}, {"key", hex(record.publicKey)}});
    EXPECT_EQ(theirs.value("valid", false), true) << theirs.dump();
    EXPECT_EQ(theirs.value("value", ""), hex(record.value));
    EXPECT_EQ(theirs.value("seq", int64_t{-1}), record.seq);

    const std::vector<std::string> keys = remoteLookupKeys(ticket, now);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(test::runTask(board.lookup(keys[0]), std::chrono::seconds(60)), record);
    EXPECT_EQ(test::runTask(board.lookup(keys[1]), std::chrono::seconds(60)), std::nullopt) << "the day before's key";
    board.stop();
}

}  // namespace
}  // namespace vorblen
