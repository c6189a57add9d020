#include "tests/support/table_host.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorblen::test {

Identity generate_identity(const FfiLibrary& library) {
    const Answer answer = library.call_sync(kGenerateIdentity, ArgEncoder());
    EXPECT_EQ(answer.action, 0) << answer.text();
    if (answer.action != 0) return {};
    ResultDecoder decoder(answer.payload);
    Identity identity;
    identity.document = decoder.bytes();
    identity.public_key = decoder.bytes();
    return identity;
}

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

ArgEncoder& optional_bytes(ArgEncoder& args, const std::optional<net::Bytes>& bytes) {
    args.boolean(bytes.has_value());
    if (bytes) args.bytes(*bytes);
    return args;
}

uint64_t handle_of(const Answer& answer) {
    EXPECT_EQ(answer.action, 0) << answer.text();
    if (answer.action != 0) return 0;
    ResultDecoder decoder(answer.payload);
    const uint64_t id = decoder.u64();
    EXPECT_GT(decoder.i32(), 0);  // the size hint
    EXPECT_TRUE(decoder.at_end());
    return id;
}

uint64_t lend_connection(const FfiLibrary& library, uint64_t id) {
    library.retain_device_connection(id);
    return id;
}

uint64_t lend_server(const FfiLibrary& library, uint64_t id) {
    library.retain_host_server(id);
    return id;
}

std::optional<ChatItem> next_chat_item(int64_t port, std::chrono::milliseconds deadline) {
    const auto message = Mailboxes::wait(port, deadline);
    EXPECT_TRUE(message.has_value()) << "no chat item in time";
    if (!message) return std::nullopt;
    ChatItem item;
    if (message->action == 2) {
        item.end = true;
        return item;
    }
    EXPECT_EQ(message->action, 0) << message->text();
    if (message->action != 0) return std::nullopt;
    ResultDecoder decoder(message->payload);
    item.done = decoder.boolean();
    item.content = decoder.text();
    item.reasoning = decoder.text();
    if (decoder.boolean()) item.queued = decoder.u32();
    item.status = decoder.u16();
    item.text = decoder.text();
    item.error = decoder.text();
    EXPECT_TRUE(decoder.at_end());
    return item;
}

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

size_t SilentSocket::drain() const {
    size_t count = 0;
    char buffer[2048];
    while (::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT) >= 0) ++count;
    return count;
}

TableHost::TableHost(const FfiLibrary& library, Options options)
    : library_(library), identity_(generate_identity(library)) {
    ArgEncoder args;
    args.bytes(identity_.document).text(options.bind);
    bytes_list(args, options.allowed).u16(options.discovery_port);
    optional_bytes(args, options.master);
    handle_ = handle_of(library_.call_async(kHostStart, args));
    if (handle_ == 0) return;

    notice_port_ = Mailboxes::open_port();
    const Answer opened = library_.call_async(
        kHostNotices, ArgEncoder().u64(lend_server(library_, handle_)).text(std::to_string(notice_port_)));
    EXPECT_EQ(opened.action, 0) << opened.text();
}

TableHost::~TableHost() {
    if (handle_ == 0) return;
    const Answer stopped = library_.call_async(kHostShutdown, ArgEncoder().u64(lend_server(library_, handle_)));
    EXPECT_EQ(stopped.action, 0) << stopped.text();
    library_.release_host_server(handle_);
    Mailboxes::close_port(notice_port_);
}

uint16_t TableHost::port() const {
    const Answer answer = library_.call_sync(kHostPort, ArgEncoder().u64(lend_server(library_, handle_)));
    EXPECT_EQ(answer.action, 0) << answer.text();
    if (answer.action != 0) return 0;
    return ResultDecoder(answer.payload).u16();
}

std::string TableHost::loopback_address() const {
    return "127.0.0.1:" + std::to_string(port());
}

void TableHost::call_sync_ok(int32_t id, const ArgEncoder& args) const {
    const Answer answer = library_.call_sync(id, args);
    EXPECT_EQ(answer.action, 0) << answer.text();
}

void TableHost::open_pairing(const std::string& code, uint32_t lifetime_seconds) {
    call_sync_ok(kHostOpenPairing, ArgEncoder().u64(lend_server(library_, handle_)).text(code).u32(lifetime_seconds));
}

void TableHost::close_pairing() {
    call_sync_ok(kHostClosePairing, ArgEncoder().u64(lend_server(library_, handle_)));
}

void TableHost::set_allowed(const std::vector<net::Bytes>& keys) {
    ArgEncoder args;
    args.u64(lend_server(library_, handle_));
    call_sync_ok(kHostSetAllowed, bytes_list(args, keys));
}

void TableHost::reply(int64_t id, uint16_t status, const std::string& body) {
    call_sync_ok(kHostReply, ArgEncoder().u64(lend_server(library_, handle_)).i64(id).u16(status).text(body));
}

void TableHost::partial(int64_t id, const std::string& content, const std::string& reasoning) {
    call_sync_ok(kHostPartial, ArgEncoder().u64(lend_server(library_, handle_)).i64(id).text(content).text(reasoning));
}

void TableHost::queued(int64_t id, uint32_t position) {
    call_sync_ok(kHostQueued, ArgEncoder().u64(lend_server(library_, handle_)).i64(id).u32(position));
}

std::optional<HostNotice> TableHost::next_notice(std::chrono::milliseconds deadline) {
    const auto message = Mailboxes::wait(notice_port_, deadline);
    EXPECT_TRUE(message.has_value()) << "no host notice in time";
    if (!message) return std::nullopt;
    EXPECT_EQ(message->action, 0) << message->text();
    if (message->action != 0) return std::nullopt;
    return read_host_notice(message->payload);
}

void TableHost::close_notices() {
    Mailboxes::close_port(notice_port_);
}

}  // namespace vorblen::test
