// Driving the link functions of the dlopened libvorblen_ffi.so from a test, as the application
// does: identities made through the table, a host server started through the table's HostServer
// functions in the test's own process (one TableHost per handle, shut down and released when it
// goes), the host's notices stream read from its sink port, and readers of the table's device
// results. Failures fail the current test; the waits have generous deadlines that only guard
// against a wedged test.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ffi_caller.h"
#include "tests/support/function_ids.h"
#include "tests/support/host_notice.h"
#include "vorblen_net/bytes.h"

namespace vorblen::test {

struct Identity {
    net::Bytes document;
    net::Bytes public_key;
};

Identity generate_identity(const FfiLibrary& library);
// The table's canonical form of a pairing code.
std::string normalized_code(const FfiLibrary& library, const std::string& code);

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

// The receiving side of one HostServer_notices call.
class Notices {
public:
    Notices(const FfiLibrary& library, uint64_t server);

    // What the call answered on its reply port.
    const Answer& subscribed() const { return subscribed_; }
    int64_t sink_port() const { return sink_port_; }

    // The next item: a notice, or nothing at the end of the stream (ended() is then true). Fails
    // the test when nothing comes before the deadline.
    std::optional<HostNotice> next(std::chrono::milliseconds deadline = std::chrono::seconds(20));
    // The next notice, which must be of this kind.
    HostNotice expect(int32_t kind);
    bool ended() const { return ended_; }
    // Later posts to the sink port fail: the application no longer listens.
    void close() const;

private:
    int64_t sink_port_;
    Answer subscribed_;
    bool ended_ = false;
};

// An entry of HostServer_online_devices.
struct Online {
    std::string key_hex;
    uint32_t rtt_ms = 0;
};

// How a TableHost is started: the arguments of HostServer_start.
struct TableHostOptions {
    std::optional<Identity> identity;  // a new one when not given
    std::string bind = "127.0.0.1:0";
    std::vector<net::Bytes> allowed;
    uint16_t discovery_port = 0;
    std::optional<net::Bytes> master;

    TableHostOptions& bind_to(std::string address) {
        bind = std::move(address);
        return *this;
    }
    TableHostOptions& allow(net::Bytes key) {
        allowed.push_back(std::move(key));
        return *this;
    }
    TableHostOptions& discovery_on(uint16_t port) {
        discovery_port = port;
        return *this;
    }
    TableHostOptions& with_master(net::Bytes key) {
        master = std::move(key);
        return *this;
    }
};

class TableHost {
public:
    using Options = TableHostOptions;

    // A start the table refuses leaves started() false and its answer in start_answer().
    explicit TableHost(const FfiLibrary& library, Options options = {});
    ~TableHost();  // shuts the server down unless that was done, and releases its handle
    TableHost(const TableHost&) = delete;
    TableHost& operator=(const TableHost&) = delete;

    bool started() const { return id_ != 0; }
    const Answer& start_answer() const { return start_answer_; }
    uint64_t id() const { return id_; }
    const Identity& identity() const { return identity_; }

    // A call of a HostServer function on this handle, with one reference of its own.
    Answer call(int32_t function, ArgEncoder args = {}) const;

    Answer port_answer() const { return call(fn::HostServer_port); }
    uint16_t port() const;
    // "127.0.0.1:<port>".
    std::string address() const;
    std::optional<uint16_t> ipv6_port() const;
    net::Bytes public_key() const;
    std::string public_key_hex() const;

    // These never fail; each checks that it succeeded.
    Answer open_pairing(const std::string& code, uint32_t lifetime_seconds) const;
    Answer close_pairing() const;
    Answer reply(int64_t id, uint16_t status, const std::string& body) const;
    Answer partial(int64_t id, const std::string& content, const std::string& reasoning) const;
    Answer queued(int64_t id, uint32_t position) const;

    bool pairing_open() const;
    Answer set_allowed(const std::vector<net::Bytes>& keys) const;
    std::vector<Online> online_devices() const;
    Answer shutdown();

    // The host's notices stream, subscribed at the first use: notices made before then wait in
    // the server's queue.
    Notices& notices();
    std::optional<HostNotice> next_notice(std::chrono::milliseconds deadline = std::chrono::seconds(30));
    // The host's later posts to the notices stream fail.
    void close_notices();

private:
    Answer checked(int32_t function, ArgEncoder args) const;

    const FfiLibrary& library_;
    Identity identity_;
    Answer start_answer_;
    uint64_t id_ = 0;
    bool shut_down_ = false;
    std::optional<Notices> notices_;
};

}  // namespace vorblen::test
