/*
 * Serves one stream of a device, from its first message to the final answer or refusal. Whether
 * the connection's key cell held keys when the stream started decides what is accepted: pair and
 * kem without keys, ping, call and chat with them. kem fills the cell, so later streams are sealed
 * while its own reply still goes out under the state its stream began with. call and chat pass a
 * HostEvent to the application and wait on a RequestReceiver, which the connection watch pokes so
 * that a waiting task notices a closed connection.
 */
#include "vorblen_net/host/device_stream.h"

#include <algorithm>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "vorblen_net/address/address_scope.h"
#include "vorblen_net/channel/stream_channel.h"
#include "vorblen_net/crypto/mlkem/mlkem.h"
#include "vorblen_net/host/device_names.h"
#include "vorblen_net/host/host_server.h"
#include "vorblen_net/host/request_channel.h"
#include "vorblen_net/messages/hex.h"
#include "vorblen_net/net_error.h"
#include "vorblen_net/pairing/pairing_mac.h"
#include "vorblen_net/pairing/spake2.h"
#include "vorblen_net/remote/ticket/ticket_keys.h"
#include "vorblen_net/seal/ticket_proof.h"

namespace vorblen::net {
namespace {

using namespace asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kExporterSize = 32;

// Gives nothing both when the export throws and when the value has another size, so a value
// returned here has exactly kExporterSize bytes. The callers then end the stream without an
// answer.
asio::awaitable<std::optional<Bytes>> export_32(const quic::Connection& connection, std::string_view label) {
    try {
        std::string label_text(label);
        Bytes value = co_await connection.export_keying_material(std::move(label_text), kExporterSize);
        if (value.size() == kExporterSize) co_return value;
    } catch (const std::exception&) {
    }
    co_return std::nullopt;
}

// The size is fixed and not checked here, so value must come from export_32. The view points into
// value, which has to outlive it.
KeyMaterialView material(const Bytes& value) {
    return KeyMaterialView(value.data(), kExporterSize);
}

// The frame payload of a final answer; one the device would refuse as too long becomes a short error.
template <typename Message>
Bytes answer_payload(uint16_t status, std::string body) {
    // The limit is applied to the written message and not to the body, since writing it may add
    // bytes. The replacement also changes the status, so the device does not take the short text
    // for the real answer.
    Bytes payload = host_message_write(HostMessage{Message{status, std::move(body)}});
    if (payload.size() <= kDeviceAnswerMaxPayload) return payload;
    return host_message_write(HostMessage{Message{kReplyTooLargeStatus, std::string(kReplyTooLargeBody)}});
}

// Unregisters the task's poke when the task ends, whichever way.
class WatchRegistration {
public:
    // watch_ is declared before token_ and so is set first, which the add() call needs. The
    // callback keeps a reference to the receiver: the receiver must live longer than this object.
    WatchRegistration(std::shared_ptr<ConnectionWatch> watch, RequestReceiver& receiver)
        : watch_(std::move(watch)), token_(watch_->add([&receiver] { receiver.poke(); })) {}
    ~WatchRegistration() { watch_->remove(token_); }
    // A copy would remove the same token a second time.
    WatchRegistration(const WatchRegistration&) = delete;
    WatchRegistration& operator=(const WatchRegistration&) = delete;

private:
    std::shared_ptr<ConnectionWatch> watch_;
    ConnectionWatch::Token token_;
};

// Holds only references, all into the coroutine frame of serve_device_stream. That function awaits
// each handler to its end, so they stay valid across every suspension; a handler must not be
// detached from it.
struct StreamTask {
    quic::Stream& stream;
    StreamChannel& channel;
    HostShared& shared;
    const quic::Connection& connection;
    SessionKeyCell& cell;
    const std::shared_ptr<ConnectionWatch>& watch;
    const DeviceKey& device;

    asio::awaitable<void> refuse(RefuseReason reason) { co_await send_refusal(channel, stream, reason); }

    asio::awaitable<void> reply_and_finish(Bytes payload) {
        co_await channel_write_payload(channel, stream, payload);
        co_await stream.finish();
    }

