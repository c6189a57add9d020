/*
 * Builds a throwaway desktop session from child processes and environment variables, and takes it
 * down again. The constructor makes the folders, points HOME and the XDG variables into them and
 * starts dbus-daemon, whose printed address it exports. The keyring daemon and the dbus-send probe
 * come after that, because they find the bus through the inherited environment. Variable changes
 * go through setEnvironment, which saves the previous value for restoreEnvironment. Each daemon
 * leads a process group of its own, so endProcess can signal it together with its children.
 */
#include "tests/support/keyring_session.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/child_process.h"

// Read at the moment of each spawn, so a child sees the changes setEnvironment has made up to
// then.
extern char** environ;

namespace vorblen::test {
namespace {

// Applies to each wait by itself: 15 seconds for the bus address, then another 15 for the unlocked
// collection.
constexpr auto kStartDeadline = std::chrono::seconds(15);

// The variables that pick a desktop's own wallet over the Secret Service, or point at another
// keyring.
const char* const kClearedVariables[] = {"KDE_FULL_SESSION",     "KDE_SESSION_VERSION", "KDE_SESSION_UID",
                                         "XDG_CURRENT_DESKTOP",  "XDG_SESSION_DESKTOP", "DESKTOP_SESSION",
                                         "GNOME_KEYRING_CONTROL"};

// A file that cannot be opened gives an empty string, so an error message that quotes a log still
// gets thrown without one.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Starts argv in a process group of its own; stdin from a pipe (its writing end returned in
// *input) or /dev/null, stdout to a pipe (its reading end in *output) or the log file, stderr to
// the log file.
pid_t spawn(const std::vector<std::string>& argv, const std::filesystem::path& log, int* input, int* output) {
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    // Close-on-exec keeps the child from inheriting the parent's pipe ends; holding the writing
    // end of its own stdin, it would never see end of input. The copies that dup2 makes on 0 and 1
    // stay open.
    if ((input && pipe2(in, O_CLOEXEC) != 0) || (output && pipe2(out, O_CLOEXEC) != 0)) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (output) {
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    // When stdout goes to the log as well, the file is opened twice with separate offsets;
    // O_APPEND puts each write at the end, so the two don't overwrite each other.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    // Group 0 means a new group numbered like the child's own pid, which is what lets endProcess
    // use kill(-pid).
    posix_spawnattr_setpgroup(&attr, 0);
    std::vector<char*> args;
    // The pointers borrow argv's strings, which outlive the call; the null after them ends the
    // list.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (input) {
        close(in[0]);
        *input = in[1];
    }
    if (output) {
        // The parent must drop its copy of the writing end, or reading the output would not report
        // end of file once the daemon is gone.
        close(out[1]);
        *output = out[0];
    }
    if (rc != 0) {
        // The caller gets an exception instead of a pid and won't close anything, so the parent's
        // ends are closed here.
        if (input) close(*input);
        if (output) close(*output);
        throw std::runtime_error("cannot start " + argv[0] + " (is it installed?)");
    }
    return pid;
}

// Reads one line from the descriptor within the deadline; empty when none came.
std::string readLineWithin(int fd, std::chrono::milliseconds deadline) {
    std::string line;
    // One deadline for the whole line: text that trickles in does not extend it.
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return {};
        pollfd wait{fd, POLLIN, 0};
        // A timeout or an interrupting signal leads back to the top, where the time left is worked
        // out anew.
        if (poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[512];
        const ssize_t n = read(fd, buffer, sizeof buffer);
        // End of file before a newline means the writer has gone; a partial line is dropped.
        if (n == 0) return {};
        if (n > 0) line.append(buffer, static_cast<size_t>(n));
    }
    return line.substr(0, line.find('\n'));
}

// Asks the whole group to end, gives the leader 5 seconds, then kills the group. Resetting the pid
// to -1 makes a second call do nothing, and the same guard skips a daemon that was never started.
void endProcess(pid_t& pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    // Only 0 means still running; the child's pid (now reaped) and -1 (nothing to wait for) both
    // end the loop.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid = -1;
}

}  // namespace

KeyringSession::KeyringSession(Keyring keyring) {
    m_home = m_dir.path() / "home";
    std::filesystem::create_directories(m_home / ".local" / "share");
    std::filesystem::create_directories(m_home / ".config");
    std::filesystem::create_directories(m_dir.path() / "run");
    std::filesystem::create_directories(m_dir.path() / "services");
    // The XDG rules want the runtime directory open to its owner alone, whatever the umask made of
    // it.
    chmod((m_dir.path() / "run").c_str(), 0700);

    setEnvironment("HOME", m_home.string());
    setEnvironment("XDG_DATA_HOME", (m_home / ".local" / "share").string());
    setEnvironment("XDG_CONFIG_HOME", (m_home / ".config").string());
    setEnvironment("XDG_CACHE_HOME", (m_home / ".cache").string());
    setEnvironment("XDG_RUNTIME_DIR", (m_dir.path() / "run").string());
    for (const char* name : kClearedVariables) setEnvironment(name, std::nullopt);
    try {
        startBus();
        if (keyring == Keyring::SecretService) startKeyring();
    } catch (...) {
        // The destructor does not run when a constructor throws, so its steps are repeated here.
        endProcess(m_keyring);
        endProcess(m_bus);
        restoreEnvironment();
        throw;
    }
}

KeyringSession::~KeyringSession() {
    // The keyring is a client of the bus, so it ends while the bus is still there.
    endProcess(m_keyring);
    endProcess(m_bus);
    restoreEnvironment();
}

void KeyringSession::restoreEnvironment() {
    // Newest first, so a variable changed twice ends up with its oldest saved value.
    for (auto it = m_savedEnvironment.rbegin(); it != m_savedEnvironment.rend(); ++it) {
        if (it->second) {
            setenv(it->first.c_str(), it->second->c_str(), 1);
        } else {
            unsetenv(it->first.c_str());
        }
    }
    m_savedEnvironment.clear();
}

void KeyringSession::setEnvironment(const char* name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name);
    // The old value is copied because setenv may invalidate getenv's pointer; nullopt records a
    // variable that was unset, as distinct from an empty one.
    m_savedEnvironment.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value)
        setenv(name, value->c_str(), 1);
    else
        unsetenv(name);
}

