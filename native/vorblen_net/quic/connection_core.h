// The state behind a Connection: the ngtcp2 connection, its GnuTLS session, its streams and its
// timer. Internal to the QUIC layer. Everything below "Strand only" runs on strand(); the rest
// may be called from any thread.
//
// States (Closed is final):
//   Handshaking --handshake confirmed--> Established
//   Handshaking|Established --close here, local error--> Closing  (close packet, 3 PTO)
//   Handshaking|Established --peer close, stateless reset--> Draining  (silent, 3 PTO)
//   Handshaking|Established --idle or handshake timeout--> Closed
//   Closing|Draining --deadline--> Closed
#pragma once

#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "vorblen_net/bytes.h"
#include "vorblen_net/quic/close_reason.h"
#include "vorblen_net/quic/datagram_socket.h"
#include "vorblen_net/quic/live_objects.h"
#include "vorblen_net/quic/quic_config.h"
#include "vorblen_net/quic/tls_session.h"
#include "vorblen_net/quic/waiters.h"

namespace vorblen::net::quic {

class EndpointCore;
struct IncomingAttempt;
struct ServerContext;

// What arrived on a stream and was not read yet, in blocks of 64 KiB: appending never moves
// what is there. A few read blocks are kept for reuse; fresh memory for every block would cost
// page faults at full speed.
class ReceiveBuffer {
public:
    size_t size() const { return size_; }
    void append(ByteView data);
    size_t read(MutableByteView out);
    size_t read_append(Bytes& out, size_t max);
    void clear();

private:
    static constexpr size_t kBlockSize = 65536;
    static constexpr size_t kSpareBlocks = 16;
    std::deque<Bytes> blocks_;
    std::vector<Bytes> spare_;
    size_t head_ = 0;  // read offset in the first block
    size_t size_ = 0;
};

// One stream's buffers. Strand-confined; handles keep it alive after the connection forgot it.
struct StreamState {
    StreamState(int64_t stream_id, const asio::any_io_executor& strand)
        : id(stream_id), readers(strand), writers(strand) {}

    bool has_unsent() const { return sent < written || (fin_requested && !fin_sent); }
    size_t buffered() const { return received.size(); }

    const int64_t id;
    // Sending. ngtcp2 points into the chunks until the peer acknowledged them.
    std::deque<Bytes> chunks;
    uint64_t chunks_offset = 0;      // stream offset of chunks.front()
    size_t send_index = 0;           // the chunk that holds offset `sent`
    uint64_t send_chunk_offset = 0;  // stream offset of chunks[send_index]
    uint64_t written = 0;            // offsets: queued, handed to ngtcp2, acknowledged
    uint64_t sent = 0;
    uint64_t acked = 0;
    bool fin_requested = false;
    bool fin_sent = false;
    bool queued = false;      // in the connection's send queue
    bool blocked = false;     // flow control stopped it in the current flush
    bool write_shut = false;  // the sending side was reset, by us or at the peer's request
    ReceiveBuffer received;
    bool fin_received = false;
    std::optional<uint64_t> reset_by_peer;
    bool read_shut = false;
    bool closed = false;    // ngtcp2 forgot the stream
    bool released = false;  // the application dropped its handle
    Waiters readers;
    Waiters writers;
};

class ConnectionCore : public std::enable_shared_from_this<ConnectionCore> {
public:
    using Strand = asio::strand<asio::any_io_executor>;
    enum class State { Handshaking, Established, Closing, Draining, Closed };

    // Throw NetError("key"/"tls"/"connect") when the connection cannot be set up.
    static std::shared_ptr<ConnectionCore> create_client(std::shared_ptr<EndpointCore> endpoint, const Address& remote,
                                                         const ClientConfig& config);
    static std::shared_ptr<ConnectionCore> create_server(std::shared_ptr<EndpointCore> endpoint,
                                                         const IncomingAttempt& attempt,
                                                         std::shared_ptr<const ServerContext> context);

