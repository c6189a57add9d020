#include "vorblen_net/portmap/upnp_description.h"

#include <gtest/gtest.h>

namespace vorblen::net {
namespace {

// location_line is a whole header line without its line end; a case can pass some other header to
// leave Location out.
std::string ssdp_answer(const std::string& location_line) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
           "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n" +
           location_line + "\r\nUSN: uuid:1\r\n\r\n";
}

TEST(UpnpGateway, FollowsOnlyTheAnsweringLocalHost) {
    struct Case {
        const char* name;
        std::string answer;
        const char* source;
        bool followed;
    };
    // The public host case has the same source and URL host, so the address scope alone refuses
    // it. The 404 and M-SEARCH cases carry a Location that matches their source, so they fail on
    // the first line. "HTTP/1." has 7 characters, fewer than the 12 the status check needs.
    const Case cases[] = {
        {"its own description", ssdp_answer("LOCATION: http://192.168.77.1:5000/rootDesc.xml"), "192.168.77.1", true},
        {"header name in any case", ssdp_answer("Location:http://192.168.77.1:5000/d.xml"), "192.168.77.1", true},
        {"status line alone", "HTTP/1.1 200\r\nLOCATION: http://10.0.0.1/d.xml\r\n\r\n", "10.0.0.1", true},
        {"another host's description", ssdp_answer("LOCATION: http://192.168.77.9:5000/rootDesc.xml"), "192.168.77.1",
         false},
        {"a public host", ssdp_answer("LOCATION: http://198.20.0.2:5000/rootDesc.xml"), "198.20.0.2", false},
        {"a host name", ssdp_answer("LOCATION: http://router.lan:5000/rootDesc.xml"), "192.168.77.1", false},
        {"https", ssdp_answer("LOCATION: https://192.168.77.1/rootDesc.xml"), "192.168.77.1", false},
        {"no location", ssdp_answer("SERVER: x"), "192.168.77.1", false},
        {"not a success", "HTTP/1.1 404 Not Found\r\nLOCATION: http://10.0.0.1/d.xml\r\n\r\n", "10.0.0.1", false},
        {"a search, not an answer", "M-SEARCH * HTTP/1.1\r\nLOCATION: http://10.0.0.1/d.xml\r\n\r\n", "10.0.0.1",
         false},
        {"IPv6 source", ssdp_answer("LOCATION: http://10.0.0.1/d.xml"), "fe80::1", false},
        {"truncated", "HTTP/1.", "10.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(acceptable_location(c.answer, asio::ip::make_address(c.source)).has_value(), c.followed);
    }
}

// url_base is a complete URLBase element or empty, and control_url goes in unescaped. The service
// sits in the innermost of three nested devices.
std::string igd_description(const std::string& url_base, const std::string& service_type,
                            const std::string& control_url) {
    return "<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + url_base +
           "<device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType><deviceList><device>"
           "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><deviceList><device><deviceType>"
           "urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList><service><serviceType>" +
           service_type + "</serviceType><controlURL>" + control_url +
           "</controlURL></service></serviceList></device></deviceList></device></deviceList></device></root>";
}

TEST(UpnpGateway, DescriptionMustKeepControlOnTheSameHost) {
    const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
    const std::string ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
    const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
    struct Case {
        const char* name;
        std::string xml;
        std::optional<std::string> control;  // host:port/path when usable
        bool add_any = false;
    };
    // In the URLBase cases the base takes the place of the description's own address, so "/ctl"
    // ends up on port 49000 rather than 5000. That port is accepted because the host alone is
    // compared. Cases without a fourth value expect has_add_any() to be false.
    const Case cases[] = {
        {"relative control URL", igd_description("", ip2, "/ctl/IPConn"), "192.168.77.1:5000/ctl/IPConn", true},
        {"version 1", igd_description("", ip1, "/ctl/IPConn"), "192.168.77.1:5000/ctl/IPConn"},
        {"PPP", igd_description("", ppp, "/ctl/PPP"), "192.168.77.1:5000/ctl/PPP"},
        {"absolute, same host", igd_description("", ip1, "http://192.168.77.1:49000/ctl"), "192.168.77.1:49000/ctl"},
        {"base on the same host", igd_description("<URLBase>http://192.168.77.1:49000</URLBase>", ip1, "/ctl"),
         "192.168.77.1:49000/ctl"},
        {"absolute, another host", igd_description("", ip1, "http://192.168.77.9:5000/ctl"), std::nullopt},
        {"base on another host", igd_description("<URLBase>http://198.20.0.2:80/</URLBase>", ip1, "/ctl"),
         std::nullopt},
        {"control by name", igd_description("", ip1, "http://router.lan/ctl"), std::nullopt},
        {"unknown service version", igd_description("", "urn:schemas-upnp-org:service:WANIPConnection:9", "/ctl"),
         std::nullopt},
        {"no WAN connection service",
         igd_description("", "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "/ctl"), std::nullopt},
        {"not XML", "<<<>>>", std::nullopt},
    };
    const HttpUrl description_url{asio::ip::make_address_v4("192.168.77.1"), 5000, "/rootDesc.xml"};
    const auto router = asio::ip::make_address_v4("192.168.77.1");
    const auto local = asio::ip::make_address_v4("192.168.77.2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto gateway = gateway_from_description(c.xml, description_url, router, local);
        // ASSERT rather than EXPECT: past this line a present gateway means c.control is present
        // too, so it can be dereferenced below. A mismatch ends the whole test and leaves the
        // later cases unrun.
        ASSERT_EQ(gateway.has_value(), c.control.has_value());
        if (!gateway) continue;
        EXPECT_EQ(gateway->control.host_header() + gateway->control.path, *c.control);
        EXPECT_EQ(gateway->has_add_any(), c.add_any);
        EXPECT_EQ(gateway->local, local);
    }
}

}  // namespace
}  // namespace vorblen::net
