// The remote access controller's test bench, over the LAN controller's (lan_test_fixture.h): the
// server bound to all interfaces (so it has its IPv6 listener), both timers driven by hand, a
// hand-driven clock and scripted public IPv6 addresses (sealed and published, never dialled).
// The board and the router are each test's: a recording board or the DHT lab's swarm, a
// scripted router or miniupnpd.
#pragma once

#include <QByteArray>
#include <QStringList>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "app/host/lan/remote_access_controller.h"
#include "app/net/port_mapper.h"
#include "app/net/remote_clock.h"
#include "app/net/remote_net_failure.h"
#include "tests/support/lan_test_fixture.h"
#include "tests/support/manual_timer.h"

namespace vorblen {

// Readable failures: found by gtest next to the types.
void PrintTo(RemoteStatus status, std::ostream* out);
void PrintTo(const RemoteState& state, std::ostream* out);

}  // namespace vorblen

namespace vorblen::test {

RemoteCandidate v6(const std::string& address);
RemoteCandidate mapped(const std::string& address);

std::vector<std::string> addressesOf(const std::vector<RemoteCandidate>& candidates);

// The router's answers, in turn: an external address with a lease, or a failure text.
struct ScriptedRouter {
    std::deque<std::variant<RouterMapping, std::string>> answers;
    RouterMapping standing{"81.2.69.160:40000", PortMapMethod::upnp, 7200};
    int maps = 0;
    int unmaps = 0;
};

QCoro::Task<RouterMapping> scriptedMap(std::shared_ptr<ScriptedRouter> router);

// The real router mapper over the scripted router.
std::shared_ptr<RouterPortMapper> scriptedMapper(std::shared_ptr<ScriptedRouter> router);

class RemoteBench : public LanTest {
protected:
    RemoteBench();

    RemoteAccessController& remote() { return harness.scope->read(remoteAccessProvider); }
    ManualTimer& refreshTimer() { return *timers.at(0); }
    ManualTimer& addressTimer() { return *timers.at(1); }

    // Stored settings with remote access as given, the LAN on, the controller built and settled.
    void startRemote(bool enabled, std::vector<PairedDevice> devices = {});

    std::optional<std::string> master() const { return harness.secrets->value(kRemoteMasterSecret); }
    QString hostKeyHex();
    std::string direct(const char* address);

    // The ticket the host hands the device over the link, or "" when it answers otherwise.
    std::string ticketOverTheLink(const TestDevice& device);

    std::vector<ManualTimer*> timers;
    std::chrono::system_clock::time_point clock =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    QStringList ipv6{QStringLiteral("2a01:4f8:c17:1::10")};
};

}  // namespace vorblen::test
