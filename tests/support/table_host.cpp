/*
 * Builds calls to the library's function table and turns the binary answers back into values a
 * test can compare. Arguments go into an ArgEncoder, the call yields an Answer, and a
 * ResultDecoder reads its payload front to back, so the order of the reads is the wire layout.
 * TableHost keeps one server handle for its lifetime and lends a further reference to each call it
 * makes. Streams arrive on Mailboxes ports instead: Notices reads the host's events and
 * next_chat_item a chat. Most failures are recorded with EXPECT, so the test carries on with an
 * empty or zero result.
 */
#include "tests/support/table_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/hex.h"

namespace vorblen::test {

// The payload holds two byte strings, the document first and then the public key. A refused call
// gives an Identity with both empty.
Identity generate_identity(const FfiLibrary& library) {
    const Answer answer = library.call_sync(fn::generate_identity, ArgEncoder());
    EXPECT_EQ(answer.action, kSuccess) << answer.text();
    if (answer.action != kSuccess) return {};
    ResultDecoder decoder(answer.payload);
    Identity identity;
    identity.document = decoder.bytes();
    identity.public_key = decoder.bytes();
    return identity;
}

std::string normalized_code(const FfiLibrary& library, const std::string& code) {
    const Answer answer = library.call_sync(fn::normalize_pairing_code, ArgEncoder().text(code));
    EXPECT_EQ(answer.action, kSuccess) << answer.text();
    return answer.action == kSuccess ? ResultDecoder(answer.payload).text() : "";
}

// Writes an i32 count and then the elements: two keys become 2, key, key, and an empty list is
// just 0. Returning args lets the caller go on chaining, as the TableHost constructor does.
ArgEncoder& bytes_list(ArgEncoder& args, const std::vector<net::Bytes>& list) {
    args.i32(static_cast<int32_t>(list.size()));
    for (const auto& bytes : list) args.bytes(bytes);
    return args;
}

ArgEncoder& text_list(ArgEncoder& args, const std::vector<std::string>& list) {
    args.i32(static_cast<int32_t>(list.size()));
    for (const auto& text : list) args.text(text);
    return args;
}

// A presence flag comes first and the bytes follow only when it is true, so a present but empty
// value still differs from an absent one.
ArgEncoder& optional_bytes(ArgEncoder& args, const std::optional<net::Bytes>& bytes) {
    args.boolean(bytes.has_value());
    if (bytes) args.bytes(*bytes);
    return args;
}

// The payload must be exactly a u64 id and a positive i32; leftover bytes fail the test, which
// catches a changed layout.
uint64_t handle_of(const Answer& answer) {
    EXPECT_EQ(answer.action, kSuccess) << answer.text();
    if (answer.action != kSuccess) return 0;
    ResultDecoder decoder(answer.payload);
    const uint64_t id = decoder.u64();
    EXPECT_GT(decoder.i32(), 0);  // the size hint
    EXPECT_TRUE(decoder.at_end());
    return id;
}

// The retain has to come before the call that consumes the reference. Handing the id back lets
// this sit inline in an argument chain.
uint64_t lend_connection(const FfiLibrary& library, uint64_t id) {
    library.retain_device_connection(id);
    return id;
}

uint64_t lend_server(const FfiLibrary& library, uint64_t id) {
    library.retain_host_server(id);
    return id;
}

// End of stream is tested before success because it is an action of its own and not an error. A
// timeout and an error answer both return nothing, each with a test failure.
std::optional<ChatItem> next_chat_item(int64_t port, std::chrono::milliseconds deadline) {
    const auto message = Mailboxes::wait(port, deadline);
    EXPECT_TRUE(message.has_value()) << "no chat item in time";
    if (!message) return std::nullopt;
    ChatItem item;
    if (message->action == kEndOfStream) {
        item.end = true;
        return item;
    }
    EXPECT_EQ(message->action, kSuccess) << message->text();
    if (message->action != kSuccess) return std::nullopt;
    ResultDecoder decoder(message->payload);
    item.done = decoder.boolean();
    item.content = decoder.text();
    item.reasoning = decoder.text();
    // The position is on the wire only when its flag is true; reading it regardless would shift
    // every later field by four bytes.
    if (decoder.boolean()) item.queued = decoder.u32();
    item.status = decoder.u16();
    item.text = decoder.text();
    item.error = decoder.text();
    EXPECT_TRUE(decoder.at_end());
    return item;
}

// The zeroed address leaves the port at 0, so bind picks a free one; getsockname then overwrites
// local with the real port, in network byte order.
SilentSocket::SilentSocket() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    EXPECT_GE(fd_, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
    socklen_t size = sizeof local;
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size), 0);
    port_ = ntohs(local.sin_port);
}

