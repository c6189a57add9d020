// A scripted router as a program, for the namespace tests: it listens where a home router does
// (PCP/NAT-PMP on 5351, SSDP on the multicast group, HTTP on 5000) and answers as told. It prints
// "ready" once listening and runs until its standard input ends; a line "events" is answered
// with what it was asked so far.
//
//   portmap_fake_router <address> <pcp: silent|answer|refuse|version> <external address>
//                       <upnp external address, or "-" for no UPnP>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "vorblen_net/portmap/testing/scripted_router.h"

int main(int argc, char** argv) {
    using namespace vorblen::test;
    if (argc != 5) {
        std::cerr << "usage: portmap_fake_router address pcp-mode external upnp-external\n";
        return 2;
    }
    const std::string pcp = argv[2];
    RouterScript script;
    script.pcp.mode = pcp == "answer"    ? RouterScript::Mode::answer
                      : pcp == "refuse"  ? RouterScript::Mode::refuse
                      : pcp == "version" ? RouterScript::Mode::version
                                         : RouterScript::Mode::silent;
    script.pcp.external_address = asio::ip::make_address(argv[3]);
    script.natpmp.mode = RouterScript::Mode::silent;
    script.upnp.answer_search = std::string(argv[4]) != "-";
    if (script.upnp.answer_search) script.upnp.external_ip = argv[4];
    ScriptedRouter router(asio::ip::make_address_v4(argv[1]), script, {5351, 1900, 5000, true});
    std::cout << "ready" << std::endl;
    // "events": what the router was asked so far, as one JSON array of texts.
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line != "events") continue;
        std::cout << nlohmann::json(router.events()).dump() << std::endl;
    }
    return 0;
}
