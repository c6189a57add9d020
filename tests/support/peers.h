// Node scripts in tests/peers/ that act as independent outside implementations.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"

namespace vorblen::test {

std::filesystem::path peers_dir();

// Runs `node <peers>/<script> args...`; fails the current test when node cannot be started.
ProcessResult run_peer(const std::string& script, const std::vector<std::string>& args = {},
                       const std::string& input = {});

// Sends a JSON array of requests on stdin and reads back an array with one answer each; fails the
// test when the answers don't line up, and pads them with {"error": "no answer"} so that callers
// can index them either way.
nlohmann::json ask_peer(const std::string& script, const nlohmann::json& requests);

}  // namespace vorblen::test
