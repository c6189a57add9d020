// Test stand-in for a home router: a PCP/NAT-PMP responder, an SSDP responder and a UPnP IGD
// HTTP server on one address the test picks, each answering as its script says, and recording
// what it was asked. It keeps real tables (PCP by nonce, NAT-PMP by port, UPnP by external port),
// so tests can see what is left open. Runs on a thread of its own; every method is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>

#include "vorblen_net/portmap/pcp_codec.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::test {

struct RouterScript {
    enum class Mode {
        silent,
        answer,
        refuse,   // an error result code
        version,  // answers as a router that only speaks the other protocol
    };
    struct Pcp {
        Mode mode = Mode::silent;
        uint8_t result_code = 2;  // with refuse: NOT_AUTHORIZED
        asio::ip::address external_address = asio::ip::make_address("198.20.0.2");
        uint16_t external_port = 0;          // 0: the internal port
        std::chrono::milliseconds delay{0};  // before answering (the mapping exists at once)
    } pcp;
    struct NatPmp {
        Mode mode = Mode::silent;
        uint16_t result_code = 2;  // with refuse: not authorized
        asio::ip::address_v4 external_address = asio::ip::make_address_v4("198.20.0.2");
        std::optional<uint16_t> external_port;  // what map answers report; default the internal port
    } natpmp;
    struct Upnp {
        bool answer_search = false;
        std::string location;                    // empty: our own description URL
        bool add_any = true;                     // WANIPConnection:2; false: version 1, plain adds only
        std::string external_ip = "198.20.0.2";  // empty: GetExternalIPAddress faults with 501
        std::deque<int> add_errors;              // UPnP errors for the next adds, 0 = none
        int delete_error = 0;
        std::optional<uint16_t> reserved_port;  // what add-any reports, whatever it mapped
        std::set<std::string> silent_actions;   // read the request, never answer
        size_t description_padding = 0;         // bytes of XML comment in the description
    } upnp;
};

struct UpnpEntry {
    std::string internal_client;
    uint16_t internal_port = 0;
    std::string description;
    uint32_t lease = 0;
};

struct SoapCall {
    std::string action;
    std::map<std::string, std::string> arguments;
};

// Where the router listens; port 0 picks a free one. With join_ssdp_group it also hears the SSDP
// multicast group on its address's interface, as a real router does.
struct RouterPorts {
    uint16_t pcp = 0;
    uint16_t ssdp = 0;
    uint16_t http = 0;
    bool join_ssdp_group = false;
};

class ScriptedRouter {
public:
    ScriptedRouter(asio::ip::address_v4 address, RouterScript script, RouterPorts ports = {});
    ~ScriptedRouter();
    ScriptedRouter(const ScriptedRouter&) = delete;
    ScriptedRouter& operator=(const ScriptedRouter&) = delete;

    asio::ip::address_v4 address() const { return address_; }
    uint16_t pcp_port() const;
    asio::ip::udp::endpoint ssdp_endpoint() const;
    std::string description_url() const;

    void set_script(RouterScript script);
    RouterScript script() const;

    // In order of arrival: "pcp <internal port> <lifetime>", "natpmp address",
    // "natpmp <internal port> <lifetime>", "ssdp", "get <path>", "soap <action>".
    std::vector<std::string> events() const;
    std::vector<net::PcpMapRequest> pcp_requests() const;
    std::vector<SoapCall> soap_calls() const;
    std::map<net::PcpNonce, uint16_t> pcp_table() const;  // nonce -> internal port
    std::set<uint16_t> natpmp_table() const;              // internal ports
    std::map<uint16_t, UpnpEntry> upnp_table() const;
    void set_upnp_entry(uint16_t external_port, UpnpEntry entry);
    void erase_upnp_entry(uint16_t external_port);

    struct Shared;  // the state the router's coroutines share with the test thread

private:
    asio::ip::address_v4 address_;
    net::Runtime runtime_;  // outlives shared_ here: the router's coroutines hold the state until they end
    std::shared_ptr<Shared> shared_;
};

}  // namespace vorblen::test
