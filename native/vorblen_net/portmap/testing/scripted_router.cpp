/*
 * Plays a home router's port mapping side over loopback or a real interface, answering PCP,
 * NAT-PMP, SSDP and UPnP requests as a script dictates. Coroutines receive datagrams and HTTP
 * requests and pass them to the answer functions of one shared state, which record the request,
 * consult the script, update the mapping tables and return bytes to send, or nothing to stay
 * silent. The public methods let a test thread read the records and tables or change the script
 * meanwhile, so both sides meet under one mutex. Sockets are bound before the coroutines start,
 * and the destructor closes them on the router's own thread.
 */
#include "vorblen_net/portmap/testing/scripted_router.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <future>

#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/ip/multicast.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace vorblen::test {

using namespace net;

namespace {

// The PCP and NAT-PMP answers carry this one fixed epoch, so it does not advance between answers.
constexpr uint32_t kEpoch = 1234;
// Both advertised and served: the description names this path as the controlURL, and answer_http
// accepts POST only here.
constexpr std::string_view kControlPath = "/ctl/IPConn";
constexpr std::string_view kDescriptionPath = "/rootDesc.xml";

uint16_t get16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
// The casts widen each byte before shifting; a plain uint8_t would be promoted to int, and a top
// byte of 0x80 or more would reach its sign bit.
uint32_t get32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void put16(Bytes& out, size_t at, uint16_t v) {
    out[at] = static_cast<uint8_t>(v >> 8);
    out[at + 1] = static_cast<uint8_t>(v);
}
// Writes big-endian, as the wire formats need: 1234 is 0x04D2 and becomes 00 00 04 D2. The buffer
// must already hold at + 4 bytes, since nothing is appended.
void put32(Bytes& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Version 2 of the service is the one that defines AddAnyPortMapping, so the same flag picks the
// type here, in the description and in the SOAP answers, and the three agree.
std::string service_type(bool add_any) {
    return add_any ? "urn:schemas-upnp-org:service:WANIPConnection:2"
                   : "urn:schemas-upnp-org:service:WANIPConnection:1";
}

// The connection service sits three devices deep, gateway, WAN device, WAN connection device, so a
// client has to walk the nested lists to find its controlURL. The padding goes into an XML
// comment: it makes the document longer without changing its meaning.
std::string description(const RouterScript::Upnp& upnp) {
    const std::string version = upnp.add_any ? "2" : "1";
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><specVersion><major>1</major>"
           "<minor>0</minor></specVersion><!--" +
           std::string(upnp.description_padding, 'x') +
           "--><device><deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:" + version +
           "</deviceType><friendlyName>scripted router</friendlyName><deviceList><device><deviceType>"
           "urn:schemas-upnp-org:device:WANDevice:" +
           version +
           "</deviceType><serviceList><service><serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1"
           "</serviceType><serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId><SCPDURL>/WANCfg.xml</SCPDURL>"
           "<controlURL>/ctl/CmnIfCfg</controlURL><eventSubURL>/evt/CmnIfCfg</eventSubURL></service></serviceList>"
           "<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:" +
           version + "</deviceType><serviceList><service><serviceType>" + service_type(upnp.add_any) +
           "</serviceType><serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId><SCPDURL>/WANIPCn.xml</SCPDURL>"
           "<controlURL>" +
           std::string(kControlPath) +
           "</controlURL><eventSubURL>/evt/IPConn</eventSubURL></service></serviceList></device></deviceList>"
           "</device></deviceList></device></root>\r\n";
}

// Announces the close because serve_connection handles one request per connection. The length
// counts the bytes of the body alone, after the blank line.
std::string http_response(std::string_view status, const std::string& body) {
    return "HTTP/1.1 " + std::string(status) +
           "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string soap_envelope(const std::string& inner) {
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>\r\n";
}

// UPnP reports an action's failure as HTTP 500 with the real reason in errorCode, so a client has
// to read the body to tell one refusal from another.
std::string soap_fault(int code) {
    return http_response("500 Internal Server Error",
                         soap_envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring>"
                                       "<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                                       std::to_string(code) +
                                       "</errorCode><errorDescription>scripted</errorDescription></UPnPError>"
                                       "</detail></s:Fault>"));
}

// Values are inserted as they are, in the given order. Text that came from soap_arguments was not
// unescaped there either, so a client's escaped description goes back in the form it was sent.
std::string soap_answer(const std::string& action, bool add_any,
                        const std::vector<std::pair<std::string, std::string>>& values) {
    std::string inner = "<u:" + action + "Response xmlns:u=\"" + service_type(add_any) + "\">";
    for (const auto& [name, value] : values) inner += "<" + name + ">" + value + "</" + name + ">";
    inner += "</u:" + action + "Response>";
    return http_response("200 OK", soap_envelope(inner));
}

// <Name>value</Name> children of the action element, in order.
std::map<std::string, std::string> soap_arguments(std::string_view body, const std::string& action) {
    std::map<std::string, std::string> arguments;
    // Expects the prefix "u" on the action element. If the body lacks that element the map stays
    // empty, and text and number then yield their defaults.
    size_t at = body.find("<u:" + action);
    if (at == std::string_view::npos) return arguments;
    at = body.find('>', at);
    while (at != std::string_view::npos) {
        const size_t open = body.find('<', at);
        // A closing tag where a child should start is the end of the action element.
        if (open == std::string_view::npos || body.substr(open, 2) == "</") break;
        const size_t open_end = body.find('>', open);
        if (open_end == std::string_view::npos) break;
        const std::string name(body.substr(open + 1, open_end - open - 1));
        const size_t close = body.find("</" + name + ">", open_end);
        if (close == std::string_view::npos) break;
        arguments[name] = std::string(body.substr(open_end + 1, close - open_end - 1));
        // Steps over "</", the name and ">", which is the name's length plus 3. For <A>7</A>
        // starting at 0, close is 4 and the search goes on at 4 + 1 + 3 = 8.
        at = close + name.size() + 3;
    }
    return arguments;
}

std::string text(const std::map<std::string, std::string>& arguments, const std::string& name) {
    const auto found = arguments.find(name);
    return found == arguments.end() ? std::string() : found->second;
}

// A missing, non-numeric or too large argument gives 0, because from_chars leaves the value alone
// on failure. Parsing stops at the first non-digit, so "80x" gives 80.
uint32_t number(const std::map<std::string, std::string>& arguments, const std::string& name) {
    const auto found = arguments.find(name);
    uint32_t value = 0;
    if (found != arguments.end())
        std::from_chars(found->second.data(), found->second.data() + found->second.size(), value);
    return value;
}

}  // namespace

