// A task left running while a test moves time or looks at what it asked so far: its value or
// error and whether it has ended, read once the test has let the loop run. Main thread only.
#pragma once

#include <QCoroTask>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace vorblen::test {

template <typename T>
struct InFlight {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
};

namespace detail {

template <typename T>
QCoro::Task<> keepInFlight(QCoro::Task<T> task, std::shared_ptr<InFlight<T>> into) {
    try {
        into->value.emplace(co_await std::move(task));
    } catch (...) {
        into->error = std::current_exception();
    }
    into->done = true;
}

}  // namespace detail

// Starts the task (it runs eagerly up to its first wait) and hands back where it ends up.
template <typename T>
std::shared_ptr<InFlight<T>> startInFlight(QCoro::Task<T> task) {
    auto into = std::make_shared<InFlight<T>>();
    detail::keepInFlight(std::move(task), into);
    return into;
}

}  // namespace vorblen::test
