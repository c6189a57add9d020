// A paired device for host tests, in a process of its own: the device side of the link driven
// by JSON lines. Each request line carries a "tag" and an "op"; every line written back carries
// the tag of the request it belongs to, so requests may overlap (a chat waits while the host's
// answer is produced). At start it writes {"tag":"ready","key":<hex of its identity key>}.
//
//   pair    {address, code, name}       -> {host_key} | {error}
//   dial    {address, host_key}         -> {conn} | {error}     QUIC and TLS only, no session
//   connect {address, host_key}         -> {conn} | {error}     with the session handshake
//   call    {conn, method, body}        -> {status, body} | {error}
//   chat    {conn, body, stream}        -> {chunk:{...}} per item, the last with done true
//   close   {conn}                      -> {closed_here:true}
//   quit                                   ends the process
// Every dialled or connected connection also reports its end, under the tag that opened it:
// {closed:{code, reason, by_peer, application}}. Failures are texts "area:detail".
#include <cstdio>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <variant>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "vorblen_ffi/api/net/socket_address.h"
#include "vorblen_net/device/device_calls.h"
#include "vorblen_net/device/device_connection.h"
#include "vorblen_net/device/device_dial.h"
#include "vorblen_net/device/pairing_client.h"
#include "vorblen_net/messages/hex.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/runtime/runtime.h"

