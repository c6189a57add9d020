// Port mapping end to end in network namespaces that each test makes itself: a host namespace
// (192.168.77.2) behind a router namespace (192.168.77.1 on the LAN, its WAN on a veth pair of its
// own), joined by a veth pair. Nothing can leave them. Our code runs in the host namespace as the
// probe program, calling the real entry points with the real route lookup; the router is Debian's
// miniupnpd, or our scripted router where miniupnpd cannot play the part.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/child_process.h"
#include "tests/support/wait_until.h"
#include "tests/support/temp_dir.h"

namespace vorblen::net {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kMiniupnpd = "/usr/sbin/miniupnpd";
constexpr auto kHardDeadline = 30s;  // a guard against a wedged child, never a measure

bool run(const std::vector<std::string>& argv) {
    const auto result = test::run_process(argv, {}, 20s);
    if (result.exit_code != 0) ADD_FAILURE() << argv[0] << " " << argv[1] << " ...: " << result.err;
    return result.exit_code == 0;
}

std::string output_of(const std::vector<std::string>& argv) {
    return test::run_process(argv, {}, 20s).out;
}

// A child process with a line-based conversation on its standard input and output. It is killed
// with its process group when this goes, and also should the test process die first.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv, const std::filesystem::path& log = {}) {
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
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // One line of output, or nullopt when the child ends or the guard passes.
    std::optional<std::string> read_line() {
        const auto until = std::chrono::steady_clock::now() + kHardDeadline;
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

    json ask(const std::string& command) {
        const std::string line = command + "\n";
        if (write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {{"ok", false}};
        const auto answer = read_line();
        if (!answer) return {{"ok", false}, {"error", "no answer to " + command}};
        return json::parse(*answer);
    }

    void stop() {
        if (pid_ <= 0) return;
        if (in_ >= 0) close(in_);
        in_ = -1;
        kill(-pid_, SIGTERM);
        if (!test::wait_until([&] { return waitpid(pid_, nullptr, WNOHANG) != 0; }, 2s)) {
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
class NetworkLab {
public:
    struct Wan {
        std::string address;  // with prefix
        std::string gateway;
    };

    NetworkLab() {
        static int count = 0;
        const std::string id = std::to_string(getpid() % 100000) + "x" + std::to_string(++count);
        host_ = "vbpm-h" + id;
        router_ = "vbpm-r" + id;
        made_ = test::run_process({"ip", "netns", "add", host_}, {}, 20s).exit_code == 0;
        if (!made_) return;
        made_ = test::run_process({"ip", "netns", "add", router_}, {}, 20s).exit_code == 0;
        if (!made_) test::run_process({"ip", "netns", "del", host_}, {}, 20s);
    }
    ~NetworkLab() {
        children_.clear();  // miniupnpd and probes first, then the namespaces they live in
        if (!made_) return;
        test::run_process({"ip", "netns", "del", host_}, {}, 20s);
        test::run_process({"ip", "netns", "del", router_}, {}, 20s);
    }

    bool made() const { return made_; }

    // Host behind router; the router's WAN is a veth pair inside the router namespace.
    bool wire(const Wan& wan) {
        const std::string lan_host = "vh" + host_.substr(6), lan_router = "vr" + host_.substr(6);
        lan_router_ = lan_router;
        return run({"ip", "link", "add", lan_host, "netns", host_, "type", "veth", "peer", "name", lan_router, "netns",
                    router_}) &&
               run({"ip", "-n", router_, "link", "add", "wan0", "type", "veth", "peer", "name", "wan1"}) &&
               run({"ip", "-n", host_, "link", "set", "lo", "up"}) &&
               run({"ip", "-n", router_, "link", "set", "lo", "up"}) &&
               run({"ip", "-n", host_, "addr", "add", "192.168.77.2/24", "dev", lan_host}) &&
               run({"ip", "-n", router_, "addr", "add", "192.168.77.1/24", "dev", lan_router}) &&
               run({"ip", "-n", router_, "addr", "add", wan.address, "dev", "wan0"}) &&
               run({"ip", "-n", host_, "link", "set", lan_host, "up"}) &&
               run({"ip", "-n", router_, "link", "set", lan_router, "up"}) &&
               run({"ip", "-n", router_, "link", "set", "wan0", "up"}) &&
               run({"ip", "-n", router_, "link", "set", "wan1", "up"}) &&
               run({"ip", "-n", router_, "route", "add", "default", "via", wan.gateway, "dev", "wan0"}) &&
               run({"ip", "-n", host_, "route", "add", "default", "via", "192.168.77.1"});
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
        if (!run({"ip", "netns", "exec", router_, "nft", "-f", rules.string()})) return false;
        const auto config = dir_.file("miniupnpd.conf");
        std::ofstream(config) << "ext_ifname=wan0\nlistening_ip=" << lan_router_
                              << "\nhttp_port=5000\nenable_upnp=yes\nenable_natpmp=" << (natpmp ? "yes" : "no")
                              << "\nsecure_mode=yes\nsystem_uptime=yes\nlease_file=" << dir_.file("leases").string()
                              << "\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\n"
                                 "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        const auto log = dir_.file("miniupnpd.log");
        children_.push_back(std::make_unique<Child>(
            std::vector<std::string>{"ip", "netns", "exec", router_, kMiniupnpd, "-d", "-f", config.string(), "-P",
                                     dir_.file("miniupnpd.pid").string()},
            log));
        // Ready once it says it listens; the log is a file so that its chatter never blocks it.
        const std::string ready = natpmp ? "Listening for NAT-PMP/PCP traffic" : "HTTP listening on port";
        const bool started = test::wait_until(
            [&] {
                std::ifstream in(log);
                const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                return text.find(ready) != std::string::npos;
            },
            kHardDeadline);
        if (!started) ADD_FAILURE() << "miniupnpd did not start";
        return started;
    }

    bool start_scripted_router(const std::string& pcp, const std::string& external, const std::string& upnp_external) {
        auto router = std::make_unique<Child>(std::vector<std::string>{
            "ip", "netns", "exec", router_, PORTMAP_FAKE_ROUTER, "192.168.77.1", pcp, external, upnp_external});
        const bool ready = router->read_line() == std::optional<std::string>("ready");
        scripted_router_ = router.get();
        children_.push_back(std::move(router));
        return ready;
    }

    Child& probe() {
        children_.push_back(
            std::make_unique<Child>(std::vector<std::string>{"ip", "netns", "exec", host_, PORTMAP_PROBE}));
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
    json router_events() { return scripted_router_ != nullptr ? scripted_router_->ask("events") : json(); }

private:
    bool made_ = false;
    std::string host_;
    std::string router_;
    std::string lan_router_;
    test::TempDir dir_;
    std::vector<std::unique_ptr<Child>> children_;
    Child* scripted_router_ = nullptr;  // one of children_
};

#define REQUIRE_NAMESPACES(lab) \
    NetworkLab lab;             \
    if (!lab.made()) GTEST_SKIP() << "cannot make network namespaces here (needs root)"

#define REQUIRE_MINIUPNPD() \
    if (!std::filesystem::exists(kMiniupnpd)) GTEST_SKIP() << kMiniupnpd << " is not installed (miniupnpd-nftables)"

const NetworkLab::Wan kPublicWan{"198.20.0.2/24", "198.20.0.1"};  // global by our table; only inside the lab

std::string port_of(const json& mapping) {
    const std::string address = mapping.value("external_address", "");
    return address.substr(address.rfind(':') + 1);
}

TEST(PortMapperAtARouter, MapsByEachMethodRenewsAndUnmaps) {
    struct Case {
        const char* name;
        bool natpmp;  // miniupnpd answers PCP and NAT-PMP only with this on
        const char* method;
    };
    const Case cases[] = {{"UPnP", false, "upnp"}, {"PCP", true, "pcp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        REQUIRE_MINIUPNPD();
        REQUIRE_NAMESPACES(lab);
        ASSERT_TRUE(lab.wire(kPublicWan));
        ASSERT_TRUE(lab.start_miniupnpd(c.natpmp));
        Child& probe = lab.probe();
        const json route = probe.ask("route");
        EXPECT_EQ(route,
                  json::parse(R"({"ok":true,"has_gateway":true,"local":"192.168.77.2","gateway":"192.168.77.1"})"));

        const json first = probe.ask("map 4000 120");
        ASSERT_TRUE(first.value("ok", false)) << first.dump();
        EXPECT_EQ(first["method"], c.method);
        EXPECT_EQ(first["lifetime_secs"], 120);
        EXPECT_EQ(first["external_address"].get<std::string>().substr(0, 11), "198.20.0.2:");
        auto forwards = lab.forwards();
        ASSERT_EQ(forwards.size(), 1u);
        EXPECT_NE(forwards[0].find("dport " + port_of(first) + " dnat ip to 192.168.77.2:4000"), std::string::npos)
            << forwards[0];

        const json renewed = probe.ask("map 4000 120");
        EXPECT_EQ(renewed, first) << "the same mapping";
        EXPECT_EQ(lab.forwards(), forwards);

        EXPECT_EQ(probe.ask("unmap 4000"), json::parse(R"({"ok":true})"));
        EXPECT_TRUE(lab.forwards().empty()) << "unmap removed the rule";
    }
}

TEST(PortMapperAtARouter, NatPmpClientAtARealRouter) {
    REQUIRE_MINIUPNPD();
    REQUIRE_NAMESPACES(lab);
    ASSERT_TRUE(lab.wire(kPublicWan));
    ASSERT_TRUE(lab.start_miniupnpd(true));
    Child& probe = lab.probe();
    EXPECT_EQ(probe.ask("natpmp 4000 120"),
              json::parse(R"({"ok":true,"external_address":"198.20.0.2","external_port":4000,"lifetime":120,
                               "deleted":true})"));
    EXPECT_TRUE(lab.forwards().empty());
}

// miniupnpd never tells its reserved WAN address; it refuses every method instead.
TEST(PortMapperAtARouter, MiniupnpdWithAReservedWanRefuses) {
    REQUIRE_MINIUPNPD();
    REQUIRE_NAMESPACES(lab);
    ASSERT_TRUE(lab.wire({"100.64.0.2/24", "100.64.0.1"}));
    ASSERT_TRUE(lab.start_miniupnpd(true));
    EXPECT_EQ(lab.probe().ask("map 4000 120"), json::parse(R"({"ok":false,"error":"portmap:refused:pcp"})"));
    EXPECT_TRUE(lab.forwards().empty());
}

// A router that does report its WAN address, as most home routers behind carrier-grade NAT do.
TEST(PortMapperAtARouter, RouterBehindAnotherNatIsNotPublic) {
    struct Case {
        const char* name;
        const char* pcp;
        const char* pcp_external;
        const char* upnp_external;
        const char* error;
    };
    const Case cases[] = {
        {"PCP reports carrier-grade NAT", "answer", "100.64.0.2", "-", "portmap:not_public:carrier_nat"},
        {"UPnP over the SSDP group reports a private address", "version", "0.0.0.0", "10.0.0.2",
         "portmap:not_public:private"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        REQUIRE_NAMESPACES(lab);
        ASSERT_TRUE(lab.wire({"100.64.0.2/24", "100.64.0.1"}));
        ASSERT_TRUE(lab.start_scripted_router(c.pcp, c.pcp_external, c.upnp_external));
        EXPECT_EQ(lab.probe().ask("map 4000 120"), (json{{"ok", false}, {"error", c.error}}));
    }
}

// The function table's entry points, dispatched as the application dispatches them.
TEST(PortMapperAtARouter, TableRaisesShortLeasesAndUnmapsOnlyWhatItHolds) {
    REQUIRE_NAMESPACES(lab);
    ASSERT_TRUE(lab.wire(kPublicWan));
    ASSERT_TRUE(lab.start_scripted_router("answer", "198.20.0.2", "-"));
    Child& probe = lab.probe();
    EXPECT_EQ(probe.ask("table_map 0 7200"), json::parse(R"({"ok":false,"error":"portmap:port"})"));
    EXPECT_EQ(lab.router_events(), json::array()) << "port 0 sends nothing";

    const json mapped = probe.ask("table_map 4000 30");
    EXPECT_EQ(mapped, json::parse(R"({"ok":true,"external_address":"198.20.0.2:4000","method":1,"lifetime_secs":60})"));
    EXPECT_EQ(lab.router_events(), json::array({"pcp 4000 60"})) << "a lease of 30 goes out as 60";

    EXPECT_EQ(probe.ask("table_unmap 4001"), json::parse(R"({"ok":true})"));
    EXPECT_EQ(lab.router_events(), json::array({"pcp 4000 60"})) << "nothing held for 4001: nothing sent";
    EXPECT_EQ(probe.ask("table_unmap 4000"), json::parse(R"({"ok":true})"));
    EXPECT_EQ(lab.router_events(), json::array({"pcp 4000 60", "pcp 4000 0"}));
}

TEST(PortMapperAtARouter, TableMapsAtMiniupnpd) {
    REQUIRE_MINIUPNPD();
    REQUIRE_NAMESPACES(lab);
    ASSERT_TRUE(lab.wire(kPublicWan));
    ASSERT_TRUE(lab.start_miniupnpd(false));
    Child& probe = lab.probe();
    const json mapped = probe.ask("table_map 4000 30");
    ASSERT_TRUE(mapped.value("ok", false)) << mapped.dump();
    EXPECT_EQ(mapped["method"], 3) << "UPnP";
    EXPECT_EQ(mapped["lifetime_secs"], 60) << "the lease asked for";
    ASSERT_EQ(lab.forwards().size(), 1u);
    EXPECT_EQ(probe.ask("table_unmap 4001"), json::parse(R"({"ok":true})"));
    EXPECT_EQ(lab.forwards().size(), 1u) << "unmapping another port leaves the rule";
    EXPECT_EQ(probe.ask("table_unmap 4000"), json::parse(R"({"ok":true})"));
    EXPECT_TRUE(lab.forwards().empty());
}

TEST(PortMapperAtARouter, RouteLookupReadsTheRoutingTable) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setup;  // run inside the host namespace
        const char* route;
        const char* map;
    };
    const Case cases[] = {
        {"loopback only", {}, R"({"ok":false,"error":"unavailable"})", R"({"ok":false,"error":"portmap:no_gateway"})"},
        {"gateway on a private network",
         {{"ip", "addr", "add", "10.1.0.2/24", "dev", "vbdummy"}, {"ip", "route", "add", "default", "via", "10.1.0.1"}},
         R"({"ok":true,"has_gateway":true,"local":"10.1.0.2","gateway":"10.1.0.1"})",
         nullptr},
        {"default route without a next hop",
         {{"ip", "addr", "add", "10.1.0.2/24", "dev", "vbdummy"}, {"ip", "route", "add", "default", "dev", "vbdummy"}},
         R"({"ok":true,"has_gateway":false,"local":"10.1.0.2"})",
         nullptr},
        {"a global address of our own",
         {{"ip", "addr", "add", "198.20.0.9/24", "dev", "vbdummy"},
          {"ip", "route", "add", "default", "via", "198.20.0.1"}},
         R"({"ok":true,"has_gateway":true,"local":"198.20.0.9","gateway":"198.20.0.1"})",
         R"({"ok":true,"external_address":"198.20.0.9:4000","method":"direct","lifetime_secs":120})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        REQUIRE_NAMESPACES(lab);
        const auto in_host = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), {"ip", "netns", "exec", lab.host()});
            return run(argv);
        };
        ASSERT_TRUE(in_host({"ip", "link", "set", "lo", "up"}));
        if (!c.setup.empty()) {
            ASSERT_TRUE(in_host({"ip", "link", "add", "vbdummy", "type", "veth", "peer", "name", "vbdummy1"}));
            ASSERT_TRUE(in_host({"ip", "link", "set", "vbdummy", "up"}));
            ASSERT_TRUE(in_host({"ip", "link", "set", "vbdummy1", "up"}));
        }
        for (const auto& step : c.setup) ASSERT_TRUE(in_host(step));
        Child& probe = lab.probe();
        EXPECT_EQ(probe.ask("route"), json::parse(c.route));
        if (c.map != nullptr) {
            EXPECT_EQ(probe.ask("map 4000 120"), json::parse(c.map));
        }
    }
}

}  // namespace
}  // namespace vorblen::net
