/*
 * Builds the joined text once, at construction.
 */
#include "vorblen_net/net_error.h"

#include <utility>

namespace vorblen::net {

// text_ is declared last, so area_ and detail_ are already set when it joins them.
NetError::NetError(std::string area, std::string detail)
    : area_(std::move(area)), detail_(std::move(detail)), text_(area_ + ":" + detail_) {}

}  // namespace vorblen::net
