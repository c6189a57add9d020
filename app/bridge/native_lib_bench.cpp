// What the typed client costs: sealing through it against the raw synchronous dispatcher fed a
// buffer encoded once, and a chat streamed from a host to a device in 4 KiB partials against
// libsodium sealing the same bytes with ChaCha20-Poly1305. Figures only, as ratios against the
// baseline of the same run; nothing is asserted about time.
#include <gtest/gtest.h>

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/native_lib.h"
#include "app/bridge/native_lib_api.h"
#include "app/bridge/net.h"
#include "app/bridge/storage.h"
#include "app/bridge/wire_writer.h"
#include "tests/support/qt_loop.h"

namespace vorblen {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = 1024 * 1024;

void initReal() {
    test::runTask(NativeLib::instance().init(NativeLibOptions{QString::fromUtf8(VORBLEN_FFI_LIBRARY), nullptr}));
}

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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
    initReal();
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
            const VorblenSyncResult result = binding.dispatchSync()(native_function::kSealFile, buffer, capacity,
                                                                    capacity);
            rawLength = static_cast<size_t>(result.len);
            binding.freeSyncResult()(result);
        });
        size_t typedLength = 0;
        const double typed = bestOf(rounds, [&] {
            typedLength = sealFile({.key = key, .label = label, .plain = plain}).size();
        });
        EXPECT_EQ(rawLength, typedLength + 1 + 4);  // the action byte and the count
        std::printf("sealFile %zu MiB: typed %.2f ms, raw dispatch_sync %.2f ms, typed/raw %.2f\n", size / kMiB,
                    typed, raw, typed / raw);
    }
}

// Streams `total` bytes in `piece`-sized partials from the host to the device and reads them all,
// keeping at most `window` partials' bytes in flight so that the host's live update queue never
// drops one. The host may join waiting partials into one message, so bytes are counted, not items.
QCoro::Task<size_t> streamPartials(HostServer* server, Stream<HostNotice>* notices, DeviceConnection* connection,
                                   std::string piece, size_t total, size_t window) {
    Stream<ChatChunk> chat = connection->chatStream("{\"messages\":[]}", true);
    const std::optional<HostNotice> asked = co_await notices->next();
    if (!asked) co_return size_t{0};
    size_t sent = 0, received = 0;
    while (received < total) {
        while (sent < total && sent - received < window * piece.size()) {
            server->partial({.id = asked->id, .content = piece, .reasoning = ""});
            sent += piece.size();
        }
        const std::optional<ChatChunk> item = co_await chat.next();
        if (!item || item->done) break;
        received += item->content.size();
    }
    server->reply({.id = asked->id, .status = 200, .body = "{}"});
    for (;;) {
        const std::optional<ChatChunk> item = co_await chat.next();
        if (!item || item->done) break;
    }
    co_return received;
}

TEST(NativeLibBench, ChatPartialsFromHostToDeviceAgainstChaCha20Poly1305) {
    initReal();
    constexpr size_t kTotal = 16 * kMiB;
    constexpr size_t kPiece = 4096;
    const IdentityKeys hostIdentity = generateIdentity();
    const IdentityKeys device = generateIdentity();
    const std::vector<std::string> allowed = {device.publicKey};
    const std::shared_ptr<HostServer> server =
        test::runTask(HostServer::start({.identity = hostIdentity.secret, .bind = "127.0.0.1:0", .allowed = allowed}));
    Stream<HostNotice> notices = server->notices();
    const std::string address = "127.0.0.1:" + std::to_string(server->port());
    const std::shared_ptr<DeviceConnection> connection = test::runTask(DeviceConnection::connect(
        {.identity = device.secret, .address = address, .hostKey = server->publicKey()}));

    // Text the chat would carry: printable, as a model's output is.
    std::string piece(kPiece, 'a');
    for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
    size_t streamed = 0;
    const auto start = Clock::now();
    streamed = test::runTask(streamPartials(server.get(), &notices, connection.get(), piece, kTotal, 64),
                             std::chrono::minutes(10));
    const double chatMs = millisecondsSince(start);
    EXPECT_EQ(streamed, kTotal);

    unsigned char key[crypto_aead_chacha20poly1305_IETF_KEYBYTES];
    unsigned char nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
    crypto_aead_chacha20poly1305_ietf_keygen(key);
    std::vector<unsigned char> sealed(kPiece + crypto_aead_chacha20poly1305_IETF_ABYTES);
    const double sealMs = bestOf(3, [&] {
        for (size_t done = 0; done < kTotal; done += kPiece) {
            sodium_increment(nonce, sizeof nonce);
            unsigned long long length = 0;
            crypto_aead_chacha20poly1305_ietf_encrypt(sealed.data(), &length,
                                                      reinterpret_cast<const unsigned char*>(piece.data()),
                                                      piece.size(), nullptr, 0, nullptr, nonce, key);
        }
    });
    std::printf("16 MiB of chat in 4 KiB partials, host to device: %.1f ms (%.1f MiB/s); ChaCha20-Poly1305 sealing "
                "the same: %.1f ms; chat/seal %.1f\n",
                chatMs, 16.0 / (chatMs / 1000.0), sealMs, chatMs / sealMs);
    test::runTask(server->shutdown());
}

}  // namespace
}  // namespace vorblen
