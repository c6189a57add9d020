// PortMapper against a scripted router, inside a private network namespace per test: the router
// listens on 127.0.0.1, we are 127.0.0.2, and anything else is unreachable.
#include "vorblen_net/portmap/port_mapper.h"

#include <algorithm>
#include <mutex>
#include <ostream>

#include <gtest/gtest.h>

#include "tests/support/loopback_network.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/portmap/testing/scripted_router.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::net {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// RouterMapping and not in the unnamed one below. Failed comparisons then show the fields and not
// raw bytes.
void PrintTo(const RouterMapping& mapping, std::ostream* out) {
    *out << "{" << mapping.external_address << ", " << port_map_method_name(mapping.method) << ", "
         << mapping.lifetime_secs << "}";
}

namespace {

using test::RouterScript;
using test::ScriptedRouter;
using test::UpnpEntry;
using Mode = RouterScript::Mode;
using namespace std::chrono_literals;

constexpr const char* kNoNamespace = "cannot make a network namespace here (needs root)";
const auto kRouterAddress = asio::ip::make_address_v4("127.0.0.1");
// A loopback address is not global, so the mapper does not take the direct way and has to go to
// the router.
const auto kLocal = asio::ip::make_address_v4("127.0.0.2");
const auto kUnroutable = asio::ip::make_address_v4("10.9.9.1");  // no route in a private namespace

// Same network, different exits: with a gateway all three protocols are tried, without one UPnP
// alone, and with the unreachable one the requests fail with an I/O error and not with silence.
const DefaultRoute kWithGateway{true, kRouterAddress, kLocal};
const DefaultRoute kWithoutGateway{false, {}, kLocal};
const DefaultRoute kUnreachableGateway{true, kUnroutable, kLocal};

PortMapTimings fast_timings() {
    PortMapTimings timings;
    timings.pcp = {20ms, 2, 80ms};
    timings.pcp_delete_limit = 500ms;
    timings.upnp_search_limit = 300ms;
    timings.upnp_request_limit = 500ms;
    // Far above the other limits, so a "timeout" under these timings comes from silent routers and
    // not from the overall limit.
    timings.map_limit = 5s;
    return timings;
}

using Outcome = std::variant<RouterMapping, std::string>;

// One mapper, one router, the route the mapper will find. Lives on the private network's thread.
class Lab {
public:
    // The router is built first, as its ports go into the mapper's configuration. The lookup
    // captures this, so the Lab must stay where it was made.
    explicit Lab(RouterScript script, std::optional<DefaultRoute> route = kWithGateway,
                 PortMapTimings timings = fast_timings(), std::optional<asio::ip::udp::endpoint> ssdp_target = {})
        : router(kRouterAddress, std::move(script)), route_(route) {
        PortMapConfig config;
        config.find_route = [this] {
            // The lookup runs on the runtime's thread while the test changes or reads these fields
            // from its own.
            std::lock_guard lock(mutex_);
            ++route_lookups_;
            return route_;
        };
        config.pcp_port = router.pcp_port();
        config.ssdp_target = ssdp_target.value_or(router.ssdp_endpoint());
        config.timings = timings;
        mapper_.emplace(runtime_.executor(), std::move(config));
    }

    // Returns without waiting, so a test can have two calls under way at once.
    std::future<RouterMapping> start_map(uint16_t port, uint32_t lifetime) {
        return runtime_.spawn(mapper_->map(port, lifetime));
    }

    // Turns a NetError into its full text, area first, as in "portmap:port", so that success and
    // failure compare as one value. Another kind of exception goes through and fails the test.
    Outcome map(uint16_t port, uint32_t lifetime = 7200) {
        auto future = start_map(port, lifetime);
        try {
            return future.get();
        } catch (const NetError& error) {
            return error.text();
        }
    }

