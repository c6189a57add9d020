/*
 * Runs one QUIC connection on ngtcp2 and GnuTLS, with the protocol work on one strand and the
 * values other threads ask for behind mutex_. Datagrams are queued by deliver and fed to ngtcp2 by
 * process_inbound; ngtcp2 calls back into the core, which fills stream buffers and wakes waiting
 * coroutines. Sending goes from wake through flush_sequence to write_packets and send_packets,
 * while drive keeps the timer and cleans up once the state is Closed. The create functions return
 * a registered core that start then sets going. Stream and Connection are handles that hop onto
 * the strand; dropping the last one closes the connection.
 */
#include "vorblen_net/quic/connection.h"

#include <algorithm>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "vorblen_net/crypto/random.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/quic/connection_core.h"
#include "vorblen_net/quic/endpoint_core.h"
#include "vorblen_net/runtime/buffer_pool.h"

namespace vorblen::net::quic {

// Closes the connection when the application holds no handle of it any more.
struct ConnectionHandle {
    explicit ConnectionHandle(std::shared_ptr<ConnectionCore> connection) : core(std::move(connection)) {}
    ~ConnectionHandle() { core->release(); }
    std::shared_ptr<ConnectionCore> core;
};

namespace {

using Clock = std::chrono::steady_clock;

// Work per wake-up of the inbound queue, so that one busy peer cannot hold the strand.
constexpr size_t kDatagramsPerWake = 64;
// Datagrams that may wait for the strand; more are dropped like a full socket buffer would.
constexpr size_t kMaxQueuedDatagrams = 256;
// Also bounds tx_buffer_: with 1200-byte packets it grows to at most 64 * 1200 = 76800 bytes.
constexpr size_t kMaxPacketsPerFlush = 64;
// How much earlier a new deadline must be before the armed timer is moved to it.
constexpr std::chrono::milliseconds kTimerSlack{1};
// Deadlines closer than this are waited for on the strand, a bounded number of times in a row.
constexpr std::chrono::microseconds kNearDeadline{100};
constexpr size_t kMaxNearRounds = 64;
constexpr size_t kMaxVectors = 8;
constexpr size_t kMaxReasonLength = 1024;
constexpr size_t kClientInitialDcidLength = 16;
constexpr uint8_t kAlertNoApplicationProtocol = 120;
// Our verifier's refusals end the handshake with access_denied; GnuTLS would say bad_certificate.
constexpr uint8_t kAlertAccessDenied = 49;

// The inverse of now_timestamp. Both count nanoseconds from the steady clock's epoch, so an expiry
// from ngtcp2 converts straight into a time the timer can wait for; timestamps from another clock
// would make these deadlines meaningless.
Clock::time_point from_timestamp(ngtcp2_tstamp timestamp) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(timestamp)));
}

ngtcp2_duration nanoseconds(std::chrono::milliseconds duration) {
    return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(duration).count());
}

// Only points at the bytes of `address` and copies nothing, so the Address must outlive the use of
// the result, and of path_of's result as well: pass named objects, not temporaries. The const_cast
// is needed because ngtcp2_addr holds a non-const pointer.
ngtcp2_addr address_of(const Address& address) {
    return {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(address.data())),
            static_cast<ngtcp2_socklen>(address.size())};
}

ngtcp2_path path_of(const Address& local, const Address& remote) {
    return {address_of(local), address_of(remote), nullptr};
}

// Copies the bytes out, so the result stays valid after the ngtcp2 path it was read from is gone
// or overwritten by the next packet.
Address address_from(const ngtcp2_addr& address) {
    Address out;
    std::memcpy(out.data(), address.addr, std::min<size_t>(address.addrlen, out.capacity()));
    out.resize(address.addrlen);
    return out;
}

ConnectionCore* core_of(void* user_data) {
    return static_cast<ConnectionCore*>(user_data);
}

// Nothing thrown crosses into C: the first exception is kept and the call fails.
template <typename Body>
int guarded(void* user_data, Body&& body) {
    try {
        return body();
    } catch (...) {
        core_of(user_data)->keep_first_error(std::current_exception());
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
}

// The way from the GnuTLS session back to the ngtcp2_conn for ngtcp2's crypto helpers: user_data
// is the core, set in its constructor.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return core_of(ref->user_data)->native();
}

// GnuTLS calls this during the handshake; the session pointer holds the core's conn_ref_. A
// nonzero result fails the handshake. Why it failed is kept in refusal_ or first_error_, and
// handle_error reads it once the ngtcp2 call has returned.
int verify_peer(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* core = core_of(ref->user_data);
    try {
        return core->on_verify_peer() ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
    } catch (...) {
        core->keep_first_error(std::current_exception());
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
}

// A failure here makes the running ngtcp2 call return an error, which reaches handle_error; by
// then the core has stored which alert to send.
int on_handshake_completed(ngtcp2_conn*, void* user) {
    return guarded(user, [&] { return core_of(user)->on_handshake_completed() ? 0 : NGTCP2_ERR_CALLBACK_FAILURE; });
}

int on_handshake_confirmed(ngtcp2_conn*, void* user) {
    return guarded(user, [&] {
        core_of(user)->on_handshake_confirmed();
        return 0;
    });
}

// ngtcp2 delivers the data of a stream in order and without gaps, so the offset is ignored. The
// FIN may come with no data at all.
int on_recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t length,
                        void* user, void*) {
    return guarded(user, [&] {
        core_of(user)->on_stream_data(id, {data, length}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
        return 0;
    });
}

int on_acked_stream_data(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t length, void* user, void*) {
    return guarded(user, [&] {
        core_of(user)->on_stream_acked(id, offset, length);
        return 0;
    });
}

// ngtcp2 calls this for streams the peer opens; our own are entered into streams_ by open_stream.
int on_stream_open(ngtcp2_conn*, int64_t id, void* user) {
    return guarded(user, [&] {
        core_of(user)->on_stream_open(id);
        return 0;
    });
}

int on_stream_close(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* user, void*) {
    return guarded(user, [&] {
        core_of(user)->on_stream_close(id);
        return 0;
    });
}

int on_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* user, void*) {
    return guarded(user, [&] {
        core_of(user)->on_stream_reset(id);
        return 0;
    });
}

int on_extend_max_streams(ngtcp2_conn*, uint64_t, void* user) {
    return guarded(user, [&] {
        core_of(user)->on_extend_max_streams();
        return 0;
    });
}

int on_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
    return guarded(user, [&] {
        core_of(user)->on_extend_max_stream_data(id);
        return 0;
    });
}

int on_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
    core_of(user)->on_stateless_reset();
    return 0;
}

int on_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user) {
    return guarded(user, [&] {
        core_of(user)->on_new_connection_id(cid, token, length);
        return 0;
    });
}

int on_remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    return guarded(user, [&] {
        core_of(user)->on_remove_connection_id(cid);
        return 0;
    });
}

void fill_random_bytes(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) {
    // Padding and packet-number skips; a failing system source has no better answer here.
    try {
        crypto::fill_random({dest, length});
    } catch (...) {
        std::memset(dest, 0, length);
    }
}

// The table through which ngtcp2 drives the core. Keys, packet protection and handshake bytes go
// to ngtcp2's crypto helpers, while stream, handshake and connection id events come to the core.
// The roles differ in how the first keys are made, and a client must also be able to answer a
// Retry.
ngtcp2_callbacks callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = on_handshake_completed;
    cb.handshake_confirmed = on_handshake_confirmed;
    cb.recv_stream_data = on_recv_stream_data;
    cb.acked_stream_data_offset = on_acked_stream_data;
    cb.stream_open = on_stream_open;
    cb.stream_close = on_stream_close;
    cb.stream_reset = on_stream_reset;
    cb.extend_max_local_streams_bidi = on_extend_max_streams;
    cb.extend_max_stream_data = on_extend_max_stream_data;
    cb.recv_stateless_reset = on_recv_stateless_reset;
    cb.rand = fill_random_bytes;
    cb.get_new_connection_id = on_get_new_connection_id;
    cb.remove_connection_id = on_remove_connection_id;
    return cb;
}

