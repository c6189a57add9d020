/*
 * Turns a NetError, thrown by a call or already caught, into its text.
 */
#include "tests/support/error_text.h"

#include "vorblen_net/net_error.h"

namespace vorblen::test {

std::string error_text(const std::function<void()>& call) {
    try {
        call();
    } catch (const net::NetError& error) {
        return error.text();
    }
    return "no error";
}

std::string error_text(const std::exception_ptr& error) {
    try {
        // A null pointer must not come in here: rethrowing one is undefined behaviour.
        std::rethrow_exception(error);
    } catch (const net::NetError& failure) {
        return failure.text();
    } catch (...) {
        return "not a NetError";
    }
}

}  // namespace vorblen::test
