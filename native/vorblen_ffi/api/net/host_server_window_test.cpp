// The pairing window of the table's HostServer functions, in this process with the server on a
// clock the test moves: the lifetime argument counts seconds, and the last opening sets the end.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"
#include "tests/support/run_task.h"
#include "tests/support/wait_until.h"
#include "vorblen_ffi/api/net/host_server_functions.h"
#include "vorblen_net/host/host_server.h"
#include "vorblen_net/identity/identity_key.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::ffi {
namespace {

using namespace std::chrono_literals;

// A server behind a table handle, as HostServer_start makes one, on a clock of the test's.
class WindowHost {
public:
    WindowHost() {
        const net::IdentityKeys keys = net::generate_identity();
        net::HostConfig config{net::identity_from_pkcs8(keys.secret_key),
                               net::quic::Address(asio::ip::make_address("127.0.0.1"), 0),
                               {},
                               std::nullopt,
                               clock_};
        net::HostEventQueue queue = net::make_host_event_queue(net::net_runtime().executor());
        auto server = test::run(net::start_host_server(net::net_runtime().executor(), std::move(config), queue.sender));
        handle_ = std::make_shared<HostServer>(std::move(server), std::move(queue.receiver),
                                               std::make_shared<net::DiscoverySlot>());
    }
    ~WindowHost() { test::run(functions::HostServer_shutdown(handle_)); }

    const std::shared_ptr<HostServer>& handle() const { return handle_; }
    test::ManualClock& clock() { return *clock_; }
    bool open() const { return functions::HostServer_pairing_open(handle_); }
    // The window's timers wait on the clock before the test moves it.
    bool timers_waiting(size_t count) {
        return test::wait_until([&] { return clock_->sleepers() == count; });
    }

private:
    std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
    std::shared_ptr<HostServer> handle_;
};

TEST(HostServerPairing, WindowClosesByItself) {
    WindowHost host;
    functions::HostServer_open_pairing(host.handle(), "amber-falcon", 1);
    EXPECT_TRUE(host.open());
    ASSERT_TRUE(host.timers_waiting(1));
    host.clock().advance(999ms);
    EXPECT_TRUE(host.open());
    host.clock().advance(1ms);
    EXPECT_TRUE(test::wait_until([&] { return !host.open(); }));
}

TEST(HostServerPairing, ReopeningMovesTheEndToTheLaterDeadline) {
    WindowHost host;
    functions::HostServer_open_pairing(host.handle(), "amber-falcon", 1);
    functions::HostServer_open_pairing(host.handle(), "maple-otter", 4);
    ASSERT_TRUE(host.timers_waiting(2));
    // Well past the first window's end, before the second's.
    host.clock().advance(2s);
    ASSERT_TRUE(host.timers_waiting(1)) << "the first window's timer has ended";
    EXPECT_TRUE(host.open());
    host.clock().advance(2s);
    EXPECT_TRUE(test::wait_until([&] { return !host.open(); }));
}

}  // namespace
}  // namespace vorblen::ffi
