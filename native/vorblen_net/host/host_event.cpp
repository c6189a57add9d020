/*
 * Links stream tasks to the application through two shared states, one per request and one per
 * event queue, each guarded by its own mutex. Senders and receivers are thin handles on such a
 * state; dropping one records under the lock that its side has gone. A change the other side waits
 * for is made under the lock and followed by a notify outside it, and the woken side looks at the
 * state again instead of trusting the wakeup. A request's waiting task therefore loops over wait,
 * answer and the take methods, while queue senders and the queue receiver loop inside their own
 * coroutines.
 */
#include "vorblen_net/host/host_event.h"

#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "vorblen_net/host/request_channel.h"
#include "vorblen_net/host/wakeup.h"

namespace vorblen::net {

// State shared by a request's senders and its receiver. The answer moves one way, from nothing to
// reply to reply_taken, or from nothing to reply_dropped, and ReplySender::send refuses once any
// of the three is set. Fields below the mutex are touched only under it, apart from the setup in
// make_request_channel, which runs before any handle exists.
struct RequestState {
    RequestState(const asio::any_io_executor& executor, UpdateWants wants) : wants(wants), wakeup(executor) {}

    const UpdateWants wants;
    Wakeup wakeup;  // the waiting task's

    mutable std::mutex mutex;
    std::optional<RequestReply> reply;
    bool reply_taken = false;
    bool reply_dropped = false;  // the sender went unanswered
    bool updates_open = false;
    bool partials_stopped = false;  // text piled up past the limit: no more partials
    std::string content;
    std::string reasoning;
    std::optional<uint32_t> position;
    bool handler_gone = false;
    std::function<void()> on_handler_gone;
};

ReplySender::ReplySender(std::shared_ptr<RequestState> state) : state_(std::move(state)) {}

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

ReplySender::~ReplySender() {
    release();
}

void ReplySender::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        // A sender that has already answered also ends here, so the drop is recorded only when no
        // reply was ever set. reply_taken must be checked too, because take_reply empties the
        // optional.
        if (!state_->reply && !state_->reply_taken) state_->reply_dropped = true;
        state_->on_handler_gone = nullptr;
    }
    state_->wakeup.notify();
    state_.reset();
}

bool ReplySender::send(RequestReply reply) {
    if (!state_) return false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->handler_gone || state_->reply || state_->reply_taken || state_->reply_dropped) return false;
        state_->reply = std::move(reply);
        // The hook reports an end without an answer, so it has no use from here on.
        state_->on_handler_gone = nullptr;
    }
    state_->wakeup.notify();
    return true;
}

bool ReplySender::handler_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->handler_gone;
}

void ReplySender::on_handler_gone(std::function<void()> hook) const {
    if (!state_ || !hook) return;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->handler_gone) {
            state_->on_handler_gone = std::move(hook);
            return;
        }
        // The task went away after an answer was sent, which is not the case the hook is for.
        if (state_->reply || state_->reply_taken) return;
    }
    hook();
}

UpdateSender::UpdateSender(std::shared_ptr<RequestState> state) : state_(std::move(state)) {}

UpdateSender& UpdateSender::operator=(UpdateSender&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

UpdateSender::~UpdateSender() {
    release();
}

void UpdateSender::release() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->updates_open = false;
    }
    state_->wakeup.notify();
    state_.reset();
}

bool UpdateSender::send(RequestUpdate update) const {
    if (!state_) return false;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->updates_open || state_->handler_gone) return false;
        // An update with a position counts as a position only; text in the same update is ignored.
        if (update.position) {
            if (!state_->wants.positions) return false;
            state_->position = update.position;  // the newest wins
        } else {
            if (!state_->wants.partials || state_->partials_stopped) return false;
            const size_t pending = state_->content.size() + state_->reasoning.size();
            // Both texts count together, in bytes. With 1,048,000 pending, 576 more reach the
            // limit of 1,048,576 exactly and are taken, while 577 stop partials for good.
            // Positions still get through afterwards.
            if (pending + update.content.size() + update.reasoning.size() > kPendingPartialLimit) {
                // A gap in the text would go unnoticed on the device; the final answer has it all.
                state_->partials_stopped = true;
                state_->content.clear();
                state_->reasoning.clear();
                return false;
            }
            state_->content += update.content;
            state_->reasoning += update.reasoning;
        }
    }
    state_->wakeup.notify();
    return true;
}

