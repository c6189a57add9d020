// The application's port mapper at a real router: Debian's miniupnpd in the router lab
// (tests/support/router_lab.h), the mapper in the host namespace as the probe program
// (port_mapper_probe.cpp) over the real library. Needs root and miniupnpd; skips otherwise.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/net/port_mapper.h"
#include "tests/support/router_lab.h"

namespace vorblen {
namespace {

using nlohmann::json;

TEST(RouterPortMapperAtARouter, MapGivesTheExternalAddressAndRemembersTheLeaseUnmapClearsIt) {
    REQUIRE_MINIUPNPD();
    REQUIRE_NAMESPACES(lab);
    ASSERT_TRUE(lab.wire(test::kPublicWan));
    ASSERT_TRUE(lab.start_miniupnpd(false));
    test::LabChild& probe = lab.probe(PORT_MAPPER_PROBE);

    const json mapped = probe.ask("map 4000");
    ASSERT_TRUE(mapped.value("ok", false)) << mapped.dump();
    const std::string external = mapped.value("external_address", "");
    EXPECT_EQ(external.substr(0, 11), "198.20.0.2:") << external;
    EXPECT_EQ(mapped["mapping"],
              (json{{"external_address", external}, {"method", "PortMapMethod.upnp"}, {"lifetime_secs", 7200}}));
    ASSERT_EQ(lab.forwards().size(), 1u);
    EXPECT_NE(lab.forwards()[0].find("dnat ip to 192.168.77.2:4000"), std::string::npos) << lab.forwards()[0];

    EXPECT_EQ(probe.ask("unmap 4000"), json::parse(R"({"ok":true,"mapping":null})"));
    EXPECT_TRUE(lab.forwards().empty()) << "unmap removed the rule";
}

// miniupnpd with a reserved WAN address refuses every method.
TEST(RouterPortMapperAtARouter, ARefusingRouterGivesARemoteNetFailureAndNoMapping) {
    REQUIRE_MINIUPNPD();
    REQUIRE_NAMESPACES(lab);
    ASSERT_TRUE(lab.wire({"100.64.0.2/24", "100.64.0.1"}));
    ASSERT_TRUE(lab.start_miniupnpd(true));
    EXPECT_EQ(lab.probe(PORT_MAPPER_PROBE).ask("map 4000"),
              json::parse(R"x({"ok":false,"error":"RemoteNetFailure(refused, portmap:refused:pcp)","mapping":null})x"));
    EXPECT_TRUE(lab.forwards().empty());
}

}  // namespace
}  // namespace vorblen
