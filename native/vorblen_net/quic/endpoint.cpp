#include "vorblen_net/quic/endpoint.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2_crypto.h>

#include "vorblen_net/crypto/kdf.h"
#include "vorblen_net/crypto/random.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/quic/connection_core.h"
#include "vorblen_net/quic/endpoint_core.h"

namespace vorblen::net::quic {

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kEndpointReceiveSize = 65536;
// Connections in their handshake plus attempts waiting for a decision: beyond this, new
// Initials are dropped, so that a burst of them or half-open handshakes hold bounded memory.
constexpr size_t kMaxHalfOpen = 256;
// Retransmitted Initials kept for an attempt that waits for a decision.
constexpr size_t kMaxAttemptDatagrams = 4;
// Datagrams handled before the receive loop lets other work on its thread run.
constexpr size_t kDatagramsPerTurn = 64;
constexpr std::chrono::seconds kRetryTokenLifetime{10};
// Stateless resets: a burst, then a steady rate, so that junk cannot make us a traffic source.
constexpr double kResetBurst = 100;
constexpr double kResetsPerSecond = 100;
// RFC 9000 section 10.3: a reset is smaller than what triggered it and at least 21 bytes; one
// for a trigger of up to 43 bytes is one byte shorter than the trigger.
constexpr size_t kMinResetTrigger = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1;
constexpr size_t kShortResetTrigger = 43;

// A server's reset key follows from its identity and its socket's address: started again on the
// same port, it can still reset the connections its predecessor had, whose peers would otherwise
// wait out the idle timeout; a server of the same identity on another socket cannot reset them.
void derive_reset_secret(const Ed25519Identity& identity, const Address& local, crypto::SecretArray<32>& out) {
    const std::string info =
        "vorblen quic stateless reset v1 " + local.address().to_string() + " " + std::to_string(local.port());
    crypto::hkdf_sha256({}, identity.seed, as_bytes(info), out);
}

}  // namespace

ConnectionIdKey::ConnectionIdKey(const uint8_t* data, size_t size)
    : length(static_cast<uint8_t>(std::min<size_t>(size, NGTCP2_MAX_CIDLEN))) {
    std::copy(data, data + length, bytes.begin());
}

size_t ConnectionIdHash::operator()(const ConnectionIdKey& key) const noexcept {
    // Our ids are random: their first bytes are a good enough hash. Others' are only looked up.
    uint64_t head = 0;
    std::memcpy(&head, key.bytes.data(), sizeof head);
    return static_cast<size_t>(head ^ (uint64_t{key.length} << 56));
}

// ---------------------------------------------------------------------------------------------
// EndpointCore

EndpointCore::EndpointCore(const asio::any_io_executor& executor, std::shared_ptr<DatagramSocket> socket,
                           std::shared_ptr<const ServerContext> server)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      socket_(std::move(socket)),
      server_(std::move(server)),
      local_(socket_->local_address()),
      acceptors_(strand_),
      idle_waiters_(strand_),
      reset_tokens_(kResetBurst),
      reset_refill_(Clock::now()) {
    crypto::fill_random(retry_secret_);
    if (server_) {
        derive_reset_secret(server_->config.identity, local_, reset_secret_);
    } else {
        crypto::fill_random(reset_secret_);
    }
}

EndpointCore::~EndpointCore() = default;

void EndpointCore::start() {
    asio::co_spawn(strand_, receive_loop(), asio::detached);
}

void EndpointCore::update_counts() {
    std::lock_guard lock(counts_mutex_);
    connection_count_ = connections_.size();
    handshaking_count_ = handshaking_.size();
    pending_count_ = pending_.size();
}

EndpointStats EndpointCore::stats() const {
    EndpointStats stats;
    {
        std::lock_guard lock(counts_mutex_);
        stats.connections = connection_count_;
        stats.handshaking = handshaking_count_;
        stats.pending_attempts = pending_count_;
    }
    stats.dropped = dropped_;
    stats.version_negotiations = version_negotiations_;
    stats.stateless_resets = stateless_resets_;
    stats.retries = retries_;
    stats.refusals = refusals_;
    return stats;
}

void EndpointCore::register_connection_id(ByteView id, const std::shared_ptr<ConnectionCore>& connection) {
    std::lock_guard lock(ids_mutex_);
    by_id_[ConnectionIdKey(id.data(), id.size())] = connection;
}

void EndpointCore::unregister_connection_id(ByteView id) {
    std::lock_guard lock(ids_mutex_);
    by_id_.erase(ConnectionIdKey(id.data(), id.size()));
}