    asio::awaitable<void> pairing(const DeviceMessage::Pair& pair) {
        // The code is taken before anything in the request is looked at, so the refusals further
        // down happen after the window was taken.
        const std::optional<std::string> code = take_pairing_window(shared);
        if (!code) {
            notify_pairing_failed(shared, RefuseReason::PairingClosed);
            co_return co_await refuse(RefuseReason::PairingClosed);
        }
        // A device that is admitted already needs no new place, so it can pair again while the
        // list is full.
        if (!is_device_admitted(shared, device) && shared.allowed->size() >= kMaxPairedDevices) {
            notify_pairing_failed(shared, RefuseReason::Full);
            co_return co_await refuse(RefuseReason::Full);
        }
        const std::optional<Bytes> device_spake = hex_decode(pair.spake);
        if (!device_spake) {
            notify_pairing_failed(shared, RefuseReason::BadRequest);
            co_return co_await refuse(RefuseReason::BadRequest);
        }
        // Optional, so that a failed start can go on below: a NetError of area "refused" leaves it
        // empty, no key is made, and the device gets the same WrongCode as for a failed finish.
        std::optional<Spake2Start> start;
        try {
            start.emplace(pairing_spake2_start(*code));
        } catch (const NetError& error) {
            if (error.area() != "refused") co_return;  // the random source failed: nothing to tell
        }
        std::optional<PairingKey> key;
        // Only the state is moved out; start->message is still needed for the reply.
        if (start) key = pairing_spake2_finish(std::move(start->state), *device_spake);
        if (!key) {
            notify_pairing_failed(shared, RefuseReason::WrongCode);
            co_return co_await refuse(RefuseReason::WrongCode);
        }
        const std::optional<Bytes> exporter = co_await export_32(connection, kPairingExporterLabel);
        if (!exporter) co_return;
        // The exporter value of this connection and both public keys go into the transcript, and
        // both MACs are made over it. That ties the pairing to this connection as well as to the
        // code.
        const PairingTranscript transcript = pairing_transcript(material(*exporter), shared.host_key, device);
        const PairingMac host_mac = pairing_mac_host(*key, transcript);
        const HostMessage pair_reply{HostMessage::PairReply{hex_encode(start->message), hex_encode(host_mac)}};
        co_await send_host_message(channel, stream, pair_reply);

        // Stays false for another message type, a MAC that is not hex, a MAC that does not verify
        // and a failed read. All of them end as WrongCode.
        bool confirmed = false;
        try {
            const DeviceMessage confirm = co_await read_device_message(channel, stream, kPairConfirmMaxPayload);
            if (const auto* pair_confirm = std::get_if<DeviceMessage::PairConfirm>(&confirm.value)) {
                const std::optional<Bytes> mac = hex_decode(pair_confirm->mac);
                confirmed = mac && pairing_mac_verify(*key, PairingSide::Device, transcript, *mac);
            }
        } catch (const std::exception&) {
        }
        if (!confirmed) {
            notify_pairing_failed(shared, RefuseReason::WrongCode);
            // A refusal that cannot be written must not skip the drop of connections below.
            try {
                co_await refuse(RefuseReason::WrongCode);
            } catch (const std::exception&) {
            }
            drop_unadmitted_connections(shared, device);
            co_return;
        }

        // Reached only with a verified device MAC. The device is admitted before pair_done goes
        // out, so one that acts on that message at once already passes the admission check.
        shared.allowed->insert(device);
        // Once admitted, the application hears of the device even when pair_done cannot be
        // written: it can connect from now on, so it must not be a device nobody knows of.
        bool done_written = false;
        try {
            const HostMessage pair_done{HostMessage::PairDone{}};
            co_await send_host_message(channel, stream, pair_done);
            done_written = true;
        } catch (const std::exception&) {
        }
        drop_unadmitted_connections(shared, std::nullopt);
        // finish() makes sense only when the message went out. Its own failure is ignored, as the
        // pairing already holds and the event must still be sent.
        if (done_written) {
            try {
                co_await stream.finish();
            } catch (const std::exception&) {
            }
        }
        HostEvent paired{HostEvent::Paired{sanitize_device_name(pair.name), device}};
        co_await shared.events.send(std::move(paired));
    }

