// Every seed and every crasher of the wire fuzzer, replayed through the same harness in the
// normal build, so that a fixed crash stays fixed without a fuzzing toolchain.
#include <cstdio>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "vorblen_ffi/table/function_table.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace vorblen::ffi {
namespace {

TEST(WireFuzzCorpus, ReplaysThroughTheHarness) {
    std::set<int32_t> seeded;
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VORBLEN_WIRE_CORPUS)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        const net::Bytes input = test::read_file(entry.path());
        std::fprintf(stderr, "replaying %s\n", name.c_str());  // the harness aborts on a failed check
        LLVMFuzzerTestOneInput(input.data(), input.size());
        ++files;
        if (name.rfind("crash-", 0) == 0 || input.empty()) continue;
        // A seed is a valid request, so the fuzzer starts from messages that reach the functions.
        const FunctionEntry* function = function_entry(input[0]);
        ASSERT_NE(function, nullptr);
        EXPECT_TRUE(function->round_trip_for_testing(net::ByteView(input).subspan(1))) << "not a valid request";
        seeded.insert(input[0]);
    }
    EXPECT_GE(files, static_cast<size_t>(kFunctionCount));
    EXPECT_EQ(seeded.size(), static_cast<size_t>(kFunctionCount)) << "a seed for every function";
}

}  // namespace
}  // namespace vorblen::ffi
