// The whole remote route through the built libvorblen_ffi.so, with the DHT in the middle: the
// host publishes its sealed record, the device finds it, opens it and races its candidates.
// The process makes a namespace of its own before it loads the library (tests/support/
// network_lab.h), and a private mount namespace in which a hosts file sends the library's
// built-in router names to 127.0.0.1, where bittorrent-dht nodes listen on the routers' ports
// (tests/peers/dht_router_peer.mjs). Needs root; the test skips with the reason otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/ffi_caller.h"
#include "tests/support/hex.h"
#include "tests/support/network_lab.h"
#include "tests/support/peers.h"
#include "tests/support/table_host.h"
#include "tests/support/temp_dir.h"

extern char** environ;

namespace vorblen::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr int32_t kDhtLookup = 26, kDhtPublish = 27, kDhtStop = 29;

// The library's built-in bootstrap routers; all of them are sent to the swarm.
const char* const kRouterNames[] = {"router.bittorrent.com", "router.utorrent.com", "dht.transmissionbt.com",
                                    "dht.libtorrent.org"};
constexpr uint16_t kRouterPorts[] = {6881, 25401};
constexpr int kMoreNodes = 6;  // where puts are stored: routers hold nothing in the real network
constexpr const char* kSwarmAddress = "127.0.0.1";
// Sent by the test to show that the witness sees what goes out; nothing holds it.
constexpr const char* kControlAddress = "192.0.2.1";

class RemoteDhtLab : public testing::Environment {
public:
    void SetUp() override { lab_problem() = enter(); }

private:
    std::string enter() {
        if (::geteuid() != 0) return "needs root to make mount and network namespaces";
        // Must come while the process has one thread: unshare refuses it to a threaded process.
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
        // Otherwise the bind mount below could propagate back to the system's hosts file.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("making the mounts private failed: ") + std::strerror(errno);
        }
        std::string hosts = "127.0.0.1 localhost\n::1 localhost\n";
        for (const char* name : kRouterNames) hosts += std::string(kSwarmAddress) + " " + name + "\n";
        folder_.emplace();
        const auto path = folder_->file("hosts");
        write_file(path, net::as_bytes(hosts));
        if (::mount(path.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
            return std::string("bind-mounting the hosts file failed: ") + std::strerror(errno);
        }
        return enter_network_lab();
    }

    std::optional<TempDir> folder_;  // holds the hosts file
};

const auto* const kLab = testing::AddGlobalTestEnvironment(new RemoteDhtLab);

// Loaded only once the namespaces exist.
const FfiLibrary& library() {
    static const auto* loaded = new FfiLibrary(VORBLEN_FFI_LIBRARY);
    return *loaded;
}

// tests/peers/dht_router_peer.mjs as a long-lived child: one JSON line per request line.
class RouterSwarm {
public:
    RouterSwarm() {
        const char* node = std::getenv("VORBLEN_NODE");
        const std::string program = node != nullptr && *node != '\0' ? node : "node";
        std::vector<std::string> args = {program, (peers_dir() / "dht_router_peer.mjs").string(), kSwarmAddress,
                                         std::to_string(kMoreNodes)};
        for (const uint16_t port : kRouterPorts) args.push_back(std::to_string(port));
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        argv.push_back(nullptr);
        int to_child[2], from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        const int failed = ::posix_spawnp(&pid_, argv[0], &actions, &attributes, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        ::close(to_child[0]);
        ::close(from_child[1]);
        input_ = to_child[1];
        output_ = from_child[0];
        if (failed != 0) {
            pid_ = -1;
            throw std::runtime_error("cannot start " + program);
        }
        read_line(30s);  // every node listens
    }

    ~RouterSwarm() {
        ::close(input_);  // the script destroys its nodes and exits
        if (pid_ > 0) {
            const auto until = std::chrono::steady_clock::now() + 5s;
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > until) {
                    ::kill(-pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                ::usleep(10'000);
            }
        }
        ::close(output_);
    }
    RouterSwarm(const RouterSwarm&) = delete;
    RouterSwarm& operator=(const RouterSwarm&) = delete;

    json ask(const json& request) {
        const std::string line = request.dump() + "\n";
        if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            throw std::runtime_error("the swarm is gone");
        }
        return read_line(30s);
    }

private:
    json read_line(std::chrono::seconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const size_t end = buffer_.find('\n'); end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return json::parse(line);
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd fd{output_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                throw std::runtime_error("the swarm did not answer");
            }
            char chunk[4096];
            const ssize_t n = ::read(output_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("the swarm ended");
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    std::string buffer_;
};

// Every frame sent out on the lab's outward interface, where anything addressed beyond the
// namespace is routed. Notes where each IPv4 datagram, ARP request and IPv6 datagram other than
// the kernel's own neighbour and multicast housekeeping was headed.
class OutwardWitness {
public:
    OutwardWitness() : fd_(::socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK, htons(ETH_P_ALL))) {
        EXPECT_GE(fd_, 0) << std::strerror(errno);
        sockaddr_ll local{};
        local.sll_family = AF_PACKET;
        local.sll_protocol = htons(ETH_P_ALL);
        local.sll_ifindex = static_cast<int>(::if_nametoindex(kLabInterface));
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local), 0) << std::strerror(errno);
    }
    ~OutwardWitness() { ::close(fd_); }
    OutwardWitness(const OutwardWitness&) = delete;
    OutwardWitness& operator=(const OutwardWitness&) = delete;

