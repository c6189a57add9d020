// The host server functions of the dlopened library as the application calls them, for tests:
// argument messages written and results read by the test caller's own codec, one Host per
// handle (released when it goes), and the notices stream read from its sink port.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ffi_caller.h"
#include "tests/support/hex.h"
#include "tests/support/host_notice.h"

namespace vorblen::test {

// Loaded on the first call and never deleted, so no destructor runs at exit and the reference
// stays good during static destruction.
inline const FfiLibrary& library() {
    static const auto* loaded = new FfiLibrary(VORBLEN_FFI_LIBRARY);
    return *loaded;
}

// Function numbers handed to call_sync, call_async and dispatch_async. They must agree with the
// numbering in the loaded library, so a renumbered table has to be followed here.
constexpr int32_t kClosePairing = 10, kIpv6Port = 11, kNotices = 12, kOnlineDevices = 13, kOpenPairing = 14,
                  kPairingOpen = 15, kPartial = 16, kPort = 17, kPublicKey = 18, kQueued = 19, kReply = 20,
                  kSetAllowed = 21, kShutdown = 22, kStart = 23, kGenerateIdentity = 31, kNormalizeCode = 35;
// Values of Answer::action. kEndOfStream comes on a sink port in place of a notice, and
// Notices::next turns it into ended().
constexpr int kSuccess = 0, kError = 1, kEndOfStream = 2;
// Values of a notice's kind, for Notices::expect.
constexpr int32_t kPaired = 0, kPairingFailed = 1, kChat = 2, kCall = 3;

// Writes an i32 count, then the items in order. It appends to the caller's encoder and returns it,
// so start_host can chain the discovery port straight after the list.
inline ArgEncoder& bytes_list(ArgEncoder& args, const std::vector<net::Bytes>& list) {
    args.i32(static_cast<int32_t>(list.size()));
    for (const auto& item : list) args.bytes(item);
    return args;
}

// Both parts come from one kGenerateIdentity answer and belong together; document is what
// StartArgs passes to the server as its identity.
struct Identity {
    net::Bytes document;
    net::Bytes public_key;
};

inline Identity new_identity() {
    const Answer answer = library().call_sync(kGenerateIdentity, ArgEncoder());
    EXPECT_EQ(answer.action, kSuccess);
    ResultDecoder result(answer.payload);
    Identity identity;
    identity.document = result.bytes();
    identity.public_key = result.bytes();
    return identity;
}

inline std::string normalized_code(const std::string& code) {
    const Answer answer = library().call_sync(kNormalizeCode, ArgEncoder().text(code));
    return ResultDecoder(answer.payload).text();
}

// The defaults start a server on loopback with a newly generated identity for each StartArgs that
// sets none. Port 0 in bind lets the system choose, and Host::port() tells which port it became.
struct StartArgs {
    net::Bytes identity = new_identity().document;
    std::string bind = "127.0.0.1:0";
    std::vector<net::Bytes> allowed;
    uint16_t discovery_port = 0;
    std::optional<net::Bytes> master;
};

inline Answer start_host(const StartArgs& start) {
    ArgEncoder args;
    args.bytes(start.identity).text(start.bind);
    bytes_list(args, start.allowed).u16(start.discovery_port);
    // An optional argument travels as a boolean, with the value following only after true.
    if (start.master) {
        args.boolean(true).bytes(*start.master);
    } else {
        args.boolean(false);
    }
    return library().call_async(kStart, args);
}

using Notice = HostNotice;

// The receiving side of one HostServer_notices call.
class Notices {
public:
    // The sink port is opened before the dispatch because its number, as decimal text, is one of
    // the arguments. The call's own answer comes on a separate reply port.
    explicit Notices(uint64_t server) : sink_port_(Mailboxes::open_port()) {
        const int64_t reply_port = Mailboxes::open_port();
        // Taken for this call, as in Host::call; without it the call would use up the reference
        // that the Host still holds.
        library().retain_host_server(server);
        library().dispatch_async(kNotices, reply_port, ArgEncoder().u64(server).text(std::to_string(sink_port_)));
        // When no reply comes within 20 seconds, subscribed_ is a default Answer.
        subscribed_ = Mailboxes::wait(reply_port, std::chrono::seconds(20)).value_or(Answer{});
    }

    // What the call answered on its reply port.
    const Answer& subscribed() const { return subscribed_; }
    int64_t sink_port() const { return sink_port_; }

