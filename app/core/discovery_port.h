// The UDP port of LAN discovery: the host server answers on it and devices ask on it.
#pragma once

#include <cstdint>
#include <memory>

#include "app/core/app_scope.h"

namespace vorblen {

inline constexpr uint16_t kDiscoveryPort = 18253;

inline const Provider<uint16_t> discoveryPortProvider{
    "discoveryPort", [](AppScope&) { return std::make_shared<uint16_t>(kDiscoveryPort); }};

}  // namespace vorblen
