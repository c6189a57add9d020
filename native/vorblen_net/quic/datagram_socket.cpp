/*
 * Moves UDP datagrams with direct non-blocking recvmsg and sendmsg calls, and goes through Asio
 * only to wait for readiness. One recvmsg may bring in a coalesced run, which is kept in the
 * object and handed out one datagram per receive() call before the kernel is asked again. Sending
 * tries the system call first, waits if the buffer is full, and splits a batch that is too large
 * or that the device cannot segment. The atomic closed flag ties both directions together: it is
 * set before the waiters are cancelled, and they check it again when they wake.
 */
#include "vorblen_net/quic/datagram_socket.h"

#include <cerrno>
#include <cstring>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "vorblen_net/net_error.h"

#ifndef UDP_SEGMENT
// Headers may lack these constants even where the kernel knows the options; bind() finds out at
// run time whether segmentation works.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace vorblen::net::quic {
namespace {

// The kernel refuses larger segmented sends.
constexpr size_t kMaxSegments = 64;
// Stays below the 16-bit UDP length limit with room for headers.
constexpr size_t kMaxSegmentedBytes = 65000;
constexpr size_t kReceiveBufferSize = 65536;

NetError io_error(const char* what, int error) {
    return NetError("io", std::string(what) + ": " + std::strerror(error));
}

// ENOBUFS is not here: the socket stays writable while a device queue is full, so waiting would
// spin; such a datagram counts as lost.
bool transient(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

// Until the constructor has handed the descriptor to the Asio socket, nothing owns it, so each
// failure on the way closes it here.
std::shared_ptr<UdpDatagramSocket> UdpDatagramSocket::bind(const asio::any_io_executor& executor,
                                                           const Address& address) {
    const int family = address.protocol().family();
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) throw io_error("socket", errno);
    auto fail = [fd](const char* what) {
        // Saved before close(), which may overwrite errno.
        const int error = errno;
        ::close(fd);
        return io_error(what, error);
    };
    // Has to come before bind(): Linux refuses to change this option on a bound socket.
    if (family == AF_INET6) {
        const int on = 1;
        if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) throw fail("IPV6_V6ONLY");
    }
    if (::bind(fd, address.data(), static_cast<socklen_t>(address.size())) != 0) throw fail("bind");
    // Asks the kernel for the address, because binding to port 0 lets it pick the port.
    Address local;
    socklen_t length = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd, local.data(), &length) != 0) throw fail("getsockname");
    local.resize(length);
    // Probing the option tells whether the kernel segments for us.
    const int probe = 1200;
    const bool segmentation = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &probe, sizeof probe) == 0;
    // Back to 0, since a size left on the socket would cut every plain send above 1200 bytes; the
    // real size travels with each message instead.
    if (segmentation) {
        const int off = 0;
        ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &off, sizeof off);
    }
    const int on = 1;
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);  // without it every datagram comes alone
    try {
        return std::make_shared<UdpDatagramSocket>(executor, fd, local, segmentation);
    } catch (const std::exception& error) {
        ::close(fd);
        throw NetError("io", error.what());
    }
}

// The socket is built on the strand, so its completions run there. Once assign() succeeds, socket_
// owns the descriptor and fd_ is only its number for the direct system calls. If assign() throws,
// bind() still closes it.
UdpDatagramSocket::UdpDatagramSocket(const asio::any_io_executor& executor, int fd, const Address& local,
                                     bool segmentation)
    : strand_(asio::make_strand(executor)),
      socket_(strand_),
      fd_(fd),
      local_(local),
      segmentation_(segmentation),
      coalesced_(kReceiveBufferSize) {
    socket_.assign(local.protocol(), fd);
}

UdpDatagramSocket::~UdpDatagramSocket() {
    asio::error_code ignored;
    socket_.close(ignored);
}

size_t UdpDatagramSocket::max_send_segments() const {
    return segmentation_ ? kMaxSegments : 1;
}

void UdpDatagramSocket::close() {
    // Only the first caller gets past this, so repeated calls post no further cancel.
    if (closed_.exchange(true)) return;
    // The descriptor stays open until the object goes, so that no late system call of another
    // thread can reach a reused descriptor number; cancelling wakes the waiters.
    asio::post(strand_, [self = shared_from_this()] {
        asio::error_code ignored;
        self->socket_.cancel(ignored);
    });
}

// Checking the flag and starting the wait happen in one turn on the strand. A close() in between
// posts its cancel behind that turn, so the cancel finds the wait registered and no wakeup is
// lost. The wait's own error is dropped: the caller repeats its system call and learns the state
// from that.
asio::awaitable<bool> UdpDatagramSocket::wait_on_strand(asio::socket_base::wait_type type) {
    if (closed_) co_return false;
    asio::error_code error;
    co_await socket_.async_wait(type, asio::redirect_error(asio::use_awaitable, error));
    co_return !closed_;
}

// Several connection strands may wait at once, and the Asio socket is not thread-safe, so the wait
// runs on the socket's strand and the caller then resumes on its own executor.
asio::awaitable<bool> UdpDatagramSocket::wait_until_ready(asio::socket_base::wait_type type) {
    co_return co_await asio::co_spawn(strand_, wait_on_strand(type), asio::use_awaitable);
}

