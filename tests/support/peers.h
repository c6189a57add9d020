// Node scripts in tests/peers/ that act as independent outside implementations.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace vorblen::test {

std::filesystem::path peers_dir();

// Runs `node <peers>/<script> args...`; fails the current test when node cannot be started.
ProcessResult run_peer(const std::string& script, const std::vector<std::string>& args = {},
                       const std::string& input = {});

}  // namespace vorblen::test