    // Reads frames until one headed to `last` has been seen (or a deadline that only guards a
    // wedged test), and gives every destination seen.
    std::set<std::string> destinations_through(const std::string& last) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (destinations_.count(last) == 0 && std::chrono::steady_clock::now() < until) {
            pollfd fd{fd_, POLLIN, 0};
            if (::poll(&fd, 1, 100) <= 0) continue;
            uint8_t frame[2048];
            ssize_t size;
            sockaddr_ll from{};
            socklen_t from_size = sizeof from;
            while ((size = ::recvfrom(fd_, frame, sizeof frame, 0, reinterpret_cast<sockaddr*>(&from), &from_size)) >
                   0) {
                if (from.sll_pkttype == PACKET_OUTGOING) note(frame, static_cast<size_t>(size));
                from_size = sizeof from;
            }
        }
        return destinations_;
    }

private:
    void note(const uint8_t* frame, size_t size) {
        constexpr size_t kEthernet = 14;
        if (size < kEthernet) return;
        const unsigned type = frame[12] << 8 | frame[13];
        const uint8_t* packet = frame + kEthernet;
        const size_t length = size - kEthernet;
        char text[INET6_ADDRSTRLEN] = {};
        if (type == ETH_P_IP && length >= 20) {
            ::inet_ntop(AF_INET, packet + 16, text, sizeof text);
        } else if (type == ETH_P_ARP && length >= 28) {
            ::inet_ntop(AF_INET, packet + 24, text, sizeof text);  // the address asked for
        } else if (type == ETH_P_IPV6 && length >= 40) {
            const uint8_t next = packet[6];
            if (next == IPPROTO_ICMPV6 || next == IPPROTO_HOPOPTS) return;
            ::inet_ntop(AF_INET6, packet + 24, text, sizeof text);
        } else {
            return;
        }
        destinations_.insert(text);
    }

    int fd_;
    std::set<std::string> destinations_;
};

// Sends one datagram to the control address, which only the witness will see.
void send_control() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    ::inet_pton(AF_INET, kControlAddress, &to.sin_addr);
    const char probe[] = "control";
    EXPECT_EQ(::sendto(fd, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof probe))
        << std::strerror(errno);
    ::close(fd);
}

struct Sealed {
    net::Bytes public_key;
    int64_t seq = 0;
    net::Bytes value;
    net::Bytes signature;
};

ArgEncoder sealed_args(const Sealed& record) {
    return std::move(ArgEncoder().bytes(record.public_key).i64(record.seq).bytes(record.value).bytes(record.signature));
}

// The lookup's answer: the record it found, nothing, or (with a test failure) nothing on an error.
std::optional<Sealed> looked_up(const Answer& answer) {
    EXPECT_EQ(answer.action, 0) << answer.text();
    if (answer.action != 0) return std::nullopt;
    ResultDecoder decoder(answer.payload);
    if (!decoder.boolean()) return std::nullopt;
    Sealed found{decoder.bytes(), decoder.i64(), decoder.bytes(), decoder.bytes()};
    EXPECT_TRUE(decoder.at_end());
    return found;
}

