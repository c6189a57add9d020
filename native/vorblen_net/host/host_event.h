// What the host server hands to the application: the events of its stream handlers (a device
// paired, a pairing failed, a chat or a call arrived), on one bounded queue per server; and, for
// each chat and call, the ends through which the answer goes back to the one stream task that
// waits for it: a one-shot reply and, for a chat that asked for partial text or queue positions,
// an update sender.
//
// Guarantees: a request's final answer is delivered at most once; updates never wait for room.
// Partial text is coalesced per request into one pending update (so no piece of the text is ever
// dropped while others get through), and only the newest queue position is kept. What is not
// guaranteed: that an answer reaches the device; the stream or connection may be gone.
//
// Every type here is thread-safe: senders may be used from any thread, one coroutine at a time
// waits on a receiving end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vorblen_net/crypto/ed25519.h"
#include "vorblen_net/messages/refuse_reason.h"

namespace vorblen::net {

// Values we chose.
inline constexpr size_t kHostEventCapacity = 32;
// Partial text (content and reasoning together) one request may hold between two flushes. It
// keeps a flush well inside the device's answer limit even when every byte needs JSON escaping.
inline constexpr size_t kPendingPartialLimit = 1 << 20;

// The final answer of one chat or call.
struct RequestReply {
    uint16_t status = 0;
    std::string body;
};

// Without a position: text added since the previous partial. With one: a queue position.
struct RequestUpdate {
    std::string content;
    std::string reasoning;
    std::optional<uint32_t> position;
};

struct RequestState;

// The one-shot sending end of a request's answer. Dropping it unanswered tells the waiting task
// that no answer will come (the device is refused "unavailable").
class ReplySender {
public:
    ReplySender() = default;
    explicit ReplySender(std::shared_ptr<RequestState> state);
    ReplySender(ReplySender&&) noexcept = default;
    ReplySender& operator=(ReplySender&& other) noexcept;
    ~ReplySender();

    explicit operator bool() const { return state_ != nullptr; }
    // False when an answer was sent before or the waiting task has gone; the answer is then lost.
    bool send(RequestReply reply);
    // The waiting task has ended (its stream or connection closed) without being answered.
    bool handler_gone() const;
    // Runs `hook` once when the waiting task ends before an answer was sent, so that whoever files
    // this sender can forget it. Runs at once, on this thread, when the task has already gone:
    // never call this under a lock that the hook takes.
    void on_handler_gone(std::function<void()> hook) const;

private:
    void release();
    std::shared_ptr<RequestState> state_;
};

// The sending end of a request's updates. Dropping it ends the updates (the answer still comes
// through the ReplySender).
class UpdateSender {
public:
    UpdateSender() = default;
    explicit UpdateSender(std::shared_ptr<RequestState> state);
    UpdateSender(UpdateSender&&) noexcept = default;
    UpdateSender& operator=(UpdateSender&& other) noexcept;
    ~UpdateSender();

    explicit operator bool() const { return state_ != nullptr; }
    // Never waits. False when the update was not taken: the updates were ended, the task has gone,
    // the chat did not ask for this kind of update, or partial text beyond kPendingPartialLimit
    // piled up before a flush (the chat then carries no more partials, only its final answer).
    bool send(RequestUpdate update) const;

private:
    void release();
    std::shared_ptr<RequestState> state_;
};

struct HostEvent {
    struct Paired {
        std::string name;  // cleaned: no control characters, at most 64 characters
        crypto::Ed25519PublicKey device{};
    };
    // One of pairing_closed, full, bad_request, wrong_code.
    struct PairingFailed {
        RefuseReason reason = RefuseReason::BadRequest;
    };
    struct Chat {
        std::string body;
        crypto::Ed25519PublicKey device{};
        ReplySender reply;
        std::optional<UpdateSender> updates;  // present when the chat asked for stream or queue
        bool stream = false;
    };
    struct Call {
        std::string method;
        std::string body;
        crypto::Ed25519PublicKey device{};
        ReplySender reply;
    };

    // Alternatives in this order: the index is the notice kind (paired 0 ... call 3).
    using Variant = std::variant<Paired, PairingFailed, Chat, Call>;
    Variant value;
};

struct HostEventQueueState;

// A sending end of the event queue; copies share the queue, which closes when the last one goes.
class HostEventSender {
public:
    HostEventSender() = default;
    explicit HostEventSender(std::shared_ptr<HostEventQueueState> state);
    HostEventSender(const HostEventSender& other);
    HostEventSender(HostEventSender&& other) noexcept;
    HostEventSender& operator=(HostEventSender other) noexcept;
    ~HostEventSender();

    explicit operator bool() const { return state_ != nullptr; }
    // Waits for room. False (and the event dropped) when the receiving end is gone.
    asio::awaitable<bool> send(HostEvent event) const;
    // Never waits. False (and the event dropped) when the queue is full or the receiving end gone.
    bool try_send(HostEvent event) const;

private:
    void release();
    std::shared_ptr<HostEventQueueState> state_;
};

// The receiving end. Dropping it makes every later send fail.
class HostEventReceiver {
public:
    HostEventReceiver() = default;
    explicit HostEventReceiver(std::shared_ptr<HostEventQueueState> state);
    HostEventReceiver(HostEventReceiver&&) noexcept = default;
    HostEventReceiver& operator=(HostEventReceiver&& other) noexcept;
    ~HostEventReceiver();

    explicit operator bool() const { return state_ != nullptr; }
    // The next event; nothing once every sending end is gone and the queue is empty. May be
    // cancelled without losing an event.
    asio::awaitable<std::optional<HostEvent>> receive();
    // The next event if one is waiting.
    std::optional<HostEvent> try_receive();

private:
    void release();
    std::shared_ptr<HostEventQueueState> state_;
};

struct HostEventQueue {
    HostEventSender sender;
    HostEventReceiver receiver;
};

// Waiters are woken through the executor (the "vorblen-net" runtime's in production).
HostEventQueue make_host_event_queue(const asio::any_io_executor& executor, size_t capacity = kHostEventCapacity);

}  // namespace vorblen::net
