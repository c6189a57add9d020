// The router lab: a host namespace (192.168.77.2) behind a router namespace (192.168.77.1 on the
// LAN, its WAN on a veth pair of its own), joined by a veth pair, made by each test for itself and
// removed with it; nothing can leave them. The router is Debian's miniupnpd or a scripted router;
// the code under test runs in the host namespace as a probe program that answers one JSON line
// per command line. Header-only; needs root (REQUIRE_NAMESPACES skips otherwise).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_until.h"

namespace vorblen::test {

inline constexpr const char* kMiniupnpd = "/usr/sbin/miniupnpd";
inline constexpr auto kLabHardDeadline = std::chrono::seconds(30);  // a guard against a wedged child, never a measure

inline bool run_in_lab(const std::vector<std::string>& argv) {
    const auto result = run_process(argv, {}, std::chrono::seconds(20));
    if (result.exit_code != 0) ADD_FAILURE() << argv[0] << " " << argv[1] << " ...: " << result.err;
    return result.exit_code == 0;
}

inline std::string output_of(const std::vector<std::string>& argv) {
    return run_process(argv, {}, std::chrono::seconds(20)).out;
}

// A child process with a line-based conversation on its standard input and output. It is killed
// with its process group when this goes, and also should the test process die first.
class LabChild {
public:
    explicit LabChild(const std::vector<std::string>& argv, const std::filesystem::path& log = {}) {
        signal(SIGPIPE, SIG_IGN);  // a child that died must fail the test, not end it
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            setpgid(0, 0);
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (!log.empty()) {
                const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                dup2(fd, 1);
                dup2(fd, 2);
            }
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~LabChild() { stop(); }
    LabChild(const LabChild&) = delete;
    LabChild& operator=(const LabChild&) = delete;

    // One line of output, or nullopt when the child ends or the guard passes.
    std::optional<std::string> read_line() {
        const auto until = std::chrono::steady_clock::now() + kLabHardDeadline;
        for (;;) {
            if (const size_t end = buffered_.find('\n'); end != std::string::npos) {
                std::string line = buffered_.substr(0, end);
                buffered_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd fd{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return std::nullopt;
            buffered_.append(chunk, static_cast<size_t>(n));
        }
    }

    nlohmann::json ask(const std::string& command) {
        const std::string line = command + "\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {{"ok", false}};
        const auto answer = read_line();
        if (!answer) return {{"ok", false}, {"error", "no answer to " + command}};
        return nlohmann::json::parse(*answer);
    }

    void stop() {
        if (pid_ <= 0) return;
        if (in_ >= 0) close(in_);
        in_ = -1;
        kill(-pid_, SIGTERM);
        if (!wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) != 0; }, std::chrono::seconds(2))) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffered_;
};

// The two namespaces and what joins them; everything goes with the namespaces.
class RouterLab {
public:
    struct Wan {
        std::string address;  // with prefix
        std::string gateway;
    };

    // Where the host side lives: a namespace of its own, or the test process's own network
    // namespace (a lab it already entered, tests/support/network_lab.h), whose default route the
    // lab takes over while it lives.
    enum class HostSide { ownNamespace, thisProcess };

    explicit RouterLab(HostSide side = HostSide::ownNamespace) : side_(side) {
        static int count = 0;
        const std::string id = std::to_string(getpid() % 100000) + "x" + std::to_string(++count);
        host_ = "vbpm-h" + id;
        router_ = "vbpm-r" + id;
        if (side_ == HostSide::thisProcess) {
            default_route_ = output_of({"ip", "route", "show", "default"});
            made_ = run_process({"ip", "netns", "add", router_}, {}, std::chrono::seconds(20)).exit_code == 0;
            return;
        }
        made_ = run_process({"ip", "netns", "add", host_}, {}, std::chrono::seconds(20)).exit_code == 0;
        if (!made_) return;
        made_ = run_process({"ip", "netns", "add", router_}, {}, std::chrono::seconds(20)).exit_code == 0;
        if (!made_) run_process({"ip", "netns", "del", host_}, {}, std::chrono::seconds(20));
    }
    ~RouterLab() {
        children_.clear();  // miniupnpd and probes first, then the namespaces they live in
        if (!made_) return;
        if (side_ == HostSide::thisProcess) {
            // The veth pair goes with its end here; the route over it with it.
            run_process({"ip", "link", "del", lan_host_}, {}, std::chrono::seconds(20));
            run_process({"ip", "netns", "del", router_}, {}, std::chrono::seconds(20));
            restore_default_route();
            return;
        }
        run_process({"ip", "netns", "del", host_}, {}, std::chrono::seconds(20));
        run_process({"ip", "netns", "del", router_}, {}, std::chrono::seconds(20));
    }

