// Runs a real child process to completion: feeds its standard input, collects both outputs,
// and kills it (whole process group) when the deadline passes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vorblen::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal or the deadline
    bool timed_out = false;
    std::string out;
    std::string err;
};

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {},
                          std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace vorblen::test
