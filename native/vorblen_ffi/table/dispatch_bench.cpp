// The cost of the function table: dispatch_sync through the loaded library against the same
// storage service called directly, and an asynchronous call whose value is 1 MiB against making
// and reading those bytes directly, in the same run, as ratios. Prints figures only.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/ffi_caller.h"
#include "tests/support/function_ids.h"
#include "vorblen_ffi/table/dispatch.h"
#include "vorblen_ffi/table/function_table.h"
#include "vorblen_ffi/wire/posting.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/storage/sealed_file.h"

namespace vorblen::test {
namespace {

// Times one run of f on the steady clock, which adjustments of the wall clock do not move, and
// returns fractional seconds.
template <typename F>
double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the application pays per call: fill a library buffer, dispatch, read, release.
struct Caller {
    // The pointer types come from the declarations of the exports, so the casts follow a changed
    // signature by themselves. The pointers lead into the loaded library, which has to stay loaded
    // for as long as a Caller is used.
    explicit Caller(const FfiLibrary& library)
        : vec_u8_new(reinterpret_cast<decltype(vec_u8_new)>(library.symbol("vec_u8_new"))),
          dispatch_sync(reinterpret_cast<decltype(dispatch_sync)>(library.symbol("dispatch_sync"))),
          free_sync_result(reinterpret_cast<decltype(free_sync_result)>(library.symbol("free_sync_result"))) {}

    size_t call(int32_t id, net::ByteView args) const {
        const auto length = static_cast<int32_t>(args.size());
        // dispatch_sync takes this buffer over and frees it on every path, so each call needs a
        // fresh one and nothing here releases it.
        uint8_t* buffer = vec_u8_new(length);
        std::memcpy(buffer, args.data(), args.size());
        const VorblenSyncResult result = dispatch_sync(id, buffer, length, length);
        const auto size = static_cast<size_t>(result.len);
        // The first byte is the action, 0 for success; an empty result means that not even the
        // failure text could be allocated. A failed call would otherwise be timed as a fast one,
        // so the run stops.
        if (size == 0 || result.ptr[0] != 0) std::abort();
        free_sync_result(result);
        return size;
    }