// State common to the ScriptedRouter and its coroutines. Each coroutine holds a shared_ptr to it,
// so it lives until the last of them is gone. The sockets are created closed; the ScriptedRouter
// constructor opens them.
struct ScriptedRouter::Shared {
    explicit Shared(asio::io_context& io) : pcp(io), ssdp(io), http(io) {}

    // Guards the script, the records and the tables below. http_port and address are written
    // before the coroutines start and only read afterwards, so they need no lock.
    mutable std::mutex mutex;
    RouterScript script;
    std::vector<std::string> events;
    std::vector<PcpMapRequest> pcp_requests;
    std::vector<SoapCall> soap_calls;
    // From the client's nonce to the internal port it mapped; a renewal with the same nonce
    // replaces its entry.
    std::map<PcpNonce, uint16_t> pcp_table;
    // Internal ports with a live NAT-PMP mapping; the external port is not kept.
    std::set<uint16_t> natpmp_table;
    // Keyed by external port. The map's ascending order also defines the indexes that
    // GetGenericPortMappingEntry counts through.
    std::map<uint16_t, UpnpEntry> upnp_table;
    uint16_t http_port = 0;
    asio::ip::address_v4 address;

    // Used on the router's thread only.
    asio::ip::udp::socket pcp;
    asio::ip::udp::socket ssdp;
    asio::ip::tcp::acceptor http;
    // Open connections, kept so that the destructor can close them and wake their pending reads.
    // Each serve_connection takes its own socket out when it finishes.
    std::set<std::shared_ptr<asio::ip::tcp::socket>> connections;
    // Timers of answers still waiting to be sent, kept so that the destructor can cancel them.
    std::set<std::shared_ptr<asio::steady_timer>> timers;

    // Must not lock the mutex: answer_ssdp calls this while holding it, and std::mutex is not
    // recursive.
    std::string description_url() const {
        return "http://" + address.to_string() + ":" + std::to_string(http_port) + std::string(kDescriptionPath);
    }