asio::awaitable<std::optional<ReceivedDatagram>> UdpDatagramSocket::receive(MutableByteView buffer) {
    for (;;) {
        if (closed_) co_return std::nullopt;
        // Slices the stored run. With 3000 bytes and a segment of 1200, three calls return 1200,
        // 1200 and 600 bytes, with more set to true, true and false. The offset advances before
        // the size check, so a datagram too big for the buffer is skipped and not met again.
        if (coalesced_offset_ < coalesced_size_) {
            const size_t length = std::min(coalesced_segment_, coalesced_size_ - coalesced_offset_);
            const size_t offset = coalesced_offset_;
            coalesced_offset_ += length;
            if (length > buffer.size()) continue;
            std::memcpy(buffer.data(), coalesced_.data() + offset, length);
            co_return ReceivedDatagram{length, coalesced_source_, coalesced_offset_ < coalesced_size_};
        }
        Address source;
        iovec vector{coalesced_.data(), coalesced_.size()};
        // The kernel reports the segment size of a coalesced run as an int.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr message{};
        message.msg_name = source.data();
        message.msg_namelen = static_cast<socklen_t>(source.capacity());
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t n = ::recvmsg(fd_, &message, MSG_DONTWAIT);
        if (n >= 0) {
            // Without the segment size a coalesced run cannot be split: drop it whole.
            if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) continue;
            source.resize(message.msg_namelen);
            // Without a UDP_GRO message the whole read is one datagram.
            size_t segment = static_cast<size_t>(n);
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level == SOL_UDP && header->cmsg_type == UDP_GRO) {
                    int size = 0;
                    std::memcpy(&size, CMSG_DATA(header), sizeof size);
                    if (size > 0) segment = static_cast<size_t>(size);
                }
            }
            // Overwrites the previous run, which is used up by now. The next pass hands out the
            // first slice; an empty datagram leaves nothing to slice, so that pass reads again.
            coalesced_size_ = static_cast<size_t>(n);
            coalesced_offset_ = 0;
            coalesced_segment_ = std::max<size_t>(segment, 1);
            coalesced_source_ = source;
            continue;
        }
        if (errno == EINTR) continue;
        // Errors other than an empty queue are reports about earlier sends (ICMP): nothing to
        // deliver, so wait for the next datagram like on an empty queue.
        if (!co_await wait_until_ready(asio::socket_base::wait_read)) co_return std::nullopt;
    }
}

// Makes one attempt without waiting. True means sent; false with would_block means wait and retry;
// false without it means segmentation was just turned off and nothing was sent. Other errors
// throw.
bool UdpDatagramSocket::send_now(const Transmit& transmit, bool& would_block) {
    would_block = false;
    iovec vector{const_cast<uint8_t*>(transmit.contents.data()), transmit.contents.size()};
    msghdr message{};
    message.msg_name = const_cast<sockaddr*>(transmit.destination.data());
    message.msg_namelen = static_cast<socklen_t>(transmit.destination.size());
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    // Attached only to segmented sends; the kernel expects a 16-bit size here, unlike the int of
    // the socket option.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
    const bool segmented = transmit.segment_size > 0 && transmit.segment_size < transmit.contents.size();
    if (segmented) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_UDP;
        header->cmsg_type = UDP_SEGMENT;
        header->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segment = static_cast<uint16_t>(transmit.segment_size);
        std::memcpy(CMSG_DATA(header), &segment, sizeof segment);
    }
    for (;;) {
        if (::sendmsg(fd_, &message, MSG_DONTWAIT) >= 0) return true;
        const int error = errno;
        if (error == EINTR) continue;
        if (transient(error)) {
            would_block = true;
            return false;
        }
        if (segmented && error == EIO) {
            // The device cannot segment after all: send one by one from now on.
            segmentation_ = false;
            return false;
        }
        throw io_error("sendmsg", error);
    }
}

asio::awaitable<void> UdpDatagramSocket::send(Transmit transmit) {
    const bool segmented = transmit.segment_size > 0 && transmit.segment_size < transmit.contents.size();
    if (segmented && !segmentation_) {
        // Each piece carries its own length as segment size, so it counts as a single datagram and
        // the recursion ends there. Awaiting them in turn keeps their order.
        for (size_t offset = 0; offset < transmit.contents.size(); offset += transmit.segment_size) {
            const size_t length = std::min(transmit.segment_size, transmit.contents.size() - offset);
            const Transmit one{transmit.destination, transmit.contents.subspan(offset, length), length};
            co_await send(one);
        }
        co_return;
    }
    if (segmented && transmit.contents.size() > kMaxSegmentedBytes) {
        // The kernel takes at most 64 KiB per segmented send: whole segments in each part.
        const size_t part = std::min(kMaxSegments, kMaxSegmentedBytes / transmit.segment_size) * transmit.segment_size;
        for (size_t offset = 0; offset < transmit.contents.size(); offset += part) {
            const size_t length = std::min(part, transmit.contents.size() - offset);
            const Transmit piece{transmit.destination, transmit.contents.subspan(offset, length),
                                 transmit.segment_size};
            co_await send(piece);
        }
        co_return;
    }
    // Readiness is only a hint, as another strand may fill the buffer again first, so each wakeup
    // leads to a new attempt.
    for (;;) {
        if (closed_) throw NetError("io", "socket closed");
        bool would_block = false;
        if (send_now(transmit, would_block)) co_return;
        if (!would_block) {
            co_await send(transmit);  // segmentation was just turned off: split
            co_return;
        }
        if (!co_await wait_until_ready(asio::socket_base::wait_write)) throw NetError("io", "socket closed");
    }
}

}  // namespace vorblen::net::quic
