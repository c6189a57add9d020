/*
 * Runs Node scripts as child processes and hands their output to tests. ask_peer goes through
 * run_peer, which takes the interpreter and the script folder from the environment or from
 * fallbacks. Failures are reported as non-fatal expectations, so the caller gets a result either
 * way.
 */
#include "tests/support/peers.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace vorblen::test {
namespace {

std::string env_or(const char* name, const std::string& fallback) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset.
    return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

std::filesystem::path peers_dir() {
    return env_or("VORBLEN_PEERS_DIR", "tests/peers");
}

ProcessResult run_peer(const std::string& script, const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv = {env_or("VORBLEN_NODE", "node"), (peers_dir() / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult result = run_process(argv, input);
    EXPECT_FALSE(result.timed_out) << script << " did not finish";
    EXPECT_EQ(result.exit_code, 0) << script << " failed:\n" << result.err;
    return result;
}

nlohmann::json ask_peer(const std::string& script, const nlohmann::json& requests) {
    const auto result = run_peer(script, {}, requests.dump());
    // With exceptions off, output that isn't JSON becomes a discarded value; that is no array, so
    // the checks below catch it.
    nlohmann::json answers = nlohmann::json::parse(result.out, nullptr, false);
    EXPECT_TRUE(answers.is_array() && answers.size() == requests.size()) << result.out;
    if (!answers.is_array()) answers = nlohmann::json::array();
    while (answers.size() < requests.size()) answers.push_back(nlohmann::json{{"error", "no answer"}});
    return answers;
}

}  // namespace vorblen::test
