#include <gtest/gtest.h>

#include <stdexcept>

#include "app/core/errors.h"

namespace vorblen {
namespace {

TEST(Errors, TextFormsCarryTheirKind) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        const char* text;
    };
    const Case cases[] = {
        {"state", std::make_exception_ptr(StateError(QStringLiteral("x"))), "Bad state: x"},
        {"argument", std::make_exception_ptr(ArgumentError(QStringLiteral("x"))), "Invalid argument(s): x"},
        {"format", std::make_exception_ptr(FormatError(QStringLiteral("x"))), "FormatException: x"},
        {"range", std::make_exception_ptr(RangeError(QStringLiteral("x"))), "RangeError: x"},
        {"unsupported", std::make_exception_ptr(UnsupportedError(QStringLiteral("x"))), "Unsupported operation: x"},
        {"timeout", std::make_exception_ptr(TimeoutError(QStringLiteral("x"))), "TimeoutException: x"},
        {"standard", std::make_exception_ptr(std::runtime_error("plain")), "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorText(c.error), QString::fromUtf8(c.text));
    }
}

}  // namespace
}  // namespace vorblen