    // A PCP or NAT-PMP datagram; the answer, if the script gives one, and its delay.
    std::optional<Bytes> answer_port_control(const uint8_t* d, size_t size, std::chrono::milliseconds& delay) {
        std::lock_guard lock(mutex);
        delay = std::chrono::milliseconds(0);
        // Both protocols share the port and carry their version in byte 0. A PCP MAP request is a
        // 24-byte header plus 36 bytes of MAP data, hence 60; the check lets answer_pcp read its
        // fixed offsets without looking at the size again.
        if (size >= 60 && d[0] == kPcpVersion && d[1] == kPcpOpcodeMap) return answer_pcp(d, size, delay);
        if (size >= 2 && d[0] == kNatPmpVersion) return answer_natpmp(d, size);
        return std::nullopt;
    }

    // Runs with the mutex held by answer_port_control. The request is recorded before the mode is
    // looked at, so a test sees requests that went unanswered too.
    std::optional<Bytes> answer_pcp(const uint8_t* d, size_t, std::chrono::milliseconds& delay) {
        PcpMapRequest request;
        request.lifetime = get32(d + 4);
        asio::ip::address_v6::bytes_type client{};
        std::copy_n(d + 8, 16, client.begin());
        request.client = asio::ip::address_v6(client);
        // The MAP data starts at 24: nonce in 24 to 35, protocol at 36, internal port at 40,
        // suggested external port at 42, external address in 44 to 59.
        std::copy_n(d + 24, 12, request.nonce.begin());
        request.internal_port = get16(d + 40);
        request.suggested_external_port = get16(d + 42);
        pcp_requests.push_back(request);
        events.push_back("pcp " + std::to_string(request.internal_port) + " " + std::to_string(request.lifetime));

        const auto& pcp = script.pcp;
        if (pcp.mode == RouterScript::Mode::silent) return std::nullopt;
        // Replies as a router that knows only NAT-PMP would: byte 0 stays 0, the version of that
        // protocol, and result 1 says the request's version is unsupported.
        if (pcp.mode == RouterScript::Mode::version) {
            Bytes out(8, 0);  // NAT-PMP: unsupported version
            out[1] = 0x80 | kPcpOpcodeMap;
            put16(out, 2, 1);
            put32(out, 4, kEpoch);
            return out;
        }
        // Starting from a copy of the request echoes the nonce, protocol and internal port, by
        // which a client matches the answer to its request.
        Bytes out(d, d + 60);
        out[1] = 0x80 | kPcpOpcodeMap;
        out[2] = 0;
        // The request has the client address in bytes 8 to 23; in a response the epoch takes the
        // first four and the rest is reserved, so the address must be cleared.
        std::fill(out.begin() + 8, out.begin() + 24, 0);
        put32(out, 8, kEpoch);
        // Leaves before the table is touched, so a refused request neither adds nor removes a
        // mapping.
        if (pcp.mode == RouterScript::Mode::refuse) {
            out[3] = pcp.result_code;
            return out;
        }
        out[3] = 0;
        // Lifetime 0 asks for deletion. Deleting an unknown nonce changes nothing and still
        // succeeds.
        if (request.lifetime == 0) {
            pcp_table.erase(request.nonce);
        } else {
            pcp_table[request.nonce] = request.internal_port;
        }
        // The client's suggestion is recorded but not followed. With internal port 4000 the answer
        // says 4000, or 5555 if the script sets external_port to 5555; a deletion reports 0.
        put16(out, 42,
              request.lifetime == 0 ? 0 : (pcp.external_port != 0 ? pcp.external_port : request.internal_port));
        asio::ip::address_v6::bytes_type external{};
        if (pcp.external_address.is_v6()) {
            external = pcp.external_address.to_v6().to_bytes();
        } else {
            external[10] = external[11] = 0xff;
            const auto v4 = pcp.external_address.to_v4().to_bytes();
            std::copy(v4.begin(), v4.end(), external.begin() + 12);
        }
        std::copy(external.begin(), external.end(), out.begin() + 44);
        // Only a successful answer is delayed; the refuse and version answers return earlier with
        // the delay still zero.
        delay = pcp.delay;
        return out;
    }