    decltype(&::vec_u8_new) vec_u8_new;
    decltype(&::dispatch_sync) dispatch_sync;
    decltype(&::free_sync_result) free_sync_result;
};

void print_figure(const std::string& name, double value) {
    std::printf("figure %s %.3f\n", name.c_str(), value);
    std::fflush(stdout);
}

// Best of `rounds` runs of `calls` calls each way; prints both and returns table/direct.
double compare(const char* what, int rounds, int calls, const std::function<void()>& direct,
               const std::function<void()>& table) {
    // One untimed call each way keeps work done only on first use, such as building the bridge
    // threads, out of the figures.
    direct();
    table();
    // 1e300 is larger than any measured time, so the first round replaces it. The minimum is kept
    // because interference from other processes tends to add time, and both ways run in each round
    // so that a slow spell can touch both.
    double best_direct = 1e300, best_table = 1e300;
    for (int i = 0; i < rounds; ++i) {
        best_direct = std::min(best_direct, seconds([&] {
                                   for (int k = 0; k < calls; ++k) direct();
                               }));
        best_table = std::min(best_table, seconds([&] {
                                  for (int k = 0; k < calls; ++k) table();
                              }));
    }
    const double ratio = best_table / best_direct;
    // The best round's seconds become microseconds per call: 0.002 s over 20,000 calls is 0.002 /
    // 20000 * 1e6 = 0.1 us. A ratio above 1 means the table is slower.
    std::printf("%-28s direct %10.3f us, through the table %10.3f us, ratio (table/direct) %.2f\n", what,
                best_direct / calls * 1e6, best_table / calls * 1e6, ratio);
    return ratio;
}

TEST(DispatchBench, TableAgainstDirectCalls) {
    const FfiLibrary library(VORBLEN_FFI_LIBRARY);
    const Caller caller(library);

    const net::Bytes file = net::Bytes(64, 0x5a);
    const ArgEncoder is_sealed_args = std::move(ArgEncoder().bytes(file));
    // Volatile, so that the compiler has to keep the stores of the results.
    volatile bool sealed = false;
    print_figure("table_is_sealed_ratio",
                 compare(
                     "is_sealed_file (64 B)", 20, 20'000, [&] { sealed = net::is_sealed_file(file); },
                     [&] { caller.call(fn::is_sealed_file, is_sealed_args); }));

    const net::Bytes key = net::crypto::random_bytes(32);
    volatile size_t sink = 0;
    for (const size_t mib : {size_t{1}, size_t{16}}) {
        const net::Bytes content = net::crypto::random_bytes(mib << 20);
        const net::Bytes sealed_file = net::seal_file(key, "bench", content);
        const ArgEncoder seal_args = std::move(ArgEncoder().bytes(key).text("bench").bytes(content));
        const ArgEncoder open_args = std::move(ArgEncoder().bytes(key).text("bench").bytes(sealed_file));
        // Larger contents get fewer repeats: 15 rounds of 4 calls make 60 timed calls each way at
        // 1 MiB, 5 rounds of 2 make 10 at 16 MiB.
        const int rounds = mib == 1 ? 15 : 5;
        const int calls = mib == 1 ? 4 : 2;
        const std::string size = std::to_string(mib) + " MiB";
        print_figure("table_seal_" + std::to_string(mib) + "mib_ratio",
                     compare(("seal_file (" + size + ")").c_str(), rounds, calls,
                             [&] { sink = net::seal_file(key, "bench", content).size(); },
                             [&] { sink = caller.call(fn::seal_file, seal_args); }));
        print_figure("table_open_" + std::to_string(mib) + "mib_ratio",
                     compare(("open_file (" + size + ")").c_str(), rounds, calls,
                             [&] { sink = net::open_file(key, "bench", sealed_file).size(); },
                             [&] { sink = caller.call(fn::open_file, open_args); }));
    }
}

// The shared asynchronous path (runtime hop, result encoding, posting) with a body whose value is
// 1 MiB, against making the same bytes and reading them as the receiver does. In this process's
// copy of the table, where a body can stand in for a real one.
TEST(DispatchBench, AsyncResultOfOneMebibyteAgainstDirect) {
    Mailboxes::set_finalizer([](VorblenPostedMessage m) { std::free(m.ptr); });
    ffi::store_post_function(&Mailboxes::post);
    const net::Bytes value = net::crypto::random_bytes(size_t{1} << 20);
    const int32_t id = ffi::function_id("portmap_unmap");
    // The closure refers to value without owning it, which holds because each call is waited for
    // before the test returns. The coroutine reaches that reference through its closure, which
    // run_override keeps in its own frame until the body has finished.
    ffi::ScopedAsyncBodyForTesting body(id, [&value]() -> asio::awaitable<net::Bytes> { co_return value; });
    // Decoding comes before the body is replaced, so the arguments still have to suit this
    // function's own decoder.
    const ArgEncoder args = std::move(ArgEncoder().u16(1));
    volatile size_t sink = 0;
    const double ratio = compare(
        "async result (1 MiB)", 15, 4,
        [&] {
            // Two copies: the first matches the co_return of value, the second the receiver's
            // read.
            const net::Bytes made = value;
            const net::Bytes read(made.begin(), made.end());
            sink = read.size();
        },
        [&] {
            const int64_t port = Mailboxes::open_port();
            // From malloc, because dispatch_async releases it with std::free.
            auto* buffer = static_cast<uint8_t*>(std::malloc(args.message().size()));
            std::memcpy(buffer, args.message().data(), args.message().size());
            const auto length = static_cast<int32_t>(args.message().size());
            ffi::dispatch_async(id, port, buffer, length, length);
            // Waiting puts the whole round trip into the measured time; dispatch_async itself does
            // not wait for the body.
            const auto answer = Mailboxes::wait(port);
            if (!answer || answer->action != 0) std::abort();
            sink = answer->payload.size();
        });
    print_figure("table_async_1mib_ratio", ratio);
    ffi::stop_posting();
}

}  // namespace
}  // namespace vorblen::test
