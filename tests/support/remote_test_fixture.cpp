/*
 * Lets a test drive remote access by hand: RemoteBench's constructor replaces the bind address,
 * timer factory, clock and IPv6 source with ones that read the bench's own fields, and startRemote
 * then stores the devices, starts the LAN and runs one refresh. Port mapping is scripted
 * separately, through a ScriptedRouter shared between the test and the mapper. The remaining
 * functions build expected candidates and print states for failure messages.
 */
#include "tests/support/remote_test_fixture.h"

namespace vorblen {

// The status value indexes the names directly, so their order must match the enum's; a value above
// 6 would read past the array.
void PrintTo(RemoteStatus status, std::ostream* out) {
    static const char* const names[] = {"off",           "needsLan",    "working",  "unreachable",
                                        "publishFailed", "needsDevice", "published"};
    *out << names[static_cast<int>(status)];
}

void PrintTo(const RemoteState& state, std::ostream* out) {
    PrintTo(state.status, out);
    *out << " count " << state.publishedCount << " [";
    for (const RemoteCandidate& candidate : state.candidates) *out << " " << candidate.address;
    *out << " ]";
    if (state.mappingFailure) *out << " mapping " << state.mappingFailure->text().toStdString();
    if (state.publishFailure) *out << " publish " << state.publishFailure->text().toStdString();
}

}  // namespace vorblen

namespace vorblen::test {

RemoteCandidate v6(const std::string& address) {
    return {RemoteCandidateKind::ipv6Direct, address};
}

RemoteCandidate mapped(const std::string& address) {
    return {RemoteCandidateKind::mappedIpv4, address};
}

std::vector<std::string> addressesOf(const std::vector<RemoteCandidate>& candidates) {
    std::vector<std::string> found;
    for (const RemoteCandidate& candidate : candidates) found.push_back(candidate.address);
    return found;
}

QCoro::Task<RouterMapping> scriptedMap(std::shared_ptr<ScriptedRouter> router) {
    ++router->maps;
    // The standing answer is only a fallback: queued answers are used up first, one per call, and
    // a queued string is thrown as a failure.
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

std::shared_ptr<RouterPortMapper> scriptedMapper(std::shared_ptr<ScriptedRouter> router) {
    // Both lambdas hold the shared pointer, so the router outlives the test's own reference while
    // the mapper exists.
    return std::make_shared<RouterPortMapper>([router](const PortMapArgs&) { return scriptedMap(router); },
                                              [router](uint16_t) -> QCoro::Task<> {
                                                  ++router->unmaps;
                                                  co_return;
                                              });
}

RemoteBench::RemoteBench() {
    AppScope& scope = *harness.scope;
    scope.overrideWithValue(lanBindProvider,
                            std::make_shared<LanBind>([](int port) { return QStringLiteral("0.0.0.0:%1").arg(port); }));
    scope.overrideWithValue(remoteTimerFactoryProvider,
                            std::make_shared<TimerFactory>([this](std::function<void()> fire) {
                                auto timer = std::make_unique<ManualTimer>(std::move(fire));
                                // Only a raw pointer is kept, as the caller owns the timer;
                                // creation order matters, since refreshTimer() takes index 0 and
                                // addressTimer() index 1.
                                timers.push_back(timer.get());
                                return std::unique_ptr<SeamTimer>(std::move(timer));
                            }));
    scope.overrideWithValue(remoteClockProvider, std::make_shared<RemoteClock>([this] { return clock; }));
    scope.overrideWithValue(publicIpv6Provider, std::make_shared<PublicIpv6>([this] { return ipv6; }));
}

void RemoteBench::startRemote(bool enabled, std::vector<PairedDevice> devices) {
    storeDevices(std::move(devices));
    HostSettings settings;
    settings.remoteEnabled = enabled;
    startLan(settings);
    runTask(remote().refresh());
}

QString RemoteBench::hostKeyHex() {
    return hexOf(*lan().state().publicKey);
}

// Dereferences the LAN's port, so the server must already have its IPv6 listener; port 40000 would
// give "[address]:40000".
std::string RemoteBench::direct(const char* address) {
    return "[" + std::string(address) + "]:" + std::to_string(*lan().ipv6Port());
}

std::string RemoteBench::ticketOverTheLink(const TestDevice& device) {
    auto link = connect(device);
    const ChatAnswer answer = call(*link, "remote.ticket");
    // Closed before the status is checked, so a refused request doesn't leave the link open.
    runTask(link->close());
    if (answer.status != 200) return {};
    return QByteArray::fromHex(QByteArray::fromStdString(Json::parse(answer.text)["ticket"].get<std::string>()))
        .toStdString();
}

}  // namespace vorblen::test
