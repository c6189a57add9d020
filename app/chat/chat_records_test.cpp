/*
 * Checks that a default DeviceState is unpaired, has memory on, and answers manual when
 * approvalModeOf is given no value.
 */
#include <gtest/gtest.h>

#include "app/chat/device_state.h"
#include "tests/support/scripted_chat_tools.h"

namespace vorblen {
namespace {

TEST(DeviceState, StartsUnpairedWithMemoryOn) {
    const DeviceState state;
    EXPECT_EQ(state.status, LinkStatus::unpaired);
    EXPECT_TRUE(state.memoryOn);
    EXPECT_EQ(state.approvalModeOf(std::nullopt), ToolApprovalMode::manual);
}

}  // namespace
}  // namespace vorblen