    // For calls that are meant to succeed. A failure is recorded but does not stop the test, which
    // goes on with an empty mapping.
    RouterMapping mapped(uint16_t port, uint32_t lifetime = 7200) {
        auto outcome = map(port, lifetime);
        if (auto* error = std::get_if<std::string>(&outcome)) {
            ADD_FAILURE() << "map failed: " << *error;
            return {};
        }
        return std::get<RouterMapping>(outcome);
    }

    // "" on success.
    std::string unmap(uint16_t port) {
        try {
            runtime_.spawn(mapper_->unmap(port)).get();
            return "";
        } catch (const NetError& error) {
            return error.text();
        }
    }

    void set_route(std::optional<DefaultRoute> route) {
        std::lock_guard lock(mutex_);
        route_ = route;
    }
    int route_lookups() {
        std::lock_guard lock(mutex_);
        return route_lookups_;
    }

    // Adds up the three tables, so a second mapping made by another protocol would show as well.
    size_t open_at_router() const {
        return router.pcp_table().size() + router.natpmp_table().size() + router.upnp_table().size();
    }

    ScriptedRouter router;

private:
    std::mutex mutex_;
    std::optional<DefaultRoute> route_;
    int route_lookups_ = 0;
    // One thread, because a PortMapper and all its calls must share a single-threaded executor.
    Runtime runtime_{"portmap-test", 1};
    std::optional<PortMapper> mapper_;  // last: its calls run on runtime_
};

// The rest of the script keeps its defaults, which are silence, so a fallback to another protocol
// would end in a failure and not pass unnoticed.
RouterScript pcp_router() {
    RouterScript script;
    script.pcp.mode = Mode::answer;
    return script;
}

RouterScript natpmp_router() {
    RouterScript script;
    // Mode::version stands for a router that does not speak the protocol asked for, here one with
    // NAT-PMP but no PCP.
    script.pcp.mode = Mode::version;
    script.natpmp.mode = Mode::answer;
    return script;
}

// PCP and NAT-PMP refuse at once, so UPnP runs without waiting out silence.
RouterScript upnp_router() {
    RouterScript script;
    script.pcp.mode = Mode::refuse;
    script.natpmp.mode = Mode::refuse;
    script.upnp.answer_search = true;
    return script;
}

// A missing argument reads as "(none)", so the comparison fails with a readable message and
// nothing is dereferenced.
std::string argument(const test::SoapCall& call, const std::string& name) {
    const auto found = call.arguments.find(name);
    return found == call.arguments.end() ? "(none)" : found->second;
}

// Events are text lines such as "natpmp 4000 0", so a prefix can pick out a protocol, a port or
// one exact request.
size_t count(const std::vector<std::string>& events, std::string_view prefix) {
    return std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.starts_with(prefix); });
}

