// whenAll: waits for every task, then gives their values in the order of the tasks, or rethrows
// the error of the first task (in that order) that failed. It always waits for all of them, so
// no task outlives the call; the errors of later failed tasks go to the unhandled-error sink.
// The tasks already run (QCoro tasks start when called): whenAll only gathers them.
#pragma once

#include <QCoroTask>
#include <QString>
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "app/core/async/detach.h"

namespace vorblen {

namespace detail {

inline void keepFirstError(std::exception_ptr& first, std::exception_ptr error) {
    if (!first) {
        first = std::move(error);
    } else {
        reportUnhandledError(QStringLiteral("whenAll"), std::move(error));
    }
}

}  // namespace detail

template <typename T>
QCoro::Task<std::vector<T>> whenAll(std::vector<QCoro::Task<T>> tasks) {
    std::vector<std::optional<T>> values;
    values.reserve(tasks.size());
    std::exception_ptr firstError;
    for (auto& task : tasks) {
        try {
            values.emplace_back(co_await std::move(task));
        } catch (...) {
            values.emplace_back();
            detail::keepFirstError(firstError, std::current_exception());
        }
    }
    if (firstError) {
        std::rethrow_exception(firstError);
    }
    std::vector<T> results;
    results.reserve(values.size());
    for (auto& value : values) {
        results.push_back(std::move(*value));
    }
    co_return results;
}

inline QCoro::Task<> whenAll(std::vector<QCoro::Task<>> tasks) {
    std::exception_ptr firstError;
    for (auto& task : tasks) {
        try {
            co_await std::move(task);
        } catch (...) {
            detail::keepFirstError(firstError, std::current_exception());
        }
    }
    if (firstError) {
        std::rethrow_exception(firstError);
    }
}

}  // namespace vorblen
