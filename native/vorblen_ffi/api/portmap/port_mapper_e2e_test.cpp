// Port mapping end to end in the router lab (tests/support/router_lab.h). Our code runs in the host
// namespace as the probe program, calling the real entry points with the real route lookup; the
// router is Debian's miniupnpd, or our scripted router where miniupnpd cannot play the part.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/router_lab.h"

namespace vorblen::net {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using test::kPublicWan;
using test::LabChild;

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
    // The natpmp switch decides the method: with it off the mapping has to come by UPnP, with it
    // on by PCP.
    const Case cases[] = {{"UPnP", false, "upnp"}, {"PCP", true, "pcp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        REQUIRE_MINIUPNPD();
        // Declares lab inside the loop, so each case has a lab of its own and starts without the
        // previous case's rules.
        REQUIRE_NAMESPACES(lab);
        ASSERT_TRUE(lab.wire(kPublicWan));
        ASSERT_TRUE(lab.start_miniupnpd(c.natpmp));
        LabChild& probe = lab.probe(PORTMAP_PROBE);
        const json route = probe.ask("route");
        EXPECT_EQ(route,
                  json::parse(R"({"ok":true,"has_gateway":true,"local":"192.168.77.2","gateway":"192.168.77.1"})"));

        const json first = probe.ask("map 4000 120");
        // Must stop the test on failure: first is const, and operator[] on a const json is
        // undefined for a key that is not there.
        ASSERT_TRUE(first.value("ok", false)) << first.dump();
        EXPECT_EQ(first["method"], c.method);
        EXPECT_EQ(first["lifetime_secs"], 120);
        // Compares the 11 characters up to and including the colon. The external port is left open
        // here and matched with the router's own rule below, through port_of.
        EXPECT_EQ(first["external_address"].get<std::string>().substr(0, 11), "198.20.0.2:");
        auto forwards = lab.forwards();
        ASSERT_EQ(forwards.size(), 1u);
        EXPECT_NE(forwards[0].find("dport " + port_of(first) + " dnat ip to 192.168.77.2:4000"), std::string::npos)
            << forwards[0];

        // Asking again for the same port has to renew: the answer is equal down to the external
        // port, and the router still holds the same single rule rather than a second one.
        const json renewed = probe.ask("map 4000 120");
        EXPECT_EQ(renewed, first) << "the same mapping";
        EXPECT_EQ(lab.forwards(), forwards);

        EXPECT_EQ(probe.ask("unmap 4000"), json::parse(R"({"ok":true})"));
        EXPECT_TRUE(lab.forwards().empty()) << "unmap removed the rule";
    }
}

// Runs the NAT-PMP client by itself, because "map" settles on PCP at a router set up like this
// one. The probe maps and deletes within one command, hence "deleted" in the answer and no rule
// left afterwards. Address and port come as separate fields here.
TEST(PortMapperAtARouter, NatPmpClientAtARealRouter) {
    REQUIRE_MINIUPNPD();
    REQUIRE_NAMESPACES(lab);
    ASSERT_TRUE(lab.wire(kPublicWan));
    ASSERT_TRUE(lab.start_miniupnpd(true));
    LabChild& probe = lab.probe(PORTMAP_PROBE);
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
    EXPECT_EQ(lab.probe(PORTMAP_PROBE).ask("map 4000 120"),
              json::parse(R"({"ok":false,"error":"portmap:refused:pcp"})"));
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
        ASSERT_TRUE(lab.start_scripted_router(PORTMAP_FAKE_ROUTER, c.pcp, c.pcp_external, c.upnp_external));
        // The extra parentheses keep the preprocessor from splitting the braced list at its
        // commas.
        EXPECT_EQ(lab.probe(PORTMAP_PROBE).ask("map 4000 120"), (json{{"ok", false}, {"error", c.error}}));
    }
}