namespace {
std::string address_key(const Address& address) {
    return std::string(reinterpret_cast<const char*>(address.data()), address.size());
}
}  // namespace

void EndpointCore::register_remote(const Address& remote, const std::shared_ptr<ConnectionCore>& connection) {
    std::lock_guard lock(ids_mutex_);
    by_remote_.emplace(address_key(remote), connection);
}

void EndpointCore::unregister_remote(const Address& remote, const ConnectionCore* connection) {
    std::lock_guard lock(ids_mutex_);
    auto [first, last] = by_remote_.equal_range(address_key(remote));
    for (auto it = first; it != last; ++it) {
        if (it->second.get() == connection) {
            by_remote_.erase(it);
            return;
        }
    }
}

std::shared_ptr<ConnectionCore> EndpointCore::find_by_remote(const Address& remote) {
    std::lock_guard lock(ids_mutex_);
    const auto it = by_remote_.find(address_key(remote));
    return it == by_remote_.end() ? nullptr : it->second;
}

std::shared_ptr<ConnectionCore> EndpointCore::find(const uint8_t* id, size_t length) {
    std::lock_guard lock(ids_mutex_);
    const auto it = by_id_.find(ConnectionIdKey(id, length));
    return it == by_id_.end() ? nullptr : it->second;
}

void EndpointCore::connection_established(ConnectionCore* connection) {
    asio::post(strand_, [self = shared_from_this(), connection] {
        self->handshaking_.erase(connection);
        self->update_counts();
    });
}

void EndpointCore::connection_finished(std::shared_ptr<ConnectionCore> connection) {
    asio::post(strand_, [self = shared_from_this(), connection = std::move(connection)] {
        self->handshaking_.erase(connection.get());
        self->connections_.erase(connection);
        self->update_counts();
        if (self->connections_.empty()) self->idle_waiters_.notify_all();
        self->maybe_stop();
    });
}

void EndpointCore::maybe_stop() {
    if (stopped_ || !(closed_ || released_) || !connections_.empty()) return;
    stopped_ = true;
    socket_->close();
}

void EndpointCore::drop_attempts() {
    for (auto& attempt : accept_queue_) attempt->decided = true;
    accept_queue_.clear();
    pending_.clear();
    update_counts();
    acceptors_.notify_all();
}

void EndpointCore::close(uint64_t code, std::string reason) {
    asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)] {
        self->closed_ = true;
        self->drop_attempts();
        for (const auto& connection : self->connections_) connection->close(code, reason);
        self->maybe_stop();
    });
}

void EndpointCore::release() {
    asio::post(strand_, [self = shared_from_this()] {
        self->released_ = true;
        self->drop_attempts();
        self->maybe_stop();
    });
}

asio::awaitable<void> EndpointCore::wait_idle() {
    while (!connections_.empty()) co_await idle_waiters_.wait();
}

// ---------------------------------------------------------------------------------------------
// Receiving and routing

asio::awaitable<void> EndpointCore::receive_loop() {
    LiveToken task(LiveToken::Kind::Task);
    const auto self = shared_from_this();
    Bytes buffer(kEndpointReceiveSize);
    size_t turn = 0;
    for (;;) {
        std::optional<ReceivedDatagram> received;
        try {
            received = co_await socket_->receive(buffer);
        } catch (const std::exception&) {
            // A socket that fails to receive is done; its connections time out.
        }
        if (!received) break;
        co_await on_datagram(ByteView(buffer).first(received->size), received->source);
        const bool yield = ++turn == kDatagramsPerTurn;
        if (!received->more || yield) {
            for (const auto& connection : delivered_) connection->schedule_inbound();
            delivered_.clear();
        }
        if (yield) {
            turn = 0;
            co_await asio::post(strand_, asio::use_awaitable);
        }
    }
    for (const auto& connection : delivered_) connection->schedule_inbound();
    delivered_.clear();
    drop_attempts();
}

asio::awaitable<void> EndpointCore::on_datagram(ByteView datagram, Address source) {
    ngtcp2_version_cid ids{};
    const int rv = ngtcp2_pkt_decode_version_cid(&ids, datagram.data(), datagram.size(), kConnectionIdLength);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        // Only a datagram of Initial size earns an answer: no amplification of small junk.
        if (accepting() && datagram.size() >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) {
            co_await send_version_negotiation(ids, source);
        } else {
            ++dropped_;
        }
        co_return;
    }
    if (rv != 0) {
        ++dropped_;
        co_return;
    }
    if (auto connection = find(ids.dcid, ids.dcidlen)) {
        connection->deliver(datagram, source, false);
        if (std::find(delivered_.begin(), delivered_.end(), connection) == delivered_.end()) {
            delivered_.push_back(std::move(connection));
        }
        co_return;
    }
    if (datagram[0] & 0x80) {
        if (accepting()) {
            co_await on_initial(datagram, source);
        } else {
            ++dropped_;
        }
        co_return;
    }
    // Maybe the peer's stateless reset for a connection of ours: only that connection can tell.
    if (const auto connection = find_by_remote(source)) {
        connection->deliver(datagram, source);
        co_return;
    }
    co_await send_stateless_reset(ids, datagram.size(), source);
}