    // Opcode 0 asks for the external address and opcode 1 maps a UDP port, which takes 12 bytes.
    // Other opcodes and short mapping requests are dropped without a record. Runs with the mutex
    // held by answer_port_control.
    std::optional<Bytes> answer_natpmp(const uint8_t* d, size_t size) {
        const uint8_t op = d[1];
        if (op == 0) {
            events.push_back("natpmp address");
        } else if (op == 1 && size >= 12) {
            events.push_back("natpmp " + std::to_string(get16(d + 4)) + " " + std::to_string(get32(d + 8)));
        } else {
            return std::nullopt;
        }
        const auto& natpmp = script.natpmp;
        if (natpmp.mode == RouterScript::Mode::silent) return std::nullopt;
        // The mirror of the version case in answer_pcp: a bare 24-byte PCP header, as a router
        // that speaks only PCP would send.
        if (natpmp.mode == RouterScript::Mode::version) {
            Bytes out(24, 0);  // PCP: unsupported version
            out[0] = kPcpVersion;
            out[1] = 0x80 | op;
            out[3] = kPcpResultUnsupportedVersion;
            put32(out, 8, kEpoch);
            return out;
        }
        const uint16_t result = natpmp.mode == RouterScript::Mode::refuse ? natpmp.result_code : 0;
        if (op == 0) {
            Bytes out(12, 0);
            out[1] = 0x80;
            put16(out, 2, result);
            put32(out, 4, kEpoch);
            put32(out, 8, natpmp.external_address.to_uint());
            return out;
        }
        const uint16_t internal_port = get16(d + 4);
        const uint32_t lifetime = get32(d + 8);
        Bytes out(16, 0);
        out[1] = 0x81;
        put16(out, 2, result);
        put32(out, 4, kEpoch);
        put16(out, 8, internal_port);
        // On a refusal the external port and lifetime stay 0 and the table is unchanged. On
        // success the port is the script's, or the internal one if the script names none; a
        // lifetime of 0 removes the mapping and reports port 0.
        if (result == 0) {
            if (lifetime == 0) {
                natpmp_table.erase(internal_port);
            } else {
                natpmp_table.insert(internal_port);
            }
            put16(out, 10, lifetime == 0 ? 0 : natpmp.external_port.value_or(internal_port));
            put32(out, 12, lifetime);
        }
        return out;
    }

    // Checks only that the datagram is a search, not what it searches for; the answer names the
    // gateway device type in any case. A search is recorded even if the script says to ignore it.
    std::optional<std::string> answer_ssdp(std::string_view datagram) {
        std::lock_guard lock(mutex);
        if (datagram.substr(0, 8) != "M-SEARCH") return std::nullopt;
        events.push_back("ssdp");
        if (!script.upnp.answer_search) return std::nullopt;
        // A location in the script replaces the router's own URL, so a test can send the client
        // elsewhere.
        const std::string location = script.upnp.location.empty() ? description_url() : script.upnp.location;
        return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\n"
               "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
               "USN: uuid:00000000-0000-0000-0000-000000000001::urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
               "EXT:\r\nLOCATION: " +
               location + "\r\n\r\n";
    }