    // Makes the session keys of the connection. Admission and the ticket are settled before the
    // encapsulation, so a device that fails either costs no ML-KEM work.
    asio::awaitable<void> kem(const DeviceMessage::Kem& kem) {
        if (!is_device_admitted(shared, device)) co_return co_await refuse(RefuseReason::NotPaired);
        bool ticket_layer = false;
        RemoteKey psk;
        std::optional<Bytes> ticket_exporter;
        // Without a remote master key a ticket in the message is not looked at, and the reply
        // reports that no ticket layer is in use.
        if (shared.remote_master) {
            if (kem.ticket) {
                const RemoteKey ticket_key = derive_ticket_key(*shared.remote_master, shared.host_key, device);
                psk = derive_session_psk(ticket_key);
                ticket_exporter = co_await export_32(connection, kTicketExporterLabel);
                if (!ticket_exporter) co_return;
                // Text that is not hex becomes an empty proof and goes through the same
                // verification as any other, so no separate answer is needed for it.
                const Bytes proof = hex_decode(*kem.ticket).value_or(Bytes{});
                if (!ticket_proof_verify(psk, material(*ticket_exporter), shared.host_key, device, proof)) {
                    co_return co_await refuse(RefuseReason::Ticket);
                }
                ticket_layer = true;
            } else {
                // No ticket was sent, so the address the device connects from decides. The three
                // scopes below are refused; the remaining ones go on without the ticket layer.
                const AddressScope scope = classify_address(connection.remote_address().address());
                if (scope == AddressScope::carrier_nat || scope == AddressScope::global ||
                    scope == AddressScope::other) {
                    co_return co_await refuse(RefuseReason::Ticket);
                }
            }
        }
        const std::optional<Bytes> ek = hex_decode(kem.ek);
        if (!ek) co_return co_await refuse(RefuseReason::BadRequest);
        std::optional<crypto::MlKemEncapsulation> encapsulation;
        try {
            encapsulation.emplace(crypto::mlkem_encapsulate(*ek));
        } catch (const NetError&) {
        }
        // Empty when the encapsulation threw a NetError for the device's key, which is answered
        // like a key that is not hex.
        if (!encapsulation) co_return co_await refuse(RefuseReason::BadRequest);
        const std::optional<Bytes> pq_exporter = co_await export_32(connection, kPqExporterLabel);
        if (!pq_exporter) co_return;
        auto keys = std::make_shared<ChannelKeys>(derive_channel_keys_pq_v2(
            ChannelRole::Host, material(*pq_exporter), encapsulation->shared_secret, shared.host_key, device));
        // The ticket layer is derived on top of the ML-KEM keys and replaces them. ticket_exporter
        // is set here, because ticket_layer becomes true only after that export succeeded.
        if (ticket_layer) {
            *keys = derive_channel_keys_v1(*keys, ChannelRole::Host, psk, material(*ticket_exporter), shared.host_key,
                                           device);
        }
        // Two streams can both start before there are keys and both send kem. The first one to get
        // here sets them and the other is refused, so the keys do not change under streams that
        // use them. They are set before the reply is sent, so that a device which opens a sealed
        // stream right after the reply finds them in place.
        if (!cell.set_once(std::move(keys))) co_return co_await refuse(RefuseReason::BadRequest);
        const HostMessage kem_reply{HostMessage::KemReply{hex_encode(encapsulation->ciphertext), ticket_layer}};
        co_await send_host_message(channel, stream, kem_reply);
        co_await stream.finish();
    }

    asio::awaitable<void> ping() {
        // Admission is asked again for each message and not remembered from the key exchange, so a
        // device removed from the list is refused on a connection that is still open.
        if (!is_device_admitted(shared, device)) co_return co_await refuse(RefuseReason::NotPaired);
        const HostMessage pong{HostMessage::Pong{}};
        co_await send_host_message(channel, stream, pong);
        co_await stream.finish();
    }

