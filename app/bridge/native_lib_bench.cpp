// What the typed client costs: sealing through it against the raw synchronous dispatcher fed a
// buffer encoded once, and a chat streamed from a host to a device in 4 KiB partials against
// libsodium sealing the same bytes with ChaCha20-Poly1305. Figures only, as ratios against the
// baseline of the same run; nothing is asserted about time.
//
// The host flushes waiting partial text once a second, so the chat's wall time is set by that
// tick and by how much text may wait; the processor time of the whole process (host, device,
// both ends of the client) is the figure that says what streaming costs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/resource.h>

#include "app/bridge/native_lib.h"
#include "app/bridge/native_lib_api.h"
#include "app/bridge/net.h"
#include "app/bridge/storage.h"
#include "app/bridge/wire_writer.h"
#include "tests/support/qt_loop.h"
#include "tests/support/real_native_lib.h"

namespace vorblen {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// User and system time of every thread of this process so far, in milliseconds.
double processorMilliseconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ms = [](const timeval& t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The best of `rounds` runs of `work`, in milliseconds.
template <typename Work>
double bestOf(int rounds, Work work) {
    double best = 1e300;
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        work();
        best = std::min(best, millisecondsSince(start));
    }
    return best;
}

TEST(NativeLibBench, TypedSealFileAgainstTheRawDispatcher) {
    test::initRealNativeLib();
    NativeBinding& binding = NativeLib::instance().binding();
    const std::string key = newStorageKey();
    const std::string label = "conversation/c-0123456789abcdef";
    for (const size_t size : {kMiB, 16 * kMiB}) {
        std::string plain(size, '\0');
        randombytes_buf(plain.data(), plain.size());
        const int rounds = size == kMiB ? 40 : 8;

        WireWriter encoded;
        encoded.bytes(key).text(label).bytes(plain);
        const std::string message = encoded.takeMessage();
        const auto capacity = static_cast<int32_t>(message.size());
        size_t rawLength = 0;
        const double raw = bestOf(rounds, [&] {
            uint8_t* buffer = binding.vecU8New()(capacity);
            std::memcpy(buffer, message.data(), message.size());
            const VorblenSyncResult result =
                binding.dispatchSync()(native_function::kSealFile, buffer, capacity, capacity);
            rawLength = static_cast<size_t>(result.len);
            binding.freeSyncResult()(result);
        });
        size_t typedLength = 0;
        const double typed =
            bestOf(rounds, [&] { typedLength = sealFile({.key = key, .label = label, .plain = plain}).size(); });
        EXPECT_EQ(rawLength, typedLength + 1 + 4);  // the action byte and the count
        std::printf("sealFile %zu MiB: typed %.2f ms, raw dispatch_sync %.2f ms, typed/raw %.2f\n", size / kMiB, typed,
                    raw, typed / raw);
        std::printf("figure typed_seal_%zumib_ratio %.3f\n", size / kMiB, typed / raw);
        std::fflush(stdout);
    }
}

// Streams `total` bytes in `piece`-sized partials from the host to the device and reads them all,
// keeping at most `window` partials' bytes in flight so that the text waiting in the host stays
// under its limit and no partial is refused. The host joins waiting partials into one message,
// so bytes are counted, not items.
struct Streamed {
    size_t bytes = 0;
    size_t items = 0;
};

QCoro::Task<Streamed> streamPartials(HostServer* server, Stream<HostNotice>* notices, DeviceConnection* connection,
                                     std::string piece, size_t total, size_t window) {
    Stream<ChatChunk> chat = connection->chatStream("{\"messages\":[]}", true);
    const std::optional<HostNotice> asked = co_await notices->next();
    if (!asked) co_return Streamed{};
    size_t sent = 0, received = 0, items = 0;
    while (received < total) {
        while (sent < total && sent - received < window * piece.size()) {
            server->partial({.id = asked->id, .content = piece, .reasoning = ""});
            sent += piece.size();
        }
        const std::optional<ChatChunk> item = co_await chat.next();
        if (!item || item->done) break;
        received += item->content.size();
        ++items;
    }
    server->reply({.id = asked->id, .status = 200, .body = "{}"});
    for (;;) {
        const std::optional<ChatChunk> item = co_await chat.next();
        if (!item || item->done) break;
    }
    co_return Streamed{received, items};
}

TEST(NativeLibBench, ChatPartialsFromHostToDeviceAgainstChaCha20Poly1305) {
    test::initRealNativeLib();
    constexpr size_t kTotal = 16 * kMiB;
    constexpr size_t kPiece = 4096;
    const IdentityKeys hostIdentity = generateIdentity();
    const IdentityKeys device = generateIdentity();
    const std::vector<std::string> allowed = {device.publicKey};
    const std::shared_ptr<HostServer> server =
        test::runTask(HostServer::start({.identity = hostIdentity.secret, .bind = "127.0.0.1:0", .allowed = allowed}));
    Stream<HostNotice> notices = server->notices();
    const std::string address = "127.0.0.1:" + std::to_string(server->port());
    const std::shared_ptr<DeviceConnection> connection = test::runTask(
        DeviceConnection::connect({.identity = device.secret, .address = address, .hostKey = server->publicKey()}));

    // Text the chat would carry: printable, as a model's output is.
    std::string piece(kPiece, 'a');
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
    // Just under the host's limit of 1 MiB of waiting text.
    constexpr size_t kWindow = 240;
    const auto start = Clock::now();
    const double startCpu = processorMilliseconds();
    const Streamed streamed = test::runTask(
        streamPartials(server.get(), &notices, connection.get(), piece, kTotal, kWindow), std::chrono::minutes(10));
    const double chatCpuMs = processorMilliseconds() - startCpu;
    const double chatMs = millisecondsSince(start);
    EXPECT_EQ(streamed.bytes, kTotal);

    unsigned char key[crypto_aead_chacha20poly1305_IETF_KEYBYTES];
    unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
    crypto_aead_chacha20poly1305_ietf_keygen(key);
    std::vector<unsigned char> sealed(kPiece + crypto_aead_chacha20poly1305_IETF_ABYTES);
    double sealCpuMs = 1e300;
    for (int round = 0; round < 3; ++round) {
        const double before = processorMilliseconds();
        for (size_t done = 0; done < kTotal; done += kPiece) {
            sodium_increment(nonce, sizeof nonce);
            unsigned long long length = 0;
            crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &length,
                                                      reinterpret_cast<const unsigned char*>(piece.data()),
                                                      piece.size(), nullptr, 0, nullptr, nonce, key);
        }
        sealCpuMs = std::min(sealCpuMs, processorMilliseconds() - before);
    }
    std::printf(
        "16 MiB of chat in 4 KiB partials, host to device (%zu messages after the host joined them): "
        "processor %.1f ms, wall %.1f ms (%.2f MiB/s, set by the host's flush each second); "
        "ChaCha20-Poly1305 sealing the same: processor %.1f ms; chat/seal processor %.1f\n",
        streamed.items, chatCpuMs, chatMs, 16.0 / (chatMs / 1000.0), sealCpuMs, chatCpuMs / sealCpuMs);
    test::runTask(server->shutdown());
}

}  // namespace
}  // namespace vorblen
