// The configuration key the driver is given on its command line, in place of the key vault's.
#pragma once

#include <QCoroTask>
#include <string>

#include "app/store/config_cipher.h"

namespace vorblen {

inline QCoro::Task<std::string> constantConfigKey(std::string key) {
    co_return key;
}

// The key is copied into each request's frame, so the source may go before the request ends.
inline ConfigKeySource fixedConfigKey(std::string key) {
    return [key = std::move(key)] { return constantConfigKey(key); };
}

}  // namespace vorblen
