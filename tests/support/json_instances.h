// nlohmann::json and nlohmann::ordered_json as the tests use them, instantiated once in
// json_instances.cpp instead of in every test that reads a peer's answer. Every native test sees
// this through its precompiled header; without one it instantiates the templates itself, which
// changes nothing but the build's time.
#pragma once

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
extern template class nlohmann::detail::serializer<nlohmann::json>;
extern template class nlohmann::detail::serializer<nlohmann::ordered_json>;
