/*
 * Carries a port mapping request from plain data to the router's decision. The public coroutines
 * pick the protocol, the two request helpers build the datagram with the codec, and one shared
 * loop sends it, waits and resends. The loop knows nothing of either protocol: a consume callback
 * tells it whether a datagram decides the request. Mappings travel by value, so a caller sees new
 * ports and lifetimes only in the returned copy and must store that one.
 */
#include "vorblen_net/portmap/pcp_client.h"

#include <algorithm>
#include <array>
#include <functional>

#include <asio/buffer.hpp>
#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "vorblen_net/crypto/random.h"

namespace vorblen::net {
namespace {

// Sends the request on the schedule until a datagram decides it. Datagrams that do not answer
// this request (consume gives nullopt) are dropped and the wait goes on.
template <typename Answer>
asio::awaitable<Attempt<Answer>> exchange(asio::ip::udp::endpoint gateway, asio::ip::address_v4 client, Bytes request,
                                          std::function<std::optional<Answer>(ByteView)> consume,
                                          RetrySchedule schedule, Deadline cap) {
    auto executor = co_await asio::this_coro::executor;
    asio::ip::udp::socket socket(executor);
    std::error_code error;
    socket.open(asio::ip::udp::v4(), error);
    // Each step runs only if the one before it succeeded, so error keeps the first failure. Port 0
    // lets the system choose the source port. The source address matters for PCP, whose request
    // names the client address: a server refuses one that differs from the sender.
    if (!error) socket.bind({client, 0}, error);
    if (!error) socket.connect(gateway, error);
    if (error) co_return attempt_error_from_io(error);

    std::array<uint8_t, kPcpMaxDatagram + 4> buffer{};  // room past the limit, so an oversize datagram shows
    auto wait = schedule.initial;
    // With the default schedule the requests go out at 0, 250 and 750 ms and the loop gives up at
    // 1750 ms, unless cap comes first. If cap has already passed, nothing is sent and the result
    // is no_response.
    for (unsigned sent = 0; sent <= schedule.retries && !passed(cap); ++sent) {
        // The same bytes go out again, nonce included, so a late answer to an earlier send still
        // counts during a later wait.
        socket.send(asio::buffer(request), 0, error);
        if (error) co_return attempt_error_from_io(error);
        // Fixed before the inner loop, so that dropped datagrams cannot prolong the wait.
        const Deadline until = deadline_in(wait, cap);
        for (;;) {
            auto [receive_error, size] = co_await receive_until(socket, buffer, until);
            // A timeout only ends this wait and leads to the next send; any other receive error
            // ends the exchange.
            if (receive_error == asio::error::timed_out) break;
            if (receive_error) co_return attempt_error_from_io(receive_error);
            // The view points into buffer, which the next receive overwrites, so consume must copy
            // what it keeps.
            if (auto answer = consume(ByteView(buffer.data(), size))) co_return std::move(*answer);
        }
        wait = std::min(wait * 2, schedule.longest);
    }
    co_return AttemptError::no_response();
}

// The lifetime is a parameter of its own because a deletion sends 0 whatever the mapping asked
// for. The mapping is changed only after a successful answer, so a failure never yields a
// half-updated one.
asio::awaitable<Attempt<PcpMapping>> pcp_request(PcpMapping mapping, uint32_t lifetime, RetrySchedule schedule,
                                                 Deadline cap) {
    PcpMapRequest request;
    request.lifetime = lifetime;
    request.client = mapping.client;
    request.nonce = mapping.nonce;
    request.internal_port = mapping.internal_port;
    request.suggested_external_port = mapping.external_port;
    if (!mapping.external_address.is_unspecified()) request.suggested_external_address = mapping.external_address;

    auto consume = [request](ByteView datagram) { return consume_pcp_map_answer(datagram, request); };
    auto outcome = co_await exchange<PcpMapAnswer>(mapping.gateway, mapping.client, make_pcp_map_request(request),
                                                   consume, schedule, cap);
    if (failed(outcome)) co_return std::get<AttemptError>(std::move(outcome));
    const auto& answer = std::get<PcpMapAnswer>(outcome);
    if (!answer.succeeded()) co_return AttemptError::refused("pcp");
    mapping.external_port = answer.external_port;
    mapping.external_address = answer.external_address;
    mapping.lifetime = answer.lifetime;
    co_return mapping;
}

// The suggested port is passed separately because a renewal names the held port while a deletion
// must send 0. A NAT-PMP map answer carries no external address, so that field stays as it was;
// natpmp_external_address asks for it.
asio::awaitable<Attempt<PcpMapping>> natpmp_request(PcpMapping mapping, uint16_t suggested_port, uint32_t lifetime,
                                                    RetrySchedule schedule, Deadline cap) {
    const uint16_t internal_port = mapping.internal_port;
    auto consume = [internal_port](ByteView datagram) { return consume_natpmp_map_answer(datagram, internal_port); };
    auto outcome = co_await exchange<NatPmpAnswer>(mapping.gateway, mapping.client,
                                                   make_natpmp_map_request(internal_port, suggested_port, lifetime),
                                                   consume, schedule, cap);
    if (failed(outcome)) co_return std::get<AttemptError>(std::move(outcome));
    const auto& answer = std::get<NatPmpAnswer>(outcome);
    if (!answer.succeeded()) co_return AttemptError::refused("nat-pmp");
    mapping.external_port = answer.external_port;
    mapping.lifetime = answer.lifetime;
    co_return mapping;
}

}  // namespace

PcpMapping new_pcp_mapping(asio::ip::udp::endpoint gateway, asio::ip::address_v4 client, uint16_t internal_port,
                           uint32_t lifetime) {
    PcpMapping mapping = new_natpmp_mapping(gateway, client, internal_port, lifetime);
    mapping.protocol = PcpMapping::Protocol::pcp;
    crypto::fill_random(mapping.nonce);
    return mapping;
}

PcpMapping new_natpmp_mapping(asio::ip::udp::endpoint gateway, asio::ip::address_v4 client, uint16_t internal_port,
                              uint32_t lifetime) {
    PcpMapping mapping;
    mapping.protocol = PcpMapping::Protocol::nat_pmp;
    mapping.gateway = gateway;
    mapping.client = client;
    mapping.internal_port = internal_port;
    mapping.requested_lifetime = lifetime;
    return mapping;
}

asio::awaitable<Attempt<PcpMapping>> request_mapping(PcpMapping mapping, RetrySchedule schedule, Deadline cap) {
    // A renewal asks for the original lifetime, not the granted one: after asking 7200 and getting
    // 3600 it asks 7200 again, so one short grant does not shrink later ones.
    const uint32_t lifetime = mapping.requested_lifetime;
    if (mapping.protocol == PcpMapping::Protocol::pcp) co_return co_await pcp_request(mapping, lifetime, schedule, cap);
    co_return co_await natpmp_request(mapping, mapping.external_port, lifetime, schedule, cap);
}

asio::awaitable<Attempt<asio::ip::address_v4>> natpmp_external_address(asio::ip::udp::endpoint gateway,
                                                                       asio::ip::address_v4 client,
                                                                       RetrySchedule schedule, Deadline cap) {
    // The decoder is passed directly, since this request has no port or nonce that an answer would
    // have to match.
    auto outcome = co_await exchange<NatPmpAnswer>(gateway, client, make_natpmp_external_address_request(),
                                                   consume_natpmp_external_address_answer, schedule, cap);
    if (failed(outcome)) co_return std::get<AttemptError>(std::move(outcome));
    const auto& answer = std::get<NatPmpAnswer>(outcome);
    if (!answer.succeeded()) co_return AttemptError::refused("nat-pmp");
    co_return answer.external_address;
}

asio::awaitable<std::optional<AttemptError>> delete_mapping(PcpMapping mapping, RetrySchedule schedule, Deadline cap) {
    // A placeholder that both branches overwrite.
    Attempt<PcpMapping> outcome = AttemptError::no_response();
    if (mapping.protocol == PcpMapping::Protocol::pcp) {
        outcome = co_await pcp_request(mapping, 0, schedule, cap);
    } else {
        outcome = co_await natpmp_request(mapping, 0, 0, schedule, cap);
    }
    if (failed(outcome)) co_return std::get<AttemptError>(std::move(outcome));
    co_return std::nullopt;
}

}  // namespace vorblen::net