// Limits that stay on our side. initial_ts has to come from the same clock as the timestamps of
// all later calls. The two maximum windows cap how far ngtcp2 may enlarge the receive windows by
// itself.
ngtcp2_settings settings_of(const TransportConfig& transport) {
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_timestamp();
    settings.max_tx_udp_payload_size = transport.max_udp_payload_size;
    settings.handshake_timeout = nanoseconds(transport.handshake_timeout);
    settings.max_window = transport.max_connection_window;
    settings.max_stream_window = transport.max_stream_window;
    return settings;
}

// What we announce to the peer. Both bidirectional stream windows are equal, so a stream gets the
// same credit whichever side opened it. on_stream_open relies on the unidirectional stream limit
// being 0.
ngtcp2_transport_params params_of(const TransportConfig& transport) {
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = transport.stream_window;
    params.initial_max_stream_data_bidi_remote = transport.stream_window;
    params.initial_max_stream_data_uni = 0;
    params.initial_max_data = transport.connection_window;
    params.initial_max_streams_bidi = transport.max_concurrent_streams;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = nanoseconds(transport.idle_timeout);
    return params;
}

}  // namespace

// Data lies in a row of blocks that are all full except possibly the last; size_ counts the unread
// bytes. If kBlockSize were 4, appending 10 bytes to an empty buffer would give blocks of 4, 4 and
// 2, and the next append would fill up the last one first.
void ReceiveBuffer::append(ByteView data) {
    size_ += data.size();
    while (!data.empty()) {
        if (blocks_.empty() || blocks_.back().size() == kBlockSize) {
            if (spare_.empty()) {
                blocks_.emplace_back();
                // Reserving the whole block up front means that the inserts below never
                // reallocate. Spare blocks were cleared, which keeps their capacity, so they need
                // no reserve.
                blocks_.back().reserve(kBlockSize);
            } else {
                blocks_.push_back(std::move(spare_.back()));
                spare_.pop_back();
            }
        }
        Bytes& block = blocks_.back();
        const size_t take = std::min(data.size(), kBlockSize - block.size());
        block.insert(block.end(), data.begin(), data.begin() + take);
        data = data.subspan(take);
    }
}

// head_ is how much of the front block has been read. Continuing the example of 4, 4 and 2 bytes:
// reading 5 empties the first block, takes one byte of the second and leaves head_ at 1 and size_
// at 5. Returns less than asked for when the data runs out, and 0 when there is none.
size_t ReceiveBuffer::read(MutableByteView out) {
    size_t done = 0;
    while (done < out.size() && size_ > 0) {
        Bytes& block = blocks_.front();
        const size_t n = std::min(out.size() - done, block.size() - head_);
        std::memcpy(out.data() + done, block.data() + head_, n);
        head_ += n;
        done += n;
        size_ -= n;
        if (head_ == block.size()) {
            head_ = 0;
            block.clear();
            // The only block stays in place, empty, for the next append. Others move to the spares
            // up to kSpareBlocks, beyond which their memory is freed.
            if (blocks_.size() > 1) {
                if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(block));
                blocks_.pop_front();
            }
        }
    }
    return done;
}

// The same walk as read, but appending to `out`, which may reallocate it; what `out` already holds
// is kept.
size_t ReceiveBuffer::read_append(Bytes& out, size_t max) {
    size_t done = 0;
    while (done < max && size_ > 0) {
        Bytes& block = blocks_.front();
        const size_t n = std::min(max - done, block.size() - head_);
        out.insert(out.end(), block.begin() + static_cast<std::ptrdiff_t>(head_),
                   block.begin() + static_cast<std::ptrdiff_t>(head_ + n));
        head_ += n;
        done += n;
        size_ -= n;
        if (head_ == block.size()) {
            head_ = 0;
            block.clear();
            if (blocks_.size() > 1) {
                if (spare_.size() < kSpareBlocks) spare_.push_back(std::move(block));
                blocks_.pop_front();
            }
        }
    }
    return done;
}

void ReceiveBuffer::clear() {
    blocks_.clear();
    spare_.clear();
    head_ = 0;
    size_ = 0;
}

// Ids are raw bytes that may contain zeros, so the length is passed explicitly and the string
// serves only as a container.
std::string id_key(const uint8_t* data, size_t length) {
    return std::string(reinterpret_cast<const char*>(data), length);
}

// `length` is not checked: it must fit the array in ngtcp2_cid, NGTCP2_MAX_CIDLEN bytes.
ngtcp2_cid random_cid(size_t length) {
    ngtcp2_cid cid{};
    cid.datalen = length;
    crypto::fill_random({cid.data, length});
    return cid;
}

ngtcp2_tstamp now_timestamp() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

// ---------------------------------------------------------------------------------------------
// Set-up

ConnectionCore::ConnectionCore(PrivateTag, std::shared_ptr<EndpointCore> endpoint, bool server,
                               const TransportConfig& transport, const Address& remote)
    : endpoint_(std::move(endpoint)),
      strand_(asio::make_strand(endpoint_->executor())),
      server_(server),
      transport_(transport),
      local_(endpoint_->local_address()),
      established_waiters_(strand_),
      acceptors_(strand_),
      openers_(strand_),
      timer_(strand_),
      remote_(remote) {
    // GnuTLS and ngtcp2 get back to this object through conn_ref_, so the core must keep its
    // address for life. It lives in a shared_ptr and is never moved.
    conn_ref_.get_conn = get_conn;
    conn_ref_.user_data = this;
}

// Either pointer is still null when a create function threw half way, hence the checks.
ConnectionCore::~ConnectionCore() {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
}

// conn_ must exist already, since the session is attached to it. The session keeps a pointer to
// conn_ref_, which is a member and so lasts as long as the session does.
void ConnectionCore::setup_tls(const TlsSessionSetup& setup) {
    tls_ = new_tls_session(setup, &conn_ref_);
    ngtcp2_conn_set_tls_native_handle(conn_, tls_);
}

// Routes datagrams with this id to the connection and remembers the id, so that finish_connection
// can take the route away again. Needs shared_from_this and therefore cannot run in the
// constructor.
void ConnectionCore::register_connection_id(const ngtcp2_cid& cid) {
    endpoint_->register_connection_id({cid.data, cid.datalen}, shared_from_this());
    connection_ids_.push_back(id_key(cid.data, cid.datalen));
}

void ConnectionCore::register_remote() {
    endpoint_->register_remote(remote_address(), shared_from_this());
}

// Throws NetError when ngtcp2 refuses the settings; nothing has been registered at the endpoint by
// then, so dropping the core is all the clean-up needed. The returned core sends nothing before
// start.
std::shared_ptr<ConnectionCore> ConnectionCore::create_client(std::shared_ptr<EndpointCore> endpoint,
                                                              const Address& remote, const ClientConfig& config) {
    auto credentials = config.offer_x509_for_testing ? TlsCredentials::x509_for_testing(config.identity)
                                                     : TlsCredentials::raw_public_key(config.identity);
    auto core = std::make_shared<ConnectionCore>(PrivateTag{}, std::move(endpoint), false, config.transport, remote);
    core->credentials_ = std::move(credentials);
    core->alpn_offered_ = config.alpn;
    core->accept_peer_key_ = config.accept_peer_key;

    // The peer is addressed by dcid until it has chosen an id of its own. scid is the one the peer
    // will address us by, so that one alone is registered below.
    const ngtcp2_cid dcid = random_cid(kClientInitialDcidLength);
    const ngtcp2_cid scid = random_cid(kConnectionIdLength);
    const ngtcp2_callbacks cb = callbacks(false);
    const ngtcp2_settings settings = settings_of(config.transport);
    const ngtcp2_transport_params params = params_of(config.transport);
    const ngtcp2_path path = path_of(core->local_, remote);
    // ngtcp2 gets the raw core pointer as user data for the callbacks. This holds because the core
    // owns conn_ and deletes it in its destructor.
    const int rv = ngtcp2_conn_client_new(&core->conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                          &params, nullptr, core.get());
    if (rv != 0) throw NetError("connect", ngtcp2_strerror(rv));
    core->setup_tls({false, core->credentials_.get(), config.alpn, config.server_name, verify_peer});
    if (config.transport.keep_alive.count() > 0) {
        ngtcp2_conn_set_keep_alive_timeout(core->conn_, nanoseconds(config.transport.keep_alive));
    }
    core->register_connection_id(scid);
    core->register_remote();
    return core;
}

