// How work that should fail failed, for a test to assert on: the exception itself, its text form
// (errorText) or the error as its own type. Tasks run with runTask, under its deadline.
#pragma once

#include <QCoroTask>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "tests/support/qt_loop.h"

namespace vorblen::test {

// What a failure reads as when there was none.
inline constexpr std::string_view kNoFailure = "no error";

// The exception the task ended with, or null when it finished.
template <typename T>
std::exception_ptr failureOf(QCoro::Task<T> task, std::chrono::milliseconds deadline = kTaskDeadline) {
    try {
        runTask(std::move(task), deadline);
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

// The same for work that runs its own tasks, or none.
std::exception_ptr failureOf(const std::function<void()>& work);

// The failure as an Error; none when there was no failure or one of another type.
template <typename Error>
std::optional<Error> errorAs(const std::exception_ptr& failure) {
    if (!failure) return std::nullopt;
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error;
    } catch (...) {
    }
    return std::nullopt;
}

// The failure's text form, or `none` when there was none.
std::string failureText(const std::exception_ptr& failure, std::string_view none = kNoFailure);

// With an Error type: a failure of another type reads "other: " and its text, so that it never
// equals the text the test expects of an Error.
template <typename Error>
std::string failureText(const std::exception_ptr& failure, std::string_view none = kNoFailure) {
    if (!failure || errorAs<Error>(failure)) return failureText(failure, none);
    return "other: " + failureText(failure, none);
}

template <typename Error = std::exception, typename T>
std::string failureText(QCoro::Task<T> task, std::string_view none = kNoFailure,
                        std::chrono::milliseconds deadline = kTaskDeadline) {
    return failureText<Error>(failureOf(std::move(task), deadline), none);
}

template <typename Error = std::exception>
std::string failureText(const std::function<void()>& work, std::string_view none = kNoFailure) {
    return failureText<Error>(failureOf(work), none);
}

// The Error the task ended with; none when it finished. A failure of another type fails the test.
template <typename Error, typename T>
std::optional<Error> failureAs(QCoro::Task<T> task, std::chrono::milliseconds deadline = kTaskDeadline) {
    const std::exception_ptr failure = failureOf(std::move(task), deadline);
    std::optional<Error> error = errorAs<Error>(failure);
    if (failure && !error) ADD_FAILURE() << "another failure: " << failureText(failure);
    return error;
}

}  // namespace vorblen::test
