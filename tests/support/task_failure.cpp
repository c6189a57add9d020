/*
 * Turns a throwing callable into an exception pointer and an exception pointer into text through
 * errorText; a null pointer stands for success.
 */
#include "tests/support/task_failure.h"

#include "app/core/errors.h"

namespace vorblen::test {

std::exception_ptr failureOf(const std::function<void()>& work) {
    try {
        work();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

std::string failureText(const std::exception_ptr& failure, std::string_view none) {
    if (!failure) return std::string(none);
    return errorText(failure).toStdString();
}

}  // namespace vorblen::test