// Like create_client, for an attempt the endpoint has taken in. The credentials are shared through
// the context instead of being built for each connection. The client's first packet is not read
// here; until one was, flush sends nothing.
std::shared_ptr<ConnectionCore> ConnectionCore::create_server(std::shared_ptr<EndpointCore> endpoint,
                                                              const IncomingAttempt& attempt,
                                                              std::shared_ptr<const ServerContext> context) {
    const ServerConfig& config = context->config;
    auto core =
        std::make_shared<ConnectionCore>(PrivateTag{}, std::move(endpoint), true, config.transport, attempt.remote);
    core->credentials_ = context->credentials;
    core->alpn_offered_ = config.alpn;
    core->accept_peer_key_ = config.accept_peer_key;

    const ngtcp2_cid scid = random_cid(kConnectionIdLength);
    const ngtcp2_callbacks cb = callbacks(true);
    ngtcp2_settings settings = settings_of(config.transport);
    // A validated attempt brought a token back, which ngtcp2 is told about in its settings.
    if (attempt.validated) settings.token = {const_cast<uint8_t*>(attempt.token.data()), attempt.token.size()};
    ngtcp2_transport_params params = params_of(config.transport);
    params.original_dcid = attempt.original_dcid;
    // After a Retry the client addresses us by the id that the Retry gave it, so attempt.dcid is
    // that id and no longer the first one. The client compares both ids with what it saw and fails
    // the handshake if they do not match.
    if (attempt.validated) {
        params.retry_scid = attempt.dcid;
        params.retry_scid_present = 1;
    }
    params.stateless_reset_token_present = 1;
    const ByteView secret = core->endpoint_->reset_secret();
    // The token is derived from the endpoint's secret and the id, so it can be computed again from
    // these two when the connection itself is forgotten.
    if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, secret.data(), secret.size(),
                                                     &scid) != 0) {
        throw NetError("connect", "stateless reset token");
    }
    const ngtcp2_path path = path_of(core->local_, attempt.remote);
    const int rv = ngtcp2_conn_server_new(&core->conn_, &attempt.scid, &scid, &path, attempt.version, &cb, &settings,
                                          &params, nullptr, core.get());
    if (rv != 0) throw NetError("connect", ngtcp2_strerror(rv));
    core->setup_tls({true, core->credentials_.get(), config.alpn, {}, verify_peer});
    core->register_connection_id(scid);
    // The client goes on using the id it addressed its first packet to until it has seen ours;
    // without this route its next handshake packets would not find the connection.
    core->register_connection_id(attempt.dcid);
    core->register_remote();
    return core;
}

// Call once, after creation. Taking the RTT first gives rtt() ngtcp2's initial estimate until
// there is a measured one.
void ConnectionCore::start() {
    update_rtt();
    asio::co_spawn(strand_, drive(), asio::detached);
}

// ---------------------------------------------------------------------------------------------
// Queries from any thread

std::optional<CloseReason> ConnectionCore::close_reason() const {
    // mutex_ guards the close reason, remote address, peer certificates, peer key and ALPN. They
    // are written on the strand and copied out here, so callers hold no reference into the core.
    std::lock_guard lock(mutex_);
    return close_reason_;
}

Address ConnectionCore::remote_address() const {
    std::lock_guard lock(mutex_);
    return remote_;
}

PeerCertificates ConnectionCore::peer_certificates() const {
    std::lock_guard lock(mutex_);
    return peer_;
}

std::optional<PublicKey> ConnectionCore::peer_public_key() const {
    std::lock_guard lock(mutex_);
    return peer_key_;
}

std::string ConnectionCore::alpn() const {
    std::lock_guard lock(mutex_);
    return alpn_;
}

// Made anew for each waiter, with the recorded reason if there is one already.
NetError ConnectionCore::connection_error() const {
    const auto reason = close_reason();
    return NetError("connection", reason ? reason->description : "closed");
}

// ---------------------------------------------------------------------------------------------
// Driving. The driver keeps the one timer and ends the connection; sending runs in
// flush_sequence, started by wake(). Waking the sender touches the timer only when the deadline
// moved earlier: every re-arm of an Asio timer is a system call.
asio::awaitable<void> ConnectionCore::drive() {
    // Runs from start until the state is Closed, and holds the core alive meanwhile. The timer has
    // to be re-armed on each round, since both sending and receiving move the deadline.
    LiveToken task(LiveToken::Kind::Task);
    const auto self = shared_from_this();
    wake();
    while (state_ != State::Closed) {
        // Setting an expiry costs a system call and cancels pending waits, so an unchanged
        // deadline is left alone.
        if (const auto next = deadline(); timer_.expiry() != next) timer_.expires_at(next);
        asio::error_code error;
        co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, error));
        // An error means that flush_sequence cancelled the wait: either the deadline moved closer,
        // and the loop arms the timer again, or the state is Closed, and the loop ends. Only a
        // real expiry is passed on to ngtcp2.
        if (!error) {
            on_timeout();
            wake();
        }
    }
    finish_connection();
}

// Call on the strand after any change that may give something to send. flushing_ allows one
// flush_sequence at a time, which protects tx_buffer_ and tx_packets_ while a send is suspended; a
// call in the meantime only asks the running one for another round.
void ConnectionCore::wake() {
    if (flushing_) {
        flush_again_ = true;
        return;
    }
    flushing_ = true;
    // Posted, never inline: callers are in the middle of their own work on the strand.
    asio::post(strand_,
               [self = shared_from_this()] { asio::co_spawn(self->strand_, self->flush_sequence(), asio::detached); });
}

asio::awaitable<void> ConnectionCore::flush_sequence() {
    LiveToken task(LiveToken::Kind::Task);
    const auto self = shared_from_this();
    for (size_t rounds = 0;; ++rounds) {
        do {
            // Cleared before flushing, not after: a wake that arrives while flush is suspended in
            // a send sets it again and gets its round.
            flush_again_ = false;
            tx_limited_ = false;
            co_await flush();
            if (tx_limited_ && state_ != State::Closed) {
                // Stopped at the packet limit, not for want of window or data: go on at once, after
                // what else waits on the strand (acknowledgements among it), not through the timer.
                flush_again_ = true;
                co_await asio::post(strand_, asio::use_awaitable);
            }
        } while (flush_again_ && state_ != State::Closed);
        // A deadline a few microseconds off (pacing between bursts, mostly) is met by going round
        // the strand again: arming the kernel's timer for it costs more than the wait.
        const auto next = deadline();
        // Four ways out: the connection is done, 64 short waits in a row were used up, no deadline
        // is set, or it is more than 100 microseconds away. A deadline already past gives a
        // negative difference, so it stays in the loop and is handled at once.
        if (state_ == State::Closed || rounds == kMaxNearRounds || next == Clock::time_point::max() ||
            next - Clock::now() > kNearDeadline) {
            break;
        }
        co_await asio::post(strand_, asio::use_awaitable);
        if (Clock::now() >= next) on_timeout();
    }
    flushing_ = false;
    // Let the driver re-arm when the deadline came clearly closer, and end when the connection
    // did; a deadline a little earlier than the armed one is not worth the system call.
    const auto next = deadline();
    // With a timer armed for 50 ms from now, a deadline at 49.5 ms changes nothing, while one at
    // 20 ms cancels the wait. A Closed state must always cancel, or drive would sleep until the
    // old expiry before it cleans up.
    if (state_ == State::Closed || (next != Clock::time_point::max() && next + kTimerSlack < timer_.expiry())) {
        timer_.cancel();
    }
}