    struct PrivateTag {};
    ConnectionCore(PrivateTag, std::shared_ptr<EndpointCore> endpoint, bool server, const TransportConfig& transport,
                   const Address& remote);
    ~ConnectionCore();
    ConnectionCore(const ConnectionCore&) = delete;
    ConnectionCore& operator=(const ConnectionCore&) = delete;

    const Strand& strand() const { return strand_; }
    ngtcp2_conn* native() const { return conn_; }

    // Any thread.
    void start();
    // Queues a datagram; without schedule the caller calls schedule_inbound() once its run of
    // datagrams ends, so that the connection handles them in one turn.
    void deliver(ByteView datagram, const Address& source, bool schedule = true);
    void schedule_inbound();
    void close(uint64_t code, std::string reason);
    void release_stream(std::shared_ptr<StreamState> stream);
    void release();
    std::optional<CloseReason> close_reason() const;
    std::chrono::nanoseconds rtt() const { return std::chrono::nanoseconds(rtt_ns_.load()); }
    Address remote_address() const;
    PeerCertificates peer_certificates() const;
    std::optional<PublicKey> peer_public_key() const;
    std::string alpn() const;
    uint64_t buffered_receive_bytes() const { return buffered_total_.load(); }

    // Strand only; each runs as its own coroutine through co_spawn on strand().
    asio::awaitable<void> wait_established();
    asio::awaitable<std::shared_ptr<StreamState>> open_stream();
    asio::awaitable<std::shared_ptr<StreamState>> accept_stream();
    asio::awaitable<size_t> read_some(std::shared_ptr<StreamState> stream, MutableByteView buffer);
    asio::awaitable<size_t> read_append(std::shared_ptr<StreamState> stream, Bytes& out, size_t max,
                                        const std::function<void(size_t)>& make_room);
    asio::awaitable<void> write(std::shared_ptr<StreamState> stream, Bytes data);
    asio::awaitable<void> finish(std::shared_ptr<StreamState> stream);
    asio::awaitable<Bytes> export_keying_material(std::string label, size_t length);

    // Callbacks of ngtcp2 and GnuTLS, on the strand inside ngtcp2 calls. Return false or throw to
    // fail the call that runs them.
    bool on_verify_peer();
    bool on_handshake_completed();
    void on_handshake_confirmed();
    void on_stream_open(int64_t id);
    void on_stream_data(int64_t id, ByteView data, bool fin);
    void on_stream_acked(int64_t id, uint64_t offset, uint64_t length);
    void on_stream_reset(int64_t id);
    void on_stream_close(int64_t id);
    void on_extend_max_streams();
    void on_extend_max_stream_data(int64_t id);
    void on_stateless_reset() { stateless_reset_ = true; }
    void on_new_connection_id(ngtcp2_cid* cid, uint8_t* token, size_t length);
    void on_remove_connection_id(const ngtcp2_cid* cid);
    void keep_first_error(std::exception_ptr error);

private:
    struct Inbound {
        Bytes datagram;
        Address source;
    };
    struct PacketSlot {
        size_t offset;
        size_t length;
        Address destination;
    };

    void setup_tls(const TlsSessionSetup& setup);
    void register_connection_id(const ngtcp2_cid& cid);
    void register_remote();
    bool open() const { return state_ == State::Handshaking || state_ == State::Established; }
    NetError connection_error() const;

    asio::awaitable<void> drive();
    asio::awaitable<void> flush_sequence();
    asio::awaitable<void> flush();
    void write_packets();
    asio::awaitable<void> send_packets();
    std::shared_ptr<StreamState> next_sendable();
    size_t gather(StreamState& stream, ngtcp2_vec* vectors, size_t capacity, uint64_t& total) const;
    void account_sent(StreamState& stream, ngtcp2_ssize length, bool fin);
    void queue_for_sending(const std::shared_ptr<StreamState>& stream);
    void wake();
    std::chrono::steady_clock::time_point deadline() const;
    void on_timeout();
    void process_inbound();
    void on_datagram(const Inbound& inbound);
    void update_rtt();
    bool has_rtt_sample() const;
    void return_credit(StreamState& stream, size_t length);
    // Bytes ready to read, at most max, once there are any; 0 at the stream's end.
    asio::awaitable<size_t> wait_readable(const std::shared_ptr<StreamState>& stream, size_t max);
    void become_established();