    bool made() const { return made_; }

    // Host behind router; the router's WAN is a veth pair inside the router namespace.
    bool wire(const Wan& wan) {
        const std::string lan_host = "vh" + host_.substr(6), lan_router = "vr" + host_.substr(6);
        lan_router_ = lan_router;
        lan_host_ = lan_host;
        if (side_ == HostSide::thisProcess) return wire_this_process(wan);
        return run_in_lab({"ip", "link", "add", lan_host, "netns", host_, "type", "veth", "peer", "name", lan_router,
                           "netns", router_}) &&
               run_in_lab({"ip", "-n", router_, "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"}) &&
               run_in_lab({"ip", "-n", host_, "link", "set", "lo", "up"}) &&
               run_in_lab({"ip", "-n", router_, "link", "set", "lo", "up"}) &&
               run_in_lab({"ip", "-n", host_, "addr", "add", "192.168.77.2/24", "dev", lan_host}) &&
               run_in_lab({"ip", "-n", router_, "addr", "add", "192.168.77.1/24", "dev", lan_router}) &&
               run_in_lab({"ip", "-n", router_, "addr", "add", wan.address, "dev", "wan0"}) &&
               run_in_lab({"ip", "-n", host_, "link", "set", lan_host, "up"}) &&
               run_in_lab({"ip", "-n", router_, "link", "set", lan_router, "up"}) &&
               run_in_lab({"ip", "-n", router_, "link", "set", "wan0", "up"}) &&
               run_in_lab({"ip", "-n", router_, "link", "set", "wan1", "up"}) &&
               run_in_lab({"ip", "-n", router_, "route", "add", "default", "via", wan.gateway, "dev", "wan0"}) &&
               run_in_lab({"ip", "-n", host_, "route", "add", "default", "via", "192.168.77.1"});
    }

    bool start_miniupnpd(bool natpmp) {
        const auto rules = dir_.file("miniupnpd.nft");
        // The chains miniupnpd fills in, under its default names.
        std::ofstream(rules) << "table inet filter {\n"
                                "  chain forward {\n    type filter hook forward priority 0; policy drop;\n"
                                "    jump miniupnpd\n  }\n"
                                "  chain miniupnpd {\n  }\n"
                                "  chain prerouting {\n    type nat hook prerouting priority -100; policy accept;\n"
                                "    jump prerouting_miniupnpd\n  }\n"
                                "  chain postrouting {\n    type nat hook postrouting priority 100; policy accept;\n"
                                "    jump postrouting_miniupnpd\n  }\n"
                                "  chain prerouting_miniupnpd {\n  }\n"
                                "  chain postrouting_miniupnpd {\n  }\n"
                                "}\n";
        if (!run_in_lab({"ip", "netns", "exec", router_, "nft", "-f", rules.string()})) return false;
        const auto config = dir_.file("miniupnpd.conf");
        std::ofstream(config) << "ext_ifname=wan0\nlistening_ip=" << lan_router_
                              << "\nhttp_port=5000\nenable_upnp=yes\nenable_natpmp=" << (natpmp ? "yes" : "no")
                              << "\nsecure_mode=yes\nsystem_uptime=yes\nlease_file=" << dir_.file("leases").string()
                              << "\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                 "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        const auto log = dir_.file("miniupnpd.log");
        children_.push_back(std::make_unique<LabChild>(
            std::vector<std::string>{"ip", "netns", "exec", router_, kMiniupnpd, "-d", "-f", config.string(), "-P",
                                     dir_.file("miniupnpd.pid").string()},
            log));
        // Ready once it says it listens; the log is a file so that its chatter never blocks it.
        const std::string ready = natpmp ? "Listening for NAT-PMP/PCP traffic" : "HTTP listening on port";
        const bool started = wait_until(
            [&] {
                std::ifstream in(log);
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                return text.find(ready) != std::string::npos;
            },
            kLabHardDeadline);
        if (!started) ADD_FAILURE() << "miniupnpd did not start";
        return started;
    }