    // The next item: a notice, or nothing at the end of the stream (ended() is then true). Fails
    // the test when nothing comes before the deadline.
    std::optional<Notice> next(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        const auto item = Mailboxes::wait(sink_port_, deadline);
        // A timeout gives nothing too, but leaves ended() false, which tells it from the end of
        // the stream.
        if (!item) {
            ADD_FAILURE() << "no notice in time";
            return std::nullopt;
        }
        if (item->action == kEndOfStream) {
            ended_ = true;
            return std::nullopt;
        }
        EXPECT_EQ(item->action, kSuccess);
        return read_host_notice(item->payload);
    }
    // The next notice, which must be of this kind.
    Notice expect(int32_t kind) {
        auto notice = next();
        EXPECT_TRUE(notice.has_value()) << "the stream ended";
        // The failure is already recorded; a default Notice lets the test go on without reading an
        // empty optional.
        if (!notice) return Notice{};
        EXPECT_EQ(notice->kind, kind);
        return *notice;
    }
    bool ended() const { return ended_; }

private:
    int64_t sink_port_;
    Answer subscribed_;
    bool ended_ = false;
};

struct Online {
    std::string key_hex;
    uint32_t rtt_ms = 0;
};

// Owns one reference to a started server and gives it back in the destructor, which does not call
// shutdown(). After a failed start id_ stays 0, running() is false and nothing is released.
// Copying is deleted because two copies would release the same reference twice.
class Host {
public:
    explicit Host(const Answer& started) {
        EXPECT_EQ(started.action, kSuccess) << started.text();
        if (started.action != kSuccess) return;
        ResultDecoder result(started.payload);
        id_ = result.u64();
        EXPECT_GT(result.i32(), 0);  // the size hint
    }
    // Serves as the default constructor as well: a plain Host starts a server with the default
    // StartArgs.
    explicit Host(const StartArgs& start = {}) : Host(start_host(start)) {}
    ~Host() {
        if (id_ != 0) library().release_host_server(id_);
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    uint64_t id() const { return id_; }
    bool running() const { return id_ != 0; }

    // Each call takes one reference of its own, as the application gives it.
    Answer call(int32_t function, ArgEncoder args = {}) const {
        library().retain_host_server(id_);
        ArgEncoder message;
        // The handle goes first in the message, then the function's already encoded arguments.
        message.u64(id_).raw(args);
        // Of the functions called through here, shutdown is the asynchronous one; start and
        // notices have their own paths in start_host and Notices.
        return function == kShutdown ? library().call_async(function, message) : library().call_sync(function, message);
    }

    Answer port_answer() const { return call(kPort); }
    // Gives 0 after recording a failure, so address() then ends in ":0".
    uint16_t port() const {
        const Answer answer = port_answer();
        EXPECT_EQ(answer.action, kSuccess) << answer.text();
        return answer.action == kSuccess ? ResultDecoder(answer.payload).u16() : 0;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port()); }
    std::optional<uint16_t> ipv6_port() const {
        const Answer answer = call(kIpv6Port);
        ResultDecoder result(answer.payload);
        if (!result.boolean()) return std::nullopt;
        return result.u16();
    }
    net::Bytes public_key() const { return ResultDecoder(call(kPublicKey).payload).bytes(); }
    std::string public_key_hex() const { return hex(public_key()); }

    // The lifetime counts seconds.
    void open_pairing(const std::string& code, uint32_t lifetime) const {
        EXPECT_EQ(call(kOpenPairing, ArgEncoder().text(code).u32(lifetime)).action, kSuccess);
    }
    void close_pairing() const { EXPECT_EQ(call(kClosePairing).action, kSuccess); }
    bool pairing_open() const { return ResultDecoder(call(kPairingOpen).payload).boolean(); }
    Answer set_allowed(const std::vector<net::Bytes>& keys) const {
        ArgEncoder args;
        return call(kSetAllowed, bytes_list(args, keys));
    }
    std::vector<Online> online_devices() const {
        const Answer answer = call(kOnlineDevices);
        ResultDecoder result(answer.payload);
        // The leading count fixes how many entries are read, each a key followed by its rtt_ms;
        // the reads must keep that order.
        std::vector<Online> list(static_cast<size_t>(result.i32()));
        for (auto& device : list) {
            device.key_hex = hex(result.bytes());
            device.rtt_ms = result.u32();
        }
        return list;
    }
    Answer reply(int64_t id, uint16_t status, const std::string& body) const {
        return call(kReply, ArgEncoder().i64(id).u16(status).text(body));
    }
    Answer partial(int64_t id, const std::string& content, const std::string& reasoning) const {
        return call(kPartial, ArgEncoder().i64(id).text(content).text(reasoning));
    }
    Answer queued(int64_t id, uint32_t position) const { return call(kQueued, ArgEncoder().i64(id).u32(position)); }
    Answer shutdown() const { return call(kShutdown); }

private:
    uint64_t id_ = 0;
};

// Threads of this process with that name.
inline int threads_named(const std::string& name) {
    // Each numeric directory under /proc/self/task is one thread, and getline drops the newline
    // that ends its comm file. Linux keeps at most 15 characters of a thread name, so a longer
    // argument matches nothing.
    int count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(tasks)) {
            if (entry->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
            std::string line;
            // A thread that ended after readdir listed it has no comm file left to read, and is
            // not counted.
            if (std::getline(comm, line) && line == name) ++count;
        }
        closedir(tasks);
    }
    return count;
}

}  // namespace vorblen::test
