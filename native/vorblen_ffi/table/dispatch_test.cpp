/*
 * Runs requests through dispatch_async and checks the message that comes back on a mailbox port.
 * Where a test needs a given outcome, it swaps the function's body for one that ends in a chosen
 * way, then encodes arguments and compares the action and text of the answer. The fixture installs
 * the posting function before each test and stops posting afterwards, so call_async has to be used
 * inside a DispatchTest.
 */
#include "vorblen_ffi/table/dispatch.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <gtest/gtest.h>

#include "tests/support/ffi_caller.h"
#include "vorblen_ffi/table/function_table.h"
#include "vorblen_ffi/wire/posting.h"
#include "vorblen_net/net_error.h"

namespace vorblen::ffi {
namespace {

using test::ArgEncoder;
using test::Mailboxes;

enum class Failure { runtime_error, cancelled, net_error, not_an_exception, none };

// The co_return makes this a coroutine, so each throw happens when the body is awaited, not when
// the test's lambda calls it. The failure is taken by value because the coroutine frame outlives
// the call.
asio::awaitable<void> body_that(Failure failure) {
    switch (failure) {
        case Failure::runtime_error:
            throw std::runtime_error("boom");
        case Failure::cancelled:
            throw asio::system_error(asio::error::operation_aborted);
        case Failure::net_error:
            throw net::NetError("connect", "no address to try");
        case Failure::not_an_exception:
            throw 7;
        case Failure::none:
            break;
    }
    co_return;
}

// The spare byte keeps the allocation above zero bytes for an empty message, and call_async
// reports the same size + 1 as the capacity. The copy is skipped for an empty view, whose data
// pointer may be null.
uint8_t* buffer_of(net::ByteView message) {
    auto* buffer = static_cast<uint8_t*>(std::malloc(message.size() + 1));
    if (!message.empty()) std::memcpy(buffer, message.data(), message.size());
    return buffer;
}

// The port is opened before dispatching so that the answer has a place to arrive. If the wait
// yields nothing, a default Answer is returned and the caller's expectations judge it.
test::Answer call_async(std::string_view name, net::ByteView message) {
    const int64_t port = Mailboxes::open_port();
    dispatch_async(function_id(name), port, buffer_of(message), static_cast<int32_t>(message.size() + 1),
                   static_cast<int32_t>(message.size()));
    auto answer = Mailboxes::wait(port);
    return answer ? *answer : test::Answer{};
}

class DispatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        Mailboxes::set_finalizer([](VorblenPostedMessage m) { std::free(m.ptr); });
        store_post_function(&Mailboxes::post);
    }
    void TearDown() override { stop_posting(); }
};

TEST_F(DispatchTest, ABodyThatEndsWithoutResultBecomesAnErrorText) {
    const ArgEncoder connect = std::move(ArgEncoder().bytes({}).text("").bytes({}).u8(0));
    const ArgEncoder lookup = std::move(ArgEncoder().bytes(net::Bytes(32, 1)));
    const ArgEncoder publish = std::move(ArgEncoder().bytes({}).i64(1).bytes({}).bytes({}));
    const ArgEncoder map = std::move(ArgEncoder().u16(18251).u32(3600));
    const ArgEncoder unmap = std::move(ArgEncoder().u16(18251));
    // Case keeps a reference to its arguments, so the encoders above are named locals that outlive
    // the table. Each follows its function's argument list, because a request that fails to decode
    // would never reach the replaced body.
    struct Case {
        const char* function;
        const ArgEncoder& args;
        Failure failure;
        const char* text;  // the whole error text, or its start when it ends in ':'
    };
    const Case cases[] = {
        {"DeviceConnection_connect", connect, Failure::runtime_error, "internal:task panicked: boom"},
        {"DeviceConnection_connect", connect, Failure::cancelled, "internal:task was cancelled"},
        {"DeviceConnection_connect", connect, Failure::not_an_exception, "internal:task panicked"},
        {"DeviceConnection_connect", connect, Failure::net_error, "connect:no address to try"},
        {"dht_lookup", lookup, Failure::runtime_error, "dht:internal"},
        {"dht_publish", publish, Failure::cancelled, "dht:internal"},
        {"portmap_map", map, Failure::runtime_error, "portmap:internal"},
        {"portmap_unmap", unmap, Failure::not_an_exception, "portmap:internal"},
        {"portmap_unmap", unmap, Failure::net_error, "connect:no address to try"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.function) + " -> " + c.text);
        // The replacement lasts for one iteration, and call_async waits for the answer before it
        // ends.
        ScopedAsyncBodyForTesting body(function_id(c.function), [failure = c.failure] { return body_that(failure); });
        const test::Answer answer = call_async(c.function, c.args);
        EXPECT_EQ(answer.action, 1) << "a failed task is an error, never a panic";
        EXPECT_EQ(answer.text(), c.text);
    }
}

TEST_F(DispatchTest, AFunctionWithoutResultAnswersTheSingleByteZero) {
    ScopedAsyncBodyForTesting body(function_id("portmap_unmap"), [] { return body_that(Failure::none); });
    const test::Answer answer = call_async("portmap_unmap", ArgEncoder().u16(1));
    EXPECT_EQ(answer.action, 0);
    EXPECT_TRUE(answer.payload.empty());
}

// One byte is sent where the U16 argument needs two, so reading fails. No body is replaced here,
// as none should be reached.
TEST_F(DispatchTest, MalformedArgumentsPanicBeforeTheBodyRuns) {
    const test::Answer malformed = call_async("portmap_unmap", ArgEncoder().u8(1));
    EXPECT_EQ(malformed.action, 3);
    EXPECT_EQ(malformed.text(), "portmap_unmap: failed to fill whole buffer") << "decoding comes first";
}

}  // namespace
}  // namespace vorblen::ffi