// While closing or draining our own deadline counts and ngtcp2's timers are ignored. UINT64_MAX is
// ngtcp2's way of saying that no timer is set; converting it would overflow the clock's range.
Clock::time_point ConnectionCore::deadline() const {
    if (state_ == State::Closing || state_ == State::Draining) return closing_deadline_;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    if (expiry == UINT64_MAX) return Clock::time_point::max();
    return from_timestamp(expiry);
}

// In the closing states the only thing left to time is their end. Otherwise ngtcp2 handles
// whatever expired, such as loss detection, and reports an idle or handshake timeout as an error,
// which handle_error turns into the close reason.
void ConnectionCore::on_timeout() {
    if (state_ == State::Closing || state_ == State::Draining) {
        if (Clock::now() >= closing_deadline_) state_ = State::Closed;
        return;
    }
    if (!open()) return;
    const int rv = ngtcp2_conn_handle_expiry(conn_, now_timestamp());
    if (rv != 0) handle_error(rv);
    update_rtt();
}

// ngtcp2 0.12 paces by the 333 ms initial RTT until it has a sample, which holds a client's
// Finished some 20 ms behind its Initial; until then the first flights are bounded by the
// congestion window and the anti-amplification limit alone.
bool ConnectionCore::has_rtt_sample() const {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    return stat.first_rtt_sample_ts != 0 && stat.first_rtt_sample_ts != UINT64_MAX;
}

// Copies the smoothed RTT to a field of its own, so that rtt() does not need to touch conn_, which
// belongs to the strand.
void ConnectionCore::update_rtt() {
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(conn_, &stat);
    rtt_ns_ = static_cast<int64_t>(stat.smoothed_rtt);
}

// One round of sending. In Closing, only the stored close packet goes out, once each time
// close_send_pending_ is set; in Draining and Closed nothing does.
asio::awaitable<void> ConnectionCore::flush() {
    if (state_ == State::Closing) {
        if (close_send_pending_ && !close_packet_.empty()) {
            close_send_pending_ = false;
            try {
                const Transmit transmit{close_destination_, close_packet_, close_packet_.size()};
                co_await endpoint_->socket().send(transmit);
            } catch (const NetError&) {
                // Lost like any packet; the peer's next packet brings another try.
            }
        }
        co_return;
    }
    // A server has no keys to write with before it read the client's first Initial.
    if (!open() || (server_ && !read_any_)) co_return;
    write_packets();
    co_await send_packets();
}

// The first stream in the queue with something to send that is not blocked. Streams with nothing
// left are taken out on the way and `queued` is cleared, so that queue_for_sending can enter them
// again. Blocked ones keep their place.
std::shared_ptr<StreamState> ConnectionCore::next_sendable() {
    for (auto it = send_queue_.begin(); it != send_queue_.end();) {
        StreamState& stream = **it;
        if (stream.write_shut || stream.closed || !stream.has_unsent()) {
            stream.queued = false;
            it = send_queue_.erase(it);
            continue;
        }
        if (!stream.blocked) return *it;
        ++it;
    }
    return nullptr;
}

// Points ngtcp2 at the unsent bytes without copying. With chunks of 1000 and 500 bytes and 1200
// sent, send_index is 1 and send_chunk_offset 1000, so skip is 200 and the single vector covers
// the last 300 bytes. `total` may be less than all unsent data when the vectors run out.
size_t ConnectionCore::gather(StreamState& stream, ngtcp2_vec* vectors, size_t capacity, uint64_t& total) const {
    size_t count = 0;
    total = 0;
    uint64_t skip = stream.sent - stream.send_chunk_offset;
    for (size_t i = stream.send_index; i < stream.chunks.size() && count < capacity; ++i) {
        Bytes& chunk = stream.chunks[i];
        vectors[count].base = chunk.data() + skip;
        vectors[count].len = chunk.size() - skip;
        total += vectors[count].len;
        ++count;
        skip = 0;
    }
    return count;
}

// A negative length means that the packet took nothing from the stream. Chunks that are sent
// completely are only stepped over: ngtcp2 may need their bytes for a retransmission, so
// on_stream_acked frees them.
void ConnectionCore::account_sent(StreamState& stream, ngtcp2_ssize length, bool fin) {
    if (length < 0) return;
    stream.sent += static_cast<uint64_t>(length);
    while (stream.send_index < stream.chunks.size() &&
           stream.send_chunk_offset + stream.chunks[stream.send_index].size() <= stream.sent) {
        stream.send_chunk_offset += stream.chunks[stream.send_index].size();
        ++stream.send_index;
    }
    if (fin && stream.sent == stream.written) stream.fin_sent = true;
}

// Fills tx_buffer_ with as many packets as congestion control and the limit allow, and lists them
// in tx_packets_ for send_packets. It does not suspend, so stream state cannot change between two
// packets.
void ConnectionCore::write_packets() {
    tx_packets_.clear();
    const size_t packet_size = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
    const size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
    // A quantum of 12000 bytes and packets of 1200 give 10 packets. The lower bound of 1 lets a
    // connection with a tiny quantum still send.
    const size_t max_packets = std::clamp<size_t>(quantum / packet_size, 1, kMaxPacketsPerFlush);
    if (tx_buffer_.size() < max_packets * packet_size) tx_buffer_.resize(max_packets * packet_size);
    // `blocked` holds for one pass only; credit may have come since the last one.
    for (auto& stream : send_queue_) stream->blocked = false;

    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    const ngtcp2_tstamp now = now_timestamp();
    size_t used = 0;
    while (tx_packets_.size() < max_packets) {
        const auto stream = next_sendable();
        ngtcp2_vec vectors[kMaxVectors];
        size_t count = 0;
        uint64_t total = 0;
        // MORE lets ngtcp2 leave a packet open when there is room, so that data of several streams
        // can share it. Without a stream, id -1 finishes an open packet or writes one with control
        // frames such as acknowledgements.
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        int64_t stream_id = -1;
        if (stream) {
            stream_id = stream->id;
            count = gather(*stream, vectors, kMaxVectors, total);
            // FIN is offered only if the gathered bytes reach the end of what was written; when
            // more chunks remain than fit the vectors, it waits for a later call.
            if (stream->fin_requested && stream->sent + total == stream->written) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize stream_bytes = -1;
        const ngtcp2_ssize n =
            ngtcp2_conn_writev_stream(conn_, &path.path, &info, tx_buffer_.data() + used, packet_size, &stream_bytes,
                                      flags, stream_id, count ? vectors : nullptr, count, now);
        // ngtcp2 sends the FIN only along with the last offered byte. If 3000 bytes were offered
        // and 1100 fitted, the FIN is still to come. A FIN on its own has total 0 and stream_bytes
        // 0 and counts as sent.
        const bool fin =
            (flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream_bytes >= 0 && static_cast<uint64_t>(stream_bytes) == total;
        if (n < 0) {
            // The packet is still open. `used` stays as it is because ngtcp2 requires the same
            // buffer position until the packet is finished.
            if (n == NGTCP2_ERR_WRITE_MORE) {
                account_sent(*stream, stream_bytes, fin);
                continue;
            }
            // No flow control credit for this stream: next_sendable passes over it for the rest of
            // the pass, and the loop ends since the choice gets smaller.
            if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                stream->blocked = true;
                continue;
            }
            if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
                // The peer asked us to stop (STOP_SENDING): ngtcp2 reset our side.
                stream->write_shut = true;
                stream->writers.notify_all();
                continue;
            }
            handle_error(static_cast<int>(n));
            break;
        }
        if (stream) {
            account_sent(*stream, stream_bytes, fin);
            if (stream->has_unsent() && !send_queue_.empty() && send_queue_.front() == stream) {
                send_queue_.pop_front();  // to the back: streams take turns packet by packet
                send_queue_.push_back(stream);
            }
        }
        // Nothing more to send, or no permission from congestion control or pacing; the expiry of
        // ngtcp2 tells when to try again.
        if (n == 0) break;
        tx_packets_.push_back({used, static_cast<size_t>(n), address_from(path.path.remote)});
        // Packets lie back to back, without gaps, which is what lets send_packets hand a run of
        // them to the system as one block.
        used += static_cast<size_t>(n);
    }
    if (open() && has_rtt_sample()) ngtcp2_conn_update_pkt_tx_time(conn_, now);
    tx_limited_ = tx_packets_.size() == max_packets;
    // The order below matters: the old address is unregistered while remote_ still holds it, and
    // register_remote reads the new one.
    if (!tx_packets_.empty() && tx_packets_.front().destination != remote_address()) {
        // The peer moved (NAT rebinding): its stateless resets now come from there.
        endpoint_->unregister_remote(remote_address(), this);
        {
            std::lock_guard lock(mutex_);
            remote_ = tx_packets_.front().destination;
        }
        register_remote();
    }
}

