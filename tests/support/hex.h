// Hexadecimal for test fixtures (the link's own codec lives in messages/).
#pragma once

#include <string>
#include <string_view>

#include "vorblen_net/bytes.h"

namespace vorblen::test {

net::Bytes unhex(std::string_view hex);  // throws on bad input: fixtures are ours
std::string hex(net::ByteView bytes);

}  // namespace vorblen::test