    // nullopt: stay silent.
    std::optional<std::string> answer_http(const std::string& method, const std::string& path,
                                           const std::string& soap_action, const std::string& body,
                                           const std::string& peer) {
        std::lock_guard lock(mutex);
        const auto& upnp = script.upnp;
        if (method == "GET") {
            events.push_back("get " + path);
            if (path != kDescriptionPath) return http_response("404 Not Found", "");
            return http_response("200 OK", description(upnp));
        }
        if (method != "POST" || path != kControlPath) return http_response("404 Not Found", "");
        // The header value has the form serviceType#action. Without a '#', find returns npos, npos
        // + 1 wraps to 0 and the whole value is taken as the action.
        const std::string action = soap_action.substr(soap_action.find('#') + 1);
        const auto arguments = soap_arguments(body, action);
        events.push_back("soap " + action);
        soap_calls.push_back({action, arguments});
        // Comes after the recording, so a test can see the call that is left hanging.
        if (upnp.silent_actions.contains(action)) return std::nullopt;

        if (action == "GetExternalIPAddress") {
            if (upnp.external_ip.empty()) return soap_fault(501);
            return soap_answer(action, upnp.add_any, {{"NewExternalIPAddress", upnp.external_ip}});
        }
        if (action == "AddAnyPortMapping" || action == "AddPortMapping") {
            if (action == "AddAnyPortMapping" && !upnp.add_any) return soap_fault(401);
            // Each add request uses up one queued entry, and 0 lets that request through. With
            // {718, 0} the first add fails with 718, the second is handled normally, and later
            // ones find the queue empty.
            if (!script.upnp.add_errors.empty()) {
                const int error = script.upnp.add_errors.front();
                script.upnp.add_errors.pop_front();
                if (error != 0) return soap_fault(error);
            }
            UpnpEntry entry{text(arguments, "NewInternalClient"),
                            static_cast<uint16_t>(number(arguments, "NewInternalPort")),
                            text(arguments, "NewPortMappingDescription"), number(arguments, "NewLeaseDuration")};
            auto external_port = static_cast<uint16_t>(number(arguments, "NewExternalPort"));
            // A port counts as taken only if it leads to another client or internal port, so a
            // repeated add from the same client renews its entry. On a conflict AddPortMapping
            // faults with 718, while AddAnyPortMapping moves up: if 7000 is taken it tries 7001.
            auto taken = [&](uint16_t port) {
                const auto found = upnp_table.find(port);
                return found != upnp_table.end() && (found->second.internal_client != entry.internal_client ||
                                                     found->second.internal_port != entry.internal_port);
            };
            if (action == "AddPortMapping") {
                if (taken(external_port)) return soap_fault(718);
                upnp_table[external_port] = entry;
                return soap_answer(action, upnp.add_any, {});
            }
            while (taken(external_port)) ++external_port;
            upnp_table[external_port] = entry;
            // reserved_port changes only what the client is told; the table keeps the port really
            // assigned.
            const uint16_t reported = upnp.reserved_port.value_or(external_port);
            return soap_answer(action, upnp.add_any, {{"NewReservedPort", std::to_string(reported)}});
        }
        if (action == "DeletePortMapping") {
            // The scripted error comes before the lookup, so the entry stays in the table.
            if (upnp.delete_error != 0) return soap_fault(upnp.delete_error);
            const auto found = upnp_table.find(static_cast<uint16_t>(number(arguments, "NewExternalPort")));
            if (found == upnp_table.end()) return soap_fault(714);
            // Only the host a mapping points to may delete it, judged by the address of the TCP
            // connection and not by anything in the request.
            if (found->second.internal_client != peer) return soap_fault(606);
            upnp_table.erase(found);
            return soap_answer(action, upnp.add_any, {});
        }
        if (action == "GetGenericPortMappingEntry") {
            const uint32_t index = number(arguments, "NewPortMappingIndex");
            // Clients list the table by counting up from 0 until this fault. With two entries,
            // indexes 0 and 1 answer and 2 gives 713.
            if (index >= upnp_table.size()) return soap_fault(713);
            const auto& [port, entry] = *std::next(upnp_table.begin(), index);
            return soap_answer(action, upnp.add_any,
                               {{"NewRemoteHost", ""},
                                {"NewExternalPort", std::to_string(port)},
                                {"NewProtocol", "UDP"},
                                {"NewInternalPort", std::to_string(entry.internal_port)},
                                {"NewInternalClient", entry.internal_client},
                                {"NewEnabled", "1"},
                                {"NewPortMappingDescription", entry.description},
                                {"NewLeaseDuration", std::to_string(entry.lease)}});
        }
        return soap_fault(401);
    }
};