void KeyringSession::startBus() {
    // A session bus whose only service folder is empty: nothing is activated on demand.
    const auto config = m_dir.path() / "bus.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the daemon reads it. With unix:dir the daemon picks the socket's name itself, hence the
    // address has to be read back.
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir="
                          << (m_dir.path() / "run").string()
                          << "</listen>\n"
                             "  <servicedir>"
                          << (m_dir.path() / "services").string()
                          << "</servicedir>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    const auto log = m_dir.path() / "dbus-daemon.log";
    int output = -1;
    // With --nofork the spawned pid stays the daemon's own, so m_bus can be signalled and reaped.
    m_bus = spawn({"dbus-daemon", "--nofork", "--config-file=" + config.string(), "--print-address"}, log, nullptr,
                  &output);
    m_busAddress = readLineWithin(output, kStartDeadline);
    close(output);
    if (m_busAddress.empty()) {
        throw std::runtime_error("dbus-daemon gave no address: " + fileText(log));
    }
    setEnvironment("DBUS_SESSION_BUS_ADDRESS", m_busAddress);
}

void KeyringSession::startKeyring() {
    const auto log = m_dir.path() / "gnome-keyring.log";
    int input = -1;
    // --foreground keeps the pid valid for endProcess, and --unlock makes the daemon take the
    // password from stdin.
    m_keyring =
        spawn({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"}, log, &input, nullptr);
    // The login collection's password, one line: empty.
    const char newline = '\n';
    const bool written = write(input, &newline, 1) == 1;
    close(input);
    if (!written) throw std::runtime_error("gnome-keyring-daemon took no password: " + fileText(log));
    waitForUnlockedCollection();
}

void KeyringSession::waitForUnlockedCollection() {
    // Polls the default collection's Locked property, since a started daemon may not own its bus
    // name yet. A failed call and an answer of true both count as not ready.
    const auto until = std::chrono::steady_clock::now() + kStartDeadline;
    std::string last;
    while (std::chrono::steady_clock::now() < until) {
        const ProcessResult probe =
            run_process({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.secrets",
                         "/org/freedesktop/secrets/aliases/default", "org.freedesktop.DBus.Properties.Get",
                         "string:org.freedesktop.Secret.Collection", "string:Locked"},
                        {}, std::chrono::seconds(5));
        if (probe.exit_code == 0 && probe.out.find("boolean false") != std::string::npos) return;
        last = probe.err + probe.out;
        int status = 0;
        if (waitpid(m_keyring, &status, WNOHANG) == m_keyring) {
            // The child is already reaped and its pid may be reused, so the constructor's cleanup
            // must not signal it.
            m_keyring = -1;
            throw std::runtime_error("gnome-keyring-daemon ended: " + fileText(m_dir.path() / "gnome-keyring.log"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("no unlocked login collection: " + last + fileText(m_dir.path() / "gnome-keyring.log"));
}

}  // namespace vorblen::test
