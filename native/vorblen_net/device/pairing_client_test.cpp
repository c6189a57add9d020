// The pairing client against a scripted host that plays each way pairing can go wrong: what the
// device reports, and that it always closes with code 0 "paired".
#include "vorblen_net/device/pairing_client.h"

#include <atomic>

#include <gtest/gtest.h>

#include "vorblen_net/channel/stream_channel.h"
#include "vorblen_net/device/testing/scripted_host.h"
#include "vorblen_net/messages/hex.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/pairing/pairing_mac.h"
#include "vorblen_net/pairing/spake2.h"
#include "vorblen_net/quic/testing/quic_testing.h"

namespace vorblen::net {
namespace {

using namespace std::chrono_literals;
using namespace test;
using test::run;

// Pong, OddHex, ShortSpake and RefuseClosed differ only in the reply they build and share the send
// at the end of play(). CloseWindow, Silent and Honest finish inside their own case.
enum class Play {
    Honest,        // the real exchange, with the host's own code
    Pong,          // pong instead of pair_reply
    OddHex,        // pair_reply whose spake is odd-length hexadecimal
    ShortSpake,    // pair_reply whose spake decodes to 32 bytes
    RefuseClosed,  // refused pairing_closed
    CloseWindow,   // the host's close of an unadmitted connection, code 3
    Silent,        // reads pair and never answers
};

// Set in the host's coroutine and read from the test body, hence the atomics. Only the Honest play
// sets them.
struct Observed {
    std::atomic<bool> confirm_seen{false};
    std::atomic<bool> stream_ended_without_confirm{false};
};

// Reads the device's pair message first whatever the play, so each misbehaviour comes at the same
// point of the exchange. If the first message is something else, std::get throws and
// run_connection ends the script.
asio::awaitable<void> play(Play how, std::string host_code, crypto::Ed25519PublicKey host_key,
                           std::shared_ptr<Observed> observed, quic::Connection connection) {
    quic::Stream stream = co_await connection.accept_stream();
    StreamChannel plain;
    const DeviceMessage first = co_await read_device_message(plain, stream, kPlainFirstMessageMaxPayload);
    const auto& pair = std::get<DeviceMessage::Pair>(first.value);
    HostMessage reply;
    switch (how) {
        case Play::Pong:
            reply = {HostMessage::Pong{}};
            break;
        case Play::OddHex:
            // Three digits do not make whole bytes. The device decodes the spake before it looks
            // at the mac, so the well-formed mac beside it plays no part in the outcome.
            reply = {HostMessage::PairReply{"abc", std::string(64, '0')}};
            break;
        case Play::ShortSpake:
            // 64 digits are valid hexadecimal for 32 bytes, so this gets past the decoding and has
            // to be turned down by pairing_spake2_finish. The device reports that as wrong_code,
            // not as a protocol error.
            reply = {HostMessage::PairReply{std::string(64, '1'), std::string(64, '0')}};
            break;
        case Play::RefuseClosed:
            reply = {HostMessage::Refused{RefuseReason::PairingClosed}};
            break;
        case Play::CloseWindow:
            // No reply is sent: the device's read fails with a connection error, and
            // pair_with_host finds the refusal in the close reason.
            connection.close(3, "pairing closed");
            co_return;
        case Play::Silent:
            // Keeps the connection open, so that only the device's own limit can end its wait.
            co_await test::until_closed(connection);
            co_return;
        case Play::Honest: {
            Spake2Start start = pairing_spake2_start(host_code);
            const auto device_spake = hex_decode(pair.spake).value();
            const PairingKey key = pairing_spake2_finish(std::move(start.state), device_spake).value();
            // Label and length must match the device's call: both ends of one TLS session then
            // export the same bytes, and the two transcripts can agree.
            const Bytes exporter = co_await connection.export_keying_material(std::string(kPairingExporterLabel), 32);
            const auto device_key = connection.peer_public_key().value();
            const PairingTranscript transcript =
                pairing_transcript(std::span<const uint8_t, 32>(exporter.data(), 32), host_key, device_key);
            // The host proves itself first: its MAC travels with its SPAKE2 message, and the
            // device checks it before sending its own.
            reply = {HostMessage::PairReply{hex_encode(start.message), hex_encode(pairing_mac_host(key, transcript))}};
            co_await send_host_message(plain, stream, reply);
            try {
                // With differing codes the device ends its stream instead of confirming, and the
                // catch below takes that case.
                const DeviceMessage confirm = co_await read_device_message(plain, stream, kPairConfirmMaxPayload);
                const auto& mac = std::get<DeviceMessage::PairConfirm>(confirm.value);
                observed->confirm_seen = true;
                if (!pairing_mac_verify(key, PairingSide::Device, transcript, hex_decode(mac.mac).value())) co_return;
                const HostMessage done{HostMessage::PairDone{}};
                co_await send_host_message(plain, stream, done);
                co_await stream.finish();
            } catch (const NetError&) {
                observed->stream_ended_without_confirm = true;
            }
            // The device has to be the one that closes, since the test checks the code and reason
            // of that close.
            co_await test::until_closed(connection);
            co_return;
        }
    }
    co_await send_host_message(plain, stream, reply);
    co_await test::until_closed(connection);
}

// The script captures `this` because `host` is still being built when the lambda is made; its
// public key is read only once a connection runs. A PairingHost must therefore stay at its address
// while the host runs.
struct PairingHost {
    PairingHost(Play how, std::string code)
        : observed(std::make_shared<Observed>()),
          host([how, code, observed = observed, this](quic::Connection connection) {
              return play(how, code, host.public_key(), observed, std::move(connection));
          }) {}
    // Must stay declared before `host`: members are initialised in this order, and the lambda
    // given to `host` copies this pointer.
    std::shared_ptr<Observed> observed;
    ScriptedHost host;
};

TEST(PairingClient, EachWayPairingEndsIsReported) {
    struct Case {
        const char* name;
        Play play;
        const char* host_code;
        const char* device_code;
        const char* error;  // nullptr: pairs
    };
    // play() gets the host's code exactly as written here, so the first case pairs only if both
    // spellings are reduced to the same code. The one-letter codes suffice because those plays
    // never use the host's code.
    const Case cases[] = {
        {"same code, other case and separators", Play::Honest, "amber-fox-42", "  AMBER fox_42 ", nullptr},
        {"wrong code", Play::Honest, "amber-fox-42", "amber-fox-43", "refused:wrong_code"},
        {"pong instead of pair_reply", Play::Pong, "c", "c", "protocol:"},
        {"odd hexadecimal", Play::OddHex, "c", "c", "protocol:"},
        {"a SPAKE2 message of 32 bytes", Play::ShortSpake, "c", "c", "refused:wrong_code"},
        {"window closed, refused", Play::RefuseClosed, "c", "c", "refused:pairing_closed"},
        {"window closed, connection closed with 3", Play::CloseWindow, "c", "c", "refused:pairing_closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PairingHost scripted(c.play, c.host_code);
        // Holds area, colon and detail, so an error without detail ends in the colon, as in
        // "protocol:". It stays "none" when no NetError is thrown.
        std::string error = "none";
        std::optional<crypto::Ed25519PublicKey> key;
        try {
            key = run(pair_with_host(new_device_identity(), scripted.host.address(), c.device_code, "My phone"));
        } catch (const NetError& e) {
            error = e.text();
        }
        if (c.error) {
            EXPECT_EQ(error, c.error);
        } else {
            ASSERT_TRUE(key) << error;
            EXPECT_EQ(*key, scripted.host.public_key());  // the key the host presented in TLS
        }
        if (c.play == Play::Honest && c.error) {
            // The host could not prove the code: the device sent no confirm.
            EXPECT_FALSE(scripted.observed->confirm_seen.load());
        }
        if (c.play == Play::CloseWindow) continue;  // the host closed first
        // The host records a close in its own coroutine, possibly after pair_with_host has
        // returned. Without this wait closes()[0] could index an empty list.
        ASSERT_TRUE(scripted.host.wait_for_closes(1));
        EXPECT_EQ(scripted.host.closes()[0].code, 0u);
        EXPECT_EQ(scripted.host.closes()[0].reason, "paired");
    }
}

// The limit covers dial and exchange together. The dial succeeds here, so the connection is
// already in the link when time runs out and pair_with_host can still close it with "paired".
TEST(PairingClient, AHostThatNeverAnswersIsGivenUpOnAtTheLimit) {
    PairingHost scripted(Play::Silent, "c");
    std::string error;
    try {
        run(pair_with_host(new_device_identity(), scripted.host.address(), "c", "x", 1500ms));
    } catch (const NetError& e) {
        error = e.text();
    }
    EXPECT_EQ(error, "connect:timed out");
    ASSERT_TRUE(scripted.host.wait_for_closes(1));
    EXPECT_EQ(scripted.host.closes()[0].reason, "paired");
}

}  // namespace
}  // namespace vorblen::net