RequestReceiver::RequestReceiver(std::shared_ptr<RequestState> state) : state_(std::move(state)) {}

RequestReceiver::~RequestReceiver() {
    if (!state_) return;
    std::function<void()> hook;
    {
        std::lock_guard lock(state_->mutex);
        state_->handler_gone = true;
        state_->updates_open = false;
        state_->content.clear();
        state_->reasoning.clear();
        // The hook is moved out here and run after unlocking. It may destroy the ReplySender,
        // whose release locks this same mutex, so running it under the lock could deadlock.
        if (!state_->reply && !state_->reply_taken) hook = std::move(state_->on_handler_gone);
        state_->on_handler_gone = nullptr;
    }
    if (hook) hook();
}

asio::awaitable<void> RequestReceiver::wait() {
    co_await state_->wakeup.wait();
}

void RequestReceiver::poke() {
    state_->wakeup.notify();
}

// Once take_reply has run, this reports Waiting again, so the caller must stop asking after it has
// taken the reply.
RequestReceiver::Answer RequestReceiver::answer() const {
    std::lock_guard lock(state_->mutex);
    if (state_->reply) return Answer::Replied;
    if (state_->reply_dropped) return Answer::Dropped;
    return Answer::Waiting;
}

// Call only after answer() gave Replied; without a reply, value() throws std::bad_optional_access.
RequestReply RequestReceiver::take_reply() {
    std::lock_guard lock(state_->mutex);
    RequestReply reply = std::move(state_->reply).value();
    state_->reply.reset();
    state_->reply_taken = true;
    return reply;
}

std::optional<uint32_t> RequestReceiver::take_position() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->position, std::nullopt);
}

std::optional<RequestReceiver::Partial> RequestReceiver::take_partial() {
    std::lock_guard lock(state_->mutex);
    if (state_->content.empty() && state_->reasoning.empty()) return std::nullopt;
    // Both texts leave in one step under the lock, so text sent during a flush gathers for the
    // next partial.
    return Partial{std::exchange(state_->content, {}), std::exchange(state_->reasoning, {})};
}

// Discards what is pending as well as refusing later updates. The reply is untouched.
void RequestReceiver::close_updates() {
    std::lock_guard lock(state_->mutex);
    state_->updates_open = false;
    state_->content.clear();
    state_->reasoning.clear();
    state_->position.reset();
}

RequestChannel make_request_channel(const asio::any_io_executor& executor, UpdateWants wants) {
    auto state = std::make_shared<RequestState>(executor, wants);
    const bool with_updates = wants.partials || wants.positions;
    state->updates_open = with_updates;
    RequestChannel channel{ReplySender(state), std::nullopt, RequestReceiver(state)};
    if (with_updates) channel.updates.emplace(state);
    return channel;
}

struct HostEventQueueState {
    HostEventQueueState(const asio::any_io_executor& executor, size_t capacity)
        : executor(executor), capacity(capacity), receiver_wakeup(executor) {}

    const asio::any_io_executor executor;
    const size_t capacity;
    Wakeup receiver_wakeup;

    std::mutex mutex;
    std::deque<HostEvent> events;
    size_t senders = 0;
    bool receiver_gone = false;
    std::vector<std::shared_ptr<Wakeup>> room_waiters;  // senders waiting for room

    // Needs the lock held and returns with it released, so callers must not touch guarded fields
    // afterwards. All waiters are woken, not just one: a send cancelled while waiting leaves its
    // entry in the list, and a single wakeup could be spent on it while a live sender sleeps on.
    // Those that find no room register again.
    void wake_room_waiters(std::unique_lock<std::mutex>& lock) {
        auto waiters = std::move(room_waiters);
        room_waiters.clear();
        lock.unlock();
        for (const auto& waiter : waiters) waiter->notify();
    }
};

