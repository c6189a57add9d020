// The cost of the function table: dispatch_sync through the loaded library against the same
// storage service called directly, in the same run, as a ratio. Prints figures only.
#include <chrono>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "tests/support/ffi_caller.h"
#include "tests/support/function_ids.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/storage/sealed_file.h"

namespace vorblen::test {
namespace {

template <typename F>
double seconds(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// What the application pays per call: fill a library buffer, dispatch, read, release.
struct Caller {
    explicit Caller(const FfiLibrary& library)
        : vec_u8_new(reinterpret_cast<decltype(vec_u8_new)>(library.symbol("vec_u8_new"))),
          dispatch_sync(reinterpret_cast<decltype(dispatch_sync)>(library.symbol("dispatch_sync"))),
          free_sync_result(reinterpret_cast<decltype(free_sync_result)>(library.symbol("free_sync_result"))) {}

    size_t call(int32_t id, net::ByteView args) const {
        const auto length = static_cast<int32_t>(args.size());
        uint8_t* buffer = vec_u8_new(length);
        std::memcpy(buffer, args.data(), args.size());
        const VorblenSyncResult result = dispatch_sync(id, buffer, length, length);
        const auto size = static_cast<size_t>(result.len);
        if (size == 0 || result.ptr[0] != 0) std::abort();
        free_sync_result(result);
        return size;
    }

    decltype(&::vec_u8_new) vec_u8_new;
    decltype(&::dispatch_sync) dispatch_sync;
    decltype(&::free_sync_result) free_sync_result;
};

void compare(const char* what, int rounds, int calls, const std::function<void()>& direct,
             const std::function<void()>& table) {
    direct();
    table();
    double best_direct = 1e300, best_table = 1e300;
    for (int i = 0; i < rounds; ++i) {
        best_direct = std::min(best_direct, seconds([&] {
                                   for (int k = 0; k < calls; ++k) direct();
                               }));
        best_table = std::min(best_table, seconds([&] {
                                  for (int k = 0; k < calls; ++k) table();
                              }));
    }
    std::printf("%-28s direct %10.3f us, through the table %10.3f us, ratio (table/direct) %.2f\n", what,
                best_direct / calls * 1e6, best_table / calls * 1e6, best_table / best_direct);
}

TEST(DispatchBench, TableAgainstDirectCalls) {
    const FfiLibrary library(VORBLEN_FFI_LIBRARY);
    const Caller caller(library);

    const net::Bytes file = net::Bytes(64, 0x5a);
    const ArgEncoder is_sealed_args = std::move(ArgEncoder().bytes(file));
    volatile bool sealed = false;
    compare(
        "is_sealed_file (64 B)", 20, 20'000, [&] { sealed = net::is_sealed_file(file); },
        [&] { caller.call(fn::is_sealed_file, is_sealed_args); });

    const net::Bytes key = net::crypto::random_bytes(32);
    const net::Bytes content = net::crypto::random_bytes(size_t{1} << 20);
    const ArgEncoder seal_args = std::move(ArgEncoder().bytes(key).text("bench").bytes(content));
    volatile size_t sink = 0;
    compare(
        "seal_file (1 MiB)", 15, 4, [&] { sink = net::seal_file(key, "bench", content).size(); },
        [&] { sink = caller.call(fn::seal_file, seal_args); });
}

}  // namespace
}  // namespace vorblen::test