// The packet list and buffer must stay untouched across the suspensions here; wake's single
// flush_sequence sees to that.
asio::awaitable<void> ConnectionCore::send_packets() {
    DatagramSocket& socket = endpoint_->socket();
    const size_t max_segments = std::max<size_t>(1, socket.max_send_segments());
    size_t i = 0;
    while (i < tx_packets_.size()) {
        // Equal-size packets to one destination go out as one segmented send; a shorter one
        // may end the run.
        const PacketSlot& first = tx_packets_[i];
        // Lengths of 1200, 1200, 700 and 1200 to one address go out as a run of three with 3100
        // bytes and then one packet alone, if the socket takes that many segments: after the short
        // packet the length check on its predecessor ends the run.
        size_t j = i + 1;
        size_t length = first.length;
        while (j < tx_packets_.size() && j - i < max_segments && tx_packets_[j].destination == first.destination &&
               tx_packets_[j].length <= first.length && tx_packets_[j - 1].length == first.length) {
            length += tx_packets_[j].length;
            ++j;
        }
        try {
            const Transmit transmit{first.destination, ByteView(tx_buffer_).subspan(first.offset, length),
                                    first.length};
            co_await socket.send(transmit);
        } catch (const NetError&) {
            // A datagram the system would not send is a lost packet; recovery resends its data.
        }
        // The connection may have begun to close during the send; its remaining packets are then
        // dropped in favour of the close packet.
        if (!open()) co_return;
        i = j;
    }
}

// ---------------------------------------------------------------------------------------------
// Receiving

void ConnectionCore::deliver(ByteView datagram, const Address& source, bool schedule) {
    {
        std::lock_guard lock(inbound_mutex_);
        if (inbound_closed_ || inbound_.size() >= kMaxQueuedDatagrams) return;
        Bytes copy;
        if (!spare_inbound_.empty()) {
            copy = std::move(spare_inbound_.back());
            spare_inbound_.pop_back();
        }
        copy.assign(datagram.begin(), datagram.end());
        inbound_.push_back({std::move(copy), source});
    }
    if (schedule) schedule_inbound();
}

// inbound_scheduled_ keeps at most one process_inbound posted, however many datagrams arrive
// before it runs.
void ConnectionCore::schedule_inbound() {
    std::lock_guard lock(inbound_mutex_);
    if (inbound_scheduled_ || inbound_.empty()) return;
    inbound_scheduled_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->process_inbound(); });
}

// The lock is held only to move datagrams in and out, not while ngtcp2 decrypts them, so deliver
// is not kept waiting. With 100 queued, this call takes 64 and posts itself for the other 36; the
// flag stays set meanwhile, so deliver posts no second one.
void ConnectionCore::process_inbound() {
    std::vector<Inbound> batch;
    {
        std::lock_guard lock(inbound_mutex_);
        while (!inbound_.empty() && batch.size() < kDatagramsPerWake) {
            batch.push_back(std::move(inbound_.front()));
            inbound_.pop_front();
        }
        if (inbound_.empty()) {
            inbound_scheduled_ = false;
        } else {
            asio::post(strand_, [self = shared_from_this()] { self->process_inbound(); });
        }
    }
    for (const auto& inbound : batch) on_datagram(inbound);
    {
        // Their memory takes the next datagrams: no allocation per datagram at full speed.
        std::lock_guard lock(inbound_mutex_);
        for (auto& inbound : batch) {
            if (spare_inbound_.size() == kDatagramsPerWake) break;
            spare_inbound_.push_back(std::move(inbound.datagram));
        }
    }
    if (conn_ && open()) update_rtt();
    // One wake for the whole batch: the acknowledgements, window updates and replies it caused can
    // share packets. The stream callbacks rely on it and do not wake the sender themselves.
    wake();
}

void ConnectionCore::on_datagram(const Inbound& inbound) {
    if (state_ == State::Closing) {
        // Answer a peer that keeps sending with our close again, less often each time.
        ++closing_received_;
        // The test holds for powers of two, so the close is repeated after the 1st, 2nd, 4th, 8th
        // and so on packet. process_inbound then wakes the sender.
        if ((closing_received_ & (closing_received_ - 1)) == 0) close_send_pending_ = true;
        return;
    }
    if (!open()) return;
    const ngtcp2_path path = path_of(local_, inbound.source);
    // The source goes in as the remote end of the path, which is how ngtcp2 notices that the
    // peer's address has changed.
    const ngtcp2_pkt_info info{};
    const int rv =
        ngtcp2_conn_read_pkt(conn_, &path, &info, inbound.datagram.data(), inbound.datagram.size(), now_timestamp());
    read_any_ = true;
    if (rv != 0) handle_error(rv);
}

// ---------------------------------------------------------------------------------------------
// The close path

void ConnectionCore::keep_first_error(std::exception_ptr error) {
    // The first exception is the cause; later ones may only follow from it. handle_error adds its
    // text to the description.
    if (!first_error_) first_error_ = std::move(error);
}

// The first reason stays. finish_connection depends on that when it offers a plain "closed" at the
// end.
void ConnectionCore::set_close_reason(CloseReason reason) {
    std::lock_guard lock(mutex_);
    if (!close_reason_) close_reason_ = std::move(reason);
}

