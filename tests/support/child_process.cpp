/*
 * Starts child processes in process groups of their own and talks to them through pipes under a
 * deadline. run_process feeds the input and collects both outputs in one poll loop, then reaps the
 * child. ChildProcess leaves the child running: fill() moves output into a pending buffer,
 * readLine() cuts lines from it, and wait() goes on draining while it polls for the exit. A
 * negative descriptor means closed throughout, and the exit status is kept once reaped, since a
 * pid can be reaped just once.
 */
#include "tests/support/child_process.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vorblen::test {
namespace {

// Has no destructor, so whoever makes one closes both ends on every path. Close-on-exec keeps the
// parent's ends out of the child; with a copy of its own input's write end, the child would never
// see the end of that input. The copies made by dup2 do survive the exec.
struct Pipe {
    int read = -1;
    int write = -1;
    Pipe() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        read = fds[0];
        write = fds[1];
    }
};

// Resets the descriptor to -1, so closing twice is harmless and a later file that gets the same
// number is not closed by mistake.
void close_fd(int& fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          std::chrono::milliseconds deadline) {
    if (argv.empty()) throw std::invalid_argument("run_process: empty argv");
    Pipe in, out, err;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in.read, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    posix_spawn_file_actions_adddup2(&actions, err.write, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 means a new group whose id is the child's pid. Killing -pid then reaches the helpers
    // the child started as well, unless they changed group.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent must drop its copies of the child's ends, or the reads below would never report
    // the end of the output.
    close_fd(in.read);
    close_fd(out.write);
    close_fd(err.write);
    if (rc != 0) {
        close_fd(in.write);
        close_fd(out.read);
        close_fd(err.read);
        throw std::runtime_error("cannot start " + argv[0]);
    }

    ProcessResult result;
    size_t written = 0;
    // With no input the child sees the end of its standard input at once. The descriptor is then
    // -1, which poll skips.
    if (input.empty()) close_fd(in.write);
    // A blocking write of a large input could hang while the child itself waits for its output to
    // be read.
    fcntl(in.write, F_SETFL, O_NONBLOCK);
    const auto until = std::chrono::steady_clock::now() + deadline;
    // Runs until both outputs have ended, not until the child exits, so output still in the pipes
    // at exit is collected.
    while (out.read >= 0 || err.read >= 0) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            kill(-pid, SIGKILL);
            break;
        }
        // Built anew on each pass, because close_fd may have turned an entry to -1; poll ignores
        // such entries and reports no events for them.
        pollfd fds[3] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}, {in.write, POLLOUT, 0}};
        if (poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        char buffer[65536];
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // Zero bytes is the end of that stream. An interrupted read leaves it open for the
                // next pass.
                close_fd(i == 0 ? out.read : err.read);
            }
        }
        if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            // May take just part of the input: if 65536 of 100000 bytes fit, `written` becomes
            // 65536 and the next pass offers the remaining 34464. A full pipe or an interruption
            // is tried again; other errors drop the rest of the input, while the output is still
            // read.
            const ssize_t n = write(in.write, input.data() + written, input.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            if (n < 0 && errno != EAGAIN && errno != EINTR) close_fd(in.write);
            if (written == input.size()) close_fd(in.write);
        }
    }
    close_fd(in.write);
    close_fd(out.read);
    close_fd(err.read);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // After a timeout or a death by signal, exit_code keeps its initial value.
    if (!result.timed_out && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    return result;
}

