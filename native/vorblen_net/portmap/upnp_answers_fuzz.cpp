// What a gateway on the network may send us: SSDP answers, HTTP responses, device descriptions.
// Parse or refuse, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vorblen_net/portmap/http_message.h"
#include "vorblen_net/portmap/upnp_description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace vorblen::net;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto router = asio::ip::make_address_v4("192.168.77.1");
    (void)acceptable_location(text, router);
    (void)parse_http_url(text);
    HttpResponse response;
    (void)parse_http_response(text, false, response);
    (void)parse_http_response(text, true, response);
    const HttpUrl description{router, 5000, "/rootDesc.xml"};
    (void)gateway_from_description(text, description, router, asio::ip::make_address_v4("192.168.77.2"));
    return 0;
}