namespace vorblen::test {
namespace {

using nlohmann::json;

std::mutex output_mutex;

void emit(json line) {
    std::lock_guard lock(output_mutex);
    std::cout << line.dump() << '\n' << std::flush;
}

std::string hex_of(net::ByteView bytes) {
    return net::hex_encode(bytes);
}

net::crypto::Ed25519PublicKey key_of(const std::string& text) {
    const auto bytes = net::hex_decode(text);
    net::crypto::Ed25519PublicKey key{};
    if (!bytes || bytes->size() != key.size()) throw net::NetError("key", "public key must be 32 bytes");
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

struct Peer {
    net::IdentityKeys keys = net::generate_identity();
    net::IdentityKey identity() const { return net::identity_from_pkcs8(keys.secret_key); }

    std::mutex mutex;
    int next_conn = 1;
    // A dial keeps its endpoint and connection; a connect keeps the session.
    std::map<int, std::variant<net::ClientLink, std::shared_ptr<const net::DeviceSession>>> conns;

    int keep(std::variant<net::ClientLink, std::shared_ptr<const net::DeviceSession>> conn) {
        std::lock_guard lock(mutex);
        const int id = next_conn++;
        conns.emplace(id, std::move(conn));
        return id;
    }
    std::shared_ptr<const net::DeviceSession> session(int id) {
        std::lock_guard lock(mutex);
        auto it = conns.find(id);
        if (it == conns.end()) throw net::NetError("peer", "no such connection");
        auto* session = std::get_if<std::shared_ptr<const net::DeviceSession>>(&it->second);
        if (!session) throw net::NetError("peer", "not a session");
        return *session;
    }
    net::quic::Connection connection(int id) {
        std::lock_guard lock(mutex);
        auto it = conns.find(id);
        if (it == conns.end()) throw net::NetError("peer", "no such connection");
        if (auto* link = std::get_if<net::ClientLink>(&it->second)) return link->connection;
        return std::get<std::shared_ptr<const net::DeviceSession>>(it->second)->connection;
    }
};

// The host never opens a stream towards a device, so accept_stream returns only at the end.
asio::awaitable<void> watch_close(net::quic::Connection connection, std::string tag) {
    for (;;) {
        try {
            (void)co_await connection.accept_stream();
        } catch (...) {
            break;
        }
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!connection.close_reason()) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(asio::use_awaitable);
    }
    const auto reason = *connection.close_reason();
    emit({{"tag", tag},
          {"closed",
           {{"code", reason.code},
            {"reason", reason.reason},
            {"by_peer", reason.by_peer},
            {"application", reason.kind == net::quic::CloseKind::Application}}}});
}

std::string text_of(const json& request, const char* name) {
    return request.at(name).get<std::string>();
}

void emit_chunk(const std::string& tag, const net::ChatChunk& chunk) {
    json item = {{"done", chunk.done},     {"content", chunk.content}, {"reasoning", chunk.reasoning},
                 {"status", chunk.status}, {"text", chunk.text},       {"error", chunk.error}};
    if (chunk.queue_position) item["queued"] = *chunk.queue_position;
    emit({{"tag", tag}, {"chunk", item}});
}

// Every argument of a co_await call is a named local, the house form (GCC 12 and co_await:
// app/core/async/completer.h).
asio::awaitable<void> handle(Peer& peer, json request) {
    const std::string tag = request.value("tag", "");
    const std::string op = request.value("op", "");
    try {
        if (op == "pair") {
            const auto host = net::parse_socket_address_argument(text_of(request, "address"));
            net::IdentityKey identity = peer.identity();
            std::string code = text_of(request, "code");
            std::string name = text_of(request, "name");
            const auto key = co_await net::pair_with_host(std::move(identity), host, std::move(code), std::move(name));
            emit({{"tag", tag}, {"host_key", hex_of(key)}});
        } else if (op == "dial") {
            const auto host = net::parse_socket_address_argument(text_of(request, "address"));
            net::IdentityKey identity = peer.identity();
            const auto expectation = net::HostExpectation::pinned(key_of(text_of(request, "host_key")));
            auto link = co_await net::build_client_endpoint(host, std::move(identity), std::nullopt, expectation);
            auto connection = link.connection;
            const int id = peer.keep(std::move(link));
            emit({{"tag", tag}, {"conn", id}});
            co_await watch_close(connection, tag);
        } else if (op == "connect") {
            const auto host = net::parse_socket_address_argument(text_of(request, "address"));
            net::IdentityKey identity = peer.identity();
            const auto host_key = key_of(text_of(request, "host_key"));
            auto connection = co_await net::device_connect(host, std::move(identity), host_key, std::nullopt);
            auto session = connection.session();
            const int id = peer.keep(session);
            emit({{"tag", tag}, {"conn", id}});
            auto watched = session->connection;
            co_await watch_close(std::move(watched), tag);
        } else if (op == "call") {
            auto session = peer.session(request.at("conn").get<int>());
            std::string method = text_of(request, "method");
            std::string body = text_of(request, "body");
            const auto answer = co_await net::device_call(std::move(session), std::move(method), std::move(body));
            emit({{"tag", tag}, {"status", answer.status}, {"body", answer.body}});
        } else if (op == "chat") {
            auto session = peer.session(request.at("conn").get<int>());
            std::string body = text_of(request, "body");
            const bool stream = request.value("stream", false);
            net::ChatChunkSink sink = [tag](net::ChatChunk chunk) {
                emit_chunk(tag, chunk);
                return true;
            };
            co_await net::chat_stream_task(std::move(session), std::move(body), stream, std::move(sink));
        } else if (op == "close") {
            peer.connection(request.at("conn").get<int>()).close(net::kCloseBye, net::kByeReason);
            emit({{"tag", tag}, {"closed_here", true}});
        } else {
            emit({{"tag", tag}, {"error", "peer:unknown op " + op}});
        }
    } catch (const net::NetError& e) {
        emit({{"tag", tag}, {"error", e.text()}});
    } catch (const std::exception& e) {
        emit({{"tag", tag}, {"error", std::string("peer:") + e.what()}});
    }
}

}  // namespace
}  // namespace vorblen::test

int main() {
    using namespace vorblen;
    auto peer = std::make_unique<test::Peer>();
    test::emit({{"tag", "ready"}, {"key", test::hex_of(peer->keys.public_key)}});
    std::string line;
    while (std::getline(std::cin, line)) {
        nlohmann::json request = nlohmann::json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
            test::emit({{"tag", ""}, {"error", "peer:not a JSON object"}});
            continue;
        }
        if (request.value("op", "") == "quit") break;
        asio::co_spawn(net::net_runtime().executor(), test::handle(*peer, std::move(request)), asio::detached);
    }
    // Connections and tasks still running go with the process; the host sees them time out or
    // closes them itself.
    std::fflush(stdout);
    std::_Exit(0);
}
