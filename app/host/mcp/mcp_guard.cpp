// vorblen-mcp-guard [--cwd FOLDER] -- PROGRAM [ARGUMENT...]
//
// Runs one MCP server for the program and makes sure nothing the server started outlives it.
// A server is often a launcher (npx, uvx) whose real work runs in a grandchild, which neither a
// parent-death signal nor a kill of one process group reaches. The guard is the child the program
// starts, in a group of its own; it is a child subreaper, so every orphaned descendant becomes its
// child. It runs PROGRAM (an absolute path) with the arguments and its own standard streams, and:
//   - when the server ends, ends everything else below it and exits with the server's status
//     (128 + the signal for a server killed by one);
//   - on SIGTERM, SIGINT, SIGHUP or SIGQUIT (the program's close, or its parent-death signal when
//     the program dies) ends the server and everything below it, then exits.
// When descriptor 3 is open, the guard writes to it one int, 0 when PROGRAM started or the errno
// of the failed start, and closes it. It keeps no copy of the standard streams once the server
// runs, so their end is the end of the server and its descendants.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kStatusFd = 3;

struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    pid_t group;
};

// Every process of /proc with its parent and group; ones that end while being read are left out.
std::vector<ProcessEntry> processTable() {
    std::vector<ProcessEntry> table;
    DIR* proc = ::opendir("/proc");
    if (!proc) return table;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0') continue;
        const std::string path = "/proc/" + std::string(entry->d_name) + "/stat";
        FILE* file = std::fopen(path.c_str(), "re");
        if (!file) continue;
        char buffer[1024];
        const size_t got = std::fread(buffer, 1, sizeof buffer - 1, file);
        std::fclose(file);
        buffer[got] = '\0';
        // The command name may hold anything, ")" included: the fields follow its last ")".
        const char* close = std::strrchr(buffer, ')');
        if (!close) continue;
        char state = 0;
        int parent = 0;
        int group = 0;
        if (std::sscanf(close + 1, " %c %d %d", &state, &parent, &group) != 3) continue;
        table.push_back({static_cast<pid_t>(pid), parent, group});
    }
    ::closedir(proc);
    return table;
}

// Everything in our group but us, and every descendant of ours wherever it went.
std::vector<pid_t> below(pid_t self) {
    const std::vector<ProcessEntry> table = processTable();
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    std::vector<pid_t> found;
    for (const ProcessEntry& entry : table) {
        children[entry.parent].push_back(entry.pid);
        if (entry.group == self && entry.pid != self) found.push_back(entry.pid);
    }
    std::vector<pid_t> pending{self};
    while (!pending.empty()) {
        const pid_t next = pending.back();
        pending.pop_back();
        for (const pid_t child : children[next]) {
            found.push_back(child);
            pending.push_back(child);
        }
    }
    return found;
}

void drain(int signals) {
    signalfd_siginfo info;
    while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
    }
}

// Kills what is below us until nothing is: a process forked between two looks is orphaned by the
// kill of its parent, becomes our child and is seen by the next look. One stuck in the kernel for
// good is left after some seconds rather than holding the guard forever.
void endEverything(pid_t self, int signals) {
    for (int look = 0; look < 500; ++look) {
        for (const pid_t pid : below(self)) ::kill(pid, SIGKILL);
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
        }
        if (reaped < 0 && errno == ECHILD && below(self).empty()) return;
        pollfd wait{signals, POLLIN, 0};
        ::poll(&wait, 1, 20);
        drain(signals);
    }
}

int exitCodeOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

void report(bool hasStatus, int error) {
    if (!hasStatus) return;
    ssize_t wrote;
    do {
        wrote = ::write(kStatusFd, &error, sizeof error);
    } while (wrote < 0 && errno == EINTR);
    ::close(kStatusFd);
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: vorblen-mcp-guard [--cwd FOLDER] -- PROGRAM [ARGUMENT...]\n");
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    const char* folder = nullptr;
    int first = 1;
    while (first < argc && std::strcmp(argv[first], "--") != 0) {
        if (std::strcmp(argv[first], "--cwd") == 0 && first + 1 < argc) {
            folder = argv[first + 1];
            first += 2;
        } else {
            usage();
        }
    }
    if (first + 1 >= argc) usage();
    char** program = argv + first + 1;

    // Whatever the program left open without close-on-exec is not the server's to hold.
    ::syscall(SYS_close_range, kStatusFd + 1, ~0U, 0);
    const bool hasStatus = ::fcntl(kStatusFd, F_GETFD) != -1;
    if (hasStatus) ::fcntl(kStatusFd, F_SETFD, FD_CLOEXEC);
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&handled, signal);
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &handled, &previous);
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0 || ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        report(hasStatus, errno);
        return 127;
    }
    const pid_t self = ::getpid();

    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) {
        report(hasStatus, errno);
        return 127;
    }
    const pid_t server = ::fork();
    if (server < 0) {
        report(hasStatus, errno);
        return 127;
    }
    if (server == 0) {
        ::sigprocmask(SIG_SETMASK, &previous, nullptr);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != self) ::_exit(127);
        int error = 0;
        if (folder && ::chdir(folder) != 0) {
            error = errno;
        } else {
            ::execv(program[0], program);
            error = errno;
        }
        if (::write(started[1], &error, sizeof error) < 0) ::_exit(127);
        ::_exit(127);
    }
    ::close(started[1]);
    int error = 0;
    ssize_t got;
    do {
        got = ::read(started[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(started[0]);
    if (got != static_cast<ssize_t>(sizeof error)) error = 0;  // closed by the exec: it runs
    report(hasStatus, error);
    if (error != 0) {
        int status = 0;
        ::waitpid(server, &status, 0);
        return 127;
    }
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (const int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, stream);

    while (true) {
        pollfd wait{signals, POLLIN, 0};
        if (::poll(&wait, 1, -1) < 0 && errno != EINTR) break;
        signalfd_siginfo info;
        while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo != SIGCHLD) {
                endEverything(self, signals);
                return 128 + static_cast<int>(info.ssi_signo);
            }
        }
        int status = 0;
        pid_t reaped = 0;
        while ((reaped = ::waitpid(-1, &status, WNOHANG)) > 0) {
            if (reaped == server) {
                endEverything(self, signals);
                return exitCodeOf(status);
            }
        }
    }
    endEverything(self, signals);
    return 1;
}
