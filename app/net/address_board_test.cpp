/*
 * Checks the DHT board without a network. The first test injects functions that fail or record
 * their arguments and looks at what comes out of the board. The second uses the default
 * constructors of the board and the port mapper and counts the calls that arrive at a recording
 * library, expecting none.
 */
#include "app/net/address_board.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bridge/native_exception.h"
#include "app/bridge/native_lib.h"
#include "app/net/port_mapper.h"
#include "app/net/remote_net_failure.h"
#include "app/net/remote_test_guard.h"
#include "tests/support/qt_loop.h"
#include "tests/support/recording_ffi.h"
#include "tests/support/task_failure.h"

namespace vorblen {
namespace {

const RemoteSealed kRecord{
    .publicKey = std::string(32, 'k'), .seq = 7, .value = "v", .signature = std::string(64, 's')};

// The co_return after the throw is never reached, but it makes this a coroutine, so the exception
// is kept in the task and surfaces at the board's co_await, not at the call.
QCoro::Task<uint32_t> publishFails(const RemoteSealed&) {
    throw NativeException(QStringLiteral("dht:timeout"));
    co_return 0u;
}

QCoro::Task<std::optional<RemoteSealed>> lookupFails(std::string_view) {
    throw NativeException(QStringLiteral("dht:bootstrap"));
    co_return std::nullopt;
}

TEST(DhtAddressBoard, EveryFailureLeavesAsARemoteNetFailureAndStopNeverFails) {
    std::vector<std::string> keys;
    // The stop function is a plain lambda, so its exception leaves the call directly and has to be
    // caught inside stop.
    DhtAddressBoard failing(publishFails, lookupFails, [] { throw NativeException(QStringLiteral("dht:io")); });
    EXPECT_EQ(test::failureAs<RemoteNetFailure>(failing.publish(kRecord)),
              RemoteNetFailure(RemoteProblem::timeout, "dht:timeout"));
    EXPECT_EQ(test::failureAs<RemoteNetFailure>(failing.lookup("key")),
              RemoteNetFailure(RemoteProblem::unreachable, "dht:bootstrap"));
    EXPECT_NO_THROW(failing.stop());

    std::vector<RemoteSealed> published;
    DhtAddressBoard working(
        [&](const RemoteSealed& record) -> QCoro::Task<uint32_t> {
            published.push_back(record);
            // The outer lambda is an ordinary function that records its argument at once. Only the
            // inner lambda is a coroutine, and it captures nothing, so its frame refers to no
            // closure that might be gone.
            return []() -> QCoro::Task<uint32_t> { co_return 3u; }();
        },
        [&](std::string_view key) -> QCoro::Task<std::optional<RemoteSealed>> {
            keys.emplace_back(key);
            return [](bool found) -> QCoro::Task<std::optional<RemoteSealed>> {
                if (found) co_return kRecord;
                co_return std::nullopt;
            }(key == "found");
        },
        [] {});
    test::runTask(working.publish(kRecord));
    EXPECT_EQ(published, std::vector<RemoteSealed>{kRecord});
    EXPECT_EQ(test::runTask(working.lookup("found")), kRecord);
    EXPECT_EQ(test::runTask(working.lookup("absent")), std::nullopt);
    EXPECT_EQ(keys, (std::vector<std::string>{"found", "absent"}));
}

// Under the test runner's marker the default functions never reach the library.
TEST(RemoteTestGuard, BlocksTheDefaultBoardAndMapperBeforeTheLibrary) {
    // Without the marker the default functions would go on to the library, so the test ends here
    // if the guard is off.
    ASSERT_TRUE(remoteNetBlockedInTests());
    static const auto* recording = new test::RecordingLibrary(VORBLEN_RECORDING_FFI);
    test::runTask(NativeLib::instance().init(NativeLibOptions{QString::fromUtf8(VORBLEN_RECORDING_FFI), nullptr}));
    // Counted after init, so calls made while the library loads don't weigh in the comparison at
    // the end.
    const size_t before = recording->calls().size();

    DhtAddressBoard board;
    // The kind "internal" has no case of its own in problemOf, so the guard's StateError comes out
    // as failed with the code cut from its text.
    const RemoteNetFailure dhtBlocked(RemoteProblem::failed, QStringLiteral("dht:internal"));
    EXPECT_EQ(test::failureAs<RemoteNetFailure>(board.publish(kRecord)), dhtBlocked);
    EXPECT_EQ(test::failureAs<RemoteNetFailure>(board.lookup(std::string(20, 'k'))), dhtBlocked);
    RouterPortMapper mapper;
    const RemoteNetFailure portmapBlocked(RemoteProblem::failed, QStringLiteral("portmap:unsupported"));
    EXPECT_EQ(test::failureAs<RemoteNetFailure>(mapper.map(4000)), portmapBlocked);
    EXPECT_EQ(test::failureAs<RemoteNetFailure>(mapper.unmap(4000)), portmapBlocked);
    EXPECT_EQ(recording->calls().size(), before) << "no call reached the library";
}

}  // namespace
}  // namespace vorblen
