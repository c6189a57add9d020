// One holder at a time, the others waiting in the order they asked: the operations of a store,
// a controller's starts and stops, the updates of one record.
//
// take() completes with a Turn once it is the caller's; the Turn passes on to the next waiter
// when it goes (or at release()), on a later turn of the main loop, and the queue stays busy in
// between, so nobody overtakes. The queue's state is shared by its Turns: a Turn may outlive the
// queue, and a queue destroyed while callers wait lets them through one by one as before, so a
// caller that needs its owner checks its liveness after take(). Main thread only.
#pragma once

#include <QCoroTask>
#include <deque>
#include <memory>
#include <utility>

#include "app/core/async/completer.h"

namespace vorblen {

class TurnQueue {
    struct State {
        bool busy = false;
        std::deque<Completer<void>> waiting;
    };

public:
    class Turn {
    public:
        Turn() = default;  // holds nothing
        Turn(Turn&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)) {}
        Turn& operator=(Turn&& other) noexcept {
            if (this != &other) {
                release();
                m_state = std::exchange(other.m_state, nullptr);
            }
            return *this;
        }
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { release(); }

        bool held() const { return m_state != nullptr; }
        // Passes the turn on now; later calls do nothing.
        void release() {
            const std::shared_ptr<State> state = std::exchange(m_state, nullptr);
            if (!state) return;
            if (state->waiting.empty()) {
                state->busy = false;
                return;
            }
            Completer<void> next = state->waiting.front();
            state->waiting.pop_front();
            next.complete();  // still busy: the turn goes straight to the next in line
        }

    private:
        friend class TurnQueue;
        explicit Turn(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        std::shared_ptr<State> m_state;
    };

    TurnQueue() = default;
    TurnQueue(const TurnQueue&) = delete;
    TurnQueue& operator=(const TurnQueue&) = delete;

    QCoro::Task<Turn> take() {
        const std::shared_ptr<State> state = m_state;
        if (state->busy) {
            Completer<void> mine;
            state->waiting.push_back(mine);
            auto waiting = mine.future();
            co_await std::move(waiting);
        } else {
            state->busy = true;
        }
        co_return Turn(state);
    }

    // Whether a turn is held or passing on.
    bool busy() const { return m_state->busy; }
    // Neither held nor asked for.
    bool idle() const { return !m_state->busy && m_state->waiting.empty(); }

private:
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace vorblen