// Turns an ngtcp2 error into the end of the connection. The first group of errors ends it without
// a packet, because the peer has closed, is gone or is not to be answered. The others send a close
// with the most precise alert known. Errors after the first are ignored, as the state is no longer
// open.
void ConnectionCore::handle_error(int error) {
    if (!open()) return;
    switch (error) {
        case NGTCP2_ERR_DRAINING: {
            // A stateless reset and a received close both show up as DRAINING. After a reset there
            // is no code or phrase from the peer to read.
            if (stateless_reset_) {
                enter_draining(CloseReason::stateless_reset());
                return;
            }
            ngtcp2_connection_close_error peer;
            ngtcp2_conn_get_connection_close_error(conn_, &peer);
            std::string reason(reinterpret_cast<const char*>(peer.reason), peer.reason ? peer.reasonlen : 0);
            enter_draining(peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                               ? CloseReason::peer_application(peer.error_code, std::move(reason))
                               : CloseReason::peer_transport(peer.error_code, std::move(reason)));
            return;
        }
        case NGTCP2_ERR_IDLE_CLOSE:
            enter_closed(CloseReason::timeout(CloseKind::IdleTimeout));
            return;
        case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
            enter_closed(CloseReason::timeout(CloseKind::HandshakeTimeout));
            return;
        case NGTCP2_ERR_DROP_CONN:
            enter_closed(CloseReason::local_transport(NGTCP2_INTERNAL_ERROR, "handshake failed: dropped"));
            return;
        case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
            enter_closed(CloseReason::local_transport(
                0, "handshake failed: version negotiation, the peer supports no QUIC version of ours"));
            return;
        default:
            break;
    }
    ngtcp2_connection_close_error close;
    ngtcp2_connection_close_error_default(&close);
    std::string description;
    // ngtcp2 only knows that a callback or the TLS layer failed. What our own checks stored says
    // more, so it comes before the generic crypto alert.
    if (refusal_) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, kAlertAccessDenied, nullptr, 0);
        description = "handshake failed: certificate refused: " + *refusal_;
    } else if (failure_alert_) {
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, *failure_alert_, nullptr, 0);
        description = failure_text_;
    } else if (error == NGTCP2_ERR_CRYPTO) {
        const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&close, alert, nullptr, 0);
        const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
        description = "handshake failed: crypto error, TLS alert " + std::to_string(alert) +
                      (name ? std::string(" (") + name + ")" : std::string());
    } else {
        ngtcp2_connection_close_error_set_transport_error_liberr(&close, error, nullptr, 0);
        description = std::string("connection error: ") + ngtcp2_strerror(error);
        if (first_error_) {
            try {
                std::rethrow_exception(first_error_);
            } catch (const std::exception& failure) {
                description += std::string(": ") + failure.what();
            } catch (...) {
            }
        }
        if (error == NGTCP2_ERR_DECRYPT || error == NGTCP2_ERR_AEAD_LIMIT_REACHED) description += " (crypto)";
    }
    enter_closing(close, CloseReason::local_transport(close.error_code, std::move(description)));
}

// Builds the close packet once and keeps it, so that it can be repeated without ngtcp2. Waiters
// are woken at once and see the reason, which is therefore set first; drive still runs until
// closing_deadline_ passes.
void ConnectionCore::enter_closing(const ngtcp2_connection_close_error& error, CloseReason reason) {
    set_close_reason(std::move(reason));
    close_packet_.resize(std::max<size_t>(transport_.max_udp_payload_size, NGTCP2_MAX_UDP_PAYLOAD_SIZE));
    ngtcp2_path_storage path;
    ngtcp2_path_storage_zero(&path);
    ngtcp2_pkt_info info{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &path.path, &info, close_packet_.data(),
                                                              close_packet_.size(), &error, now_timestamp());
    // No close packet could be written, so there is nothing to repeat and no point in waiting:
    // straight to Closed. The wake makes flush_sequence cancel the timer, and drive then cleans
    // up.
    if (n <= 0) {
        close_packet_.clear();
        state_ = State::Closed;
        notify_everyone();
        wake();
        return;
    }
    close_packet_.resize(static_cast<size_t>(n));
    close_destination_ = path.path.remote.addrlen ? address_from(path.path.remote) : remote_address();
    close_send_pending_ = true;
    state_ = State::Closing;
    // Three probe timeouts leave time for packets still on their way; with a PTO of 100 ms that is
    // 300 ms.
    closing_deadline_ = Clock::now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
    notify_everyone();
    wake();
}

// The peer has closed, so we send nothing more and only stay registered for three probe timeouts
// to absorb its late packets.
void ConnectionCore::enter_draining(CloseReason reason) {
    set_close_reason(std::move(reason));
    state_ = State::Draining;
    closing_deadline_ = Clock::now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(conn_));
    notify_everyone();
    wake();
}

// For ends with nobody to tell. Clean-up is left to drive, which the wake gets out of its timer.
void ConnectionCore::enter_closed(CloseReason reason) {
    set_close_reason(std::move(reason));
    state_ = State::Closed;
    notify_everyone();
    wake();
}

// Woken coroutines check the state again by themselves, so waking too many does no harm. Missing
// one would leave it suspended for good.
void ConnectionCore::notify_everyone() {
    established_waiters_.notify_all();
    acceptors_.notify_all();
    openers_.notify_all();
    for (auto& [id, stream] : streams_) {
        stream->readers.notify_all();
        stream->writers.notify_all();
    }
    for (auto& stream : accept_queue_) stream->readers.notify_all();
}

// The last act of drive, on the strand. Whoever still holds a handle keeps the core and its stream
// states, but the endpoint no longer routes to it.
void ConnectionCore::finish_connection() {
    set_close_reason(CloseReason::local_transport(0, "closed"));
    {
        // Other threads may still be in deliver; from here on it drops what they bring.
        std::lock_guard lock(inbound_mutex_);
        inbound_closed_ = true;
        inbound_.clear();
        spare_inbound_.clear();
    }
    // Has to come before the containers are cleared, as it finds the waiters through them.
    notify_everyone();
    // Unread data stays readable through the handles; it leaves the count when read.
    for (auto& [id, stream] : streams_) {
        stream->closed = true;
        stream->chunks.clear();
    }
    streams_.clear();
    send_queue_.clear();
    accept_queue_.clear();
    for (const auto& id : connection_ids_) endpoint_->unregister_connection_id(as_bytes(id));
    connection_ids_.clear();
    endpoint_->unregister_remote(remote_address(), this);
    endpoint_->connection_finished(shared_from_this());
}

// Returns at once and may be called from any thread. The posted work holds the core alive, and
// only the first close has an effect, because later ones find the state no longer open. The reason
// is cut to 1024 bytes.
void ConnectionCore::close(uint64_t code, std::string reason) {
    if (reason.size() > kMaxReasonLength) reason.resize(kMaxReasonLength);
    asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason)] {
        if (!self->open()) return;
        ngtcp2_connection_close_error error;
        ngtcp2_connection_close_error_default(&error);
        ngtcp2_connection_close_error_set_application_error(
            &error, code, reinterpret_cast<const uint8_t*>(reason.data()), reason.size());
        self->enter_closing(error, CloseReason::local_application(code, reason));
    });
}

// Called when the last handle goes. After an earlier close with a code of its own this one does
// nothing.
void ConnectionCore::release() {
    close(0, {});
}

// ---------------------------------------------------------------------------------------------
// Handshake

bool ConnectionCore::on_verify_peer() {
    PeerCertificates peer = tls_peer_certificates(tls_);
    std::vector<ByteView> views(peer.certificates.begin(), peer.certificates.end());
    const auto key = peer_key_from_certificates(peer.raw_public_key, views);
    {
        std::lock_guard lock(mutex_);
        peer_ = std::move(peer);
    }
    if (!key) {
        refusal_ = "not a single raw Ed25519 public key";
        return false;
    }
    // With no callback configured each key is refused. The callback runs without mutex_ held, so
    // it may query the connection.
    if (!accept_peer_key_ || !accept_peer_key_(*key)) {
        refusal_ = "the peer's key is not accepted";
        return false;
    }
    std::lock_guard lock(mutex_);
    peer_key_ = key;
    return true;
}

bool ConnectionCore::on_handshake_completed() {
    // The handshake itself can complete without an agreed protocol, so the check is made here: no
    // selection, or one we did not offer, ends the connection.
    const auto selected = tls_selected_alpn(tls_);
    if (!selected || std::find(alpn_offered_.begin(), alpn_offered_.end(), *selected) == alpn_offered_.end()) {
        failure_alert_ = kAlertNoApplicationProtocol;
        failure_text_ = "handshake failed: no application protocol in common";
        return false;
    }
    if (!peer_public_key()) {
        // GnuTLS requires a certificate; this only guards against a verifier that never ran.
        refusal_ = "the peer presented none";
        return false;
    }
    {
        std::lock_guard lock(mutex_);
        alpn_ = *selected;
    }
    // A server's handshake is confirmed when it completes; a client waits for HANDSHAKE_DONE,
    // which tells that the server accepted our key as well.
    if (server_) become_established();
    return true;
}

void ConnectionCore::on_handshake_confirmed() {
    if (!server_) become_established();
}