TEST(PortMapper, EachFailureGivesTheRankedText) {
    // The script function edits a silent router before it is built; prepare works on the running
    // router, for instance to fill its table.
    struct Case {
        const char* name;
        std::optional<DefaultRoute> route;
        std::function<void(RouterScript&)> script;
        const char* text;
        // Sends the search to an address without a route, so UPnP fails with an I/O error and not
        // by silence.
        bool ssdp_unreachable = false;
        std::function<void(ScriptedRouter&)> prepare = [](ScriptedRouter&) {};
    };
    const auto none = [](RouterScript&) {};
    const Case cases[] = {
        {"no IPv4 route at all", std::nullopt, none, "portmap:no_gateway"},
        {"no gateway, UPnP behind another NAT", kWithoutGateway,
         [](RouterScript& s) {
             s.upnp.answer_search = true;
             // A private address on the gateway's outer side means another NAT in front of it, so
             // a mapping there would not be reachable.
             s.upnp.external_ip = "192.168.1.1";
         },
         "portmap:not_public:private"},
        {"no gateway, UPnP refuses", kWithoutGateway,
         [](RouterScript& s) {
             s.upnp.answer_search = true;
             s.upnp.external_ip = "";
         },
         "portmap:refused:upnp"},
        {"no gateway, UPnP silent", kWithoutGateway, none, "portmap:no_gateway"},
        {"PCP refuses, NAT-PMP and UPnP silent", kWithGateway, [](RouterScript& s) { s.pcp.mode = Mode::refuse; },
         "portmap:refused:pcp"},
        {"all silent", kWithGateway, none, "portmap:timeout"},
        {"PCP and NAT-PMP silent, UPnP unreachable", kWithGateway, none, "portmap:timeout", true},
        {"all unreachable", kUnreachableGateway, none, "portmap:io:network unreachable", true},
        {"PCP reports carrier-grade NAT", kWithGateway,
         [](RouterScript& s) {
             s.pcp.mode = Mode::answer;
             // The mapping is granted, then fails the check of its address and has to be deleted,
             // which the empty tables below confirm.
             s.pcp.external_address = asio::ip::make_address("100.64.0.1");
         },
         "portmap:not_public:carrier_nat"},
        {"NAT-PMP-only router with a private address", kWithGateway,
         [](RouterScript& s) {
             s.pcp.mode = Mode::version;
             s.natpmp.mode = Mode::answer;
             // Here the address is asked for before mapping, so the attempt ends without a mapping
             // ever being requested.
             s.natpmp.external_address = asio::ip::make_address_v4("10.0.0.1");
         },
         "portmap:not_public:private"},
        {"PCP silent, NAT-PMP refuses, UPnP silent", kWithGateway,
         [](RouterScript& s) { s.natpmp.mode = Mode::refuse; }, "portmap:refused:nat-pmp"},
        {"PCP-only router that refuses", kWithGateway,
         [](RouterScript& s) {
             s.pcp.mode = Mode::refuse;
             s.natpmp.mode = Mode::version;
         },
         "portmap:refused:pcp"},
        {"PCP grants no external address", kWithGateway,
         [](RouterScript& s) {
             s.pcp.mode = Mode::answer;
             // An unspecified address counts as a refusal by PCP, not as an address of the wrong
             // scope.
             s.pcp.external_address = asio::ip::make_address("0.0.0.0");
         },
         "portmap:refused:pcp"},
        {"UPnP reports port 0", kWithoutGateway,
         [](RouterScript& s) {
             s.upnp.answer_search = true;
             // The router's answer is well formed, so the port gets as far as check_external(),
             // which explains "refused:port" and not "refused:upnp".
             s.upnp.reserved_port = 0;
         },
         "portmap:refused:port"},
        {"UPnP behind another NAT outranks PCP's refusal", kWithGateway,
         [](RouterScript& s) {
             // PCP fails first, but the text reports the UPnP finding: a second NAT says more
             // about why the port cannot be reached than a refusal does.
             s.pcp.mode = Mode::refuse;
             s.upnp.answer_search = true;
             s.upnp.external_ip = "100.100.0.1";
         },
         "portmap:not_public:carrier_nat"},
        {"version 1 gateway whose port is taken", kWithoutGateway,
         [](RouterScript& s) {
             s.upnp.answer_search = true;
             s.upnp.add_any = false;
         },
         "portmap:refused:upnp", false,
         [](ScriptedRouter& router) {
             // The port belongs to another client. Without the add-any action the router cannot
             // offer a different one, so the mapping is refused.
             router.set_upnp_entry(4000, {"127.0.0.7", 4000, "theirs", 0});
         }},
    };
    // Returns false when the namespace cannot be made; the body has not run then, and the test is
    // skipped, not passed.
    const bool ran = vorblen::test::run_in_loopback_network([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            RouterScript script;
            c.script(script);
            const std::optional<asio::ip::udp::endpoint> ssdp =
                c.ssdp_unreachable ? std::optional(asio::ip::udp::endpoint(kUnroutable, 1900)) : std::nullopt;
            // A fresh router and mapper for each case, so no table, event or held mapping carries
            // over.
            Lab lab(script, c.route, fast_timings(), ssdp);
            c.prepare(lab.router);
            EXPECT_EQ(lab.map(4000), Outcome(c.text));
            // The UPnP table is left out because the last case puts another client's entry there,
            // which has to stay.
            EXPECT_EQ(lab.router.pcp_table().size() + lab.router.natpmp_table().size(), 0u)
                << "nothing of ours stays open";
            // A held mapping would need a delete at the router. Success with nothing held needs no
            // exchange at all.
            EXPECT_EQ(lab.unmap(4000), "") << "and nothing is held";
        }
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

TEST(PortMapper, AnotherNatFoundByPcpEndsTheCall) {
    const bool ran = vorblen::test::run_in_loopback_network([] {
        RouterScript script = pcp_router();
        script.pcp.external_address = asio::ip::make_address("100.64.0.1");
        // NAT-PMP and UPnP would both answer, so trying either one would add to the events counted
        // below.
        script.natpmp.mode = Mode::answer;
        script.upnp.answer_search = true;
        Lab lab(script);
        EXPECT_EQ(lab.map(4000), Outcome("portmap:not_public:carrier_nat"));
        const auto requests = lab.router.pcp_requests();
        // Fatal on a mismatch, because the lines below index the second request.
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_EQ(requests[1].lifetime, 0u) << "the mapping is deleted";
        // PCP ties a mapping to its nonce, so a delete with a different one would not remove it.
        EXPECT_EQ(requests[1].nonce, requests[0].nonce);
        EXPECT_TRUE(lab.router.pcp_table().empty());
        EXPECT_EQ(lab.router.events().size(), 2u) << "neither NAT-PMP nor UPnP is tried";
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

TEST(PortMapper, UnusableNatPmpMappingIsDeleted) {
    const bool ran = vorblen::test::run_in_loopback_network([] {
        RouterScript script;
        script.natpmp.mode = Mode::answer;
        // The address passes and the mapping is made, but port 0 fails the check afterwards, so
        // there is something to delete.
        script.natpmp.external_port = 0;
        Lab lab(script);
        EXPECT_EQ(lab.map(4000), Outcome("portmap:refused:port"));
        // Unlike an address that is not public, a bad port does not end the call, so the search
        // still follows.
        EXPECT_EQ(lab.router.events().back(), "ssdp") << "UPnP was tried after NAT-PMP";
        EXPECT_EQ(count(lab.router.events(), "natpmp 4000 0"), 1u) << "deleted rather than left to its lease";
        EXPECT_TRUE(lab.router.natpmp_table().empty());
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

TEST(PortMapper, MapsByEachMethodRenewsAndGivesBack) {
    struct Case {
        const char* name;
        RouterScript script;
        PortMapMethod method;
    };
    const Case cases[] = {
        {"PCP", pcp_router(), PortMapMethod::pcp},
        {"NAT-PMP", natpmp_router(), PortMapMethod::nat_pmp},
        {"UPnP", upnp_router(), PortMapMethod::upnp},
    };
    const bool ran = vorblen::test::run_in_loopback_network([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Lab lab(c.script);
            // 7200 is the default lifetime of mapped(), and these routers grant it in full on the
            // port asked for.
            const RouterMapping expected{"198.20.0.2:4000", c.method, 7200};
            EXPECT_EQ(lab.mapped(4000), expected);
            EXPECT_EQ(lab.open_at_router(), 1u);
            // Fetching the description marks a gateway search. For PCP and NAT-PMP the count is 0
            // and has to stay there.
            const auto searches = count(lab.router.events(), "get /rootDesc.xml");

            EXPECT_EQ(lab.mapped(4000), expected) << "renewed";
            EXPECT_EQ(lab.open_at_router(), 1u) << "the same mapping, not a second one";
            EXPECT_EQ(count(lab.router.events(), "get /rootDesc.xml"), searches) << "no new search";
            if (c.method == PortMapMethod::pcp) {
                const auto requests = lab.router.pcp_requests();
                // The same nonce makes the second request a renewal of the first mapping and not a
                // request for a new one.
                EXPECT_EQ(requests.back().nonce, requests.front().nonce);
                EXPECT_EQ(requests.back().suggested_external_port, 4000);
            }
            if (c.method == PortMapMethod::upnp) {
                const auto call = lab.router.soap_calls().back();
                EXPECT_EQ(call.action, "GetExternalIPAddress");
                // renew() sends the add first and asks for the external address after it, so the
                // add is the last call but one.
                const auto renewal = lab.router.soap_calls().end()[-2];
                EXPECT_EQ(renewal.action, "AddPortMapping");
                EXPECT_EQ(argument(renewal, "NewExternalPort"), "4000");
                EXPECT_EQ(argument(renewal, "NewInternalClient"), "127.0.0.2");
                EXPECT_EQ(argument(renewal, "NewPortMappingDescription"), "remote access");
                EXPECT_EQ(argument(renewal, "NewLeaseDuration"), "7200");
            }

            EXPECT_EQ(lab.unmap(4000), "");
            EXPECT_EQ(lab.open_at_router(), 0u) << "given back";
            const auto events = lab.router.events().size();
            EXPECT_EQ(lab.unmap(4000), "");
            // The first unmap took the entry out of the mapper, so the second has nothing to send.
            EXPECT_EQ(lab.router.events().size(), events) << "a second unmap sends nothing";
        }
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

TEST(PortMapper, LifetimeUnderAMinuteAsksForOne) {
    struct Case {
        uint32_t lifetime;
        uint32_t requested;
    };
    // 60 is the boundary: 0 and 1 are raised to it, 60 stays, and 61 goes through as asked.
    const Case cases[] = {{0, 60}, {1, 60}, {60, 60}, {61, 61}, {7200, 7200}};
    const bool ran = vorblen::test::run_in_loopback_network([&] {
        Lab lab(pcp_router());
        uint16_t port = 4000;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.lifetime);
            // Each case takes the next port, 4001 to 4005, so the request it checks is a new
            // mapping and not a renewal.
            EXPECT_EQ(lab.mapped(++port, c.lifetime).lifetime_secs, c.requested);
            EXPECT_EQ(lab.router.pcp_requests().back().lifetime, c.requested);
        }
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

TEST(PortMapper, PortZeroIsRefusedBeforeAnyWork) {
    const bool ran = vorblen::test::run_in_loopback_network([] {
        Lab lab(pcp_router());
        EXPECT_EQ(lab.map(0), Outcome("portmap:port"));
        // Not even the route is looked up, because the port is checked first.
        EXPECT_EQ(lab.route_lookups(), 0);
        // unmap() has no check of its own for 0: nothing can be held under it, so it succeeds like
        // any port that is not held.
        EXPECT_EQ(lab.unmap(0), "");
        EXPECT_TRUE(lab.router.events().empty());
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

TEST(PortMapper, GlobalLocalAddressIsDirectWithoutAWordToTheRouter) {
    const bool ran = vorblen::test::run_in_loopback_network([] {
        // The gateway is there and would answer PCP, so the direct result comes from the global
        // local address alone.
        Lab lab(pcp_router(), DefaultRoute{true, kRouterAddress, asio::ip::make_address_v4("198.20.0.5")});
        EXPECT_EQ(lab.mapped(4000, 7200), (RouterMapping{"198.20.0.5:4000", PortMapMethod::direct, 7200}));
        // The second call goes through renew() with a direct handle and reports the new lifetime,
        // 600, still without contacting the router.
        EXPECT_EQ(lab.mapped(4000, 600), (RouterMapping{"198.20.0.5:4000", PortMapMethod::direct, 600}));
        EXPECT_EQ(lab.unmap(4000), "");
        EXPECT_TRUE(lab.router.events().empty());
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

TEST(PortMapper, PermanentLeaseIsRenewedAsSuchAndRemovedOnUnmap) {
    const bool ran = vorblen::test::run_in_loopback_network([] {
        RouterScript script = upnp_router();
        // The first add is turned down with this error and the next one is accepted, so the calls
        // show 7200 first and then 0.
        script.upnp.add_errors = {725};  // OnlyPermanentLeasesSupported
        Lab lab(script);
        EXPECT_EQ(lab.mapped(4000), (RouterMapping{"198.20.0.2:4000", PortMapMethod::upnp, 0}));
        auto calls = lab.router.soap_calls();
        ASSERT_GE(calls.size(), 2u);
        EXPECT_EQ(argument(calls.end()[-2], "NewLeaseDuration"), "7200");
        EXPECT_EQ(calls.back().action, "AddAnyPortMapping");
        EXPECT_EQ(argument(calls.back(), "NewLeaseDuration"), "0");

        // The caller asks for 7200 again, but the held lease of 0 decides, so both the request and
        // the result say 0.
        EXPECT_EQ(lab.mapped(4000), (RouterMapping{"198.20.0.2:4000", PortMapMethod::upnp, 0}));
        calls = lab.router.soap_calls();
        EXPECT_EQ(calls.end()[-2].action, "AddPortMapping");
        EXPECT_EQ(argument(calls.end()[-2], "NewLeaseDuration"), "0");

        EXPECT_EQ(lab.unmap(4000), "");
        EXPECT_TRUE(lab.router.upnp_table().empty()) << "no lease end would ever have dropped it";
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

TEST(PortMapper, UnmapReportsTheRoutersAnswer) {
    struct Case {
        const char* name;
        RouterScript script;
        // Changes the router's behaviour once the mapping exists, so that mapping succeeds and the
        // unmap alone meets the failure.
        std::function<void(RouterScript&, ScriptedRouter&)> then;
        const char* text;
    };
    const Case cases[] = {
        {"PCP refuses the delete", pcp_router(), [](RouterScript& s, ScriptedRouter&) { s.pcp.mode = Mode::refuse; },
         "portmap:refused:pcp"},
        {"PCP silent", pcp_router(), [](RouterScript& s, ScriptedRouter&) { s.pcp.mode = Mode::silent; },
         "portmap:timeout"},
        {"NAT-PMP refuses the delete", natpmp_router(),
         [](RouterScript& s, ScriptedRouter&) { s.natpmp.mode = Mode::refuse; }, "portmap:refused:nat-pmp"},
        {"UPnP refuses the delete", upnp_router(), [](RouterScript& s, ScriptedRouter&) { s.upnp.delete_error = 501; },
         "portmap:refused:upnp"},
        {"UPnP never answers", upnp_router(),
         [](RouterScript& s, ScriptedRouter&) { s.upnp.silent_actions = {"DeletePortMapping"}; }, "portmap:timeout"},
        {"UPnP router already forgot it (714)", upnp_router(),
         [](RouterScript&, ScriptedRouter& router) { router.erase_upnp_entry(4000); }, ""},
    };
    const bool ran = vorblen::test::run_in_loopback_network([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            Lab lab(c.script);
            lab.mapped(4000);
            // A copy of the script the mapping was made with, so just the part under test differs
            // when it is put back into the router.
            RouterScript script = c.script;
            c.then(script, lab.router);
            lab.router.set_script(script);
            EXPECT_EQ(lab.unmap(4000), c.text);
            const auto events = lab.router.events().size();
            EXPECT_EQ(lab.unmap(4000), "") << "the entry is not put back";
            EXPECT_EQ(lab.router.events().size(), events);
        }
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

TEST(PortMapper, ConflictOnRenewalStartsAfresh) {
    const bool ran = vorblen::test::run_in_loopback_network([] {
        Lab lab(upnp_router());
        EXPECT_EQ(lab.mapped(4000).external_address, "198.20.0.2:4000");
        lab.router.set_upnp_entry(4000, {"127.0.0.7", 4000, "theirs", 0});  // someone took the port meanwhile
        // The renewal of 4000 fails on the other client's entry. The fresh attempt lets the router
        // choose, and it gives 4001.
        EXPECT_EQ(lab.mapped(4000), (RouterMapping{"198.20.0.2:4001", PortMapMethod::upnp, 7200}));
        const auto table = lab.router.upnp_table();
        ASSERT_EQ(table.size(), 2u);
        EXPECT_EQ(table.at(4000).internal_client, "127.0.0.7") << "theirs is left alone";
        EXPECT_EQ(table.at(4001).internal_client, "127.0.0.2");
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

TEST(PortMapper, MovingToAnotherNetworkGivesTheOldMappingBack) {
    const bool ran = vorblen::test::run_in_loopback_network([] {
        Lab lab(upnp_router());
        lab.mapped(4000);
        // The gateway is unchanged, but the new local address makes it a different network, so the
        // mapper does not try to renew.
        lab.set_route(DefaultRoute{true, kRouterAddress, asio::ip::make_address_v4("127.0.0.3")});
        EXPECT_EQ(lab.mapped(4000).method, PortMapMethod::upnp);
        const auto table = lab.router.upnp_table();
        // A single entry, for the new address, shows that the old one was deleted and not left
        // beside it.
        ASSERT_EQ(table.size(), 1u);
        EXPECT_EQ(table.begin()->second.internal_client, "127.0.0.3");
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

TEST(PortMapper, FailedCallLeavesNothingHeld) {
    const bool ran = vorblen::test::run_in_loopback_network([] {
        RouterScript script = pcp_router();
        Lab lab(script);
        lab.mapped(4000);
        script.pcp.mode = Mode::refuse;
        // The renewal, the delete of the held mapping and the new attempts are all turned down;
        // UPnP stays silent. The refusal by PCP is what gets reported.
        script.natpmp.mode = Mode::refuse;
        lab.router.set_script(script);
        EXPECT_EQ(lab.map(4000), Outcome("portmap:refused:pcp"));
        const auto events = lab.router.events().size();
        EXPECT_EQ(lab.unmap(4000), "");
        EXPECT_EQ(lab.router.events().size(), events) << "nothing was held to give back";
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

TEST(PortMapper, AbandonedCallDeletesWhatItAskedFor) {
    struct Case {
        const char* name;
        bool held_first;
    };
    const Case cases[] = {{"a new mapping answered too late", false}, {"a renewal answered too late", true}};
    const bool ran = vorblen::test::run_in_loopback_network([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            PortMapTimings timings = fast_timings();
            timings.pcp = {1500ms, 2, 3000ms};  // each request outlasts the call's limit
            timings.map_limit = 1s;
            RouterScript script = pcp_router();
            Lab lab(script, kWithGateway, timings);
            // In this case the first call is answered at once and the late answer meets the
            // renewal, so both ways of filling the journal are covered.
            if (c.held_first) lab.mapped(4000);
            script.pcp.delay = 10s;  // the router maps at once but answers late
            lab.router.set_script(script);
            EXPECT_EQ(lab.map(4000), Outcome("portmap:timeout"));
            const auto requests = lab.router.pcp_requests();
            // At least the mapping request and its delete; a call that renews has the original
            // request in front of them.
            ASSERT_GE(requests.size(), 2u);
            // The delete goes out after the limit of 1 s has passed: the cut-off leaves the entry
            // in the journal, and map() releases it under the delete's own limit.
            EXPECT_EQ(requests.back().lifetime, 0u) << "deleted";
            EXPECT_EQ(requests.back().nonce, requests.front().nonce);
            EXPECT_TRUE(lab.router.pcp_table().empty());
        }
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

TEST(PortMapper, OurStaleUpnpMappingsAreRemovedFirst) {
    const bool ran = vorblen::test::run_in_loopback_network([] {
        Lab lab(upnp_router());
        lab.mapped(5000);                                                          // held by us: not stale
        lab.router.set_upnp_entry(4100, {"127.0.0.2", 4100, "remote access", 0});  // a run that never unmapped
        lab.router.set_upnp_entry(4200, {"127.0.0.2", 4200, "another program", 0});
        lab.router.set_upnp_entry(4300, {"127.0.0.7", 4300, "remote access", 0});  // another machine's
        // This call does the clean-up: its UPnP attempt lists the table before it adds a mapping.
        lab.mapped(4000);
        std::set<uint16_t> ports;
        for (const auto& [port, entry] : lab.router.upnp_table()) ports.insert(port);
        // Only 4100 is gone. 4200 has another description, 4300 another client, 5000 is still
        // held, and 4000 is new.
        EXPECT_EQ(ports, (std::set<uint16_t>{4000, 4200, 4300, 5000}));
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

TEST(PortMapper, MappingCallsRunOneAtATime) {
    const bool ran = vorblen::test::run_in_loopback_network([] {
        Lab lab(RouterScript{});  // silent throughout, so each call takes a while
        auto first = lab.start_map(4000, 7200);
        auto second = lab.start_map(4001, 7200);
        first.wait();
        second.wait();
        const auto events = lab.router.events();
        // The first event for port 4001 marks where the second call reaches the router, so what
        // comes before belongs to the first call.
        const auto second_starts =
            std::find_if(events.begin(), events.end(), [](const std::string& e) { return e.starts_with("pcp 4001"); });
        ASSERT_NE(second_starts, events.end());
        const std::vector<std::string> before(events.begin(), second_starts);
        // With these timings a silent request is logged three times. Three of each kind show that
        // the first call went through all its protocols before the second sent anything.
        EXPECT_EQ(count(before, "pcp 4000"), 3u);
        EXPECT_EQ(count(before, "natpmp address"), 3u);
        EXPECT_EQ(count(before, "ssdp"), 3u) << "the first call had finished";
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

TEST(PortMapper, SearchAnswerNamingAnotherHostIsNotFollowed) {
    const bool ran = vorblen::test::run_in_loopback_network([] {
        // A second router on its own address, which records whether anyone connects to it.
        ScriptedRouter decoy(asio::ip::make_address_v4("127.0.0.9"), RouterScript{});
        RouterScript script;
        script.upnp.answer_search = true;
        // The search answer comes from the real router but points to the decoy's description. The
        // mapper ignores it, so the result is the same as for silence without a gateway.
        script.upnp.location = decoy.description_url();
        Lab lab(script, kWithoutGateway);
        EXPECT_EQ(lab.map(4000), Outcome("portmap:no_gateway"));
        EXPECT_TRUE(decoy.events().empty()) << "nothing fetched from the named host";
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

TEST(PortMapper, OversizedDescriptionIsNotRead) {
    const bool ran = vorblen::test::run_in_loopback_network([] {
        RouterScript script;
        script.upnp.answer_search = true;
        // The padding alone is as large as the limit, so the description around it takes the
        // response over.
        script.upnp.description_padding = kMaxHttpResponse;
        Lab lab(script, kWithoutGateway);
        EXPECT_EQ(lab.map(4000), Outcome("portmap:refused:upnp"));
        // The gateway answered the search but its description was not usable, so no mapping action
        // is sent and the failure counts as a refusal.
        EXPECT_EQ(count(lab.router.events(), "soap"), 0u);
    });
    if (!ran) GTEST_SKIP() << kNoNamespace;
}

}  // namespace
}  // namespace vorblen::net
