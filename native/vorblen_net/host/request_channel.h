// The waiting side of one chat or call: what the stream task that serves the request reads the
// application's answer and updates from. The sending ends are in host_event.h.
//
// Belongs to the one stream task that created it; the senders may be used from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "vorblen_net/host/host_event.h"

namespace vorblen::net {

// Which updates the request takes; the others are refused by UpdateSender::send.
struct UpdateWants {
    bool partials = false;
    bool positions = false;
};

class RequestReceiver {
public:
    explicit RequestReceiver(std::shared_ptr<RequestState> state);
    RequestReceiver(RequestReceiver&&) noexcept = default;
    RequestReceiver& operator=(RequestReceiver&&) = delete;
    // Tells the senders that the task has gone.
    ~RequestReceiver();

    // Returns after something may have changed (an answer, an update, a dropped sender, poke()).
    asio::awaitable<void> wait();
    // Wakes wait() from outside, for example when the connection closed.
    void poke();

    enum class Answer { Waiting, Replied, Dropped };
    Answer answer() const;
    // The answer once answer() is Replied; taken once.
    RequestReply take_reply();
    // The newest queue position not taken yet.
    std::optional<uint32_t> take_position();
    struct Partial {
        std::string content;
        std::string reasoning;
    };
    // The text added since the last take; nothing when both are empty.
    std::optional<Partial> take_partial();
    // Refuses every later update and drops what is pending.
    void close_updates();

private:
    std::shared_ptr<RequestState> state_;
};

struct RequestChannel {
    ReplySender reply;
    std::optional<UpdateSender> updates;  // present when `wants` asks for anything
    RequestReceiver receiver;
};

RequestChannel make_request_channel(const asio::any_io_executor& executor, UpdateWants wants);

}  // namespace vorblen::net
