// Test helpers for the link functions of libvorblen_ffi.so: identities made through the table, a
// host server started through the table's HostServer functions (in the test's own process, as
// the application runs one) with its notices collected on a port of the test, and readers of the
// table's device results. Failures fail the current test; the waits have generous deadlines that
// only guard against a wedged test.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ffi_caller.h"
#include "tests/support/host_notice.h"
#include "vorblen_net/bytes.h"

namespace vorblen::test {

// Ids of the table, in the byte-wise order of the names.
inline constexpr int32_t kConnectionAddress = 1, kConnectionCall = 2, kConnectionChatStream = 3, kConnectionClose = 4,
                         kConnectionConnect = 5, kConnectionConnectFirst = 6, kConnectionIsClosed = 7,
                         kConnectionLayers = 8, kConnectionRttMs = 9;
inline constexpr int32_t kHostClosePairing = 10, kHostIpv6Port = 11, kHostNotices = 12, kHostOpenPairing = 14,
                         kHostPartial = 16, kHostPort = 17, kHostPublicKey = 18, kHostQueued = 19, kHostReply = 20,
                         kHostSetAllowed = 21, kHostShutdown = 22, kHostStart = 23;
inline constexpr int32_t kFindHost = 30, kGenerateIdentity = 31, kPairWithHost = 37, kRemoteLookupKeys = 41,
                         kRemoteNewMaster = 42, kRemoteOpen = 43, kRemoteSeal = 44, kRemoteTicket = 45;

struct Identity {
    net::Bytes document;
    net::Bytes public_key;
};

Identity generate_identity(const FfiLibrary& library);

ArgEncoder& bytes_list(ArgEncoder& args, const std::vector<net::Bytes>& list);
ArgEncoder& text_list(ArgEncoder& args, const std::vector<std::string>& list);
ArgEncoder& optional_bytes(ArgEncoder& args, const std::optional<net::Bytes>& bytes);

// The id of a new handle from a success answer; 0 (and a test failure) otherwise.
uint64_t handle_of(const Answer& answer);

// A call that takes a handle takes one reference with it, as the application gives one per call
// in flight: these retain the id and give it back for the argument.
uint64_t lend_connection(const FfiLibrary& library, uint64_t id);
uint64_t lend_server(const FfiLibrary& library, uint64_t id);

// One item of a chat stream, or the end of it.
struct ChatItem {
    bool end = false;  // the stream's end-of-stream message
    bool done = false;
    std::string content;
    std::string reasoning;
    std::optional<uint32_t> queued;
    uint16_t status = 0;
    std::string text;
    std::string error;
};

// The next message on a stream's port; an item with end set when the port got end of stream,
// and nothing (with a test failure) when no message came in time.
std::optional<ChatItem> next_chat_item(int64_t port, std::chrono::milliseconds deadline = std::chrono::seconds(30));

// A UDP socket on 127.0.0.1 that takes datagrams and never answers: a candidate that swallows
// an attempt, or a witness that nothing was sent.
class SilentSocket {
public:
    SilentSocket();
    ~SilentSocket();
    SilentSocket(const SilentSocket&) = delete;
    SilentSocket& operator=(const SilentSocket&) = delete;

    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    int fd() const { return fd_; }
    // Datagrams waiting now, read and dropped.
    size_t drain() const;

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

class TableHost {
public:
    struct Options {
        std::string bind = "127.0.0.1:0";
        std::vector<net::Bytes> allowed;
        uint16_t discovery_port = 0;
        std::optional<net::Bytes> master;

        Options& bind_to(std::string address) {
            bind = std::move(address);
            return *this;
        }
        Options& allow(net::Bytes key) {
            allowed.push_back(std::move(key));
            return *this;
        }
        Options& discovery_on(uint16_t port) {
            discovery_port = port;
            return *this;
        }
        Options& with_master(net::Bytes key) {
            master = std::move(key);
            return *this;
        }
    };

    TableHost(const FfiLibrary& library, Options options);
    ~TableHost();  // shuts the server down and releases its handle
    TableHost(const TableHost&) = delete;
    TableHost& operator=(const TableHost&) = delete;

    bool started() const { return handle_ != 0; }
    uint64_t handle() const { return handle_; }
    const Identity& identity() const { return identity_; }
    uint16_t port() const;
    // "127.0.0.1:<port>".
    std::string loopback_address() const;

    void open_pairing(const std::string& code, uint32_t lifetime_seconds);
    void close_pairing();
    void set_allowed(const std::vector<net::Bytes>& keys);
    void reply(int64_t id, uint16_t status, const std::string& body);
    void partial(int64_t id, const std::string& content, const std::string& reasoning);
    void queued(int64_t id, uint32_t position);

    std::optional<HostNotice> next_notice(std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // Closes the port the notices go to: the host's later posts fail.
    void close_notices();

private:
    void call_sync_ok(int32_t id, const ArgEncoder& args) const;

    const FfiLibrary& library_;
    Identity identity_;
    uint64_t handle_ = 0;
    int64_t notice_port_ = 0;
};

}  // namespace vorblen::test
