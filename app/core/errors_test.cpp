/*
 * Checks the text that errorText gives for each kind of failure, and that what() holds the same
 * text as UTF-8 bytes.
 */
#include "app/core/errors.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/qt_print.h"

namespace vorblen {
namespace {

TEST(Errors, TextFormsCarryTheirKind) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        const char* text;
    };
    // Holding exception_ptr lets one table mix unrelated types, even a thrown int. Cases that hold
    // a std::exception pass through both errorText overloads: the pointer one rethrows, the
    // reference one picks the text.
    const Case cases[] = {
        {"state", std::make_exception_ptr(StateError(QStringLiteral("x"))), "Bad state: x"},
        {"argument", std::make_exception_ptr(ArgumentError(QStringLiteral("x"))), "Invalid argument(s): x"},
        {"format", std::make_exception_ptr(FormatError(QStringLiteral("x"))), "FormatException: x"},
        {"range", std::make_exception_ptr(RangeError(QStringLiteral("x"))), "RangeError: x"},
        {"unsupported", std::make_exception_ptr(UnsupportedError(QStringLiteral("x"))), "Unsupported operation: x"},
        {"timeout", std::make_exception_ptr(TimeoutError(QStringLiteral("x"))), "TimeoutException: x"},
        {"socket", std::make_exception_ptr(SocketError(QStringLiteral("x"))), "SocketException: x"},
        {"non-ASCII message", std::make_exception_ptr(FormatError(QStringLiteral("caf\u00e9"))),
         "FormatException: caf\xc3\xa9"},
        {"standard", std::make_exception_ptr(std::runtime_error("plain")), "plain"},
        {"not an exception", std::make_exception_ptr(42), "unknown error"},
        {"none", std::exception_ptr(), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected bytes are decoded as UTF-8, so c3 a9 compares equal to the single character
        // U+00E9. For the null pointer, a null QString equals an empty one.
        EXPECT_EQ(errorText(c.error), QString::fromUtf8(c.text));
    }
}

// Logs and std::exception handlers read what(): the text form in UTF-8.
TEST(Errors, WhatIsTheTextFormInUtf8) {
    const FormatError error(QStringLiteral("caf\u00e9"));
    // EXPECT_STREQ compares characters, where EXPECT_EQ would compare two pointers.
    EXPECT_STREQ(error.what(), "FormatException: caf\xc3\xa9");
    EXPECT_EQ(error.message(), QStringLiteral("caf\u00e9"));
}

}  // namespace
}  // namespace vorblen