    asio::awaitable<void> call(DeviceMessage::Call call) {
        if (!is_device_admitted(shared, device)) co_return co_await refuse(RefuseReason::NotPaired);
        if (!valid_call_method(call.method)) co_return co_await refuse(RefuseReason::BadRequest);
        const auto executor = co_await asio::this_coro::executor;
        // The empty wants ask for no updates: a call has one final answer.
        RequestChannel request = make_request_channel(executor, {});
        // Declared after request and so destroyed before it, which keeps the receiver alive for as
        // long as the watch can poke it.
        WatchRegistration registration(watch, request.receiver);
        HostEvent event{
            HostEvent::Call{std::move(call.method), std::move(call.body), device, std::move(request.reply)}};
        const bool delivered = co_await shared.events.send(std::move(event));
        if (!delivered) co_return co_await refuse(RefuseReason::Unavailable);
        const std::optional<RequestReply> reply = co_await wait_for_reply(request.receiver);
        // Nothing is left to do: either wait_for_reply has already sent the refusal, or the
        // connection is gone.
        if (!reply) co_return;
        Bytes payload = answer_payload<HostMessage::CallReply>(reply->status, reply->body);
        co_await reply_and_finish(std::move(payload));
    }

    // The answer, or nothing when the task should end without writing (connection gone). A dropped
    // reply channel is refused here.
    asio::awaitable<std::optional<RequestReply>> wait_for_reply(RequestReceiver& receiver) {
        // A wake-up carries no meaning of its own, as a poke from the watch looks the same as a
        // reply. Each round therefore reads the state again, the answer first, so a reply that is
        // already there is returned even if the connection has closed.
        for (;;) {
            switch (receiver.answer()) {
                case RequestReceiver::Answer::Replied:
                    co_return receiver.take_reply();
                case RequestReceiver::Answer::Dropped:
                    co_await refuse(RefuseReason::Unavailable);
                    co_return std::nullopt;
                case RequestReceiver::Answer::Waiting:
                    break;
            }
            // Checked before each wait, so a connection that closed earlier is not waited on.
            if (watch->closed()) co_return std::nullopt;
            co_await receiver.wait();
        }
    }