    // The close path: every way out of the open states goes through one of these.
    void handle_error(int error);
    void enter_closing(const ngtcp2_connection_close_error& error, CloseReason reason);
    void enter_draining(CloseReason reason);
    void enter_closed(CloseReason reason);
    void set_close_reason(CloseReason reason);
    void notify_everyone();
    void finish_connection();

    LiveToken live_{LiveToken::Kind::Connection};
    std::shared_ptr<EndpointCore> endpoint_;
    Strand strand_;
    const bool server_;
    const TransportConfig transport_;
    Address local_;
    ngtcp2_conn* conn_ = nullptr;
    gnutls_session_t tls_ = nullptr;
    std::shared_ptr<const TlsCredentials> credentials_;
    ngtcp2_crypto_conn_ref conn_ref_{};
    std::vector<std::string> alpn_offered_;
    PeerKeyCheck accept_peer_key_;

    State state_ = State::Handshaking;
    std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::shared_ptr<StreamState>> accept_queue_;
    std::deque<std::shared_ptr<StreamState>> send_queue_;
    std::vector<std::string> connection_ids_;  // registered with the endpoint
    Waiters established_waiters_;
    Waiters acceptors_;
    Waiters openers_;
    asio::steady_timer timer_;
    bool flushing_ = false;     // a flush_sequence runs
    bool flush_again_ = false;  // woken while it ran
    bool tx_limited_ = false;   // the last write_packets stopped at its packet limit
    bool read_any_ = false;
    bool stateless_reset_ = false;
    std::exception_ptr first_error_;
    std::optional<std::string> refusal_;    // why our verifier refused the peer's certificate
    std::optional<uint8_t> failure_alert_;  // a handshake failure found outside GnuTLS
    std::string failure_text_;
    Bytes tx_buffer_;
    std::vector<PacketSlot> tx_packets_;
    Bytes close_packet_;
    Address close_destination_;
    bool close_send_pending_ = false;
    uint64_t closing_received_ = 0;
    std::chrono::steady_clock::time_point closing_deadline_{};

    // Shared with other threads.
    mutable std::mutex mutex_;
    std::optional<CloseReason> close_reason_;
    Address remote_;
    PeerCertificates peer_;
    std::optional<PublicKey> peer_key_;
    std::string alpn_;
    std::atomic<int64_t> rtt_ns_{0};
    std::atomic<uint64_t> buffered_total_{0};

    std::mutex inbound_mutex_;
    std::deque<Inbound> inbound_;
    std::vector<Bytes> spare_inbound_;
    bool inbound_scheduled_ = false;
    bool inbound_closed_ = false;
};

// Connection ids that we issue are all this long, so that short headers can be routed.
inline constexpr size_t kConnectionIdLength = 16;

ngtcp2_tstamp now_timestamp();

// The key the connection-id maps use for an id.
std::string id_key(const uint8_t* data, size_t length);
ngtcp2_cid random_cid(size_t length);

// Counts an operation that runs on a strand, for the tests' leak checks.
template <typename T>
asio::awaitable<T> tracked(asio::awaitable<T> task) {
    LiveToken live(LiveToken::Kind::Task);
    co_return co_await std::move(task);
}

// Runs a counted operation on `strand` and resumes the caller with its result.
template <typename T>
asio::awaitable<T> run_on(const asio::strand<asio::any_io_executor>& strand, asio::awaitable<T> task) {
    co_return co_await asio::co_spawn(strand, tracked(std::move(task)), asio::use_awaitable);
}

}  // namespace vorblen::net::quic