namespace {

using SharedPtr = std::shared_ptr<ScriptedRouter::Shared>;

// Runs as a coroutine of its own so that serve_port_control keeps receiving during the delay. The
// parameters are taken by value because they must outlive the caller's loop round.
asio::awaitable<void> send_later(SharedPtr shared, Bytes datagram, asio::ip::udp::endpoint to,
                                 std::chrono::milliseconds delay) {
    auto timer = std::make_shared<asio::steady_timer>(shared->pcp.get_executor(), delay);
    shared->timers.insert(timer);
    std::error_code error;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
    shared->timers.erase(timer);
    // A cancelled wait sets the error, so nothing is sent once the destructor has cancelled the
    // timer.
    if (!error) shared->pcp.send_to(asio::buffer(datagram), to, 0, error);
}

// Ends when a receive fails, as it does once the destructor closes the socket. The buffer can be
// reused because the answer is a separate copy made before the next receive.
asio::awaitable<void> serve_port_control(SharedPtr shared) {
    std::array<uint8_t, 1200> buffer{};
    for (;;) {
        asio::ip::udp::endpoint from;
        std::error_code error;
        const size_t size = co_await shared->pcp.async_receive_from(asio::buffer(buffer), from,
                                                                    asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return;
        std::chrono::milliseconds delay{0};
        auto answer = shared->answer_port_control(buffer.data(), size, delay);
        if (!answer) continue;
        if (delay.count() > 0) {
            asio::co_spawn(shared->pcp.get_executor(), send_later(shared, std::move(*answer), from, delay),
                           asio::detached);
        } else {
            shared->pcp.send_to(asio::buffer(*answer), from, 0, error);
        }
    }
}

asio::awaitable<void> serve_ssdp(SharedPtr shared) {
    std::array<char, 2048> buffer{};
    for (;;) {
        asio::ip::udp::endpoint from;
        std::error_code error;
        const size_t size = co_await shared->ssdp.async_receive_from(asio::buffer(buffer), from,
                                                                     asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return;
        if (auto answer = shared->answer_ssdp({buffer.data(), size}))
            shared->ssdp.send_to(asio::buffer(*answer), from, 0, error);
    }
}

// Collects one request, which may arrive in several pieces, answers it and closes. An error,
// including the client closing early, skips the answer and goes straight to the close.
asio::awaitable<void> serve_connection(SharedPtr shared, std::shared_ptr<asio::ip::tcp::socket> socket) {
    std::string request;
    std::array<char, 4096> buffer{};
    std::error_code error;
    size_t head_end = std::string::npos;
    size_t content_length = 0;
    while (!error) {
        const size_t size =
            co_await socket->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, error));
        request.append(buffer.data(), size);
        if (head_end == std::string::npos) {
            head_end = request.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                const size_t at = request.find("Content-Length: ");
                // Accepted only before the blank line, so the same text in a body is not taken for
                // a header. Without the header the length stays 0 and the request ends with its
                // head.
                if (at != std::string::npos && at < head_end) content_length = std::stoul(request.substr(at + 16));
            }
        }
        // The 4 is the blank line's "\r\n\r\n". With head_end at 100 and a content length of 50
        // the request is complete at 154 bytes.
        if (head_end != std::string::npos && request.size() >= head_end + 4 + content_length) break;
        // Caps an unfinished request at 64 KiB; setting the error ends the loop and suppresses the
        // answer.
        if (request.size() > 65536) error = asio::error::message_size;
    }
    if (!error) {
        const size_t method_end = request.find(' ');
        const size_t path_end = request.find(' ', method_end + 1);
        std::string soap_action;
        const size_t at = request.find("SOAPAction: \"");
        if (at != std::string::npos && at < head_end)
            soap_action = request.substr(at + 13, request.find('"', at + 13) - at - 13);
        // The client's address, which answer_http compares with a mapping's owner on deletion.
        const std::string peer = socket->remote_endpoint(error).address().to_string();
        const auto answer = shared->answer_http(request.substr(0, method_end),
                                                request.substr(method_end + 1, path_end - method_end - 1), soap_action,
                                                request.substr(head_end + 4, content_length), peer);
        if (answer) {
            co_await asio::async_write(*socket, asio::buffer(*answer),
                                       asio::redirect_error(asio::use_awaitable, error));
        } else {
            // Silent: hold the connection until the client gives up.
            while (!error)
                co_await socket->async_read_some(asio::buffer(buffer),
                                                 asio::redirect_error(asio::use_awaitable, error));
        }
    }
    socket->close(error);
    shared->connections.erase(socket);
}

asio::awaitable<void> serve_http(SharedPtr shared) {
    for (;;) {
        auto socket = std::make_shared<asio::ip::tcp::socket>(shared->http.get_executor());
        std::error_code error;
        co_await shared->http.async_accept(*socket, asio::redirect_error(asio::use_awaitable, error));
        if (error) co_return;
        // Registered before its coroutine starts, so the erase at the end of serve_connection
        // finds it.
        shared->connections.insert(socket);
        asio::co_spawn(shared->http.get_executor(), serve_connection(shared, socket), asio::detached);
    }
}

}  // namespace