    asio::awaitable<void> chat(DeviceMessage::Chat chat) {
        if (!is_device_admitted(shared, device)) co_return co_await refuse(RefuseReason::NotPaired);
        const auto executor = co_await asio::this_coro::executor;
        RequestChannel request = make_request_channel(executor, UpdateWants{chat.stream, chat.queue});
        WatchRegistration registration(watch, request.receiver);
        // Read before request.updates is moved into the event, since it selects the way the answer
        // is written below.
        const bool with_updates = request.updates.has_value();
        HostEvent event{HostEvent::Chat{std::move(chat.body), device, std::move(request.reply),
                                        std::move(request.updates), chat.stream}};
        const bool delivered = co_await shared.events.send(std::move(event));
        if (!delivered) co_return co_await refuse(RefuseReason::Unavailable);
        RequestReceiver& receiver = request.receiver;
        // Without updates a chat runs like a call: one wait and one final message.
        if (!with_updates) {
            const std::optional<RequestReply> reply = co_await wait_for_reply(receiver);
            if (!reply) co_return;
            Bytes payload = answer_payload<HostMessage::Chat>(reply->status, reply->body);
            co_return co_await reply_and_finish(std::move(payload));
        }

        // The first tick is due at once and finds nothing to flush.
        asio::steady_timer timer(executor);
        // Partial text is sent at most at these ticks, so pieces that arrive between two of them
        // go out as one message.
        SteadyClock::time_point next_tick = SteadyClock::now() + kPartialFlushPeriod;
        for (;;) {
            // Comes before the answer check, so a queue position that is waiting is sent ahead of
            // the final answer and not after it.
            if (const std::optional<uint32_t> position = receiver.take_position()) {
                const HostMessage queued{HostMessage::Queued{*position}};
                co_await send_host_message(channel, stream, queued);
            }
            // The answer is looked at before the flush: once it is there, no more partial text is
            // sent.
            const RequestReceiver::Answer answer = receiver.answer();
            if (answer == RequestReceiver::Answer::Replied) {
                receiver.close_updates();  // unflushed partial text is not sent
                const RequestReply reply = receiver.take_reply();
                Bytes payload = answer_payload<HostMessage::Chat>(reply.status, reply.body);
                co_return co_await reply_and_finish(std::move(payload));
            }
            if (answer == RequestReceiver::Answer::Dropped) {
                receiver.close_updates();
                co_return co_await refuse(RefuseReason::Unavailable);
            }
            const SteadyClock::time_point now = SteadyClock::now();
            if (now >= next_tick) {
                if (std::optional<RequestReceiver::Partial> partial = receiver.take_partial()) {
                    const HostMessage message{
                        HostMessage::Partial{std::move(partial->content), std::move(partial->reasoning)}};
                    co_await send_host_message(channel, stream, message);
                }
                // A late tick delays the next one rather than bunching them.
                next_tick = std::max(next_tick + kPartialFlushPeriod, SteadyClock::now());
                // Applies when the clock has not moved past now; the tick would be due again at
                // once. With a period of 50, a tick due at 100 and handled at 130 sets the next
                // one to 150. Handled at 180, the line above gives the current time, and if that
                // is still 180 the next tick becomes 230.
                if (next_tick <= now) next_tick = now + kPartialFlushPeriod;
            }
            if (watch->closed()) co_return;
            timer.expires_at(next_tick);
            // Whichever comes first ends the wait and cancels the other: a poke or news from the
            // application, or the next tick. The loop then checks everything again, so it does not
            // matter which one it was.
            co_await (receiver.wait() || timer.async_wait(asio::use_awaitable));
        }
    }
};

}  // namespace

// The parameters are taken by value, so the coroutine owns the stream, the connection and its
// shares of the state until it ends, whatever the caller does in the meantime.
asio::awaitable<void> serve_device_stream(quic::Stream stream, std::shared_ptr<HostShared> shared,
                                          quic::Connection connection, std::shared_ptr<SessionKeyCell> cell,
                                          std::shared_ptr<ConnectionWatch> watch, DeviceKey device) {
    // The cell is read once. Keys set while this stream runs do not change how it reads and
    // writes, and keyed below stays true to the channel.
    StreamChannel channel{cell->get(), static_cast<uint64_t>(stream.id()), 0, 0};
    const bool keyed = channel.keys != nullptr;
    StreamTask task{stream, channel, *shared, connection, *cell, watch, device};
    try {
        std::optional<DeviceMessage> first;
        try {
            first = co_await read_device_message(channel, stream,
                                                 keyed ? kSealedFirstMessageMaxPayload : kPlainFirstMessageMaxPayload);
        } catch (const std::exception&) {
            // Without a readable first message there is no request to answer, so the stream ends
            // without a refusal.
            co_return;
        }
        // pairing and kem receive references into first, which stays alive until they are done;
        // call and chat get their message moved out of it.
        auto& value = first->value;
        // The key state is part of each condition, so a known message in the wrong state, such as
        // pair on a sealed stream or ping on a plain one, matches no branch and ends as
        // BadRequest.
        if (auto* pair = std::get_if<DeviceMessage::Pair>(&value); pair && !keyed) {
            co_await task.pairing(*pair);
        } else if (auto* kem = std::get_if<DeviceMessage::Kem>(&value); kem && !keyed) {
            co_await task.kem(*kem);
        } else if (std::holds_alternative<DeviceMessage::Ping>(value) && keyed) {
            co_await task.ping();
        } else if (auto* call = std::get_if<DeviceMessage::Call>(&value); call && keyed) {
            co_await task.call(std::move(*call));
        } else if (auto* chat = std::get_if<DeviceMessage::Chat>(&value); chat && keyed) {
            co_await task.chat(std::move(*chat));
        } else {
            co_await task.refuse(RefuseReason::BadRequest);
        }
    } catch (const std::exception&) {
        // A failed write ends the task; nothing more is tried on this stream.
    }
}

}  // namespace vorblen::net