// Leaves only the Handshaking state, so a late callback cannot revive a connection that is already
// closing, and the endpoint is told once.
void ConnectionCore::become_established() {
    if (state_ != State::Handshaking) return;
    state_ = State::Established;
    established_waiters_.notify_all();
    endpoint_->connection_established(this);
}

asio::awaitable<void> ConnectionCore::wait_established() {
    while (state_ == State::Handshaking) co_await established_waiters_.wait();
    // Woken for success and failure alike; any state but Established means that the handshake
    // failed or the connection was closed.
    if (state_ != State::Established) {
        const auto reason = close_reason();
        throw NetError("connect", reason ? reason->description : "closed");
    }
}

// Throws before the handshake is complete, when the keys to derive from do not exist yet.
asio::awaitable<Bytes> ConnectionCore::export_keying_material(std::string label, size_t length) {
    if (!ngtcp2_conn_get_handshake_completed(conn_)) throw NetError("tls", "exporter: handshake not complete");
    co_return tls_export(tls_, label, length);
}

// The id must be drawn before the token, which is computed from it, and registered before the peer
// can use it. A throw turns into a callback failure in guarded.
void ConnectionCore::on_new_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t length) {
    *cid = random_cid(length);
    const ByteView secret = endpoint_->reset_secret();
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) != 0) {
        throw NetError("connection", "stateless reset token");
    }
    register_connection_id(*cid);
}

// Taken from our own list as well, so finish_connection does not unregister it a second time.
void ConnectionCore::on_remove_connection_id(const ngtcp2_cid* cid) {
    const std::string key = id_key(cid->data, cid->datalen);
    endpoint_->unregister_connection_id(as_bytes(key));
    connection_ids_.erase(std::remove(connection_ids_.begin(), connection_ids_.end(), key), connection_ids_.end());
}

// ---------------------------------------------------------------------------------------------
// Streams

void ConnectionCore::on_stream_open(int64_t id) {
    if (!ngtcp2_is_bidi_stream(id)) return;  // the peer may open none: our limit is 0
    auto stream = std::make_shared<StreamState>(id, strand_);
    streams_[id] = stream;
    accept_queue_.push_back(stream);
    acceptors_.notify_all();
}

// Data that is kept uses up the peer's credit until the application reads it: return_credit gives
// it back then. A slow reader thus slows down the sender instead of filling memory.
void ConnectionCore::on_stream_data(int64_t id, ByteView data, bool fin) {
    const auto it = streams_.find(id);
    if (it == streams_.end() || it->second->released || it->second->read_shut) {
        // Nobody reads it: give the credit straight back so the connection window stays open.
        ngtcp2_conn_extend_max_stream_offset(conn_, id, data.size());
        ngtcp2_conn_extend_max_offset(conn_, data.size());
        return;
    }
    StreamState& stream = *it->second;
    stream.received.append(data);
    buffered_total_ += data.size();
    if (fin) stream.fin_received = true;
    stream.readers.notify_all();
}

// ngtcp2 reports acknowledged data in order, so one number, `acked`, is enough. With chunks of
// 1000 and 500 bytes and 1200 acknowledged, the first is freed and chunks_offset becomes 1000; the
// second waits until 1500. This is also what lets a writer over its limit go on.
void ConnectionCore::on_stream_acked(int64_t id, uint64_t offset, uint64_t length) {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return;
    StreamState& stream = *it->second;
    stream.acked = std::max(stream.acked, offset + length);
    while (!stream.chunks.empty() && stream.chunks_offset + stream.chunks.front().size() <= stream.acked &&
           stream.send_index > 0) {
        stream.chunks_offset += stream.chunks.front().size();
        // Its memory is warm: the next frame is written into it.
        frame_buffer_pool().give(std::move(stream.chunks.front()));
        stream.chunks.pop_front();
        // The remaining chunks moved down by one, so the index must follow. The loop's check for
        // send_index > 0 keeps it from wrapping.
        --stream.send_index;
    }
    stream.writers.notify_all();
}

void ConnectionCore::on_stream_reset(int64_t id) {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return;
    StreamState& stream = *it->second;
    stream.reset_by_peer = 0;
    // What was delivered but not read is dropped: its connection credit comes back.
    const size_t unread = stream.buffered();
    // Only the connection window matters here: a stream that was reset receives nothing more.
    ngtcp2_conn_extend_max_offset(conn_, unread);
    buffered_total_ -= unread;
    stream.received.clear();
    stream.readers.notify_all();
}

// Both directions are finished. Received data is left in place, so a reader that still holds the
// stream can take the rest.
void ConnectionCore::on_stream_close(int64_t id) {
    const auto it = streams_.find(id);
    if (it == streams_.end()) return;
    // A copy, because the map's entry is erased next and may be the last other owner.
    const auto stream = it->second;
    streams_.erase(it);
    stream->closed = true;
    stream->chunks.clear();  // ngtcp2 no longer points into them
    stream->readers.notify_all();
    stream->writers.notify_all();
    // A finished stream of the peer's makes room for a new one, so the number it may have open
    // stays at the configured limit. For our own streams it is the peer that raises the limit.
    if (!ngtcp2_conn_is_local_stream(conn_, id)) ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
}

// The limit may have risen by fewer streams than there are waiters; open_stream tries again and
// the rest go back to waiting.
void ConnectionCore::on_extend_max_streams() {
    openers_.notify_all();
}

void ConnectionCore::on_extend_max_stream_data(int64_t id) {
    const auto it = streams_.find(id);
    if (it != streams_.end()) it->second->blocked = false;
}

// `queued` keeps a stream from standing in the queue twice, which would give it a double share and
// leave a stale entry behind.
void ConnectionCore::queue_for_sending(const std::shared_ptr<StreamState>& stream) {
    if (!stream->queued) {
        stream->queued = true;
        send_queue_.push_back(stream);
    }
    wake();
}

// Waits for the handshake first and then, if the peer's stream limit is reached, for
// on_extend_max_streams. The state is checked again after each wait. Opening sends nothing: the
// peer learns of the stream with its first data or FIN.
asio::awaitable<std::shared_ptr<StreamState>> ConnectionCore::open_stream() {
    for (;;) {
        if (!open()) throw connection_error();
        if (state_ == State::Handshaking) {
            co_await established_waiters_.wait();
            continue;
        }
        int64_t id = -1;
        const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
        if (rv == 0) {
            auto stream = std::make_shared<StreamState>(id, strand_);
            streams_[id] = stream;
            co_return stream;
        }
        if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) throw NetError("connection", ngtcp2_strerror(rv));
        co_await openers_.wait();
    }
}

// The queue is looked at before the state, so streams that had arrived before a close can still be
// accepted until finish_connection empties the queue.
asio::awaitable<std::shared_ptr<StreamState>> ConnectionCore::accept_stream() {
    for (;;) {
        if (!accept_queue_.empty()) {
            auto stream = std::move(accept_queue_.front());
            accept_queue_.pop_front();
            co_return stream;
        }
        if (!open()) throw connection_error();
        co_await acceptors_.wait();
    }
}

// The wake sends the larger window to the peer; without it a sender that has run out of credit
// might wait for a packet we had no other reason to send.
void ConnectionCore::return_credit(StreamState& stream, size_t length) {
    buffered_total_ -= length;
    if (!open() || stream.closed) return;
    ngtcp2_conn_extend_max_stream_offset(conn_, stream.id, length);
    ngtcp2_conn_extend_max_offset(conn_, length);
    wake();
}

// The order of the checks is the contract: buffered data comes before the end of the stream, and
// both before a closed connection, so a peer that writes, finishes and closes at once loses
// nothing. 0 means the end of the stream or max == 0. With 1000 bytes buffered and max 4096 it
// returns 1000 without waiting for more.
asio::awaitable<size_t> ConnectionCore::wait_readable(const std::shared_ptr<StreamState>& stream, size_t max) {
    for (;;) {
        if (stream->reset_by_peer) throw NetError("connection", "stream reset by peer");
        if (stream->buffered() > 0 && max > 0) co_return std::min(max, stream->buffered());
        if (stream->fin_received || max == 0) co_return 0;
        if (!open()) throw connection_error();
        if (stream->closed || stream->read_shut) throw NetError("connection", "stream closed");
        co_await stream->readers.wait();
    }
}

