/*
 * Checks when the process's runtimes come into being and on which threads the bodies run, by
 * counting live threads by name. It is one long test because the runtimes last as long as the
 * process: it goes from no threads, through a synchronous call that must start none, to eight
 * simultaneous first asynchronous calls and then the first lookups. Replacement bodies record the
 * name of their thread, and the answers are awaited before the records are read.
 */
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "tests/support/ffi_caller.h"
#include "tests/support/threads.h"
#include "tests/support/wait_until.h"
#include "vorblen_ffi/runtime/bridge_runtime.h"
#include "vorblen_ffi/table/dispatch.h"
#include "vorblen_ffi/table/function_table.h"
#include "vorblen_ffi/wire/posting.h"

namespace vorblen::ffi {
namespace {

using test::ArgEncoder;
using test::Mailboxes;

using test::current_thread_name;
using test::threads_named;

// A runtime's threads name themselves as they start: wait a while for the expected count.
int threads_named_once_started(std::string_view name, int expected) {
    test::wait_until([&] { return threads_named(name) == expected; }, std::chrono::seconds(30));
    return threads_named(name);
}

struct Names {
    std::mutex mutex;
    std::vector<std::string> seen;
};

// An awaitable runs nothing until it is awaited, so the recorded name is that of the runtime the
// body was handed to, not of the caller. Nothing suspends while the lock is held, so the thread
// that took it also releases it.
asio::awaitable<void> record_thread(Names* names) {
    std::lock_guard lock(names->mutex);
    names->seen.push_back(current_thread_name());
    co_return;
}

// The extra byte keeps an empty message from asking malloc for 0 bytes and makes the capacity
// differ from the length. The dispatcher that receives the buffer frees it.
uint8_t* runtime_buffer_of(net::ByteView message) {
    auto* buffer = static_cast<uint8_t*>(std::malloc(message.size() + 1));
    if (!message.empty()) std::memcpy(buffer, message.data(), message.size());
    return buffer;
}

int async_action(int32_t id, net::ByteView message) {
    const int64_t port = Mailboxes::open_port();
    dispatch_async(id, port, runtime_buffer_of(message), static_cast<int32_t>(message.size() + 1),
                   static_cast<int32_t>(message.size()));
    const auto answer = Mailboxes::wait(port);
    // -1 stands for no answer at all, so it cannot pass for success, which is 0.
    return answer ? answer->action : -1;
}

TEST(BridgeRuntime, EachRuntimeIsBuiltOnceByItsFirstUse) {
    const char* names[] = {"vorblen-net", "vorblen-remote", "vorblen-bridge", "vorblen-pool"};
    for (const char* name : names) {
        if (threads_named(name) != 0) GTEST_SKIP() << "an earlier test in this process built " << name;
    }
    Mailboxes::set_finalizer([](VorblenPostedMessage m) { std::free(m.ptr); });
    store_post_function(&Mailboxes::post);

    const net::Bytes file(64, 0);
    const ArgEncoder sealed_file_args = std::move(ArgEncoder().bytes(file));
    // The message is 68 bytes, a length prefix of 4 and 64 of content; the capacity is 69 because
    // runtime_buffer_of allocates one more.
    const Message answer = dispatch_sync(function_id("is_sealed_file"), runtime_buffer_of(sealed_file_args),
                                         static_cast<int32_t>(file.size() + 5), static_cast<int32_t>(file.size() + 4));
    // One byte for the action and one for the bool.
    ASSERT_EQ(answer.size(), 2u);
    for (const char* name : names) EXPECT_EQ(threads_named(name), 0) << name << " before any asynchronous call";

    Names net_names;
    {
        ScopedAsyncBodyForTesting connect(function_id("DeviceConnection_connect"),
                                          [&net_names] { return record_thread(&net_names); });
        const ArgEncoder connect_args = std::move(ArgEncoder().bytes({}).text("").bytes({}).u8(0));
        constexpr int kFirstUsers = 8;
        // The barrier releases the eight threads together, so that their first calls race to build
        // the runtimes; a second set of threads would show in the counts below.
        std::barrier start(kFirstUsers);
        std::vector<int> actions(kFirstUsers, -1);
        std::vector<std::thread> users;
        for (int i = 0; i < kFirstUsers; ++i) {
            users.emplace_back([&, i] {
                start.arrive_and_wait();
                actions[i] = async_action(function_id("DeviceConnection_connect"), connect_args);
            });
        }
        for (auto& user : users) user.join();
        for (int action : actions) EXPECT_EQ(action, 0);
    }
    const int processors = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(threads_named_once_started("vorblen-net", 2), 2);
    EXPECT_EQ(threads_named("vorblen-remote"), 0) << "not needed yet";
    EXPECT_EQ(threads_named_once_started("vorblen-bridge", processors), processors);
    // Needs no wait: the pool's constructor returns only once each of its threads has set its
    // name.
    EXPECT_EQ(threads_named("vorblen-pool"), processors) << "built with the bridge runtime";
    EXPECT_EQ(net_names.seen, std::vector<std::string>(8, "vorblen-net"));

    Names remote_names;
    {
        ScopedAsyncBodyForTesting lookup(function_id("dht_lookup"),
                                         [&remote_names] { return record_thread(&remote_names); });
        const ArgEncoder lookup_args = std::move(ArgEncoder().bytes(net::Bytes(32, 1)));
        for (int i = 0; i < 3; ++i) EXPECT_EQ(async_action(function_id("dht_lookup"), lookup_args), 0);
    }
    EXPECT_EQ(threads_named_once_started("vorblen-remote", 1), 1);
    EXPECT_EQ(threads_named("vorblen-net"), 2);
    EXPECT_EQ(remote_names.seen, std::vector<std::string>(3, "vorblen-remote"));
    stop_posting();
}

}  // namespace
}  // namespace vorblen::ffi