namespace {

// Inherited entries come first, less those that are unset or replaced, then the test's own
// settings. `unset` filters inherited entries alone, so a name in both lists is still set.
std::vector<std::string> childEnvironment(const ChildOptions& options) {
    std::vector<std::string> result;
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = nameOf(text);
        bool dropped = false;
        for (const auto& unset : options.unset) dropped = dropped || unset == name;
        for (const auto& replaced : options.environment) dropped = dropped || nameOf(replaced) == name;
        if (!dropped) result.push_back(text);
    }
    // A later setting of a name wins over an earlier one.
    for (size_t i = 0; i < options.environment.size(); ++i) {
        bool overridden = false;
        for (size_t j = i + 1; j < options.environment.size(); ++j) {
            // With A=1 followed by A=2, the first finds a later entry of the same name and is left
            // out, so the child gets A=2 once.
            overridden = overridden || nameOf(options.environment[j]) == nameOf(options.environment[i]);
        }
        if (!overridden) result.push_back(options.environment[i]);
    }
    return result;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
    if (argv.empty()) throw std::invalid_argument("ChildProcess: empty argv");
    Pipe out;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Reads from standard input end at once instead of taking the test's own.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out.write, 1);
    // Both streams share one pipe, so readLine() sees them in the order the child wrote them.
    posix_spawn_file_actions_adddup2(&actions, out.write, 2);
    // File actions run before the exec, so a relative program path containing a slash is resolved
    // from this directory.
    if (!options.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);

    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // `env` points into these strings, so they must live until the spawn returns.
    const std::vector<std::string> environment = childEnvironment(options);
    std::vector<char*> env;
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
    const int rc = posix_spawnp(&m_pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close_fd(out.write);
    if (rc != 0) {
        close_fd(out.read);
        // posix_spawnp returns its error number, hence rc and not errno. The destructor does not
        // run when a constructor throws, so the read end is closed just above.
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    m_output = out.read;
}

ChildProcess::~ChildProcess() {
    if (!m_exit) {
        kill(SIGKILL);
        wait(std::chrono::seconds(10));
    }
    close_fd(m_output);
}

// Waits for one chunk of output. True means it is worth calling again, after data or an
// interruption; false means the time is up, polling failed or the output has ended. Callers tell
// the end by m_output being negative. Less than a whole millisecond left counts as no time.
bool ChildProcess::fill(std::chrono::steady_clock::time_point until) {
    if (m_output < 0) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[1] = {{m_output, POLLIN, 0}};
    const int ready = poll(fds, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) return true;
    if (ready <= 0) return false;
    char buffer[8192];
    const ssize_t n = read(m_output, buffer, sizeof buffer);
    if (n > 0) {
        m_pending.append(buffer, static_cast<size_t>(n));
        return true;
    }
    if (n < 0 && errno == EINTR) return true;
    close_fd(m_output);  // the end of the output
    return false;
}

// Lines already buffered are returned even with a deadline of zero. With "a\nb" pending, the first
// call gives "a" and keeps "b". If the output then ends, "b" is returned as a last line without
// its newline; if the time runs out, it stays for the next call.
std::optional<std::string> ChildProcess::readLine(std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto end = m_pending.find('\n');
        if (end != std::string::npos) {
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            m_transcript += line + '\n';
            return line;
        }
        if (!fill(until)) {
            if (m_output < 0 && !m_pending.empty()) {
                std::string line = std::move(m_pending);
                m_pending.clear();
                m_transcript += line + '\n';
                return line;
            }
            return std::nullopt;
        }
    }
}

// Uses up the lines it passes, the matching one included, so a later call searches only what
// follows. The deadline covers the whole search, not each line.
bool ChildProcess::waitForLine(std::string_view text, std::chrono::milliseconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const auto line = readLine(left);
        if (!line) return false;
        if (line->find(text) != std::string::npos) return true;
    }
}

// Gives nothing when the deadline passes, and the child keeps running, so it can be called again.
// A child ended by a signal is reported as -1.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline) {
    if (m_exit) return m_exit;
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            m_exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return m_exit;
        }
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        // Keep the output flowing so a chatty child cannot block on a full pipe.
        if (!fill(std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)))) {
            // fill() returns at once when the output has ended, so this pause stops the loop from
            // spinning until the child exits.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
}

void ChildProcess::kill(int signal) {
    // Once the child is reaped its pid may belong to another process, so nothing is sent after
    // that.
    if (m_pid > 0 && !m_exit) ::kill(-m_pid, signal);
}

}  // namespace vorblen::test