asio::awaitable<size_t> ConnectionCore::read_some(std::shared_ptr<StreamState> stream, MutableByteView buffer) {
    const size_t ready = co_await wait_readable(stream, buffer.size());
    if (ready == 0) co_return 0;
    const size_t n = stream->received.read(buffer.first(ready));
    return_credit(*stream, n);
    co_return n;
}

// make_room hears how many bytes are coming before they are appended, so the caller can reserve
// exactly that. It is not called at the end of the stream.
asio::awaitable<size_t> ConnectionCore::read_append(std::shared_ptr<StreamState> stream, Bytes& out, size_t max,
                                                    const std::function<void(size_t)>& make_room) {
    const size_t ready = co_await wait_readable(stream, max);
    if (ready == 0) co_return 0;
    make_room(ready);
    const size_t n = stream->received.read_append(out, ready);
    return_credit(*stream, n);
    co_return n;
}

// Takes the data over and keeps it until it is acknowledged. Returning does not mean delivered,
// only that no more than send_buffer bytes are unacknowledged. If that were 1000, a first write of
// 600 would return at once, and a second would wait until 200 were acknowledged.
asio::awaitable<void> ConnectionCore::write(std::shared_ptr<StreamState> stream, Bytes data) {
    if (!open()) throw connection_error();
    if (stream->fin_requested) throw NetError("connection", "stream already finished");
    if (stream->write_shut || stream->closed) throw NetError("connection", "stream stopped by peer");
    if (data.empty()) co_return;
    stream->written += data.size();
    // Everything before was sent, so the new chunk begins where sending stopped.
    if (stream->send_index == stream->chunks.size()) stream->send_chunk_offset = stream->sent;
    stream->chunks.push_back(std::move(data));
    queue_for_sending(stream);
    while (stream->written - stream->acked > transport_.send_buffer) {
        // The data is already queued by now, so an exception from here on does not mean that it
        // was not sent.
        co_await stream->writers.wait();
        if (!open()) throw connection_error();
        if (stream->write_shut || stream->closed) throw NetError("connection", "stream stopped by peer");
    }
}

// Does not wait for the FIN to go out: write_packets attaches it after the last written byte.
// Calling it twice is harmless, and so is calling it after the peer stopped the stream.
asio::awaitable<void> ConnectionCore::finish(std::shared_ptr<StreamState> stream) {
    if (!open()) throw connection_error();
    if (stream->write_shut || stream->closed) co_return;
    if (!stream->fin_requested) {
        stream->fin_requested = true;
        queue_for_sending(stream);
    }
    co_return;
}

// Runs when a handle is dropped, so it posts and keeps both the core and the stream state alive
// until then. Once `released` is set, on_stream_data discards what still arrives.
void ConnectionCore::release_stream(std::shared_ptr<StreamState> stream) {
    asio::post(strand_, [self = shared_from_this(), stream = std::move(stream)] {
        stream->released = true;
        const size_t unread = stream->buffered();
        stream->received.clear();
        self->buffered_total_ -= unread;
        if (stream->closed || !self->open()) return;
        // A stream that was finished properly keeps sending its queued data. One dropped without
        // finish is reset, and what was not yet delivered may be lost.
        if (!stream->fin_requested && !stream->write_shut) {
            ngtcp2_conn_shutdown_stream_write(self->conn_, stream->id, 0);
            stream->write_shut = true;
        }
        // Asks the peer to stop, unless its side has ended already.
        if (!stream->fin_received && !stream->reset_by_peer && !stream->read_shut) {
            ngtcp2_conn_shutdown_stream_read(self->conn_, stream->id, 0);
            stream->read_shut = true;
        }
        ngtcp2_conn_extend_max_offset(self->conn_, unread);
        self->wake();
    });
}

// ---------------------------------------------------------------------------------------------
// Handles

Stream::Stream(std::shared_ptr<ConnectionHandle> handle, std::shared_ptr<StreamState> state)
    : handle_(std::move(handle)), state_(std::move(state)) {}

// The old stream is released first, as if its handle had been destroyed; the self-check keeps an
// assignment to itself from releasing the stream it should keep.
Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::move(other.handle_);
        state_ = std::move(other.state_);
    }
    return *this;
}

Stream::~Stream() {
    release();
}

// The stream goes before the handle: resetting handle_ may drop the last reference and close the
// connection, and release_stream needs the core. A moved-from Stream has no state and passes
// through without effect.
void Stream::release() {
    if (state_) handle_->core->release_stream(std::move(state_));
    state_.reset();
    handle_.reset();
}

int64_t Stream::id() const {
    return state_ ? state_->id : -1;
}

// The work runs on the connection's strand, whichever executor the caller is on. The Stream and
// the buffer must both stay in place until it completes, since the coroutine refers to them.
asio::awaitable<size_t> Stream::read_some(MutableByteView buffer) {
    const auto& core = handle_->core;
    co_return co_await run_on(core->strand(), core->read_some(state_, buffer));
}

asio::awaitable<size_t> Stream::read_append(Bytes& out, size_t max, const std::function<void(size_t)>& make_room) {
    const auto& core = handle_->core;
    co_return co_await run_on(core->strand(), core->read_append(state_, out, max, make_room));
}

// Reads until the buffer is full. If the stream ends before that it throws, and the bytes read so
// far are already in the buffer.
asio::awaitable<void> Stream::read_exact(MutableByteView buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        const size_t n = co_await read_some(buffer.subspan(done));
        if (n == 0) throw NetError("connection", "stream ended early");
        done += n;
    }
}

asio::awaitable<void> Stream::write(Bytes data) {
    const auto& core = handle_->core;
    co_await run_on(core->strand(), core->write(state_, std::move(data)));
}

asio::awaitable<void> Stream::finish() {
    const auto& core = handle_->core;
    co_await run_on(core->strand(), core->finish(state_));
}

// Copies of a Connection share one ConnectionHandle, and each Stream holds it too, so the
// connection stays open as long as any of them exists.
Connection::Connection(std::shared_ptr<ConnectionCore> core)
    : handle_(std::make_shared<ConnectionHandle>(std::move(core))) {}

asio::awaitable<Stream> Connection::open_stream() {
    const auto& core = handle_->core;
    auto state = co_await run_on(core->strand(), core->open_stream());
    // Passing handle_ on is what lets a Stream outlive the Connection it came from.
    co_return Stream(handle_, std::move(state));
}

asio::awaitable<Stream> Connection::accept_stream() {
    const auto& core = handle_->core;
    auto state = co_await run_on(core->strand(), core->accept_stream());
    co_return Stream(handle_, std::move(state));
}

void Connection::close(uint64_t code, std::string_view reason) const {
    handle_->core->close(code, std::string(reason));
}

asio::awaitable<Bytes> Connection::export_keying_material(std::string label, size_t length) const {
    const auto& core = handle_->core;
    co_return co_await run_on(core->strand(), core->export_keying_material(std::move(label), length));
}

std::optional<CloseReason> Connection::close_reason() const {
    return handle_->core->close_reason();
}
std::chrono::nanoseconds Connection::rtt() const {
    return handle_->core->rtt();
}
Address Connection::remote_address() const {
    return handle_->core->remote_address();
}
std::vector<Bytes> Connection::peer_certificates() const {
    return handle_->core->peer_certificates().certificates;
}
std::optional<PublicKey> Connection::peer_public_key() const {
    return handle_->core->peer_public_key();
}
std::string Connection::alpn() const {
    return handle_->core->alpn();
}
// Bytes received but not yet read, over all streams of the connection.
uint64_t Connection::buffered_receive_bytes() const {
    return handle_->core->buffered_receive_bytes();
}

}  // namespace vorblen::net::quic
