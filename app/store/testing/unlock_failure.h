// The UnlockException a task ends with, for tests of the vault's methods and the security channel.
#pragma once

#include <QCoroTask>
#include <optional>

#include <gtest/gtest.h>

#include "app/store/unlock_method.h"
#include "tests/support/qt_loop.h"

namespace vorblen::test {

// Runs the task on the test's loop; none when it succeeded. Other failures pass on.
template <typename T>
std::optional<UnlockException> unlockFailureOf(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const UnlockException& error) {
        return error;
    }
    return std::nullopt;
}

inline void expectUnlockFailure(const std::optional<UnlockException>& failure, UnlockError error, const char* message) {
    ASSERT_TRUE(failure.has_value()) << "succeeded";
    EXPECT_EQ(failure->error(), error) << failure->text().toStdString();
    EXPECT_EQ(failure->message(), QString::fromUtf8(message));
}

}  // namespace vorblen::test