// The function table's entry points, dispatched as the application dispatches them.
TEST(PortMapperAtARouter, TableRaisesShortLeasesAndUnmapsOnlyWhatItHolds) {
    REQUIRE_NAMESPACES(lab);
    ASSERT_TRUE(lab.wire(kPublicWan));
    ASSERT_TRUE(lab.start_scripted_router(PORTMAP_FAKE_ROUTER, "answer", "198.20.0.2", "-"));
    LabChild& probe = lab.probe(PORTMAP_PROBE);
    EXPECT_EQ(probe.ask("table_map 0 7200"), json::parse(R"({"ok":false,"error":"portmap:port"})"));
    EXPECT_EQ(lab.router_events(), json::array()) << "port 0 sends nothing";

    const json mapped = probe.ask("table_map 4000 30");
    // The table gives the method as a number: 1 here, where the router notes a pcp request, and 3
    // for UPnP in the miniupnpd test below. The lifetime in the answer is the raised one, 60, not
    // the 30 asked for.
    EXPECT_EQ(mapped, json::parse(R"({"ok":true,"external_address":"198.20.0.2:4000","method":1,"lifetime_secs":60})"));
    EXPECT_EQ(lab.router_events(), json::array({"pcp 4000 60"})) << "a lease of 30 goes out as 60";

    EXPECT_EQ(probe.ask("table_unmap 4001"), json::parse(R"({"ok":true})"));
    EXPECT_EQ(lab.router_events(), json::array({"pcp 4000 60"})) << "nothing held for 4001: nothing sent";
    EXPECT_EQ(probe.ask("table_unmap 4000"), json::parse(R"({"ok":true})"));
    // router_events() gives the whole history, so comparing the full list also shows that nothing
    // else was sent. In PCP a request with lifetime 0 deletes the mapping, which is the second
    // entry.
    EXPECT_EQ(lab.router_events(), json::array({"pcp 4000 60", "pcp 4000 0"}));
}

// The raised lease and the selective unmap once more, at a real router: the effect is read from
// its forwarding rules instead of a list of requests. natpmp is off, so the mapping goes by UPnP.
TEST(PortMapperAtARouter, TableMapsAtMiniupnpd) {
    REQUIRE_MINIUPNPD();
    REQUIRE_NAMESPACES(lab);
    ASSERT_TRUE(lab.wire(kPublicWan));
    ASSERT_TRUE(lab.start_miniupnpd(false));
    LabChild& probe = lab.probe(PORTMAP_PROBE);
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

// No router is started and lab.wire is not called; each case lays out its own addresses and
// routes, so the answers come from the host namespace's routing table.
TEST(PortMapperAtARouter, RouteLookupReadsTheRoutingTable) {
    struct Case {
        const char* name;
        std::vector<std::vector<std::string>> setup;  // run inside the host namespace
        const char* route;
        // Null skips the mapping check and leaves only the route to compare.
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
        // Takes argv by value because it puts "ip netns exec" and the host namespace's name in
        // front.
        const auto in_host = [&](std::vector<std::string> argv) {
            argv.insert(argv.begin(), {"ip", "netns", "exec", lab.host()});
            return test::run_in_lab(argv);
        };
        // A new network namespace starts with its loopback interface down.
        ASSERT_TRUE(in_host({"ip", "link", "set", "lo", "up"}));
        // vbdummy is one end of a veth pair, which has carrier only while its peer is up too. The
        // kernel refuses a route through a device that is down, so both ends are raised before the
        // setup steps run.
        if (!c.setup.empty()) {
            ASSERT_TRUE(in_host({"ip", "link", "add", "vbdummy", "type", "veth", "peer", "name", "vbdummy1"}));
            ASSERT_TRUE(in_host({"ip", "link", "set", "vbdummy", "up"}));
            ASSERT_TRUE(in_host({"ip", "link", "set", "vbdummy1", "up"}));
        }
        for (const auto& step : c.setup) ASSERT_TRUE(in_host(step));
        LabChild& probe = lab.probe(PORTMAP_PROBE);
        EXPECT_EQ(probe.ask("route"), json::parse(c.route));
        if (c.map != nullptr) {
            EXPECT_EQ(probe.ask("map 4000 120"), json::parse(c.map));
        }
    }
}

}  // namespace
}  // namespace vorblen::net
