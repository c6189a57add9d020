/*
 * Drives the port mapper against a scripted router and checks its answer, the mapping it remembers
 * and the requests it sent. ScriptedRouter supplies both injected functions and must outlive the
 * mapper it makes. The last test reads the two providers from a scope and checks which concrete
 * types they build.
 */
#include "app/net/port_mapper.h"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/native_exception.h"
#include "app/core/app_scope.h"
#include "app/net/address_board.h"
#include "app/net/remote_net_failure.h"
#include "tests/support/qt_loop.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

// Answers each map with the next scripted outcome: a mapping, or the native text it fails with.
struct ScriptedRouter {
    // Used up from the front, one entry per map call. A test has to script at least as many
    // outcomes as it makes calls, since front() on an empty deque is undefined.
    std::deque<std::variant<RouterMapping, QString>> maps;
    std::optional<QString> unmapFailure;
    std::vector<std::string> asked;

    // Takes the outcome by value, so the coroutine frame owns it after the entry has been popped
    // from the queue.
    static QCoro::Task<RouterMapping> answer(std::variant<RouterMapping, QString> outcome) {
        if (const auto* text = std::get_if<QString>(&outcome)) throw NativeException(*text);
        co_return std::get<RouterMapping>(outcome);
    }
    static QCoro::Task<> answerUnmap(std::optional<QString> failure) {
        if (failure) throw NativeException(*failure);
        co_return;
    }

    RouterPortMapper mapper() {
        // Both lambdas hold this, so the router has to stay where it is while the mapper is used.
        // The tests declare it first, and it is therefore destroyed last.
        return RouterPortMapper(
            [this](const PortMapArgs& args) {
                asked.push_back("map " + std::to_string(args.port) + " " + std::to_string(args.lifetimeSecs));
                auto outcome = maps.front();
                maps.pop_front();
                return answer(std::move(outcome));
            },
            [this](uint16_t port) {
                asked.push_back("unmap " + std::to_string(port));
                // Read at each call, so a test can set unmapFailure after the mapper was built.
                return answerUnmap(unmapFailure);
            });
    }
};

const RouterMapping kGranted{.externalAddress = "198.20.0.2:4000", .method = PortMapMethod::pcp, .lifetimeSecs = 7200};

TEST(RouterPortMapper, RemembersTheGrantedLeaseAndForgetsItOnAFailedMap) {
    ScriptedRouter router;
    // The first map is granted and the second fails, which shows that a mapping already remembered
    // is dropped.
    router.maps = {kGranted, QStringLiteral("portmap:no_gateway")};
    RouterPortMapper mapper = router.mapper();
    EXPECT_EQ(test::runTask(mapper.map(4000)), std::optional<std::string>("198.20.0.2:4000"));
    EXPECT_EQ(mapper.mapping(), kGranted);
    EXPECT_EQ(test::failureAs<RemoteNetFailure>(mapper.map(4000)),
              RemoteNetFailure(RemoteProblem::noGateway, "portmap:no_gateway"));
    EXPECT_EQ(mapper.mapping(), std::nullopt) << "a renewal schedule based on it stops";
    EXPECT_EQ(router.asked, (std::vector<std::string>{"map 4000 7200", "map 4000 7200"}));
}

TEST(RouterPortMapper, UnmapForgetsTheMappingEvenWhenTheRouterFails) {
    ScriptedRouter router;
    router.maps = {kGranted, kGranted};
    RouterPortMapper mapper = router.mapper();
    test::runTask(mapper.map(4000));
    test::runTask(mapper.unmap(4000));
    EXPECT_EQ(mapper.mapping(), std::nullopt);

    test::runTask(mapper.map(4000));
    // The second round starts from a fresh mapping, so the final check proves that the failing
    // unmap cleared it and not the earlier one.
    router.unmapFailure = QStringLiteral("portmap:timeout");
    try {
        test::runTask(mapper.unmap(4000));
        ADD_FAILURE() << "unmap succeeded";
    } catch (const RemoteNetFailure& failure) {
        EXPECT_EQ(failure, RemoteNetFailure(RemoteProblem::timeout, "portmap:timeout"));
    }
    EXPECT_EQ(mapper.mapping(), std::nullopt);
}

TEST(RemoteNetProviders, DefaultToTheNativeBoardAndMapper) {
    AppScope scope;
    // A dynamic_cast on a pointer gives null for another type, so a mismatch is reported as a
    // failed expectation and not as an exception.
    EXPECT_NE(dynamic_cast<DhtAddressBoard*>(&scope.read(addressBoardProvider)), nullptr);
    EXPECT_NE(dynamic_cast<RouterPortMapper*>(&scope.read(portMapperProvider)), nullptr);
}

}  // namespace
}  // namespace vorblen
