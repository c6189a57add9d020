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
inline void PrintTo(RemoteStatus status, std::ostream* out) {
    static const char* const names[] = {"off",           "needsLan",    "working",  "unreachable",
                                        "publishFailed", "needsDevice", "published"};
    *out << names[static_cast<int>(status)];
}

inline void PrintTo(const RemoteState& state, std::ostream* out) {
    PrintTo(state.status, out);
    *out << " count " << state.publishedCount << " [";
    for (const RemoteCandidate& candidate : state.candidates) *out << " " << candidate.address;
    *out << " ]";
    if (state.mappingFailure) *out << " mapping " << state.mappingFailure->text().toStdString();
    if (state.publishFailure) *out << " publish " << state.publishFailure->text().toStdString();
}

}  // namespace vorblen

namespace vorblen::test {

inline RemoteCandidate v6(const std::string& address) {
    return {RemoteCandidateKind::ipv6Direct, address};
}
inline RemoteCandidate mapped(const std::string& address) {
    return {RemoteCandidateKind::mappedIpv4, address};
}

inline std::vector<std::string> addressesOf(const std::vector<RemoteCandidate>& candidates) {
    std::vector<std::string> found;
    for (const RemoteCandidate& candidate : candidates) found.push_back(candidate.address);
    return found;
}

// The router's answers, in turn: an external address with a lease, or a failure text.
struct ScriptedRouter {
    std::deque<std::variant<RouterMapping, std::string>> answers;
    RouterMapping standing{"81.2.69.160:40000", PortMapMethod::upnp, 7200};
    int maps = 0;
    int unmaps = 0;
};

inline QCoro::Task<RouterMapping> scriptedMap(std::shared_ptr<ScriptedRouter> router) {
    ++router->maps;
    std::variant<RouterMapping, std::string> answer = router->standing;
    if (!router->answers.empty()) {
        answer = router->answers.front();
        router->answers.pop_front();
    }
    if (const auto* failure = std::get_if<std::string>(&answer)) {
        throw RemoteNetFailure::ofText(QString::fromStdString(*failure));
    }
    co_return std::get<RouterMapping>(answer);
}

// The real router mapper over the scripted router.
inline std::shared_ptr<RouterPortMapper> scriptedMapper(std::shared_ptr<ScriptedRouter> router) {
    return std::make_shared<RouterPortMapper>([router](const PortMapArgs&) { return scriptedMap(router); },
                                              [router](uint16_t) -> QCoro::Task<> {
                                                  ++router->unmaps;
                                                  co_return;
                                              });
}

class RemoteBench : public LanTest {
protected:
    RemoteBench() {
        AppScope& scope = *harness.scope;
        scope.overrideWithValue(lanBindProvider, std::make_shared<LanBind>(
                                                     [](int port) { return QStringLiteral("0.0.0.0:%1").arg(port); }));
        scope.overrideWithValue(remoteTimerFactoryProvider,
                                std::make_shared<TimerFactory>([this](std::function<void()> fire) {
                                    auto timer = std::make_unique<ManualTimer>(std::move(fire));
                                    timers.push_back(timer.get());
                                    return std::unique_ptr<SeamTimer>(std::move(timer));
                                }));
        scope.overrideWithValue(remoteClockProvider, std::make_shared<RemoteClock>([this] { return clock; }));
        scope.overrideWithValue(publicIpv6Provider, std::make_shared<PublicIpv6>([this] { return ipv6; }));
    }

    RemoteAccessController& remote() { return harness.scope->read(remoteAccessProvider); }
    ManualTimer& refreshTimer() { return *timers.at(0); }
    ManualTimer& addressTimer() { return *timers.at(1); }

    // Stored settings with remote access as given, the LAN on, the controller built and settled.
    void startRemote(bool enabled, std::vector<PairedDevice> devices = {}) {
        storeDevices(std::move(devices));
        HostSettings settings;
        settings.remoteEnabled = enabled;
        startLan(settings);
        runTask(remote().refresh());
    }

    std::optional<std::string> master() const { return harness.secrets->value(kRemoteMasterSecret); }
    QString hostKeyHex() { return hexOf(*lan().state().publicKey); }
    std::string direct(const char* address) {
        return "[" + std::string(address) + "]:" + std::to_string(*lan().ipv6Port());
    }

    // The ticket the host hands the device over the link, or "" when it answers otherwise.
    std::string ticketOverTheLink(const TestDevice& device) {
        auto link = connect(device);
        const ChatAnswer answer = call(*link, "remote.ticket");
        runTask(link->close());
        if (answer.status != 200) return {};
        return QByteArray::fromHex(QByteArray::fromStdString(Json::parse(answer.text)["ticket"].get<std::string>()))
            .toStdString();
    }

    std::vector<ManualTimer*> timers;
    std::chrono::system_clock::time_point clock =
        std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    QStringList ipv6{QStringLiteral("2a01:4f8:c17:1::10")};
};

}  // namespace vorblen::test