SilentSocket::~SilentSocket() {
    ::close(fd_);
}

// MSG_DONTWAIT makes recv return -1 once the queue is empty, which ends the loop. The test is >= 0
// because an empty datagram returns 0 and still counts; one longer than the buffer is cut but
// counts once.
size_t SilentSocket::drain() const {
    size_t count = 0;
    char buffer[2048];
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count;
    return count;
}

// Two ports are used: the reply port gets the call's single answer, the sink port the stream. The
// sink is opened first, as its number travels in the arguments, written as decimal text. Without
// an answer in 20 seconds, subscribed_ is a default Answer.
Notices::Notices(const FfiLibrary& library, uint64_t server) : sink_port_(Mailboxes::open_port()) {
    const int64_t reply_port = Mailboxes::open_port();
    library.dispatch_async(fn::HostServer_notices, reply_port,
                           ArgEncoder().u64(lend_server(library, server)).text(std::to_string(sink_port_)));
    subscribed_ = Mailboxes::wait(reply_port, std::chrono::seconds(20)).value_or(Answer{});
}

// Nothing is returned for a timeout, an end of stream or an error item; only the end sets ended_,
// so check ended() to tell them apart.
std::optional<HostNotice> Notices::next(std::chrono::milliseconds deadline) {
    const auto item = Mailboxes::wait(sink_port_, deadline);
    if (!item) {
        ADD_FAILURE() << "no notice in time";
        return std::nullopt;
    }
    if (item->action == kEndOfStream) {
        ended_ = true;
        return std::nullopt;
    }
    EXPECT_EQ(item->action, kSuccess) << item->text();
    if (item->action != kSuccess) return std::nullopt;
    return read_host_notice(item->payload);
}

HostNotice Notices::expect(int32_t kind) {
    auto notice = next();
    EXPECT_TRUE(notice.has_value()) << "the stream ended";
    if (!notice) return HostNotice{};
    EXPECT_EQ(notice->kind, kind);
    return *notice;
}

void Notices::close() const {
    Mailboxes::close_port(sink_port_);
}

// Arguments go in the order document, bind address, allowed keys, discovery port, master. On
// refusal id_ stays 0, which started() and the destructor rely on.
TableHost::TableHost(const FfiLibrary& library, Options options)
    : library_(library), identity_(options.identity ? *options.identity : generate_identity(library)) {
    ArgEncoder args;
    args.bytes(identity_.document).text(options.bind);
    bytes_list(args, options.allowed).u16(options.discovery_port);
    optional_bytes(args, options.master);
    start_answer_ = library_.call_async(fn::HostServer_start, args);
    if (start_answer_.action != kSuccess) return;
    ResultDecoder result(start_answer_.payload);
    id_ = result.u64();
    EXPECT_GT(result.i32(), 0);  // the size hint
}

// Shutdown needs a live handle, so it precedes the release of the host's own reference. The sink
// port closes last, so it is still open while the server stops.
TableHost::~TableHost() {
    if (id_ == 0) return;
    if (!shut_down_) shutdown();
    library_.release_host_server(id_);
    if (notices_) notices_->close();
}