// Opening and binding throw on failure, before any coroutine exists. Once the constructor returns,
// the ports are bound and a client may send at once.
ScriptedRouter::ScriptedRouter(asio::ip::address_v4 address, RouterScript script, RouterPorts ports)
    : address_(address), runtime_("scripted-router", 1) {
    shared_ = std::make_shared<Shared>(runtime_.context());
    shared_->script = std::move(script);
    shared_->address = address;
    shared_->pcp.open(asio::ip::udp::v4());
    shared_->pcp.bind({address, ports.pcp});
    shared_->ssdp.open(asio::ip::udp::v4());
    if (ports.join_ssdp_group) {
        // Group datagrams reach only a socket bound to the wildcard address.
        const auto group = asio::ip::make_address_v4("239.255.255.250");
        // Must precede bind; it lets the router share the port with other SSDP listeners on the
        // machine that set it too.
        shared_->ssdp.set_option(asio::ip::udp::socket::reuse_address(true));
        shared_->ssdp.bind({asio::ip::address_v4::any(), ports.ssdp});
        // The second argument picks the interface on which the group is joined, the one that has
        // the router's address.
        shared_->ssdp.set_option(asio::ip::multicast::join_group(group, address));
    } else {
        shared_->ssdp.bind({address, ports.ssdp});
    }
    shared_->http.open(asio::ip::tcp::v4());
    shared_->http.set_option(asio::ip::tcp::acceptor::reuse_address(true));
    shared_->http.bind({address, ports.http});
    shared_->http.listen();
    // Read back from the socket, because a requested port of 0 makes the system choose one and
    // description_url needs the real number.
    shared_->http_port = shared_->http.local_endpoint().port();
    asio::co_spawn(runtime_.context(), serve_port_control(shared_), asio::detached);
    asio::co_spawn(runtime_.context(), serve_ssdp(shared_), asio::detached);
    asio::co_spawn(runtime_.context(), serve_http(shared_), asio::detached);
}

// The sockets and sets belong to the router's thread, so the closing is posted there. The wait is
// needed because the handler refers to the local promise. Closing a socket only queues the end of
// its pending operation, so no coroutine erases from a set while it is being looped over.
ScriptedRouter::~ScriptedRouter() {
    std::promise<void> closed;
    asio::post(runtime_.context(), [this, &closed] {
        std::error_code ignored;
        shared_->pcp.close(ignored);
        shared_->ssdp.close(ignored);
        shared_->http.close(ignored);
        for (const auto& socket : shared_->connections) socket->close(ignored);
        for (const auto& timer : shared_->timers) timer->cancel();
        closed.set_value();
    });
    closed.get_future().wait();
}

uint16_t ScriptedRouter::pcp_port() const {
    return shared_->pcp.local_endpoint().port();
}

asio::ip::udp::endpoint ScriptedRouter::ssdp_endpoint() const {
    return shared_->ssdp.local_endpoint();
}

std::string ScriptedRouter::description_url() const {
    return shared_->description_url();
}

// Applies from the next request on and also replaces what is left of the add_errors queue. Tables
// and records are kept, so mappings made under the old script remain.
void ScriptedRouter::set_script(RouterScript script) {
    std::lock_guard lock(shared_->mutex);
    shared_->script = std::move(script);
}

// A copy of the current state: add_errors holds only the entries not yet used up.
RouterScript ScriptedRouter::script() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->script;
}

// Requests of all protocols in one list, in the order they were handled. Returning a copy lets the
// caller read it while the router goes on appending.
std::vector<std::string> ScriptedRouter::events() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->events;
}

std::vector<PcpMapRequest> ScriptedRouter::pcp_requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->pcp_requests;
}

std::vector<SoapCall> ScriptedRouter::soap_calls() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->soap_calls;
}

std::map<PcpNonce, uint16_t> ScriptedRouter::pcp_table() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->pcp_table;
}

std::set<uint16_t> ScriptedRouter::natpmp_table() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->natpmp_table;
}

std::map<uint16_t, UpnpEntry> ScriptedRouter::upnp_table() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->upnp_table;
}

// Overwrites whatever holds the port, without the conflict check of an add and without an event,
// so a test can stage a mapping that belongs to another host.
void ScriptedRouter::set_upnp_entry(uint16_t external_port, UpnpEntry entry) {
    std::lock_guard lock(shared_->mutex);
    shared_->upnp_table[external_port] = std::move(entry);
}

// Drops a mapping behind the client's back, with no owner check or event; an unknown port is
// ignored.
void ScriptedRouter::erase_upnp_entry(uint16_t external_port) {
    std::lock_guard lock(shared_->mutex);
    shared_->upnp_table.erase(external_port);
}

}  // namespace vorblen::test