TEST(RemoteRouteDht, TheDeviceFindsTheHostsPublishedRecordAndConnectsWithItsTicket) {
    SKIP_WITHOUT_LAB();
    OutwardWitness witness;
    RouterSwarm swarm;
    const int64_t now = std::time(nullptr);

    // The host: a master, the ticket it gives the device, its record on the DHT.
    const Identity device = generate_identity(library());
    const Answer master_answer = library().call_sync(kRemoteNewMaster, ArgEncoder());
    ASSERT_EQ(master_answer.action, 0) << master_answer.text();
    const net::Bytes master = ResultDecoder(master_answer.payload).bytes();
    TableHost host(library(), TableHost::Options().bind_to("0.0.0.0:0").allow(device.public_key).with_master(master));
    ASSERT_TRUE(host.started());
    const Answer ipv6 = library().call_sync(kHostIpv6Port, ArgEncoder().u64(lend_server(library(), host.handle())));
    ASSERT_EQ(ipv6.action, 0) << ipv6.text();
    ResultDecoder ipv6_port(ipv6.payload);
    ASSERT_TRUE(ipv6_port.boolean()) << "the host has no IPv6 endpoint";
    const std::string candidate = "[" + std::string(kLabGlobalAddress) + "]:" + std::to_string(ipv6_port.u16());
    const Answer ticket_answer = library().call_sync(
        kRemoteTicket, ArgEncoder().bytes(master).bytes(host.identity().public_key).bytes(device.public_key));
    ASSERT_EQ(ticket_answer.action, 0) << ticket_answer.text();
    const net::Bytes ticket = ResultDecoder(ticket_answer.payload).bytes();
    const Answer sealed_answer = library().call_sync(
        kRemoteSeal, ArgEncoder().bytes(ticket).i32(1).i32(0).text(candidate).i64(now + 3600).i64(now));
    ASSERT_EQ(sealed_answer.action, 0) << sealed_answer.text();
    ResultDecoder sealed_decoder(sealed_answer.payload);
    const Sealed sealed{sealed_decoder.bytes(), sealed_decoder.i64(), sealed_decoder.bytes(), sealed_decoder.bytes()};

    const Answer published = library().call_async(kDhtPublish, sealed_args(sealed));
    ASSERT_EQ(published.action, 0) << published.text();
    EXPECT_GE(ResultDecoder(published.payload).u32(), 1u);
    // Read back by the other implementation, whose own check of the signature must pass.
    const json theirs = swarm.ask({{"op", "get"}, {"key", hex(sealed.public_key)}});
    EXPECT_EQ(theirs.value("valid", false), true) << theirs.dump();
    EXPECT_EQ(theirs.value("value", ""), hex(sealed.value));
    EXPECT_EQ(theirs.value("seq", int64_t{-1}), sealed.seq);
    // The device is another process in real use: its lookups must not lean on the host's node.
    ASSERT_EQ(library().call_sync(kDhtStop, ArgEncoder()).action, 0);

    // The device: today's key finds the record, the day before's finds nothing.
    const Answer keys_answer = library().call_sync(kRemoteLookupKeys, ArgEncoder().bytes(ticket).i64(now));
    ASSERT_EQ(keys_answer.action, 0) << keys_answer.text();
    ResultDecoder keys(keys_answer.payload);
    ASSERT_EQ(keys.i32(), 2);
    const net::Bytes today = keys.bytes();
    const net::Bytes yesterday = keys.bytes();
    const std::optional<Sealed> found = looked_up(library().call_async(kDhtLookup, ArgEncoder().bytes(today)));
    ASSERT_TRUE(found.has_value()) << "the record was not found under today's key";
    EXPECT_EQ(found->public_key, sealed.public_key);
    EXPECT_EQ(found->seq, sealed.seq);
    EXPECT_EQ(found->value, sealed.value);
    EXPECT_EQ(found->signature, sealed.signature);
    EXPECT_FALSE(looked_up(library().call_async(kDhtLookup, ArgEncoder().bytes(yesterday))).has_value());

    const Answer opened = library().call_sync(
        kRemoteOpen, ArgEncoder().bytes(ticket).raw(sealed_args(*found).message()).i64(now).boolean(false));
    ASSERT_EQ(opened.action, 0) << opened.text();
    ResultDecoder candidates(opened.payload);
    std::vector<std::string> addresses;
    for (int32_t n = candidates.i32(); n > 0; --n) {
        candidates.i32();  // kind
        addresses.push_back(candidates.text());
    }
    ASSERT_EQ(addresses, std::vector<std::string>{candidate});

    ArgEncoder args;
    args.bytes(device.document);
    text_list(args, addresses).bytes(host.identity().public_key).bytes(ticket);
    const uint64_t connection = handle_of(library().call_async(kConnectionConnectFirst, args));
    ASSERT_NE(connection, 0u);
    const Answer address =
        library().call_sync(kConnectionAddress, ArgEncoder().u64(lend_connection(library(), connection)));
    EXPECT_EQ(ResultDecoder(address.payload).text(), candidate);
    const Answer layers =
        library().call_sync(kConnectionLayers, ArgEncoder().u64(lend_connection(library(), connection)));
    EXPECT_EQ(ResultDecoder(layers.payload).u8(), 3);
    library().release_device_connection(connection);
    EXPECT_EQ(library().call_sync(kDhtStop, ArgEncoder()).action, 0);

    // Nothing was headed beyond the namespace but the test's own control datagram.
    send_control();
    EXPECT_EQ(witness.destinations_through(kControlAddress), std::set<std::string>{kControlAddress});
}

}  // namespace
}  // namespace vorblen::test