asio::awaitable<void> EndpointCore::on_initial(ByteView datagram, Address source) {
    ngtcp2_pkt_hd header{};
    if (ngtcp2_accept(&header, datagram.data(), datagram.size()) != 0) {
        ++dropped_;  // not an Initial we could start a connection from (short, 0-RTT, ...)
        co_return;
    }
    const std::string key = id_key(header.dcid.data, header.dcid.datalen);
    if (const auto it = pending_.find(key); it != pending_.end()) {
        if (it->second->datagrams.size() < kMaxAttemptDatagrams) {
            it->second->datagrams.emplace_back(datagram.begin(), datagram.end());
        } else {
            ++dropped_;
        }
        co_return;
    }
    if (pending_.size() + handshaking_.size() >= kMaxHalfOpen) {
        ++dropped_;
        co_return;
    }
    auto attempt = std::make_shared<IncomingAttempt>();
    attempt->remote = source;
    attempt->version = header.version;
    attempt->dcid = header.dcid;
    attempt->scid = header.scid;
    attempt->original_dcid = header.dcid;
    if (header.token.len > 0 && header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
        ngtcp2_cid original{};
        const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryTokenLifetime).count();
        if (ngtcp2_crypto_verify_retry_token(&original, header.token.base, header.token.len, retry_secret_.data(),
                                             retry_secret_.size(), header.version,
                                             reinterpret_cast<const ngtcp2_sockaddr*>(source.data()),
                                             static_cast<ngtcp2_socklen>(source.size()), &header.dcid,
                                             static_cast<ngtcp2_duration>(lifetime), now_timestamp()) != 0) {
            // A client that got a Retry accepts no second one (RFC 9000 section 8.1.3).
            Bytes packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
            const ngtcp2_ssize n =
                ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), header.version, &header.scid,
                                                     &header.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
            if (n > 0) {
                packet.resize(static_cast<size_t>(n));
                co_await send_stateless(std::move(packet), source);
            }
            co_return;
        }
        attempt->validated = true;
        attempt->original_dcid = original;
        attempt->token.assign(header.token.base, header.token.base + header.token.len);
    }
    attempt->datagrams.emplace_back(datagram.begin(), datagram.end());
    pending_[key] = attempt;
    update_counts();
    accept_queue_.push_back(std::move(attempt));
    acceptors_.notify_all();
}

bool EndpointCore::take_reset_budget() {
    const auto now = Clock::now();
    const double elapsed = std::chrono::duration<double>(now - reset_refill_).count();
    reset_refill_ = now;
    reset_tokens_ = std::min(kResetBurst, reset_tokens_ + std::max(0.0, elapsed) * kResetsPerSecond);
    if (reset_tokens_ < 1) return false;
    reset_tokens_ -= 1;
    return true;
}

asio::awaitable<void> EndpointCore::send_stateless_reset(const ngtcp2_version_cid& ids, size_t trigger_size,
                                                         Address source) {
    if (trigger_size < kMinResetTrigger || !take_reset_budget()) {
        ++dropped_;
        co_return;
    }
    ngtcp2_cid cid{};
    ngtcp2_cid_init(&cid, ids.dcid, ids.dcidlen);
    uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    if (ngtcp2_crypto_generate_stateless_reset_token(token, reset_secret_.data(), reset_secret_.size(), &cid) != 0)
        co_return;
    const size_t total = trigger_size <= kShortResetTrigger ? trigger_size - 1 : kShortResetTrigger;
    // The first byte is one of the random ones, with the short-header bits set over it.
    const size_t random_length = total - NGTCP2_STATELESS_RESET_TOKENLEN;
    Bytes random = crypto::random_bytes(random_length);
    Bytes packet(total);
    const ngtcp2_ssize n =
        ngtcp2_pkt_write_stateless_reset(packet.data(), packet.size(), token, random.data(), random.size());
    if (n <= 0) co_return;
    packet.resize(static_cast<size_t>(n));
    ++stateless_resets_;
    co_await send_stateless(std::move(packet), source);
}

