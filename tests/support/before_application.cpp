#include "tests/support/before_application.h"

#include <vector>

#include <gtest/gtest.h>

namespace vorblen::test {

namespace {

std::vector<BeforeApplicationStep>& steps() {
    static std::vector<BeforeApplicationStep> registered;
    return registered;
}

}  // namespace

bool runBeforeApplication(BeforeApplicationStep step) {
    steps().push_back(step);
    return true;
}

void runBeforeApplicationSteps() {
    // Listing the tests (as the build does to discover them) must not make namespaces.
    if (::testing::GTEST_FLAG(list_tests)) return;
    for (const BeforeApplicationStep step : steps()) step();
}

}  // namespace vorblen::test