// The handle goes first, then the caller's encoded arguments unchanged. Shutdown is the one
// function here sent through call_async; another asynchronous function would have to be chosen
// here too.
Answer TableHost::call(int32_t function, ArgEncoder args) const {
    ArgEncoder message;
    message.u64(lend_server(library_, id_)).raw(args);
    return function == fn::HostServer_shutdown ? library_.call_async(function, message)
                                               : library_.call_sync(function, message);
}

// The answer comes back even after a failure, so callers that decode it conditionally look at its
// action again.
Answer TableHost::checked(int32_t function, ArgEncoder args) const {
    Answer answer = call(function, std::move(args));
    EXPECT_EQ(answer.action, kSuccess) << answer.text();
    return answer;
}

uint16_t TableHost::port() const {
    const Answer answer = port_answer();
    EXPECT_EQ(answer.action, kSuccess) << answer.text();
    return answer.action == kSuccess ? ResultDecoder(answer.payload).u16() : 0;
}

std::string TableHost::address() const {
    return "127.0.0.1:" + std::to_string(port());
}

// The short circuit keeps a failed answer from being decoded; on success the flag is read before
// the port.
std::optional<uint16_t> TableHost::ipv6_port() const {
    const Answer answer = checked(fn::HostServer_ipv6_port, {});
    ResultDecoder result(answer.payload);
    if (answer.action != kSuccess || !result.boolean()) return std::nullopt;
    return result.u16();
}

net::Bytes TableHost::public_key() const {
    return ResultDecoder(checked(fn::HostServer_public_key, {}).payload).bytes();
}

std::string TableHost::public_key_hex() const {
    return hex(public_key());
}

Answer TableHost::open_pairing(const std::string& code, uint32_t lifetime_seconds) const {
    return checked(fn::HostServer_open_pairing, ArgEncoder().text(code).u32(lifetime_seconds));
}

Answer TableHost::close_pairing() const {
    return checked(fn::HostServer_close_pairing, {});
}

Answer TableHost::reply(int64_t id, uint16_t status, const std::string& body) const {
    return checked(fn::HostServer_reply, ArgEncoder().i64(id).u16(status).text(body));
}

Answer TableHost::partial(int64_t id, const std::string& content, const std::string& reasoning) const {
    return checked(fn::HostServer_partial, ArgEncoder().i64(id).text(content).text(reasoning));
}

Answer TableHost::queued(int64_t id, uint32_t position) const {
    return checked(fn::HostServer_queued, ArgEncoder().i64(id).u32(position));
}

bool TableHost::pairing_open() const {
    return ResultDecoder(checked(fn::HostServer_pairing_open, {}).payload).boolean();
}

// Uses call and not checked, so a refusal reaches the test as an answer without failing it.
Answer TableHost::set_allowed(const std::vector<net::Bytes>& keys) const {
    ArgEncoder args;
    return call(fn::HostServer_set_allowed, bytes_list(args, keys));
}

// The count sizes the list, then each entry is filled in place: key bytes first, round-trip time
// second.
std::vector<Online> TableHost::online_devices() const {
    const Answer answer = checked(fn::HostServer_online_devices, {});
    if (answer.action != kSuccess) return {};
    ResultDecoder result(answer.payload);
    std::vector<Online> list(static_cast<size_t>(result.i32()));
    for (auto& device : list) {
        device.key_hex = hex(result.bytes());
        device.rtt_ms = result.u32();
    }
    return list;
}

// The flag is set before the call, so the destructor does not shut down a second time even when
// this one fails.
Answer TableHost::shutdown() {
    shut_down_ = true;
    return checked(fn::HostServer_shutdown, {});
}

Notices& TableHost::notices() {
    if (!notices_) {
        notices_.emplace(library_, id_);
        EXPECT_EQ(notices_->subscribed().action, kSuccess) << notices_->subscribed().text();
    }
    return *notices_;
}

std::optional<HostNotice> TableHost::next_notice(std::chrono::milliseconds deadline) {
    return notices().next(deadline);
}

// Goes through notices(), so a host without a subscription gets one first and then has its port
// closed.
void TableHost::close_notices() {
    notices().close();
}

}  // namespace vorblen::test