    bool start_scripted_router(const std::string& program, const std::string& pcp, const std::string& external,
                               const std::string& upnp_external) {
        auto router = std::make_unique<LabChild>(std::vector<std::string>{
            "ip", "netns", "exec", router_, program, "192.168.77.1", pcp, external, upnp_external});
        const bool ready = router->read_line() == std::optional<std::string>("ready");
        scripted_router_ = router.get();
        children_.push_back(std::move(router));
        return ready;
    }

    // A program run inside the host namespace, answering one JSON line per command line.
    LabChild& probe(const std::string& program) {
        children_.push_back(
            std::make_unique<LabChild>(std::vector<std::string>{"ip", "netns", "exec", host_, program}));
        return *children_.back();
    }

    // The router's forwarding rules for the host, one line each.
    std::vector<std::string> forwards() const {
        std::vector<std::string> lines;
        std::istringstream rules(output_of({"ip", "netns", "exec", router_, "nft", "list", "ruleset"}));
        for (std::string line; std::getline(rules, line);) {
            if (line.find("dnat ip to 192.168.77.2") != std::string::npos) lines.push_back(line);
        }
        return lines;
    }

    const std::string& host() const { return host_; }

    // What the scripted router was asked so far: "pcp <internal port> <lifetime>", ...
    nlohmann::json router_events() {
        return scripted_router_ != nullptr ? scripted_router_->ask("events") : nlohmann::json();
    }

private:
    bool wire_this_process(const Wan& wan) {
        return run_in_lab(
                   {"ip", "link", "add", lan_host_, "type", "veth", "peer", "name", lan_router_, "netns", router_}) &&
               wire_router(wan) && run_in_lab({"ip", "addr", "add", "192.168.77.2/24", "dev", lan_host_}) &&
               run_in_lab({"ip", "link", "set", lan_host_, "up"}) &&
               run_in_lab({"ip", "route", "replace", "default", "via", "192.168.77.1", "dev", lan_host_});
    }

    bool wire_router(const Wan& wan) {
        return run_in_lab({"ip", "-n", router_, "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"}) &&
               run_in_lab({"ip", "-n", router_, "link", "set", "lo", "up"}) &&
               run_in_lab({"ip", "-n", router_, "addr", "add", "192.168.77.1/24", "dev", lan_router_}) &&
               run_in_lab({"ip", "-n", router_, "addr", "add", wan.address, "dev", "wan0"}) &&
               run_in_lab({"ip", "-n", router_, "link", "set", lan_router_, "up"}) &&
               run_in_lab({"ip", "-n", router_, "link", "set", "wan0", "up"}) &&
               run_in_lab({"ip", "-n", router_, "link", "set", "wan1", "up"}) &&
               run_in_lab({"ip", "-n", router_, "route", "add", "default", "via", wan.gateway, "dev", "wan0"});
    }

    // Puts back the default route the lab found, word for word ("default dev lan0 scope link").
    void restore_default_route() {
        std::istringstream first_line(default_route_.substr(0, default_route_.find('\n')));
        std::vector<std::string> argv = {"ip", "route", "replace"};
        for (std::string word; first_line >> word;) argv.push_back(word);
        if (argv.size() > 3) run_process(argv, {}, std::chrono::seconds(20));
    }

    HostSide side_;
    std::string default_route_;
    std::string lan_host_;
    bool made_ = false;
    std::string host_;
    std::string router_;
    std::string lan_router_;
    TempDir dir_;
    std::vector<std::unique_ptr<LabChild>> children_;
    LabChild* scripted_router_ = nullptr;  // one of children_
};

#define REQUIRE_NAMESPACES(lab)     \
    ::vorblen::test::RouterLab lab; \
    if (!lab.made()) GTEST_SKIP() << "cannot make network namespaces here (needs root)"

#define REQUIRE_MINIUPNPD()                                    \
    if (!std::filesystem::exists(::vorblen::test::kMiniupnpd)) \
    GTEST_SKIP() << ::vorblen::test::kMiniupnpd << " is not installed (miniupnpd-nftables)"

inline const RouterLab::Wan kPublicWan{"198.20.0.2/24", "198.20.0.1"};  // global by our table; only inside the lab

}  // namespace vorblen::test
