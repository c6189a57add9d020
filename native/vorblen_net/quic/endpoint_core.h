// The state behind an Endpoint: the socket and its receive loop, the routing of datagrams to
// connections by connection id, the connection attempts that wait for a decision, and the
// stateless answers (version negotiation, Retry, refusal, stateless reset). Internal to the QUIC
// layer. The receive loop, the attempt queue and the connection set live on strand(); the
// connection-id table has its own lock because connections register ids from their strands.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <ngtcp2/ngtcp2.h>

#include "vorblen_net/bytes.h"
#include "vorblen_net/crypto/secret.h"
#include "vorblen_net/quic/datagram_socket.h"
#include "vorblen_net/quic/endpoint.h"
#include "vorblen_net/quic/live_objects.h"
#include "vorblen_net/quic/quic_config.h"
#include "vorblen_net/quic/waiters.h"

namespace vorblen::net::quic {

class ConnectionCore;

// A connection id as a table key, without allocating.
struct ConnectionIdKey {
    ConnectionIdKey(const uint8_t* data, size_t length);
    bool operator==(const ConnectionIdKey& other) const = default;
    std::array<uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
    uint8_t length = 0;
};

struct ConnectionIdHash {
    size_t operator()(const ConnectionIdKey& key) const noexcept;
};

struct ServerContext {
    ServerConfig config;
    std::shared_ptr<const TlsCredentials> credentials;
};

// A client's first Initial, held until the application decides. Endpoint strand only.
struct IncomingAttempt {
    Address remote;
    uint32_t version = 0;
    ngtcp2_cid dcid{};  // of the client's Initial: ours after a Retry, else the client's choice
    ngtcp2_cid scid{};
    ngtcp2_cid original_dcid{};
    bool validated = false;  // it carried a valid Retry token of ours
    Bytes token;
    std::vector<Bytes> datagrams;  // the Initial and retransmissions that came meanwhile
    bool decided = false;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
public:
    using Strand = asio::strand<asio::any_io_executor>;

    EndpointCore(const asio::any_io_executor& executor, std::shared_ptr<DatagramSocket> socket,
                 std::shared_ptr<const ServerContext> server);
    ~EndpointCore();

    void start();

    // Operations of the handles; the coroutines run on strand().
    asio::awaitable<std::shared_ptr<ConnectionCore>> connect(Address remote, ClientConfig config);
    asio::awaitable<std::shared_ptr<IncomingAttempt>> accept();
    asio::awaitable<std::shared_ptr<ConnectionCore>> accept_attempt(std::shared_ptr<IncomingAttempt> attempt);
    asio::awaitable<void> wait_idle();
    // Any thread.
    void retry(std::shared_ptr<IncomingAttempt> attempt);
    void refuse(std::shared_ptr<IncomingAttempt> attempt);
    void ignore(std::shared_ptr<IncomingAttempt> attempt);
    void close(uint64_t code, std::string reason);
    void release();
    EndpointStats stats() const;

    // For connections; any thread.
    const Strand& strand() const { return strand_; }
    const asio::any_io_executor& executor() const { return executor_; }
    DatagramSocket& socket() { return *socket_; }
    const Address& local_address() const { return local_; }
    // Keys the stateless reset tokens of the connection ids this endpoint issues.
    ByteView reset_secret() const { return reset_secret_; }
    void register_connection_id(ByteView id, const std::shared_ptr<ConnectionCore>& connection);
    void unregister_connection_id(ByteView id);
    // A peer's stateless reset carries no id of ours: it is recognised by the connection that
    // talks to its source address.
    void register_remote(const Address& remote, const std::shared_ptr<ConnectionCore>& connection);
    void unregister_remote(const Address& remote, const ConnectionCore* connection);
    void connection_established(ConnectionCore* connection);
    void connection_finished(std::shared_ptr<ConnectionCore> connection);

private:
    asio::awaitable<void> receive_loop();
    asio::awaitable<void> on_datagram(ByteView datagram, Address source);
    asio::awaitable<void> on_initial(ByteView datagram, Address source);
    asio::awaitable<void> send_version_negotiation(const ngtcp2_version_cid& ids, Address source);
    asio::awaitable<void> send_stateless_reset(const ngtcp2_version_cid& ids, size_t trigger_size, Address source);
    asio::awaitable<void> send_stateless(Bytes packet, Address destination);
    asio::awaitable<void> send_detached(Bytes packet, Address destination);
    std::shared_ptr<ConnectionCore> find(const uint8_t* id, size_t length);
    std::shared_ptr<ConnectionCore> find_by_remote(const Address& remote);
    bool accepting() const { return server_ && !closed_ && !released_; }
    void drop_attempts();
    void maybe_stop();
    bool take_reset_budget();

    LiveToken live_{LiveToken::Kind::Endpoint};
    asio::any_io_executor executor_;
    Strand strand_;
    std::shared_ptr<DatagramSocket> socket_;
    std::shared_ptr<const ServerContext> server_;
    Address local_;
    crypto::SecretArray<32> retry_secret_;  // keys Retry tokens
    crypto::SecretArray<32> reset_secret_;

    // Strand only.
    std::unordered_set<std::shared_ptr<ConnectionCore>> connections_;
    std::unordered_set<ConnectionCore*> handshaking_;
    std::unordered_map<std::string, std::shared_ptr<IncomingAttempt>> pending_;  // by Initial DCID
    std::deque<std::shared_ptr<IncomingAttempt>> accept_queue_;
    Waiters acceptors_;
    Waiters idle_waiters_;
    std::vector<std::shared_ptr<ConnectionCore>> delivered_;  // this run's, to schedule at its end
    bool closed_ = false;
    bool released_ = false;
    bool stopped_ = false;
    double reset_tokens_;
    std::chrono::steady_clock::time_point reset_refill_;

    mutable std::mutex ids_mutex_;
    std::unordered_map<ConnectionIdKey, std::shared_ptr<ConnectionCore>, ConnectionIdHash> by_id_;
    std::unordered_multimap<std::string, std::shared_ptr<ConnectionCore>> by_remote_;

    // Written on the strand, read by stats() from anywhere: one lock so a snapshot is whole.
    mutable std::mutex counts_mutex_;
    size_t connection_count_ = 0;
    size_t handshaking_count_ = 0;
    size_t pending_count_ = 0;
    void update_counts();
    std::atomic<uint64_t> dropped_{0};
    std::atomic<uint64_t> version_negotiations_{0};
    std::atomic<uint64_t> stateless_resets_{0};
    std::atomic<uint64_t> retries_{0};
    std::atomic<uint64_t> refusals_{0};
};

}  // namespace vorblen::net::quic
