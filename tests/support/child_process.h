// Real child processes for tests. run_process runs one to completion: feeds its standard input,
// collects both outputs, and kills it (whole process group) when the deadline passes.
// ChildProcess keeps one running while the test talks to it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace vorblen::test {

struct ProcessResult {
    int exit_code = -1;  // -1 when killed by a signal or the deadline
    bool timed_out = false;
    std::string out;
    std::string err;
};

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {},
                          std::chrono::milliseconds deadline = std::chrono::seconds(60));

struct ChildOptions {
    std::vector<std::string> environment;  // "NAME=value", replacing or adding to ours; the last of a name wins
    std::vector<std::string> unset;        // names left out of the child's environment
    std::string directory;                 // the working directory; ours when empty
};

// A long-lived child in its own process group: its standard output and error read as one stream
// of lines. The destructor kills the group and reaps the child.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // The next line (without its line feed), or none at the end of the output or the deadline.
    std::optional<std::string> readLine(std::chrono::milliseconds deadline);
    // Reads lines until one contains the text; false at the end of the output or the deadline.
    bool waitForLine(std::string_view text, std::chrono::milliseconds deadline);
    // Every line read so far, each ending with a line feed.
    const std::string& transcript() const { return m_transcript; }

    // The exit code, -1 for a signal; none when it is still running at the deadline.
    std::optional<int> wait(std::chrono::milliseconds deadline);
    // Sends the signal to the whole group.
    void kill(int signal);

private:
    bool fill(std::chrono::steady_clock::time_point until);

    pid_t m_pid = -1;
    int m_output = -1;
    std::string m_pending;
    std::string m_transcript;
    std::optional<int> m_exit;
};

}  // namespace vorblen::test