asio::awaitable<void> EndpointCore::send_version_negotiation(const ngtcp2_version_cid& ids, Address source) {
    const uint32_t versions[] = {kQuicVersion1};
    uint8_t unused = 0;
    crypto::fill_random({&unused, 1});
    Bytes packet(1 + 4 + 1 + 255 + 1 + 255 + sizeof versions);
    const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(packet.data(), packet.size(), unused, ids.scid,
                                                                ids.scidlen, ids.dcid, ids.dcidlen, versions, 1);
    if (n <= 0) co_return;
    packet.resize(static_cast<size_t>(n));
    ++version_negotiations_;
    co_await send_stateless(std::move(packet), source);
}

asio::awaitable<void> EndpointCore::send_stateless(Bytes packet, Address destination) {
    try {
        const Transmit transmit{destination, packet, packet.size()};
        co_await socket_->send(transmit);
    } catch (const NetError&) {
        // A lost answer: the client retransmits.
    }
}

asio::awaitable<void> EndpointCore::send_detached(Bytes packet, Address destination) {
    LiveToken task(LiveToken::Kind::Task);
    const auto self = shared_from_this();
    co_await send_stateless(std::move(packet), destination);
}

// ---------------------------------------------------------------------------------------------
// Decisions on attempts

asio::awaitable<std::shared_ptr<IncomingAttempt>> EndpointCore::accept() {
    while (accept_queue_.empty() && accepting()) co_await acceptors_.wait();
    if (accept_queue_.empty()) co_return nullptr;
    auto attempt = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    co_return attempt;
}

asio::awaitable<std::shared_ptr<ConnectionCore>> EndpointCore::accept_attempt(
    std::shared_ptr<IncomingAttempt> attempt) {
    if (attempt->decided) throw NetError("connect", "the attempt was already answered");
    attempt->decided = true;
    pending_.erase(id_key(attempt->dcid.data, attempt->dcid.datalen));
    // Counted once, after the attempt became a connection: a snapshot never misses it.
    std::shared_ptr<ConnectionCore> connection;
    try {
        if (!accepting()) throw NetError("connect", "endpoint closed");
        connection = ConnectionCore::create_server(shared_from_this(), *attempt, server_);
    } catch (...) {
        update_counts();
        throw;
    }
    connections_.insert(connection);
    handshaking_.insert(connection.get());
    update_counts();
    connection->start();
    for (const auto& datagram : attempt->datagrams) connection->deliver(datagram, attempt->remote);
    attempt->datagrams.clear();
    co_return connection;
}

void EndpointCore::retry(std::shared_ptr<IncomingAttempt> attempt) {
    asio::post(strand_, [self = shared_from_this(), attempt = std::move(attempt)] {
        if (attempt->decided) return;
        attempt->decided = true;
        self->pending_.erase(id_key(attempt->dcid.data, attempt->dcid.datalen));
        self->update_counts();
        // A client takes one Retry per connection: a validated attempt cannot get another.
        if (!self->accepting() || attempt->validated) return;
        const ngtcp2_cid retry_scid = random_cid(kConnectionIdLength);
        uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
        const ngtcp2_ssize token_length = ngtcp2_crypto_generate_retry_token(
            token, self->retry_secret_.data(), self->retry_secret_.size(), attempt->version,
            reinterpret_cast<const ngtcp2_sockaddr*>(attempt->remote.data()),
            static_cast<ngtcp2_socklen>(attempt->remote.size()), &retry_scid, &attempt->dcid, now_timestamp());
        if (token_length < 0) return;
        Bytes packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
        const ngtcp2_ssize n =
            ngtcp2_crypto_write_retry(packet.data(), packet.size(), attempt->version, &attempt->scid, &retry_scid,
                                      &attempt->dcid, token, static_cast<size_t>(token_length));
        if (n <= 0) return;
        packet.resize(static_cast<size_t>(n));
        ++self->retries_;
        asio::co_spawn(self->strand_, self->send_detached(std::move(packet), attempt->remote), asio::detached);
    });
}

void EndpointCore::refuse(std::shared_ptr<IncomingAttempt> attempt) {
    asio::post(strand_, [self = shared_from_this(), attempt = std::move(attempt)] {
        if (attempt->decided) return;
        attempt->decided = true;
        self->pending_.erase(id_key(attempt->dcid.data, attempt->dcid.datalen));
        self->update_counts();
        if (!self->accepting()) return;
        Bytes packet(NGTCP2_MAX_UDP_PAYLOAD_SIZE);
        const ngtcp2_ssize n =
            ngtcp2_crypto_write_connection_close(packet.data(), packet.size(), attempt->version, &attempt->scid,
                                                 &attempt->dcid, NGTCP2_CONNECTION_REFUSED, nullptr, 0);
        if (n <= 0) return;
        packet.resize(static_cast<size_t>(n));
        ++self->refusals_;
        asio::co_spawn(self->strand_, self->send_detached(std::move(packet), attempt->remote), asio::detached);
    });
}