HostEventSender::HostEventSender(std::shared_ptr<HostEventQueueState> state) : state_(std::move(state)) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

HostEventSender::HostEventSender(const HostEventSender& other) : HostEventSender(other.state_) {}

// Moving hands over the existing count, so senders stays unchanged; only the constructor from a
// state, which copying also uses, adds one.
HostEventSender::HostEventSender(HostEventSender&& other) noexcept : state_(std::move(other.state_)) {}

// The parameter holds its own count, so self-assignment of the only sender goes from 1 to 2 and
// back to 1 without closing the queue.
HostEventSender& HostEventSender::operator=(HostEventSender other) noexcept {
    release();
    state_ = std::move(other.state_);
    return *this;
}

HostEventSender::~HostEventSender() {
    release();
}

void HostEventSender::release() {
    if (!state_) return;
    bool last = false;
    {
        std::lock_guard lock(state_->mutex);
        last = --state_->senders == 0;
    }
    if (last) state_->receiver_wakeup.notify();
    state_.reset();
}

asio::awaitable<bool> HostEventSender::send(HostEvent event) const {
    if (!state_) co_return false;
    for (;;) {
        auto waiter = std::make_shared<Wakeup>(state_->executor);
        {
            std::lock_guard lock(state_->mutex);
            if (state_->receiver_gone) co_return false;
            if (state_->events.size() < state_->capacity) {
                state_->events.push_back(std::move(event));
                break;
            }
            // Registered under the same lock as the capacity check, so a receive cannot free room
            // unnoticed in between. The event has not been moved yet and is still whole for the
            // next round. Waiting gives no place in line: another sender may fill the room first.
            state_->room_waiters.push_back(waiter);
        }
        co_await waiter->wait();
    }
    state_->receiver_wakeup.notify();
    co_return true;
}

bool HostEventSender::try_send(HostEvent event) const {
    if (!state_) return false;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->receiver_gone || state_->events.size() >= state_->capacity) return false;
        state_->events.push_back(std::move(event));
    }
    state_->receiver_wakeup.notify();
    return true;
}

HostEventReceiver::HostEventReceiver(std::shared_ptr<HostEventQueueState> state) : state_(std::move(state)) {}

HostEventReceiver& HostEventReceiver::operator=(HostEventReceiver&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
    }
    return *this;
}

HostEventReceiver::~HostEventReceiver() {
    release();
}

void HostEventReceiver::release() {
    if (!state_) return;
    std::deque<HostEvent> dropped;  // destroyed outside the lock: their reply senders wake tasks
    {
        std::unique_lock lock(state_->mutex);
        // Set in the same locked step that empties the queue, so no event can be added afterwards.
        // Senders waiting for room wake, see the flag and return false.
        state_->receiver_gone = true;
        dropped.swap(state_->events);
        state_->wake_room_waiters(lock);
    }
    state_.reset();
}

std::optional<HostEvent> HostEventReceiver::try_receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    if (state_->events.empty()) return std::nullopt;
    HostEvent event = std::move(state_->events.front());
    state_->events.pop_front();
    state_->wake_room_waiters(lock);
    return event;
}

asio::awaitable<std::optional<HostEvent>> HostEventReceiver::receive() {
    if (!state_) co_return std::nullopt;
    for (;;) {
        {
            std::unique_lock lock(state_->mutex);
            if (!state_->events.empty()) {
                // Nothing suspends between taking the event and returning it, so cancellation can
                // only strike while the event is still queued.
                HostEvent event = std::move(state_->events.front());
                state_->events.pop_front();
                state_->wake_room_waiters(lock);
                co_return event;
            }
            // Checked after the queue, so events left by departed senders are still delivered
            // before the end is reported.
            if (state_->senders == 0) co_return std::nullopt;
        }
        co_await state_->receiver_wakeup.wait();
    }
}

HostEventQueue make_host_event_queue(const asio::any_io_executor& executor, size_t capacity) {
    auto state = std::make_shared<HostEventQueueState>(executor, capacity);
    return HostEventQueue{HostEventSender(state), HostEventReceiver(state)};
}

}  // namespace vorblen::net
