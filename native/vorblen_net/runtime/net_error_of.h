// The NetError a failure carries, for the device side's handlers that report only our own errors
// as they are and treat anything else as unknown.
#pragma once

#include <exception>
#include <optional>

#include "vorblen_net/net_error.h"

namespace vorblen::net {

// The failure as a NetError; nothing when it is some other exception.
inline std::optional<NetError> net_error_of(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const NetError& error) {
        return error;
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace vorblen::net