void EndpointCore::ignore(std::shared_ptr<IncomingAttempt> attempt) {
    asio::post(strand_, [self = shared_from_this(), attempt = std::move(attempt)] {
        if (attempt->decided) return;
        attempt->decided = true;
        self->pending_.erase(id_key(attempt->dcid.data, attempt->dcid.datalen));
        self->update_counts();
    });
}

asio::awaitable<std::shared_ptr<ConnectionCore>> EndpointCore::connect(Address remote, ClientConfig config) {
    if (closed_ || released_) throw NetError("connect", "endpoint closed");
    if (remote.protocol() != local_.protocol()) throw NetError("connect", "address family differs from the socket's");
    auto connection = ConnectionCore::create_client(shared_from_this(), remote, config);
    connections_.insert(connection);
    handshaking_.insert(connection.get());
    update_counts();
    connection->start();
    co_return connection;
}

// ---------------------------------------------------------------------------------------------
// Handles

struct Endpoint::Handle {
    explicit Handle(std::shared_ptr<EndpointCore> endpoint) : core(std::move(endpoint)) {}
    ~Handle() { core->release(); }
    std::shared_ptr<EndpointCore> core;
};

Endpoint::Endpoint(std::shared_ptr<EndpointCore> core) : handle_(std::make_shared<Handle>(std::move(core))) {
    handle_->core->start();
}

Endpoint Endpoint::client(const asio::any_io_executor& executor, std::shared_ptr<DatagramSocket> socket) {
    return Endpoint(std::make_shared<EndpointCore>(executor, std::move(socket), nullptr));
}

Endpoint Endpoint::server(const asio::any_io_executor& executor, std::shared_ptr<DatagramSocket> socket,
                          ServerConfig config) {
    auto context = std::make_shared<ServerContext>();
    context->credentials = TlsCredentials::raw_public_key(config.identity);
    context->config = std::move(config);
    return Endpoint(std::make_shared<EndpointCore>(executor, std::move(socket), std::move(context)));
}

Address Endpoint::local_address() const {
    return handle_->core->local_address();
}

asio::awaitable<Connection> Endpoint::connect(Address remote, ClientConfig config) const {
    const auto& core = handle_->core;
    auto connection = co_await run_on(core->strand(), core->connect(remote, std::move(config)));
    // The handle first: a failed handshake then still closes and frees the connection.
    Connection handle(connection);
    co_await asio::co_spawn(connection->strand(), tracked(connection->wait_established()), asio::use_awaitable);
    co_return handle;
}

asio::awaitable<std::optional<Incoming>> Endpoint::accept() const {
    const auto& core = handle_->core;
    auto attempt = co_await run_on(core->strand(), core->accept());
    if (!attempt) co_return std::nullopt;
    co_return Incoming(core, std::move(attempt));
}

void Endpoint::close(uint64_t code, std::string_view reason) const {
    handle_->core->close(code, std::string(reason));
}

asio::awaitable<void> Endpoint::wait_idle() const {
    const auto& core = handle_->core;
    co_await run_on(core->strand(), core->wait_idle());
}

EndpointStats Endpoint::stats() const {
    return handle_->core->stats();
}

Incoming::Incoming(std::shared_ptr<EndpointCore> endpoint, std::shared_ptr<IncomingAttempt> attempt)
    : endpoint_(std::move(endpoint)),
      attempt_(std::move(attempt)),
      remote_(attempt_->remote),
      validated_(attempt_->validated) {}

Incoming::~Incoming() {
    ignore();
}

void Incoming::retry() {
    if (attempt_) endpoint_->retry(std::move(attempt_));
    attempt_.reset();
}

void Incoming::refuse() {
    if (attempt_) endpoint_->refuse(std::move(attempt_));
    attempt_.reset();
}

void Incoming::ignore() {
    if (attempt_) endpoint_->ignore(std::move(attempt_));
    attempt_.reset();
}

asio::awaitable<Connection> Incoming::accept() {
    if (!attempt_) throw NetError("connect", "the attempt was already answered");
    auto attempt = std::move(attempt_);
    auto connection = co_await run_on(endpoint_->strand(), endpoint_->accept_attempt(std::move(attempt)));
    Connection handle(connection);
    co_await asio::co_spawn(connection->strand(), tracked(connection->wait_established()), asio::use_awaitable);
    co_return handle;
}

}  // namespace vorblen::net::quic
